// Ports that cannot be used, end to end: vel-sim on pseudo-terminals and pendra-sync. A
// port that cannot be opened is named with its cause; a search that finds no collector says
// of each port it tried why it is none; a collector that goes and comes back between two
// looks at the system is connected afresh.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "e2e/EndToEndFixture.h"

namespace {

// The lines of a log, without their line ends (CR LF or LF).
std::vector<std::string> Lines(const std::string& log) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}
int CountOf(const std::string& log, const std::string& line) {
    const auto lines = Lines(log);
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}
// The first line holding `text` at or after line `from`; -1 when there is none.
int LineWith(const std::string& log, const std::string& text, int from = 0) {
    const auto lines = Lines(log);
    for (size_t i = static_cast<size_t>(std::max(from, 0)); i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
}

constexpr uid_t kNobody = 65534;

class PortProblemsTest : public EndToEndTest {
protected:
    // pendra-sync as a user who may not open what root's pseudo-terminals are (when the
    // tests run as root), else as the test's own user.
    std::unique_ptr<ChildProcess> StartPendraUnprivileged(const std::vector<std::string>& args) {
        if (::geteuid() != 0) return StartPendra(args);
        // The settings folder and the home folder are the unprivileged user's to write.
        for (const auto& folder : {folder_.path(), config_, home_})
            std::filesystem::permissions(folder, std::filesystem::perms::all);
        // The settings files made so far (private to their owner) become that user's.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(config_))
            EXPECT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
        std::vector<std::string> all = {"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
                                        "--clear-groups", PENDRA_SYNC_BIN, "--folder", config_, "--assume-yes"};
        all.insert(all.end(), args.begin(), args.end());
        return std::make_unique<ChildProcess>("/usr/bin/setpriv", all, folder_.path() + "/pendra.out",
                                              std::vector<std::string>{"HOME=" + home_});
    }
    // Lets the unprivileged user open a pseudo-terminal (root's otherwise).
    static void OpenToAll(const std::string& path) {
        if (::geteuid() == 0) {
            ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
        }
    }
    // Keeps the user out of a pseudo-terminal: root's stays out of the unprivileged user's
    // reach as it is; the test's own is made unreadable.
    static void KeepOut(const std::string& path) {
        if (::geteuid() != 0) {
            ASSERT_EQ(::chmod(path.c_str(), 0), 0);
        }
    }
};

}  // namespace

// One run over three ports, each unusable for a reason of its own: every reason is named
// at the port as it is tried, and again in the account of a search that found nothing.
TEST_F(PortProblemsTest, NothingFoundNamesWhyEachPortTriedIsNoCollector) {
    if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to drop root";
    auto& held = StartSim(5, "QuorVex VEL USB collector", "QVAA000005", "V1.0023", {Normal("HELD")});
    auto& silent = StartSim(7, "Bluetooth serial port", "QVAA000007", "V1.0023", {Normal("SILENT")},
                            {"--fault", "W:silence"});
    auto& denied = StartSim(9, "QuorVex VEL USB collector", "QVAA000009", "V1.0023", {Normal("DENIED")});
    const std::string heldPath = WaitForFirstLine(held), silentPath = WaitForFirstLine(silent),
                      deniedPath = WaitForFirstLine(denied);
    OpenToAll(heldPath);
    OpenToAll(silentPath);
    KeepOut(deniedPath);
    const int holder = ::open(heldPath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

    auto pendra = StartPendraUnprivileged({"--sync-all"});
    const int status = pendra->Wait(30000);
    ::close(holder);
    const std::string log = pendra->Output();
    EXPECT_EQ(status, 2) << log;

    struct Expected {
        std::string atTheTry;  // the line logged when the port is tried ("" for none)
        std::string account;   // its line in the account of the search
    };
    const Expected expected[] = {
        {"ERROR: COM5 is in use by another program (" + heldPath + ")", "COM5: in use by another program"},
        {"", "COM7: no answer to the wake-up"},
        {"ERROR: COM9 (" + deniedPath +
             ") cannot be opened: permission denied. Add your user to the dialout group (then log in again), or "
             "install Pendra's package, whose udev rule gives the maker's collectors to the user at the seat.",
         "COM9: permission denied"},
    };
    const int scanEnd = LineWith(log, "Initialization has finished..");
    ASSERT_GE(scanEnd, 0) << log;
    for (const auto& e : expected) {
        SCOPED_TRACE(e.account);
        if (!e.atTheTry.empty()) {
            EXPECT_EQ(CountOf(log, e.atTheTry), 1) << "once, while the start-up scan tries it\n" << log;
            EXPECT_LT(LineWith(log, e.atTheTry), scanEnd) << log;
        }
        EXPECT_EQ(CountOf(log, e.account), 1) << log;
        EXPECT_GT(LineWith(log, e.account), scanEnd) << "after the scan that tried it\n" << log;
    }
    EXPECT_LT(LineWith(log, "COM5: "), LineWith(log, "COM7: ", LineWith(log, "COM5: "))) << "in port order";
    for (auto& sim : sims_) sim->Signal(SIGTERM);
    for (size_t i = 0; i < sims_.size(); ++i) sims_[i]->Wait(5000);
    EXPECT_EQ(ReportOf(5, 0).find("command W"), std::string::npos) << "nothing sent to a port another program holds";
    EXPECT_EQ(ReportOf(9, 2).find("command W"), std::string::npos);
}

// A collector that goes and comes back between two looks at the system, and another
// collector taking a number at once: in each case the old connection is dropped and the
// device now under the number connected afresh, in the one handling of the change, and
// synchronised when its settings say so. Until now the row stayed "Connected" to the gone
// device and its synchronisation said "VEL is not connected".
TEST_F(PortProblemsTest, AQuickReplugIsDroppedAndConnectedAfresh) {
    struct Case {
        const char* name;
        std::string identity;  // of the collector that comes
        std::string model;     // its name in the log
    };
    const Case cases[] = {
        {"the same collector again", "QVAA000006", "VEL-Palu[000006]"},
        {"another collector under the number", "QVBAA1B2C3", "VEL-Palu[A1B2C3]"},
    };
    WriteCommonSettings([&](int s) {
        g_setPath.Set(s, Out("replug.txt"));
        g_setAppend[s] = '1';
        g_setAutoSync[s] = '1';
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(Out("replug.txt"));
        const std::vector<SimRecord> before = {Normal("BEFORE-1")}, after = {Normal("AFTER-1"), Normal("AFTER-2")};
        auto& first = StartSim(6, "QuorVex VEL USB collector", "QVAA000006", "V1.0023", before);
        auto pendra = StartPendra({"--watch"});
        ASSERT_TRUE(WaitFor([&] { return ReadText(Out("replug.txt")) == DefaultLines(before); }, 15000))
            << pendra->Output();
        // The newcomer's line waits behind the first one's in ports.map; the first one's
        // end takes its line out, so the number moves to the new device in one rewrite.
        StartSim(6, "QuorVex VEL USB collector", c.identity, "V1.0023", after);
        first.Signal(SIGTERM);
        first.Wait(5000);
        const std::string finished = c.model + ": Synchronization has started on and finished[2]";
        EXPECT_TRUE(WaitFor([&] { return LineWith(pendra->Output(), finished) >= 0; }, 15000)) << pendra->Output();
        pendra->Signal(SIGTERM);
        EXPECT_EQ(pendra->Wait(10000), 0);
        const std::string log = pendra->Output();
        EXPECT_EQ(ReadText(Out("replug.txt")), DefaultLines(before) + DefaultLines(after)) << log;
        const int dropped = LineWith(log, "VEL-Palu[000006]: Disconnected from COM6");
        ASSERT_GE(dropped, 0) << log;
        EXPECT_GT(LineWith(log, c.model + ": Connected to COM6", dropped), dropped) << log;
        EXPECT_GT(LineWith(log, finished, dropped), dropped) << log;
        EXPECT_EQ(LineWith(log, "VEL is not connected"), -1) << log;
        for (auto& sim : sims_) sim->Signal(SIGTERM);
        for (auto& sim : sims_) sim->Wait(5000);
        sims_.clear();
        std::filesystem::remove(config_ + "/ports.map");
    }
}
