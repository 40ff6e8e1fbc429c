// The main window from the keyboard: Tab leaves the device list, log lines never take the
// focus, the log has no undo, Enter closes only where no control takes it.
#include <QTextDocument>

#include <functional>
#include <thread>

#include "tests/gui/GuiFixture.h"

// Gives the tests an active window with a known focus. Keys are sent to real widgets, and their
// effect is read from the focus, from the dialog's model and from the log's text.
class MainWindowKeysTest : public GuiTest {
protected:
    // The window shown and active, three rows, the first one selected, the focus in the list.
    void ShowWithRows() {
        ConnectCollector(3, "QVAA000033");
        ConnectCollector(7, "QVAA000077");
        ConnectCollector(9, "QVAA000099");
        // The rows reach the table through the event loop, so selecting one before this wait could
        // find no row.
        ASSERT_TRUE(WaitUntil([&] { return List()->rowCount() == 3; }));
        ShowActive();
        List()->selectRow(0);
        FocusOn(List());
    }
    void ShowActive() {
        window_->show();
        window_->activateWindow();
        // Qt reports a focus widget only while one of its windows is active; without this wait
        // FocusOn could run out of time.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    }
    void FocusOn(QWidget* widget) {
        widget->setFocus(Qt::OtherFocusReason);
        ASSERT_TRUE(WaitUntil([&] { return QApplication::focusWidget() == widget; }));
    }
    QTableWidget* List() { return window_->deviceTable(); }
    // Reads the dialog's deviceList and not the table, so a change of selection has to get through
    // to the logic before it counts.
    std::vector<int> SelectedRows() {
        std::vector<int> rows;
        for (int r = 0; r < dlg_->deviceList.Count(); ++r)
            if (dlg_->deviceList.Selected(r)) rows.push_back(r);
        return rows;
    }
};

TEST_F(MainWindowKeysTest, TabAndShiftTabLeaveTheDeviceListAndKeepItsSelection) {
    ShowWithRows();
    struct Case {
        const char* key;
        int code;
        Qt::KeyboardModifiers modifiers;
        std::function<QWidget*()> next;
    };
    // Qt delivers Shift+Tab as a key of its own, Key_Backtab, with the Shift modifier still set.
    const Case cases[] = {
        {"Tab", Qt::Key_Tab, Qt::NoModifier, [&] { return window_->logPane(); }},
        {"Shift+Tab", Qt::Key_Backtab, Qt::ShiftModifier, [&] { return Button("programSettings"); }},
    };
    for (const Case& c : cases) {
        // The case before has moved the focus away, so each one starts from the list again.
        FocusOn(List());
        QTest::keyClick(List(), static_cast<Qt::Key>(c.code), c.modifiers);
        EXPECT_EQ(QApplication::focusWidget(), c.next()) << c.key << " moves on to the next control";
        EXPECT_EQ(SelectedRows(), std::vector<int>{0}) << c.key << " leaves the selection alone";
    }
}

TEST_F(MainWindowKeysTest, AppendedLinesLeaveTheFocusInTheList) {
    ShowWithRows();
    dlg_->AppendLog("a line from the GUI thread\r\n");
    std::thread worker([&] { dlg_->AppendLog("a line from a worker\r\n"); });
    // The GUI thread is blocked here and handles no events, so AppendLog on a worker must not wait
    // for the window; if it did, this join would never return.
    worker.join();
    ASSERT_TRUE(WaitUntil([&] { return LogText().find("a line from a worker") != std::string::npos; }));
    // One more round of events, so that anything the new lines have queued is done before the
    // focus is read.
    QApplication::processEvents();
    EXPECT_EQ(QApplication::focusWidget(), List());
    // Down goes to whatever has the focus, as the user's key would.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    EXPECT_EQ(SelectedRows(), std::vector<int>{1}) << "Down moved the list's selection";
}

TEST_F(MainWindowKeysTest, UndoInTheLogPaneKeepsTheProgramsLines) {
    ShowActive();
    dlg_->AppendLog("VEL-Nori[000033]: Connected to COM3\r\n");
    dlg_->AppendLog("Initialization has finished..\r\n");
    ASSERT_TRUE(WaitUntil([&] { return LogText().find("finished") != std::string::npos; }));
    FocusOn(window_->logPane());
    // Gives the pane an edit by the user, and Ctrl+Z then comes three times, more often than there
    // are such edits. The check wants both program lines unchanged at the start of the log; what
    // becomes of "note" is left open.
    QTest::keyClicks(window_->logPane(), "note");
    for (int i = 0; i < 3; ++i) QTest::keyClick(window_->logPane(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(LogText().find("VEL-Nori[000033]: Connected to COM3\nInitialization has finished..\n"), 0u);
    EXPECT_FALSE(window_->logPane()->document()->isUndoAvailable());
}

TEST_F(MainWindowKeysTest, EnterClosesOnlyWhereNoControlTakesItEscAlwaysCloses) {
    struct Case {
        const char* where;
        std::function<QWidget*()> target;
        int key;
        bool closes;
        std::string logAfter;  // the log pane's text afterwards ("line\n" before)
    };
    const Case cases[] = {
        {"Enter in the device list", [&] { return List(); }, Qt::Key_Return, true, "line\n"},
        {"keypad Enter in the device list", [&] { return List(); }, Qt::Key_Enter, true, "line\n"},
        {"Enter in the log pane: a new line", [&] { return window_->logPane(); }, Qt::Key_Return, false, "line\n\n"},
        {"Enter on Clear log: pressed", [&] { return Button("clearLog"); }, Qt::Key_Return, false, ""},
        {"Esc in the log pane", [&] { return window_->logPane(); }, Qt::Key_Escape, true, "line\n"},
        {"Esc in the device list", [&] { return List(); }, Qt::Key_Escape, true, "line\n"},
    };
    for (const Case& c : cases) {
        // A case that closes the window only hides it, so it is shown again here. Clearing and
        // appending then bring the log back to "line\n" for each case.
        ShowActive();
        window_->logPane()->clear();
        dlg_->AppendLog("line\r\n");
        ASSERT_TRUE(WaitUntil([&] { return LogText() == "line\n"; }));
        QWidget* target = c.target();
        FocusOn(target);
        // The keypad's Enter is a different key from Return and carries the keypad modifier, as
        // from a real keyboard.
        QTest::keyClick(target, static_cast<Qt::Key>(c.key), c.key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        EXPECT_EQ(window_->isVisible(), !c.closes) << c.where;
        EXPECT_EQ(LogText(), c.logAfter) << c.where;
    }
}
