/*
 * Tests the table that ties COM numbers to device paths: reading its text, reporting lines that
 * cannot be used, giving real devices lasting numbers, and laying entries of the current run over
 * the file. ParsePortMap gets plain text, while ComPortMap works on ports.map in the settings
 * folder, where a second map object plays the part of a later run. Notices go through one receiver
 * for the whole process, so whatever sets it here also clears it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "platform/Notices.h"
#include "platform/posix/ComPortMap.h"
#include "support/SettingsFixture.h"

using platform::ComPortMap;
using platform::ParsePortMap;

namespace {
// The settings folder, and the notices the platform layer gives meanwhile.
class ComPortMapTest : public SettingsFolderTest {
protected:
    void SetUp() override {
        SettingsFolderTest::SetUp();
        platform::SetNoticeReceiver([this](const std::string& text) { notices_.push_back(text); });
    }
    // The receiver captures this fixture, so it has to be cleared before the fixture is destroyed.
    void TearDown() override { platform::SetNoticeReceiver(nullptr); }
    std::vector<std::string> notices_;
};
}  // namespace

TEST(PortMapTextTest, ReadsEntriesAndSkipsWhatIsNotOne) {
    auto entries = ParsePortMap(
        "# comment\n"
        "\n"
        "COM5 /dev/pts/3 QuorVex VEL collector\n"
        "com7\t/dev/rfcomm0\n"
        "COM3 id:usb:0403:6001:A1:00\n"
        "COM0 /dev/ttyS0\n"
        "COM256 /dev/ttyS1\n"
        "COM9 relative/path\n"
        "LPT1 /dev/lp0\n"
        "COM5 /dev/pts/4 Again\n");
    // COM5, com7 and COM3 are kept, in file order and not by number; lower case and a tab as
    // separator are accepted. COM0 and COM256 are out of range, relative/path has no leading
    // slash, and the second COM5 loses to the first.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].com, 5);
    EXPECT_EQ(entries[0].target, "/dev/pts/3");
    EXPECT_EQ(entries[0].friendlyName, "QuorVex VEL collector");
    EXPECT_EQ(entries[1].com, 7);
    EXPECT_EQ(entries[1].target, "/dev/rfcomm0");
    EXPECT_EQ(entries[2].com, 3);
    EXPECT_TRUE(entries[2].IsIdentity());
}

TEST_F(ComPortMapTest, EachLineThatCannotBeUsedIsReportedOnceWithItsLineNumber) {
    struct BadLine {
        const char* line;
        const char* reason;  // a part of the notice
    };
    const BadLine bad[] = {
        {"garbage", "\"garbage\" is not a COM number"},
        {"hello world", "\"hello\" is not a COM number"},
        {"COM0 /dev/ttyS0", "COM0 is outside COM1-COM255"},
        {"COM256 /dev/ttyS1", "COM256 is outside COM1-COM255"},
        {"COM-1 /dev/ttyS2", "COM-1 is outside COM1-COM255"},
        {"COM99999999999 /dev/ttyS3", "COM99999999999 is outside COM1-COM255"},
        {"COM /dev/ttyS4", "COM is outside COM1-COM255"},
        {"COM8", "COM8 has no device path"},
        {"COM9 dev/ttyS5", "\"dev/ttyS5\" is not a full device path"},
        {"COM4 /dev/pts/8 Twice", "COM4 is already given on line 2"},
        {"COM10 /dev/pts/7", "/dev/pts/7 is already COM4 on line 2"},
        {"COM11 id:usb:1:2:3:00", "id:usb:1:2:3:00 is already COM12 on line 3"},
    };
    std::string text = "# mine\nCOM4 /dev/pts/7 Good\ncom12 id:usb:1:2:3:00\n";
    for (const auto& b : bad) text += std::string(b.line) + "\n";
    text += "COM6 /dev/rfcomm1 Also good\r\n";
    std::ofstream(SettingsFile("ports.map")) << text;

    ComPortMap map;
    EXPECT_EQ(map.DevicePath(4).value_or(""), "/dev/pts/7");
    EXPECT_EQ(map.DevicePath(6).value_or(""), "/dev/rfcomm1") << "lines after the bad ones still count";
    EXPECT_EQ(map.Entries().size(), 3u);
    EXPECT_FALSE(map.DevicePath(8));
    EXPECT_FALSE(map.DevicePath(9));
    EXPECT_FALSE(map.DevicePath(10));
    ASSERT_EQ(notices_.size(), std::size(bad)) << "one notice each, however often the file is read";
    for (size_t i = 0; i < std::size(bad); ++i) {
        SCOPED_TRACE(bad[i].line);
        const std::string where = SettingsFile("ports.map") + ", line " + std::to_string(i + 4) + ": ";
        // Searching back from position 0 can only match at the start, so this tests that the
        // notice begins with the file and line.
        EXPECT_EQ(notices_[i].rfind(where, 0), 0u) << notices_[i];
        EXPECT_NE(notices_[i].find(bad[i].reason), std::string::npos) << notices_[i];
    }

    // A bad line that the person adds later is told when it is first read.
    std::ofstream(SettingsFile("ports.map"), std::ios::app) << "COM300 /dev/ttyS9\n";
    map.Entries();
    ASSERT_EQ(notices_.size(), std::size(bad) + 1);
    EXPECT_EQ(notices_.back().rfind(SettingsFile("ports.map") + ", line " + std::to_string(std::size(bad) + 5), 0), 0u);
}

TEST(NoticeChannelTest, NoticesBeforeTheReceiverAreKeptForItAndShownOnOneLine) {
    platform::Notify("first");
    platform::Notify("a name with\x1b[2J and\na line end");
    std::vector<std::string> got;
    // Setting the receiver delivers the two waiting notices in order, ahead of "third". A notice
    // left waiting by an earlier test would turn up here too and break the comparison.
    platform::SetNoticeReceiver([&](const std::string& text) { got.push_back(text); });
    platform::Notify("third");
    platform::SetNoticeReceiver(nullptr);
    // A control character becomes \x and two hex digits: the line end gives \x0a, and the next a
    // belongs to "a line end".
    EXPECT_EQ(got, (std::vector<std::string>{"first", "a name with\\x1b[2J and\\x0aa line end", "third"}));
}

TEST_F(ComPortMapTest, RealDevicesKeepTheNumberTheyWereGiven) {
    std::ofstream(SettingsFile("ports.map")) << "# mine\nCOM3 /dev/pts/9 Simulated\n";
    ComPortMap map;
    EXPECT_EQ(map.NumberForIdentity("usb:0403:6001:AAA:00"), 4) << "lowest free from COM3 up";
    EXPECT_EQ(map.NumberForIdentity("rfcomm0"), 5);
    // Asking again returns the number already given and does not use up 6, which ttyS0 gets below.
    EXPECT_EQ(map.NumberForIdentity("usb:0403:6001:AAA:00"), 4);

    ComPortMap later;  // another run reads the same file
    EXPECT_EQ(later.NumberForIdentity("rfcomm0"), 5);
    EXPECT_EQ(later.NumberForIdentity("ttyS0"), 6);
    std::string text = ReadText(SettingsFile("ports.map"));
    EXPECT_EQ(text.rfind("# mine\nCOM3 /dev/pts/9 Simulated\n", 0), 0u) << "the user's lines stay";

    EXPECT_FALSE(later.DevicePath(5)) << "an identity number has no node until the device is seen";
    // The file keeps only the identity for COM5, so the path has to be supplied in each run; COM3
    // needs no such step, as its line names a path.
    later.SetCurrentNode("rfcomm0", "/dev/rfcomm0");
    EXPECT_EQ(later.DevicePath(5).value_or(""), "/dev/rfcomm0");
    EXPECT_EQ(later.DevicePath(3).value_or(""), "/dev/pts/9");
}

TEST_F(ComPortMapTest, RunEntriesLayOverTheFile) {
    std::ofstream(SettingsFile("ports.map")) << "COM3 /dev/pts/9\n";
    ComPortMap map;
    map.AddRunEntry({3, "/dev/pts/10", "Override"});
    map.AddRunEntry({8, "/dev/pts/11", ""});
    EXPECT_EQ(map.DevicePath(3).value_or(""), "/dev/pts/10");
    EXPECT_EQ(map.DevicePath(8).value_or(""), "/dev/pts/11");
    EXPECT_EQ(map.Entries().size(), 2u);
    EXPECT_EQ(ReadText(SettingsFile("ports.map")), "COM3 /dev/pts/9\n") << "run entries are not written";
    // Together with COM3 above, this takes every number from 3 to 255. COM1 and COM2 are still
    // unused but are not handed out, so the answer is 0.
    for (int n = 4; n <= 255; ++n) map.AddRunEntry({n, "/dev/null", ""});
    EXPECT_EQ(map.NumberForIdentity("usb:new"), 0) << "no number left";
}
