// Typing lines into another program's window, against a recording desktop.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "support/AppFixture.h"
#include "sync/DecodedRecord.h"
#ifdef PENDRA_HAVE_ARCHIVE
#include "archive/ArchiveText.h"
#include "archive/SqliteRecordArchive.h"
#endif

namespace {
using Clock = std::chrono::steady_clock;

class AppDestinationTest : public AppTest {
protected:
    std::vector<std::string> Type(const std::string& line) {
        std::memcpy(g_outLine, line.c_str(), line.size() + 1);
        EXPECT_TRUE(dlg_->TypeLine());
        return desktop_.Trace();
    }
    static std::vector<std::string> Paste(const std::string& text) {
        return {"down:17", "down:86", "paste:" + text, "up:86", "up:17"};
    }
    static std::vector<std::string> Key(int vk) { return {"down:" + std::to_string(vk), "up:" + std::to_string(vk)}; }
    static std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    }
};
}  // namespace

TEST_F(AppDestinationTest, LinesArePastedBetweenTheirKeyStrokes) {
    struct Case {
        const char* name;
        std::string line;
        std::vector<std::string> trace;
    };
    const std::vector<Case> cases = {
        {"no Tab, CR or LF", "[A1]EAN 13;12345", Paste("[A1]EAN 13;12345")},
        {"CR LF: one Return", "12345\r\n", Join({Paste("12345"), Key(13)})},
        {"LF: a Return", "12345\n", Join({Paste("12345"), Key(13)})},
        {"LF CR: two Returns, nothing pasted between", "1\n\r", Join({Paste("1"), Key(13), Key(13)})},
        {"Semicolon and no record delimiter", "12;34;[2024/03/05:14:07:09]", Paste("12;34;[2024/03/05:14:07:09]")},
        {"Tab delimiters", "a\tb\r", Join({Paste("a"), Key(9), Paste("b"), Key(13)})},
        {"an empty field", "a\t\tb", Join({Paste("a"), Key(9), Key(9), Paste("b")})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desktop_.windows.clear();
        auto before = desktop_.Trace().size();
        auto trace = Type(c.line);
        EXPECT_EQ(std::vector<std::string>(trace.begin() + static_cast<long>(before), trace.end()), c.trace);
    }
}

TEST_F(AppDestinationTest, KeyStrokesKeepTheirPauses) {
    Type("x\t");
    const auto events = desktop_.Events();
    ASSERT_GE(events.size(), 7u);
    auto gap = [&](size_t a, size_t b) { return std::chrono::duration<double, std::milli>(events[b].at - events[a].at).count(); };
    // Control down, V down (paste), V up, Control up, Tab down, Tab up.
    EXPECT_GE(gap(0, 1), 5.0);
    EXPECT_GE(gap(1, 3), 5.0);
    EXPECT_GE(gap(3, 4), 10.0);
    EXPECT_GE(gap(5, 6), 5.0) << "press, 5 ms, release";
}

TEST_F(AppDestinationTest, TypingStopsAtTheFirstPieceTheWindowDidNotTake) {
    struct Case {
        const char* name;
        std::function<void(FakeDesktop&)> fault;
        bool typed;  // TypeLine's answer
        std::vector<std::string> trace;
        int atLeastMs = 0;  // how long the typing tried
    };
    const std::vector<Case> cases = {
        {"a clipboard busy for 0.3 s is waited for", [](FakeDesktop& d) { d.busyUntil = Clock::now() + std::chrono::milliseconds(300); },
         true, Join({Paste("A"), Key(9), Paste("B")})},
        {"a clipboard busy for more than 1 s: nothing more is sent",
         [](FakeDesktop& d) { d.busyUntil = Clock::now() + std::chrono::milliseconds(1300); }, false, {}, 1000},
        {"a paste never taken: no key after it", [](FakeDesktop& d) { d.pasteNeverTaken = true; }, false, Paste("A")},
        {"the Tab key refused (released all the same)", [](FakeDesktop& d) { d.refusedKey = kVkTab; }, false,
         Join({Paste("A"), {"up:9"}})},
        {"Control refused: no V alone", [](FakeDesktop& d) { d.refusedKey = kVkControl; }, false, {"up:17"}},
        {"V refused: Control released", [](FakeDesktop& d) { d.refusedKey = kVkV; }, false, {"down:17", "up:86", "up:17"}},
        {"the window closed before the line", [](FakeDesktop& d) { d.windows.clear(); }, false, {}},
        {"the window closed within the line", [](FakeDesktop& d) { d.windowsCloseAfterPastes = 1; }, false,
         Join({Paste("A"), Key(9), Paste("B")})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desktop_.busyUntil = {};
        desktop_.pasteNeverTaken = false;
        desktop_.refusedKey = -1;
        desktop_.windowsCloseAfterPastes = -1;
        desktop_.windows = {{7, std::string("notes")}};
        ASSERT_TRUE(dlg_->app.ActivateWindow("notes"));
        c.fault(desktop_);
        const auto before = desktop_.Trace().size();
        const auto start = Clock::now();
        std::memcpy(g_outLine, "A\tB", 4);
        EXPECT_EQ(dlg_->TypeLine(), c.typed);
        const auto trace = desktop_.Trace();
        EXPECT_EQ(std::vector<std::string>(trace.begin() + static_cast<long>(before), trace.end()), c.trace);
        EXPECT_GE((std::chrono::duration<double, std::milli>(Clock::now() - start).count()), c.atLeastMs);
    }
}

TEST_F(AppDestinationTest, TheExactTitleIsTakenBeforeTheEnumeration) {
    desktop_.windows = {{1, std::string("notes - Mousepad helper")}, {2, std::string("MOUSEPAD")}, {3, std::nullopt}};
    EXPECT_TRUE(dlg_->app.ActivateWindow("Mousepad"));
    EXPECT_EQ(desktop_.Trace().back(), "activate:2") << "a title equal to the text, in any case";

    desktop_.windows = {{4, std::string("mousepad notes")}, {5, std::string("a - Mousepad")}, {6, std::string("b - Mousepad")}};
    EXPECT_TRUE(dlg_->app.ActivateWindow("Mousepad"));
    EXPECT_EQ(desktop_.Trace().back(), "activate:5") << "the first title containing it, case-sensitive";

    desktop_.windows = {{7, std::string("mousepad only in lower case")}};
    EXPECT_FALSE(dlg_->app.ActivateWindow("Mousepad"));
}

TEST_F(AppDestinationTest, PreparingStartsTheEditorAndWaitsForItsWindow) {
    const std::string editor = NotepadDestination().programs[0], title = NotepadDestination().titles[0];
    desktop_.titleOnStart = "Untitled 1" + title;
    const auto start = Clock::now();
    EXPECT_EQ(dlg_->PrepareNotepad(), kResultOk);
    EXPECT_GE((std::chrono::duration<double, std::milli>(Clock::now() - start).count()), 1000.0)
        << "a second passes after a started program's window is activated";
    EXPECT_EQ(dlg_->appExe, editor);
    EXPECT_EQ(dlg_->appTitle, title);
    EXPECT_EQ(desktop_.Trace(), (std::vector<std::string>{"start:" + editor, "activate:900"}));

    const auto again = Clock::now();
    EXPECT_EQ(dlg_->PrepareNotepad(), kResultOk);
    EXPECT_LT((std::chrono::duration<double, std::milli>(Clock::now() - again).count()), 500.0)
        << "a running editor is activated without a pause";
}

TEST_F(AppDestinationTest, PreparationFailsWhenNothingCanBeTypedInto) {
    desktop_.installed = {"gedit"};
    desktop_.startFails = true;
    EXPECT_EQ(dlg_->PrepareNotepad(), kResultNotepadFailed) << "the program does not start";
    EXPECT_EQ(dlg_->PrepareExcel(), kResultExcelFailed) << "LibreOffice is not installed";

    desktop_.startFails = false;
    desktop_.installed = {NotepadDestination().programs[0]};
    dlg_->app.startLimitMs = 200;
    EXPECT_EQ(dlg_->PrepareNotepad(), kResultNotepadFailed) << "its window never appears: the wait is bounded";

    desktop_.available = false;
    const auto start = Clock::now();
    EXPECT_EQ(dlg_->PrepareNotepad(), kResultNotepadFailed);
    EXPECT_LT((std::chrono::duration<double, std::milli>(Clock::now() - start).count()), 50.0) << "no display: at once";
}

TEST_F(AppDestinationTest, ASynchronisationTypesEveryLineIntoTheEditor) {
    auto& sim = AddCollector(5, "QuorVex VEL USB (COM5)", "QVAA1234");
    velsim::SimRecord a, b;
    a.data = {'1', '1'};
    b.data = {'2', '2'};
    sim.SetRecords({a, b});
    StartAndWaitForScan();
    desktop_.windows = {{42, "Untitled 1" + std::string(NotepadDestination().titles[0])}};
    g_setDest[5] = kDestNotepad;
    g_setRecordDelim[5] = '1';  // CR: one Enter per line
    dlg_->SyncPort(5);
    EXPECT_EQ(desktop_.Typed(), "11<ENTER>22<ENTER>");
    EXPECT_EQ(desktop_.Trace().front(), "activate:42");
}

#ifdef PENDRA_HAVE_ARCHIVE
TEST_F(AppDestinationTest, LinesTheWindowDidNotTakeFailTheDeliveryAndEraseNothing) {
    SqliteRecordArchive archive(folder_.path(), UnixTimeNow());
    dlg_->SetArchive(&archive);
    // The dialog stops in TearDown, after this archive is gone: it lets go of it first.
    struct LetGoOfArchive {
        CPendraDlg* dlg;
        ~LetGoOfArchive() { dlg->SetArchive(nullptr); }
    } letGo{dlg_.get()};
    auto& sim = AddCollector(5, "QuorVex VEL USB (COM5)", "QVAA1234");
    std::vector<velsim::SimRecord> records(3);
    for (int i = 0; i < 3; ++i) records[i].data = {uint8_t('1' + i), uint8_t('1' + i)};
    sim.SetRecords(records);
    StartAndWaitForScan();
    g_setDest[5] = kDestNotepad;
    g_setRecordDelim[5] = '1';  // CR: one Enter per line
    g_setClearMemory[5] = '1';
    g_setBurst[5] = '0';  // one block a record: a burst stopped early has its own line
    const std::string into = "ERROR: Cannot type the lines of VEL-Palu[1234] into NotePad (" +
                             std::string(NotepadDestination().programs[0]) + "): ";
    struct Case {
        const char* name;
        std::function<void(FakeDesktop&)> fault;
        std::string typed;
        int wholeLines;  // typed whole before the failure
        std::string why;
    };
    const std::vector<Case> cases = {
        {"a clipboard that stays busy", [](FakeDesktop& d) { d.busyUntil = Clock::now() + std::chrono::hours(1); }, "", 0,
         "the clipboard stayed busy for 1 s (at line 1)"},
        {"a paste never taken", [](FakeDesktop& d) { d.pasteNeverTaken = true; }, "11", 0,
         "the window did not take the pasted text within 1 s (at line 1)"},
        {"an Enter key that cannot be sent", [](FakeDesktop& d) { d.refusedKey = kVkReturn; }, "11", 0,
         "the Enter key could not be sent (at line 1)"},
        {"the window closed after two lines", [](FakeDesktop& d) { d.windowsCloseAfterPastes = 2; }, "11<ENTER>22<ENTER>", 2,
         "its window was closed (at line 3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desktop_.busyUntil = {};
        desktop_.pasteNeverTaken = false;
        desktop_.refusedKey = -1;
        desktop_.windowsCloseAfterPastes = -1;
        desktop_.windows = {{42, "Untitled 1" + std::string(NotepadDestination().titles[0])}};
        c.fault(desktop_);
        host_->ClearLogText();
        const size_t before = desktop_.Events().size();
        dlg_->SyncPort(5);
        EXPECT_EQ(desktop_.Typed(before), c.typed);
        // The finished line (with the records delivered before, from the cases before),
        // then the error line only.
        const std::string log = Log(), finished = "VEL-Palu[1234]: Synchronization has started on and finished[3]";
        EXPECT_EQ(log.substr(0, finished.size()), finished) << log;
        EXPECT_EQ(log.substr(log.find("\r\n") + 2), into + c.why + "\r\n");
        EXPECT_EQ(sim.EraseCount(), 0);
        EXPECT_EQ(sim.Records().size(), 3u);
        EXPECT_TRUE(dlg_->AnySyncFailed());
        // The download is archived as failed; the records from the one that failed on are
        // archived as not delivered.
        std::vector<StoredDownload> downloads;
        ASSERT_TRUE(archive.ListDownloads({}, &downloads));
        ASSERT_FALSE(downloads.empty());
        EXPECT_EQ(downloads.front().outcome, "failed");
        EXPECT_FALSE(downloads.front().erased);
        std::vector<StoredRecord> stored;
        ASSERT_TRUE(archive.ReadRecords(downloads.front().id, &stored));
        for (const auto& r : stored) {
            EXPECT_EQ(r.record.fate, r.record.index < c.wholeLines ? ArchivedFate::Delivered : ArchivedFate::NotDelivered)
                << r.record.index;
        }
    }

    // A pushed record the window does not take: its error line, without a line number.
    desktop_.windows = {{42, "Untitled 1" + std::string(NotepadDestination().titles[0])}};
    desktop_.pasteNeverTaken = true;
    host_->ClearLogText();
    velsim::SimRecord pushed;
    pushed.data = {'P', '1'};
    sim.PushRecord(pushed);
    EXPECT_TRUE(WaitFor(
        [&] {
            return Log() == into + "the window did not take the pasted text within 1 s\r\n"
                                   "ERROR: VEL-Palu[1234]: the record it pushed was not delivered; it is in the "
                                   "download archive as not delivered\r\n";
        },
        15000))
        << Log();
    dlg_->Shutdown();  // every thread done with the archive before it goes
}
#endif
