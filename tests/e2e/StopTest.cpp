// Stopping when asked: pendra-sync (and the window program) told to stop by SIGTERM, SIGINT
// or SIGHUP in each state of a synchronisation ends in order within 2 s, whatever the
// collector is sending; so does the window program whose display goes away (its X server
// ends), and its port can be opened by the next program. An interrupted download is a failed
// one: nothing erased, only whole lines in the file, no empty file left behind.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "archive/ArchiveText.h"
#include "archive/Sqlite.h"
#include "archive/SqliteRecordArchive.h"
#include "e2e/EndToEndFixture.h"
#include "support/LineCount.h"

namespace {

enum class State {
    Watching,        // connected, nothing to do
    PacedBurst,      // a 30,000-record burst at line rate
    NormalDownload,  // one request per record at line rate, lines being written
    EndlessStream,   // a block too large for the buffer, still streaming at line rate
};

// Not a signal: the window's X server is ended under it.
constexpr int kDisplayLost = 0;

struct StopCase {
    std::string name;
    State state;
    int signal;
    bool window = false;  // the window program instead of pendra-sync
};

std::vector<StopCase> Cases() {
    std::vector<StopCase> cases;
    const std::pair<State, const char*> states[] = {{State::Watching, "watching"},
                                                    {State::PacedBurst, "paced burst"},
                                                    {State::NormalDownload, "normal download"},
                                                    {State::EndlessStream, "endless stream"}};
    const std::pair<int, const char*> signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
    for (const auto& [state, stateName] : states)
        for (const auto& [signal, signalName] : signals)
            cases.push_back({std::string(stateName) + " " + signalName, state, signal});
#ifdef PENDRA_GUI_BIN
    for (const auto& [signal, signalName] : signals)
        cases.push_back({std::string("window, paced burst ") + signalName, State::PacedBurst, signal, true});
    cases.push_back({"window, paced burst, display lost", State::PacedBurst, kDisplayLost, true});
    cases.push_back({"window, watching, display lost", State::Watching, kDisplayLost, true});
#endif
    return cases;
}

std::string Name(const testing::TestParamInfo<StopCase>& info) {
    std::string name;
    for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// Sanitizer builds run several times slower; they may say so.
double TimeScale() {
    const char* scale = std::getenv("PENDRA_TEST_TIME_SCALE");
    return scale ? std::max(1.0, std::atof(scale)) : 1.0;
}

int RecordsLeft(const std::string& report) {
    const size_t at = report.find("records ");
    return at == std::string::npos ? -1 : std::stoi(report.substr(at + 8));
}

// A count read from the archive file by SQL of the test's own (-1 when it cannot be read).
int64_t ArchiveCount(const std::string& folder, const char* sql) {
    SqliteDatabase db;
    if (!db.OpenReadOnly(folder + "/" + SqliteRecordArchive::kFileName, false)) return -1;
    SqliteStatement count(db, sql);
    return count.Step() ? count.Int(0) : -1;
}
constexpr const char* kRowsReceiving = "SELECT count(*) FROM downloads WHERE outcome = 'receiving'";
constexpr const char* kRecordsReceiving =
    "SELECT count(*) FROM records r JOIN downloads d ON d.id = r.download WHERE d.outcome = 'receiving'";

class StopTest : public EndToEndTest, public testing::WithParamInterface<StopCase> {};

}  // namespace

TEST_P(StopTest, EndsInOrderWithinTwoSeconds) {
    const StopCase& c = GetParam();
    const bool burst = c.state != State::NormalDownload;
    WriteCommonSettings([&](int s) {
        g_setPath.Set(s, Out("data/sn_timestamp.txt"));
        g_setClearMemory[s] = '1';
        g_setBurst[s] = burst ? '1' : '0';
    });
    std::filesystem::create_directories(Out("data"));
    int stored = 0;
    std::vector<std::string> extra = {"--pace"};
    if (c.state == State::PacedBurst) stored = 30000;
    if (c.state == State::NormalDownload) stored = 300;
    if (c.state == State::EndlessStream) stored = 233017;  // 4,194,309 bytes: one more than a buffer
    if (stored > 0) extra.insert(extra.end(), {"--generate", std::to_string(stored)});
    auto& sim = StartSim(5, "QuorVex VEL USB collector", "QVAA000005", "V1.0023", {}, extra);

    std::unique_ptr<ChildProcess> pendra;
    std::unique_ptr<XServer> display;
    if (c.window) {
#ifdef PENDRA_GUI_BIN
        // The window program runs the same dialog; offscreen it needs no display, and a
        // display that can be lost is an X server of the test's own. It synchronises on
        // connect (its settings say so) instead of a button.
        WriteCommonSettings([&](int s) { g_setAutoSync[s] = '1'; });
        std::filesystem::create_directories(home_ + "/myData");  // no folder prompt to answer
        std::filesystem::create_directories(Out("xdg"));
        std::filesystem::create_directory_symlink(config_, Out("xdg/pendra"));
        std::vector<std::string> environment = {"HOME=" + home_, "XDG_CONFIG_HOME=" + Out("xdg"),
                                                "QT_QPA_PLATFORM=offscreen"};
        if (c.signal == kDisplayLost) {
            display = std::make_unique<XServer>(Out("x"));
            if (!display->Started()) GTEST_SKIP() << "no X server can be started (Xvfb, xauth)" << display->Log();
            environment = display->ClientEnvironment();
            // Qt's display plugin ends the program by exit() with Qt's objects alive: no leak
            // check (a sanitizer's report would take the place of the exit status).
            environment.insert(environment.end(), {"HOME=" + home_, "XDG_CONFIG_HOME=" + Out("xdg"),
                                                   "QT_QPA_PLATFORM=xcb", "ASAN_OPTIONS=detect_leaks=0"});
        }
        pendra = std::make_unique<ChildProcess>(PENDRA_GUI_BIN, std::vector<std::string>{}, Out("pendra.out"),
                                                environment);
#endif
    } else {
        pendra = StartPendra({c.state == State::Watching ? "--watch" : "--sync-all"});
    }
    // The state is read off the collector's report of the commands it received.
    const std::string due = c.state == State::Watching        ? "command w1#\n"
                            : c.state == State::NormalDownload ? "command p5#\n"
                                                               : "command P\n";
    ASSERT_TRUE(WaitFor([&] { return ReportOf(5, 0).find(due) != std::string::npos; }, 20000))
        << ReportOf(5, 0) << pendra->Output();
    // Well inside the transfer (or the stream, or the idle watch).
    std::this_thread::sleep_for(std::chrono::milliseconds(c.state == State::NormalDownload ? 200 : 1000));
    ASSERT_TRUE(pendra->Running()) << pendra->Output();

    const auto asked = std::chrono::steady_clock::now();
    if (display) display->Kill();
    else pendra->Signal(c.signal);
    const int status = pendra->Wait(30000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_LE(seconds, 2.0 * TimeScale()) << pendra->Output();
    RecordProperty("stop_ms", static_cast<int>(seconds * 1000));
    // Qt ends a program whose display went away with status 1.
    const int expectedStatus = display ? 1 : c.window || c.state == State::Watching ? 0 : 1;
    EXPECT_EQ(status, expectedStatus) << "an orderly end, an interrupted download counting as failed\n"
                                      << pendra->Output();
    if (display && c.state == State::Watching) {
        // The port was let go: the next program connects the collector.
        auto next = StartPendra({"--sync-all"});
        EXPECT_EQ(next->Wait(30000), 0) << next->Output();
        EXPECT_NE(next->Output().find("Connected to COM5"), std::string::npos) << next->Output();
    }

    if (c.state != State::Watching) {
        // The interrupted download is told (in pendra-sync's output) and archived as such.
        if (!c.window) {
            const std::string out = pendra->Output();
            const size_t told = out.find("ERROR: VEL-Palu[000005]: Synchronization was interrupted at record ");
            EXPECT_NE(told, std::string::npos) << out;
            EXPECT_NE(out.find(" of " + std::to_string(stored) + "; the collector was not erased\n", told),
                      std::string::npos)
                << out;
        }
        SqliteRecordArchive archive(config_, 0);
        std::vector<StoredDownload> downloads;
        ASSERT_TRUE(archive.ListDownloads({}, &downloads)) << archive.LastError();
        ASSERT_FALSE(downloads.empty()) << "the interrupted download is in the history\n" << pendra->Output();
        EXPECT_EQ(downloads.front().outcome, "interrupted");
        EXPECT_EQ(ArchiveCount(config_, kRowsReceiving), 0) << "what was archived while it arrived went with it";
    }
    sim.Signal(SIGTERM);
    sim.Wait(5000);
    EXPECT_EQ(RecordsLeft(ReportOf(5, 0)), stored) << "nothing erased";
    std::error_code ec;
    for (const auto& month : std::filesystem::directory_iterator(Out("data"), ec)) {
        for (const auto& file : std::filesystem::directory_iterator(month.path(), ec)) {
            const std::string text = ReadText(file.path().string());
            EXPECT_FALSE(text.empty()) << file.path() << ": no empty file left behind";
            EXPECT_TRUE(text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0)
                << file.path() << ": whole lines only";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(States, StopTest, testing::ValuesIn(Cases()), Name);

// No stop at all: pendra-sync killed in the middle of a paced burst whose records it was
// already archiving. Nothing of that download is shown (as when nothing had been archived),
// the collector keeps its records, and its next download archives them once, no repeats.
TEST_F(EndToEndTest, ADownloadKilledWhileItsRecordsWereArchivedLeavesNothingShownAndIsArchivedOnceAfter) {
    WriteCommonSettings([&](int s) {
        g_setPath.Set(s, Out("out.txt"));
        g_setClearMemory[s] = '1';
        g_setBurst[s] = '1';
    });
    constexpr int kStored = 3000;  // 4.7 s at line rate
    auto& sim = StartSim(5, "QuorVex VEL USB collector", "QVAA000005", "V1.0023", {},
                         {"--pace", "--generate", std::to_string(kStored)});
    auto pendra = StartPendra({"--sync-all"});
    ASSERT_TRUE(WaitFor([&] { return ArchiveCount(config_, kRecordsReceiving) >= 64; },
                        static_cast<int>(30000 * TimeScale())))
        << "records archived while the burst arrives\n" << pendra->Output();
    pendra->Signal(SIGKILL);
    pendra->Wait(10000);
    sim.Signal(SIGTERM);
    sim.Wait(5000);
    EXPECT_EQ(RecordsLeft(ReportOf(5, 0)), kStored);
    {
        SqliteRecordArchive archive(config_, 0, ArchiveAccess::ReadOnly);
        std::vector<StoredDownload> downloads;
        ASSERT_TRUE(archive.ListDownloads({}, &downloads)) << archive.LastError();
        EXPECT_TRUE(downloads.empty()) << downloads.front().outcome;
    }
    auto history = StartPendra({"--export-csv", "-"});
    EXPECT_EQ(history->Wait(10000), 0) << history->Output();
    EXPECT_EQ(history->Output().find("VEL-Palu"), std::string::npos) << history->Output();

    // The same collector again, not paced.
    StartSim(5, "QuorVex VEL USB collector", "QVAA000005", "V1.0023", {}, {"--generate", std::to_string(kStored)});
    auto next = StartPendra({"--sync-all"});
    ASSERT_EQ(next->Wait(60000), 0) << next->Output();
    const std::string lines = ReadText(Out("out.txt"));
    int delivered = 0;
    for (size_t at = lines.find("\r\n"); at != std::string::npos; at = lines.find("\r\n", at + 2)) ++delivered;
    EXPECT_EQ(delivered, kStored);
    EXPECT_EQ(RecordsLeft(ReportOf(5, 1)), 0) << "erased";
    SqliteRecordArchive archive(config_, 0, ArchiveAccess::ReadOnly);
    std::vector<StoredDownload> downloads;
    ASSERT_TRUE(archive.ListDownloads({}, &downloads)) << archive.LastError();
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].outcome, "ok");
    EXPECT_EQ(downloads[0].recordsArchived, kStored);
    EXPECT_EQ(downloads[0].repeats, 0);
    EXPECT_TRUE(downloads[0].erased);
    EXPECT_EQ(ArchiveCount(config_, kRowsReceiving), 0);
    EXPECT_EQ(ArchiveCount(config_, "SELECT count(*) FROM records"), kStored) << "the rows left by the killed run went";
}

// Another program holding archive.db's write lock for as long as it likes: pushed records
// are delivered all the same once a commit has waited its bounded time, and a stop request
// cuts the wait of the record in hand short, so that the program ends within 2 s, with that
// record delivered too.
TEST_F(EndToEndTest, ALockedArchiveNeverHoldsTheProgram) {
    const std::vector<SimRecord> pushed = {Normal("PUSHED-WHILE-LOCKED-1"), Normal("PUSHED-WHILE-LOCKED-2")};
    WriteCommonSettings([&](int s) {
        g_setPath.Set(s, Out("pushed.txt"));
        g_setAppend[s] = '1';
    });
    { SqliteRecordArchive archive(config_, UnixTimeNow()); }  // an archive of this version, nothing in it
    SqliteDatabase other;  // the other program: a connection of this test process's own
    ASSERT_TRUE(other.Open(config_ + "/" + SqliteRecordArchive::kFileName));
    ASSERT_TRUE(other.Execute("BEGIN IMMEDIATE")) << other.LastMessage();
    const std::string pushFile = Out("push.txt");
    std::ofstream(pushFile) << velsim::FormatRecords(pushed);
    // The second push comes 1 s after the first, while the first still waits for the lock.
    StartSim(4, "QuorVex VEL USB collector", "QVAA000004", "V1.0023", {},
             {"--push", pushFile, "--push-after", "2000", "--push-every", "1000"});
    auto pendra = StartPendra({"--watch"});
    const std::string locked = "database is locked (another program held it for " +
                               std::to_string(SqliteRecordArchive::kBusyTimeoutMs / 1000) + " s)";
    ASSERT_TRUE(WaitFor(
        [&] {
            return ReadText(Out("pushed.txt")) == DefaultLines({pushed[0]}) &&
                   pendra->Output().find(locked) != std::string::npos;
        },
        30000 * static_cast<int>(TimeScale())))
        << ReadText(Out("pushed.txt")) << pendra->Output();
    ASSERT_TRUE(pendra->Running()) << pendra->Output();

    // The second record is in hand now, waiting for the lock.
    const auto asked = std::chrono::steady_clock::now();
    pendra->Signal(SIGTERM);
    const int status = pendra->Wait(30000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_LE(seconds, 2.0 * TimeScale()) << pendra->Output();
    RecordProperty("stop_ms", static_cast<int>(seconds * 1000));
    EXPECT_EQ(status, 0) << pendra->Output();
    EXPECT_EQ(ReadText(Out("pushed.txt")), DefaultLines(pushed)) << "both delivered\n" << pendra->Output();
}

namespace {
// A --sync-all stopped before its job reached any collector did nothing, and says so:
// stopped as soon as it speaks (inside its start-up scan), or after the scan, in the half
// second before its job begins.
TEST_F(EndToEndTest, ASyncAllStoppedBeforeAnyCollectorIsNoSuccess) {
    struct Case {
        const char* name;
        std::string stopAt;  // the stop is asked once the output holds this
    };
    const Case cases[] = {
        {"at its first line", "Timer happened[1,0]"},
        {"after the start-up scan", "Initialization has finished.."},
    };
    StartSim(5, "QuorVex VEL USB collector", "QVAA000005", "V1.0023", {Normal("KEEP")});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pendra = StartPendra({"--sync-all"});
        ASSERT_TRUE(WaitFor([&] { return pendra->Output().find(c.stopAt) != std::string::npos; }, 20000))
            << pendra->Output();
        pendra->Signal(SIGTERM);
        EXPECT_EQ(pendra->Wait(10000), 1) << pendra->Output();
        EXPECT_NE(pendra->Output().find("Stopped before any collector was synchronised\n"), std::string::npos)
            << pendra->Output();
        EXPECT_EQ(pendra->Output().find("Synchronization has started"), std::string::npos) << pendra->Output();
    }
    EXPECT_EQ(ReportOf(5, 0).find("command P"), std::string::npos) << "nothing downloaded";
    EXPECT_NE(ReportOf(5, 0).find("records 1\n"), std::string::npos) << ReportOf(5, 0);
}
}  // namespace
