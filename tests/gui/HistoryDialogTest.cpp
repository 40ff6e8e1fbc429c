// The "Download history" dialog over a real archive in the test's settings folder.
#if PENDRA_HAVE_ARCHIVE

#include <QLineEdit>
#include <QMenu>
#include <QTimer>

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "gui/DialogUnits.h"
#include "gui/HistoryDialog.h"
#include "support/TempFolder.h"
#include "tests/archive/ArchiveFixture.h"
#include "tests/gui/GuiFixture.h"

namespace {
// In UTC this is 14:07:09, the same moment as the 20240305140709 in the destination names below.
constexpr int64_t kNow = 1709647629;  // 2024-03-05, after every download below

// Copies the whole table as text, so a test can compare it in one go. Each cell must have an item,
// because item() gives null for an empty one and it is dereferenced here.
std::vector<std::array<std::string, CHistoryDlg::kColumns>> Rows(const CHistoryDlg& dialog) {
    std::vector<std::array<std::string, CHistoryDlg::kColumns>> rows;
    QTableWidget* list = dialog.downloadList();
    for (int r = 0; r < list->rowCount(); ++r) {
        std::array<std::string, CHistoryDlg::kColumns> row;
        for (int c = 0; c < CHistoryDlg::kColumns; ++c)
            row[c] = list->item(r, c)->text().toStdString();
        rows.push_back(row);
    }
    return rows;
}

std::string Bytes(const std::vector<uint8_t>& bytes) {
    // Built from a range and not from a C string, so a NUL byte inside the data does not end the
    // text.
    return std::string(bytes.begin(), bytes.end());
}

// Runs `act` on the widget `find` returns once it is there: the popup menu or the modal
// dialog that an exec() further down the test has opened.
void WhenShown(std::function<QWidget*()> find, std::function<void(QWidget*)> act) {
    // The timer is on the heap because this function returns before the widget is there. The
    // lambda deletes it on both of its ways out.
    auto* timer = new QTimer;
    auto deadline = std::make_shared<QElapsedTimer>();
    deadline->start();
    QObject::connect(timer, &QTimer::timeout, [timer, deadline, find, act] {
        if (QWidget* widget = find()) {
            // Stopped before `act` runs: `act` may run events of its own, and another timeout
            // would then call it a second time. deleteLater is needed because this code is still
            // inside the timer's own signal.
            timer->stop();
            timer->deleteLater();
            act(widget);
        } else if (deadline->elapsed() > 10000) {
            timer->stop();
            timer->deleteLater();
            // Only records the failure: the code that waits in exec() is not ended from here.
            ADD_FAILURE() << "nothing was shown";
        }
    });
    timer->start(10);
}
}  // namespace

// The main window together with an archive that holds four example downloads. Messages of the
// history dialog are collected in messages_ and not shown, so a test can count them, and an empty
// list means that nothing went wrong.
class HistoryDialogTest : public GuiTest {
  protected:
    void SetUp() override {
        GuiTest::SetUp();
        archive_ = std::make_unique<SqliteRecordArchive>(folder_.path(), kNow);
        // The hook is static, so it serves each dialog a test creates. It captures this fixture
        // and therefore must not outlive it.
        CHistoryDlg::messageHook = [this](const QString& text) {
            messages_.push_back(text.toStdString());
        };
        ASSERT_TRUE(ArchiveHistoryExample(*archive_, "mousepad", "/home/me/myData/FF0001.txt"));
    }
    void TearDown() override {
        // Both hooks may refer to the fixture or to locals of the test that has just ended, so
        // they are emptied before the next test can create a dialog.
        CHistoryDlg::messageHook = nullptr;
        CHistoryDlg::saveHook = nullptr;
        // The window forgets the archive before it is destroyed, and this comes before the base
        // TearDown, which destroys the window.
        window_->SetArchive(nullptr);
        archive_.reset();
        GuiTest::TearDown();
    }

    std::unique_ptr<SqliteRecordArchive> archive_;
    std::vector<std::string> messages_;
};

TEST_F(HistoryDialogTest, ListsTheDownloadsNewestFirst) {
    CHistoryDlg dialog(archive_.get());
    EXPECT_EQ(dialog.windowTitle(), "Download history");
    const char* titles[] = {"Time", "Collector", "Records", "Repeats", "Destination", "Outcome"};
    for (int c = 0; c < CHistoryDlg::kColumns; ++c)
        EXPECT_EQ(dialog.downloadList()->horizontalHeaderItem(c)->text(), titles[c]);
    // The row numbers in the other tests refer to this order: 0 is the failed transfer, 1 the
    // pushed record, 2 the erased download and 3 the oldest.
    const std::vector<std::array<std::string, CHistoryDlg::kColumns>> expected = {
        {"2024-03-04 16:05:00", "VEL-Tamo[FF0001]", "3", "0", "File /home/me/myData/FF0001.txt",
         "transfer failed"},
        {"2024-03-03 11:45:00", "VEL-Tamo[FF0001]", "1", "0", "NotePad mousepad",
         "ok, pushed record"},
        {"2024-03-02 10:30:00", "QVBAA1B2C3[A1B2C3]", "3", "2",
         "File /home/me/myData/2024_03/A1B2C3_20240305140709.txt", "ok, erased"},
        {"2024-03-01 09:15:00", "QVBAA1B2C3[A1B2C3]", "2", "0",
         "File /home/me/myData/2024_03/A1B2C3_20240305140709.txt", "ok"},
    };
    EXPECT_EQ(Rows(dialog), expected);
    EXPECT_TRUE(messages_.empty());
    // The newest is selected, so "Save lines as..." can be used at once.
    EXPECT_EQ(dialog.downloadList()->currentRow(), 0);
    EXPECT_TRUE(dialog.findChild<QPushButton*>("historySave")->isEnabled());
    // Sized in dialog units, as the other dialogs.
    const DialogUnits du(dialog.font());
    EXPECT_EQ(dialog.size(), du.Size(460, 220));
}

TEST_F(HistoryDialogTest, TheFilterNarrowsTheListAsOneTypes) {
    CHistoryDlg dialog(archive_.get());
    dialog.downloadList()->selectRow(2);  // the erased Nori download
    // Kept as an id because the row number changes with the filter: row 2 of the full list is row
    // 0 once only the two QVB rows are left.
    const int64_t selected = dialog.DownloadId(2);
    QLineEdit* filter = dialog.filterEdit();
    struct Step {
        const char* text;
        std::vector<std::string> times;  // of the rows left, in order
    };
    // The steps share one dialog, so their order matters. "qvba" comes before "qvbax", which
    // leaves no row and so nothing that could stay selected.
    const Step steps[] = {
        {"qvb", {"2024-03-02 10:30:00", "2024-03-01 09:15:00"}},  // either case
        {"qvba", {"2024-03-02 10:30:00", "2024-03-01 09:15:00"}},
        {"qvbax", {}},
        {"",
         {"2024-03-04 16:05:00", "2024-03-03 11:45:00", "2024-03-02 10:30:00",
          "2024-03-01 09:15:00"}},
        {"Tamo", {"2024-03-04 16:05:00", "2024-03-03 11:45:00"}},  // the shown name
    };
    for (const Step& step : steps) {
        // Each step starts from the full list. keyClicks then sends one key at a time, so "qvb"
        // passes through "q" and "qv"; for the empty text it sends nothing, and clearing alone has
        // to bring all four rows back.
        filter->clear();
        QTest::keyClicks(filter, step.text);
        std::vector<std::string> times;
        for (const auto& row : Rows(dialog)) times.push_back(row[CHistoryDlg::kTime]);
        EXPECT_EQ(times, step.times) << step.text;
        // The button has to follow the selection: with "qvbax" the list is empty, so nothing is
        // selected and saving must be off.
        EXPECT_EQ(dialog.findChild<QPushButton*>("historySave")->isEnabled(),
                  !dialog.downloadList()->selectedItems().isEmpty())
            << step.text;
        if (std::string(step.text) == "qvba") {
            EXPECT_EQ(dialog.DownloadId(dialog.downloadList()->currentRow()), selected)
                << "the selected download stays selected while it is listed";
        }
    }
    EXPECT_TRUE(messages_.empty());
}

TEST_F(HistoryDialogTest, SaveLinesWritesTheDownloadsLinesByteForByte) {
    CHistoryDlg dialog(archive_.get());
    const std::string target = home_.File("again.txt");
    WriteBytes(target, std::vector<uint8_t>(100, 'x'));  // longer than the lines: replaced whole
    std::vector<QString> suggested;
    // Takes the place of the file dialog: it is given the suggested name and returns the chosen
    // one. An empty optional means that the user cancelled.
    CHistoryDlg::saveHook = [&](const QString& name) -> std::optional<QString> {
        suggested.push_back(name);
        return QString::fromStdString(target);
    };
    struct Case {
        int row;
        std::string lines;
    };
    // The texts hold a byte FF, a NUL, a tab and both kinds of line end, so any conversion of text
    // on the way to the file would show. Row 1 comes after row 2, so 7 bytes have to replace 27
    // with nothing left over.
    const Case cases[] = {
        {0, std::string("P|A\xFF|\0|S\r\n", 11) + "P|B\tC|S\n"},
        {2, "4901234567894\r\n12345\r\n777\r\n"},
        {1, "PUSH1\r\n"},
    };
    for (const Case& c : cases) {
        dialog.downloadList()->selectRow(c.row);
        dialog.findChild<QPushButton*>("historySave")->click();
        EXPECT_EQ(Bytes(ReadBytes(target)), c.lines) << c.row;
    }
    // An ASSERT, because the next check reads the first element.
    ASSERT_EQ(suggested.size(), 3u);
    EXPECT_TRUE(suggested[0].startsWith(QString::fromStdString(home_.path()) + "/download-"))
        << suggested[0].toStdString();
    EXPECT_TRUE(messages_.empty());

    // Cancelled: nothing written.
    CHistoryDlg::saveHook = [](const QString&) { return std::optional<QString>(); };
    dialog.downloadList()->selectRow(0);
    EXPECT_FALSE(dialog.OnSaveLines());
    // Still the text of row 1, the last one saved in the loop, although row 0 is selected now.
    EXPECT_EQ(Bytes(ReadBytes(target)), "PUSH1\r\n");
}

// Another user's link in a shared sticky folder, aimed at a settings file under the name
// chosen: the lines replace the link, the file it pointed to stays as it was.
TEST_F(HistoryDialogTest, SaveLinesReplacesALinkPlantedInASharedFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "planting another user's link needs root";
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    const std::string shared = home_.File("tmp"), victim = home_.File("common.vel"), name = shared + "/lines.txt";
    std::filesystem::create_directory(shared);
    // Set in a step of its own because the umask cuts the mode a folder is created with, but not
    // one set afterwards.
    std::filesystem::permissions(shared, std::filesystem::perms(01777));
    WriteBytes(victim, std::vector<uint8_t>(256, 'S'));
    std::filesystem::create_symlink(victim, name);
    // lchown changes the link itself; chown would follow it and give the settings file to the
    // other user.
    ASSERT_EQ(::lchown(name.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    CHistoryDlg dialog(archive_.get());
    CHistoryDlg::saveHook = [&](const QString&) { return std::optional<QString>(QString::fromStdString(name)); };
    dialog.downloadList()->selectRow(1);
    EXPECT_TRUE(dialog.OnSaveLines());
    EXPECT_TRUE(messages_.empty());
    // Reading the name back is not enough: had the lines been written through the link, it would
    // give the same text. So the link has to be gone and the 256 bytes behind it unchanged.
    EXPECT_FALSE(std::filesystem::is_symlink(name));
    EXPECT_EQ(ReadText(name), "PUSH1\r\n");
    EXPECT_EQ(ReadBytes(victim), std::vector<uint8_t>(256, 'S'));
}

TEST_F(HistoryDialogTest, ErrorsAreShownInAMessage) {
    {
        CHistoryDlg dialog(archive_.get());
        CHistoryDlg::saveHook = [&](const QString&) {
            return std::optional<QString>(
                QString::fromStdString(home_.File("no-such-folder/lines.txt")));
        };
        // Nothing is selected here by hand; the dialog starts with its newest row selected. The
        // save fails because the folder of the chosen name does not exist.
        EXPECT_FALSE(dialog.OnSaveLines());
        ASSERT_EQ(messages_.size(), 1u);
        // rfind with position 0 can match only at the very start, so this tests the beginning of
        // the message. The reason after the colon is left open.
        EXPECT_EQ(
            messages_[0].rfind("Cannot write " + home_.File("no-such-folder/lines.txt") + ": ", 0),
            0u)
            << messages_[0];
        EXPECT_FALSE(FileExists(home_.File("no-such-folder/lines.txt")));
    }
    // An archive that cannot be read: a message, and an empty list.
    messages_.clear();
    TempFolder blocked;
    // A folder under the archive's file name keeps it from being opened as a database, even for
    // root, whom file permissions would not stop.
    ASSERT_TRUE(std::filesystem::create_directory(blocked.File(SqliteRecordArchive::kFileName)));
    SqliteRecordArchive unreadable(blocked.path(), kNow);
    CHistoryDlg dialog(&unreadable);
    EXPECT_EQ(dialog.downloadList()->rowCount(), 0);
    // The message comes without any click, since building the dialog already reads the list.
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_NE(messages_[0].find("download archive"), std::string::npos) << messages_[0];
    EXPECT_FALSE(dialog.findChild<QPushButton*>("historySave")->isEnabled());
}

TEST_F(HistoryDialogTest, TheWindowsContextMenuOpensIt) {
    struct Case {
        bool archive;
        std::vector<std::string> entries;
    };
    const Case cases[] = {
        {false, {"&About Pendra..."}},
        {true, {"Download &history...", "&About Pendra..."}},
    };
    // The same window is used for both cases. Without an archive the history entry is missing and
    // "About" stands alone.
    for (const Case& c : cases) {
        window_->SetArchive(c.archive ? archive_.get() : nullptr);
        std::vector<std::string> entries;
        // Has to be set up before the event is sent: the menu runs its own loop inside sendEvent,
        // and only this callback closes it. For the same reason the captured locals are still
        // alive when it runs.
        WhenShown([] { return QApplication::activePopupWidget(); },
                  [&](QWidget* popup) {
                      for (QAction* action : popup->actions())
                          if (!action->isSeparator())
                              entries.push_back(action->text().toStdString());
                      qobject_cast<QMenu*>(popup)->close();
                  });
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5),
                                window_->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(window_.get(), &event);
        EXPECT_EQ(entries, c.entries) << c.archive;
    }

    size_t rows = 0;
    // The cast in the search makes it wait for a history dialog and pass over any other modal
    // window, which is why the static_cast below is valid.
    WhenShown([] { return qobject_cast<CHistoryDlg*>(QApplication::activeModalWidget()); },
              [&](QWidget* shown) {
                  auto* history = static_cast<CHistoryDlg*>(shown);
                  rows = static_cast<size_t>(history->downloadList()->rowCount());
                  history->findChild<QPushButton*>("historyClose")->click();
              });
    // Returns only after the callback has clicked Close. The archive is still set from the last
    // case of the loop, hence the four rows.
    window_->ShowHistory();
    EXPECT_EQ(rows, 4u);
}

#endif  // PENDRA_HAVE_ARCHIVE
