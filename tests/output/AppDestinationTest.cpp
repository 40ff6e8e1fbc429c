// Typing lines into another program's window, against a recording desktop.
#include <gtest/gtest.h>

#include <cstring>

#include "support/AppFixture.h"
#include "sync/DecodedRecord.h"

namespace {
using Clock = std::chrono::steady_clock;

class AppDestinationTest : public AppTest {
protected:
    std::vector<std::string> Type(const std::string& line) {
        std::memcpy(g_outLine, line.c_str(), line.size() + 1);
        dlg_->TypeLine();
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

TEST_F(AppDestinationTest, ABusyClipboardSkipsThatPieceButNotTheKeyAfterIt) {
    desktop_.busyUntil = Clock::now() + std::chrono::milliseconds(1300);
    const auto start = Clock::now();
    auto trace = Type("A\tB");
    EXPECT_GE((std::chrono::duration<double, std::milli>(Clock::now() - start).count()), 1000.0);
    EXPECT_EQ(trace, Join({Key(9), Paste("B")})) << "A is skipped after a second of trying; Tab and B follow";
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
