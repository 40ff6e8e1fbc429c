// The fault matrix: a collector that misbehaves in one phase of a synchronisation, with
// erase-after-download on. Whatever the fault, Pendra ends within its time-outs and every
// record is either in the output file or still on the collector; none is lost or written
// twice.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include "e2e/EndToEndFixture.h"
#include "support/LineCount.h"

using velsim::SimRecord;

namespace {

struct FaultCase {
    FaultCase(std::string name, std::vector<std::string> faults, char burst = '1', std::string expectInLog = "",
              bool longWait = false)
        : name(std::move(name)), faults(std::move(faults)), burst(burst), expectInLog(std::move(expectInLog)),
          longWait(longWait) {}
    std::string name;
    std::vector<std::string> faults;  // vel-sim --fault values
    char burst;
    std::string expectInLog;  // a line that is due, when there is one
    bool longWait;            // the fault leaves Pendra in a wait of its own limit
};

std::vector<SimRecord> Records() {
    return {Normal("4006381333931"), Normal("96385074", 1), App("9783161484100", 0x81), Normal("SHELF-A-017", 6)};
}

std::vector<FaultCase> Cases() {
    const size_t block = velsim::EncodeBlock(Records(), false).size();
    const std::string middle = std::to_string(block / 2), last = std::to_string(block - 1);
    std::vector<FaultCase> cases;
    struct Phase {
        std::string name, command, options;
        char burst;
        std::string silentLog;
    };
    const std::vector<Phase> phases = {
        {"handshake", "W", ":skip=1", '1', "ERROR: VEL is not connected at COM5"},
        {"model query", "M", "", '1', ""},
        {"version query", "IV", "", '1', ""},
        {"count query", "N", "", '1', "ERROR: No barcode stored in"},
        {"GS1", "GS", ":times=1", '1', ""},
        {"burst block", "P", "", '1', ""},
        {"second record of normal mode", "p", ":skip=1:times=1", '0', ""},
        {"erase", "E", "", '1', ""},
        {"GMB0", "GMB", "", '1', ""},
    };
    for (const auto& p : phases) {
        const bool block = p.command == "P" || p.command == "p";
        cases.push_back({p.name + ", collector vanishes", {p.command + ":hang-up-after=0" + p.options}, p.burst});
        cases.push_back({p.name + ", silent", {p.command + ":silence" + p.options}, p.burst, p.silentLog,
                         p.command == "P"});
        // A '!' in place of a burst block is taken as the block's first byte: the
        // transfer waits for the rest up to its limit.
        cases.push_back({p.name + ", refuses", {p.command + ":refuse" + p.options}, p.burst, p.silentLog,
                         p.command == "P"});
        cases.push_back({p.name + ", garbage first", {p.command + ":garbage=5503aa7e" + p.options}, p.burst});
        if (block) {
            cases.push_back({p.name + ", oversize header", {p.command + ":header-delta=5000000" + p.options}, p.burst});
            cases.push_back({p.name + ", undersize header", {p.command + ":header-delta=-5" + p.options}, p.burst});
        }
    }
    cases.push_back({"burst block, vanishes after its first byte", {"P:hang-up-after=1"}});
    cases.push_back({"burst block, vanishes in the middle", {"P:hang-up-after=" + middle}});
    cases.push_back({"burst block, vanishes before the last byte", {"P:hang-up-after=" + last}});
    cases.push_back({"burst block, stalls in the middle", {"P:stall-after=" + middle}, '1', "", true});
    cases.push_back({"burst block, a pause in the middle", {"P:stall-after=" + middle + ":stall-ms=1500"}});
    cases.push_back({"record block, stalls in the middle", {"p:stall-after=6:skip=2:times=1"}, '0'});
    return cases;
}

std::string Name(const testing::TestParamInfo<FaultCase>& info) {
    std::string name;
    for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

class FaultMatrixTest : public EndToEndTest, public testing::WithParamInterface<FaultCase> {};


int RecordsLeft(const std::string& report) {
    const size_t at = report.find("records ");
    return at == std::string::npos ? -1 : std::stoi(report.substr(at + 8));
}

}  // namespace

TEST_P(FaultMatrixTest, NoRecordIsLostAndNothingHangs) {
    const FaultCase& c = GetParam();
    const auto records = Records();
    WriteCommonSettings([&](int s) {
        g_setPath.Set(s, Out("out.txt"));
        g_setAppend[s] = '1';
        g_setClearMemory[s] = '1';
        g_setBurst[s] = c.burst;
    });
    std::vector<std::string> extra;
    for (const auto& f : c.faults) extra.insert(extra.end(), {"--fault", f});
    auto& sim = StartSim(5, "QuorVex VEL USB collector", "QVAA000005", "V1.0023", records, extra);
    const auto start = std::chrono::steady_clock::now();
    auto pendra = StartPendra({"--sync-all"});
    int status;
    if (c.longWait) {
        // Pendra waits up to its own limit (10 minutes for a burst): it must still be
        // waiting, erase nothing, and stop in order when told.
        std::this_thread::sleep_for(std::chrono::seconds(6));
        EXPECT_TRUE(pendra->Running());
        pendra->Signal(SIGTERM);
        status = pendra->Wait(5000);
        EXPECT_GE(status, 0) << "an orderly stop, not a hang";
    } else {
        status = pendra->Wait(45000);
        EXPECT_GE(status, 0) << "ended within the protocol's time-outs";
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 40.0);
    }
    EXPECT_TRUE(status == 0 || status == 1 || status == 2) << "no crash: " << status << "\n" << pendra->Output();
    if (!c.expectInLog.empty()) {
        EXPECT_NE(pendra->Output().find(c.expectInLog), std::string::npos) << pendra->Output();
    }

    sim.Signal(SIGTERM);
    sim.Wait(5000);
    const int left = RecordsLeft(ReportOf(5, 0));
    const auto delivered = CountLines(ReadText(Out("out.txt")));
    const auto expected = CountLines(DefaultLines(records));
    for (const auto& [line, count] : delivered) {
        EXPECT_TRUE(expected.count(line)) << "a line no record makes: " << line;
        EXPECT_EQ(count, 1) << "written twice: " << line;
    }
    RecordProperty("exit_status", status);
    RecordProperty("records_left", left);
    RecordProperty("lines_delivered", static_cast<int>(delivered.size()));
    RecordProperty("seconds", static_cast<int>(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() + 0.5));
    if (left == 0) {
        EXPECT_EQ(delivered, expected) << "erased, so every record must have been delivered\n" << pendra->Output();
    } else {
        EXPECT_EQ(left, static_cast<int>(records.size())) << "records stay on the collector";
    }
}

INSTANTIATE_TEST_SUITE_P(Phases, FaultMatrixTest, testing::ValuesIn(Cases()), Name);

TEST_F(EndToEndTest, DamagedOrUnreadableSettingsNeverLoseRecords) {
    struct Case {
        const char* name;
        std::function<void(const std::string& common)> damage;
    };
    const Case cases[] = {
        {"truncated", [](const std::string& f) { WriteBytes(f, {'/', 't', 'm', 'p', '\n', '0', '0', '1'}); }},
        {"garbage", [](const std::string& f) { WriteBytes(f, std::vector<uint8_t>(300, 0xA5)); }},
        {"unreadable (a folder)", [](const std::string& f) {
             std::filesystem::remove(f);
             std::filesystem::create_directory(f);
         }},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage(config_ + "/common.vel");
        std::filesystem::remove(config_ + "/QVAA000005.vel");
        auto& sim = StartSim(5, "QuorVex VEL USB collector", "QVAA000005", "V1.0023", Records());
        auto pendra = StartPendra({"--sync-all"});
        const int status = pendra->Wait(30000);
        EXPECT_TRUE(status == 0 || status == 1) << pendra->Output();
        sim.Signal(SIGTERM);
        sim.Wait(5000);
        const std::string report = ReportOf(5, index++);
        EXPECT_NE(report.find("records 4\n"), std::string::npos) << "erase is off unless a setting says '1'";
        std::filesystem::remove_all(config_ + "/common.vel");
        std::filesystem::remove(config_ + "/ports.map");
    }
}

TEST_F(EndToEndTest, AnUnwritableDestinationLeavesTheRecords) {
    WriteBytes(Out("a-file"), {'x'});
    WriteCommonSettings([&](int s) {
        g_setPath.Set(s, Out("a-file") + "/out.txt");  // its folder is a file
        g_setClearMemory[s] = '1';
    });
    StartSim(5, "QuorVex VEL USB collector", "QVAA000005", "V1.0023", Records());
    auto pendra = StartPendra({"--sync-all"});
    EXPECT_EQ(pendra->Wait(30000), 1);
    EXPECT_NE(pendra->Output().find("ERROR: Failed to open " + Out("a-file") + "/out.txt\r\n"), std::string::npos);
    sims_.back()->Signal(SIGTERM);
    sims_.back()->Wait(5000);
    EXPECT_NE(ReportOf(5, 0).find("records 4\n"), std::string::npos);
}

TEST_F(EndToEndTest, APortHeldByAnotherProgramIsLeftAlone) {
    auto& sim = StartSim(5, "QuorVex VEL USB collector", "QVAA000005", "V1.0023", Records());
    const std::string path = WaitForFirstLine(sim);
    const int holder = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    auto pendra = StartPendra({"--sync-all"});
    EXPECT_EQ(pendra->Wait(30000), 2) << "no collector could be connected\n" << pendra->Output();
    ::close(holder);
    sim.Signal(SIGTERM);
    sim.Wait(5000);
    EXPECT_NE(ReportOf(5, 0).find("records 4\n"), std::string::npos);
    EXPECT_EQ(ReportOf(5, 0).find("command W"), std::string::npos) << "nothing was sent to it";
}
