/*
 * Drives the main window through its buttons, table and boxes and compares what it shows with the
 * dialog logic behind it. Tests connect simulated collectors, click a button or call the dialog,
 * then wait with WaitUntil, because log lines and table cells arrive through the event loop.
 * Selections go the other way, from the table into the dialog's deviceList. Modal windows would
 * block a test, so hooks replace them or a timer started beforehand answers them. For the refresh
 * test a wrapper around the transport looks at the window in the middle of the scan.
 */
#include <QCursor>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QScrollBar>
#include <QThread>
#include <QTimer>

#include <cstdlib>
#include <filesystem>

#include "gui/AboutDialog.h"
#include "support/SimRecords.h"
#include "tests/gui/GuiFixture.h"

using MainWindowTest = GuiTest;

TEST_F(MainWindowTest, HasTheLayoutOfTheDialogTemplate) {
    EXPECT_EQ(window_->windowTitle(), "Pendra V1.03");
    QTableWidget* list = window_->deviceTable();
    ASSERT_EQ(list->columnCount(), 5);
    const char* titles[] = {"Port", "VEL", "Status", "Destination", "Type"};
    const int widths[] = {50, 120, 80, 80, 50};
    for (int c = 0; c < 5; ++c) {
        EXPECT_EQ(list->horizontalHeaderItem(c)->text(), titles[c]);
        EXPECT_GE(list->columnWidth(c), widths[c]) << "the pixel widths are the least";
        EXPECT_EQ(list->horizontalHeaderItem(c)->textAlignment(), Qt::AlignCenter);
    }
    EXPECT_EQ(list->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_FALSE(window_->logPane()->isReadOnly()) << "the log pane is editable";

    const char* buttons[][2] = {{"syncSelected", "Synchronize selected"}, {"syncAll", "Synchronize all"},
                                {"settingAll", "Setting all"},           {"clearLog", "Clear log"},
                                {"refresh", "Refresh connection"},       {"programSettings", "Pendra Settings"}};
    for (auto& b : buttons) {
        QPushButton* button = Button(b[0]);
        // An ASSERT, because the checks below use the pointer.
        ASSERT_NE(button, nullptr) << b[0];
        EXPECT_EQ(button->text(), b[1]);
        // In a Qt dialog, a button with either flag could be pressed by Enter typed in another
        // control.
        EXPECT_FALSE(button->isDefault());
        EXPECT_FALSE(button->autoDefault());
    }
    EXPECT_LT(list->geometry().right(), window_->logPane()->geometry().left()) << "list left, log right";
    EXPECT_LT(Button("syncSelected")->x(), Button("syncAll")->x());
    EXPECT_LT(Button("refresh")->x(), Button("programSettings")->x());
    EXPECT_LT(Button("programSettings")->x(), Button("clearLog")->x());
}

TEST_F(MainWindowTest, ButtonsReachTheirHandlers) {
    window_->show();
    dlg_->AppendLog("old text\r\n");
    ASSERT_TRUE(WaitUntil([&] { return LogText() == "old text\n"; }));
    QTest::mouseClick(Button("clearLog"), Qt::LeftButton);
    // The log must be empty before the refresh, because its text is compared from the very first
    // character below.
    ASSERT_TRUE(WaitUntil([&] { return LogText().empty(); }));

    QTest::mouseClick(Button("refresh"), Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return LogText().find("Refreshing finished...") != std::string::npos; }));
    // 23 is the length of "Refreshing finished...\n", so the comparison takes in everything up to
    // the end of that line and ignores what may follow.
    EXPECT_EQ(LogText().substr(0, LogText().find("Refreshing finished...\n") + 23),
              "Refreshing started...\nChecking bluetooth port has started \nChecking bluetooth port has finished "
              "...\nRefreshing finished...\n");

    QTest::mouseClick(Button("syncAll"), Qt::LeftButton);
    // The kind of job is set within the click itself, while the request comes later from a timer,
    // so only the request is waited for.
    EXPECT_EQ(dlg_->jobKind, kJobAll);
    ASSERT_TRUE(WaitUntil([] { return g_syncRequest == 1; }, 2000)) << "timer 2 fired";
    EXPECT_NE(LogText().find("Timer happened[2,2]"), std::string::npos);
    // Put back by hand, so that the next button does not start with the request of this one still
    // set.
    g_syncRequest = 0;
    QTest::mouseClick(Button("syncSelected"), Qt::LeftButton);
    EXPECT_EQ(dlg_->jobKind, kJobSelected);

    bool settingsOpened = false;
    window_->syncSettingsHook = [&] {
        settingsOpened = true;
        // Checked inside the hook because the title has to be set by the time the settings would
        // open.
        EXPECT_EQ(g_settingsTitle, "Synchronization settings(All)");
        return false;
    };
    QTest::mouseClick(Button("settingAll"), Qt::LeftButton);
    EXPECT_TRUE(settingsOpened);
    bool programOpened = false;
    // The comma expression notes the call and then returns false, the same answer as from the hook
    // above.
    window_->programSettingsHook = [&] { return programOpened = true, false; };
    QTest::mouseClick(Button("programSettings"), Qt::LeftButton);
    EXPECT_TRUE(programOpened);
}

TEST_F(MainWindowTest, TheAboutBoxShowsTheVersion) {
    CAboutDlg about;
    EXPECT_EQ(about.windowTitle(), "About Pendra");
    auto* text = about.findChild<QLabel*>("aboutText");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), "Pendra, Version 1.03");
    auto* ok = about.findChild<QPushButton*>("aboutOk");
    ASSERT_NE(ok, nullptr);
    EXPECT_TRUE(ok->isDefault());
    // Queued before exec(), which blocks: the click is delivered by the dialog's own event loop,
    // and without it the test would hang.
    QTimer::singleShot(0, ok, [ok] { ok->click(); });
    EXPECT_EQ(about.exec(), QDialog::Accepted);
}

TEST_F(MainWindowTest, RowsMirrorTheModelAndSelectionsGoBack) {
    // Connected out of numerical order on purpose of the checks below: the rows keep the order of
    // connecting, so COM7 is row 0 and COM3 row 1.
    ConnectCollector(7, "QVBAA1B2C3");
    ConnectCollector(3, "QVAA000033");
    ConnectCollector(9, "QVAA000099");
    ASSERT_TRUE(WaitUntil([&] { return window_->deviceTable()->rowCount() == 3; }));
    EXPECT_EQ(window_->deviceTable()->item(0, 0)->text(), "COM7");
    EXPECT_EQ(window_->deviceTable()->item(0, 1)->text(), "VEL-Nori[A1B2C3]");
    EXPECT_EQ(window_->deviceTable()->item(1, 0)->text(), "COM3");

    window_->deviceTable()->selectRow(0);
    // Adds row 2 to the selection. A second selectRow would replace row 0, and the case of two
    // separate rows would be lost.
    window_->deviceTable()->selectionModel()->select(window_->deviceTable()->model()->index(2, 0),
                                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
    EXPECT_TRUE(dlg_->deviceList.Selected(0));
    EXPECT_FALSE(dlg_->deviceList.Selected(1));
    EXPECT_TRUE(dlg_->deviceList.Selected(2));
    EXPECT_EQ(dlg_->FirstSelectedRow(), 0);

    // The port is closed first and the dialog told afterwards. The rows below move up, so COM3
    // takes over row 0.
    g_device.ClosePort(7);
    dlg_->OnPortDisconnected(7);
    ASSERT_TRUE(WaitUntil([&] { return window_->deviceTable()->rowCount() == 2; }));
    EXPECT_EQ(window_->deviceTable()->item(0, 0)->text(), "COM3");
}

TEST_F(MainWindowTest, ALongLogStillShowsItsEnd) {
    window_->show();
    const std::string line(99, 'x');
    // Each line is 99 characters and one line end in the pane, 100 in all, so 800 of them are well
    // past the 65535 checked below.
    for (int i = 0; i < 800; ++i) dlg_->AppendLog(line + "\r\n");  // about 80,000 characters
    dlg_->AppendLog("the last line\r\n");
    ASSERT_TRUE(WaitUntil([&] { return LogText().find("the last line") != std::string::npos; }, 10000));
    QScrollBar* bar = window_->logPane()->verticalScrollBar();
    // The bar at its maximum means that the pane has scrolled along to the newest line.
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_GT(LogText().size(), 65535u);
    EXPECT_EQ(LogText().substr(LogText().size() - 14), "the last line\n");
}

// The end of a job as the window shows it: the box Qt opens (its text and its icon) and
// each row's Status cell in the table.
TEST_F(MainWindowTest, TheJobsBoxAndStatusCellsTellHowItEnded) {
    struct Case {
        const char* name;
        std::vector<std::string> faults;  // one collector each: "" or a fault of its download
        std::string box;
        QMessageBox::Icon icon;
        std::vector<std::string> statuses;
    };
    const Case cases[] = {
        {"every collector synchronised", {"", ""}, "Synchronization has been finished !!!", QMessageBox::Information,
         {"Connected", "Connected"}},
        {"one of two failed", {"", "N:refuse"},
         "Synchronization has finished with errors: 1 of 2 collectors failed. See the log.", QMessageBox::Warning,
         {"Connected", "Failed"}},
        {"nothing found", {}, "No collector was found.", QMessageBox::Warning, {}},
    };
    // The fixture's hook would answer before a box exists, and there would be no icon to read.
    window_->messageBoxHook = nullptr;  // the real boxes
    // The default destination's folder is there: no question before the job's box.
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    std::filesystem::create_directories(std::string(home) + "/myData");
    window_->show();
    // Every box that opens is read and answered.
    std::vector<std::pair<std::string, QMessageBox::Icon>> shown;
    QTimer answerer;
    // SyncAllRows does not return while its box is open, so the answer has to come from a timer,
    // which still fires in the box's own event loop.
    QObject::connect(&answerer, &QTimer::timeout, [&shown] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        shown.emplace_back(box->text().toStdString(), box->icon());
        // A box without an OK button is rejected instead, so an unexpected one cannot hang the
        // test; it is in the list by then and makes the count wrong.
        if (QAbstractButton* ok = box->button(QMessageBox::Ok)) ok->click();
        else box->reject();
    });
    answerer.start(20);
    // Runs on through the cases, so no port is used twice: the first case takes 3 and 4, the
    // second 5 and 6, the last none.
    int port = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shown.clear();
        std::vector<int> ports;
        for (const std::string& fault : c.faults) {
            ConnectCollector(port, "QVAA0000" + std::to_string(port));
            transport_.At(port)->SetRecords({NormalRecord("R" + std::to_string(port))});
            // Added after connecting, so the fault cannot disturb that. The parsed result is
            // dereferenced unchecked, so the texts in the table must be valid faults.
            if (!fault.empty()) transport_.At(port)->AddFault(*velsim::ParseFault(fault, nullptr));
            ports.push_back(port++);
        }
        ASSERT_TRUE(WaitUntil([&] { return window_->deviceTable()->rowCount() == static_cast<int>(ports.size()); }));
        dlg_->SyncAllRows();  // the job, on this thread; its box opens before it returns
        // Exactly one box for each job. An ASSERT, because the first element is read next.
        ASSERT_EQ(shown.size(), 1u) << LogText() << testing::PrintToString(shown);
        EXPECT_EQ(shown[0].first, c.box) << LogText();
        EXPECT_EQ(shown[0].second, c.icon);
        // A lambda, so that WaitUntil reads the cells afresh at each try.
        const auto statuses = [&] {
            std::vector<std::string> cells;
            for (int row = 0; row < window_->deviceTable()->rowCount(); ++row)
                cells.push_back(window_->deviceTable()->item(row, kColumnStatus)->text().toStdString());
            return cells;
        };
        EXPECT_TRUE(WaitUntil([&] { return statuses() == c.statuses; })) << testing::PrintToString(statuses());
        // Takes this case's collectors away again; otherwise they would count in the next job, and
        // "1 of 2" would not come out.
        for (int p : ports) {
            g_device.ClosePort(p);
            dlg_->OnPortDisconnected(p);
        }
        ASSERT_TRUE(WaitUntil([&] { return window_->deviceTable()->rowCount() == 0; }));
    }
}

namespace {
// The in-memory transport, with a look at the window whenever a command is written on the
// GUI thread: the moment the scan talks to a collector.
class WatchedTransport : public CSerial {
public:
    // Keeps only a reference, so the inner transport has to live longer than this wrapper.
    explicit WatchedTransport(CSerial& inner) : inner_(inner) {}
    // May be empty, in which case writes simply pass through.
    std::function<void()> onGuiWrite;

    int Close(int32_t handle) override { return inner_.Close(handle); }
    int32_t Open(int port, int baud) override { return inner_.Open(port, baud); }
    int Purge(int32_t handle) override { return inner_.Purge(handle); }
    int Write(int32_t handle, const uint8_t* buffer, int count) override {
        // The hook reads widgets, which Qt allows only on the GUI thread, so writes from other
        // threads skip it. It runs before the bytes are passed on, while the collector has not yet
        // been asked.
        if (onGuiWrite && QThread::currentThread() == qApp->thread()) onGuiWrite();
        return inner_.Write(handle, buffer, count);
    }
    int Read(int32_t handle, uint8_t* buffer, int count) override { return inner_.Read(handle, buffer, count); }
    bool LineDropped(int32_t handle) override { return inner_.LineDropped(handle); }
    bool WaitForInput(const int32_t* handles, int count, bool* readable, int timeoutMs) override {
        return inner_.WaitForInput(handles, count, readable, timeoutMs);
    }
    void WakeInputWait() override { inner_.WakeInputWait(); }
    int ReadWaiting(int32_t handle, uint8_t* buffer, int count) override {
        return inner_.ReadWaiting(handle, buffer, count);
    }

private:
    CSerial& inner_;
};
}  // namespace

// The watched transport lives as long as the receive thread that reads through it.
class MainWindowRefreshTest : public GuiTest {
protected:
    // A member and not a local of the test: it is destroyed after TearDown has shut the dialog
    // down, and before transport_, which belongs to the base class.
    WatchedTransport watched_{transport_};
};

TEST_F(MainWindowRefreshTest, ShowsItsFirstLineAndTheWaitCursorBeforeTheScan) {
    WatchedTransport& watched = watched_;
    // Set before connecting, so the port is opened through the wrapper. The collector itself is
    // still attached to transport_, where the wrapper's calls end up.
    g_device.transport = &watched;
    ConnectCollector(4, "QVAA000044");  // the scan checks it with a handshake
    window_->show();
    ASSERT_TRUE(WaitUntil([&] { return window_->deviceTable()->rowCount() == 1; }));
    bool scanned = false;
    std::string logDuringScan;
    bool waitCursorDuringScan = false;
    // Set only now, so that writes made while connecting do not count. The first write of the scan
    // takes the picture and later ones return at once.
    watched.onGuiWrite = [&] {
        if (scanned) return;
        scanned = true;
        logDuringScan = LogText();
        // overrideCursor() is null while no cursor is set, hence the test before its shape is
        // read.
        waitCursorDuringScan = QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor;
    };
    QTest::mouseClick(Button("refresh"), Qt::LeftButton);
    // The scan is over when the click returns. The hook refers to locals of this test, so it is
    // removed before they go.
    watched.onGuiWrite = nullptr;
    ASSERT_TRUE(scanned) << "the scan wrote to the collector";
    EXPECT_NE(logDuringScan.find("Refreshing started...\n"), std::string::npos) << logDuringScan;
    EXPECT_EQ(logDuringScan.find("Refreshing finished"), std::string::npos);
    EXPECT_TRUE(waitCursorDuringScan);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the wait cursor ends with the scan";
    ASSERT_TRUE(WaitUntil([&] { return LogText().find("Refreshing finished...\n") != std::string::npos; }));
}

TEST_F(MainWindowTest, TheDestinationColumnNamesTheProgramOfEachApplication) {
    struct Case {
        int port;
        char destination;
        const char* cell;
        const char* tip;
    };
    // The character is the stored setting, and the cell and its tip are what the window should
    // make of it; '0' writes to a file and names no program.
    const Case cases[] = {{3, '1', "Excel", "Excel: LibreOffice Calc"},
                          {5, '2', "NotePad", "Notepad: Mousepad"},
                          {6, '0', "File", ""}};
    for (const Case& c : cases) {
        ConnectCollector(c.port, "QVAA0000" + std::to_string(c.port) + "0");
        // Changed behind the dialog's back, after the row was made, so the cells follow only with
        // RefreshDestinations below.
        g_setDest[c.port] = c.destination;
    }
    dlg_->RefreshDestinations();
    QTableWidget* list = window_->deviceTable();
    ASSERT_TRUE(WaitUntil([&] { return list->rowCount() == 3 && list->item(0, kColumnDestination)->text() == "Excel"; }));
    for (int r = 0; r < 3; ++r) {
        // Row r belongs to case r because the collectors were connected in the order of the table
        // above.
        EXPECT_EQ(list->item(r, kColumnDestination)->text(), cases[r].cell);
        EXPECT_EQ(list->item(r, kColumnDestination)->toolTip(), cases[r].tip);
    }
    // The heading joins the tips of the two programs, one on each line; "File" adds none.
    EXPECT_EQ(list->horizontalHeaderItem(kColumnDestination)->toolTip(),
              "Excel: LibreOffice Calc\nNotepad: Mousepad");
}
