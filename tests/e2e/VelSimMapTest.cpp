// vel-sim's line in ports.map: there while it runs, gone when it ends however it ends,
// with every other line and comment of the file as it was.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/Processes.h"
#include "platform/posix/ComPortMap.h"
#include "settings/SettingsStorage.h"
#include "support/TempFolder.h"

namespace {
class VelSimMapTest : public ::testing::Test {
protected:
    std::string Map() const { return folder_.File("ports.map"); }
    std::unique_ptr<ChildProcess> StartSim(int com, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"--map", Map(), "--com", std::to_string(com), "--name", "Test sim"};
        args.insert(args.end(), more.begin(), more.end());
        auto sim = std::make_unique<ChildProcess>(VEL_SIM_BIN, args,
                                                  folder_.File("sim-" + std::to_string(com) + ".out"));
        path_[com] = WaitForFirstLine(*sim, 15000);
        EXPECT_FALSE(path_[com].empty()) << sim->Output();
        return sim;
    }
    std::string LineOf(int com) { return "COM" + std::to_string(com) + " " + path_[com] + " Test sim\n"; }

    TempFolder folder_;
    std::string path_[256];
};
}  // namespace

TEST_F(VelSimMapTest, TheLineGoesWhenTheSimulatorEnds) {
    struct Case {
        const char* name;
        int signal;           // 0: it ends by itself (--exit-after)
        const char* before;   // the file before vel-sim starts; nullptr: no file
    };
    const Case cases[] = {
        {"SIGTERM", SIGTERM, "# my ports\nCOM3 /dev/ttyUSB0 My own\n\n# the end\n"},
        {"SIGINT", SIGINT, "COM3 /dev/ttyUSB0\n"},
        {"SIGHUP", SIGHUP, "# no line end at the end"},
        {"normal end", 0, "# comment\r\nCOM4 id:usb:0403:6001:A1:00\r\n"},
        {"SIGTERM, empty file", SIGTERM, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(Map(), std::vector<uint8_t>(c.before, c.before + std::string(c.before).size()));
        auto sim = StartSim(9, c.signal ? std::vector<std::string>{} : std::vector<std::string>{"--exit-after", "3000"});
        const std::string during = ReadText(Map());
        EXPECT_NE(during.find(LineOf(9)), std::string::npos) << "listed once its path is printed: " << during;
        EXPECT_EQ(during.rfind(c.before, 0), 0u) << "added after the lines that were there";
        if (c.signal) sim->Signal(c.signal);
        EXPECT_EQ(sim->Wait(15000), 0) << sim->Output();
        EXPECT_EQ(ReadText(Map()), c.before);
    }
}

// A fresh account has no settings folder yet: vel-sim makes the map's missing folders,
// each its owner's only, and leaves a folder that is there as it is.
TEST_F(VelSimMapTest, TheMapsMissingFoldersAreMadeForTheOwnerOnly) {
    const std::string config = folder_.File("config");
    const std::string map = config + "/pendra/ports.map";
    ChildProcess sim(VEL_SIM_BIN, {"--map", map, "--com", "6", "--exit-after", "3000"}, folder_.File("sim.out"));
    const std::string path = WaitForFirstLine(sim, 15000);
    ASSERT_FALSE(path.empty()) << sim.Output();
    EXPECT_EQ(ReadText(map), "COM6 " + path + "\n");
    for (const std::string& made : {config, config + "/pendra"}) {
        struct stat info {};
        ASSERT_EQ(stat(made.c_str(), &info), 0) << made;
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << made;
        EXPECT_EQ(info.st_mode & 0777, 0700u) << made;
    }
    EXPECT_EQ(sim.Wait(15000), 0) << sim.Output();
    EXPECT_EQ(ReadText(map), "");

    // A name under a file is refused with a sentence, before anything is listed.
    WriteBytes(folder_.File("plain"), {'x'});
    ChildProcess refused(VEL_SIM_BIN, {"--map", folder_.File("plain") + "/ports.map"}, folder_.File("refused.out"));
    EXPECT_EQ(refused.Wait(15000), 1);
    EXPECT_NE(refused.Output().find("is no folder"), std::string::npos) << refused.Output();
}

// Two simulators and Pendra giving a new device its number, all changing the one file:
// no change undoes another.
TEST_F(VelSimMapTest, SimulatorsAndPendraKeepEachOthersLines) {
    const std::string before = "# a person's map\nCOM3 /dev/ttyUSB0 Mine\n";
    WriteBytes(Map(), std::vector<uint8_t>(before.begin(), before.end()));
    SetProgramFolder(folder_.path());
    auto first = StartSim(5);
    auto second = StartSim(7);
    platform::ComPortMap map;
    EXPECT_EQ(map.NumberForIdentity("usb:0403:6001:NEW:00"), 4);
    std::string text = ReadText(Map());
    EXPECT_NE(text.find(LineOf(5)), std::string::npos) << text;
    EXPECT_NE(text.find(LineOf(7)), std::string::npos) << text;

    first->Signal(SIGTERM);
    EXPECT_EQ(first->Wait(15000), 0);
    EXPECT_EQ(map.NumberForIdentity("rfcomm0"), 5) << "the number the first simulator gave back";
    second->Signal(SIGTERM);
    EXPECT_EQ(second->Wait(15000), 0);
    EXPECT_EQ(ReadText(Map()), before + "COM4 id:usb:0403:6001:NEW:00\nCOM5 id:rfcomm0\n");
}
