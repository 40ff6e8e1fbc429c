// The window as a citizen of the desktop: its notifications on a private session bus with a
// stand-in notification service, the archive's and the central database's settings, the
// tray and the start at login.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSpinBox>
#include <QSystemTrayIcon>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>

#include "archive/ArchiveText.h"
#include "central/CentralOptions.h"
#include "desktop/PrivateSessionBus.h"
#include "gui/ArchiveSettingsDialog.h"
#include "gui/DesktopNotifierQt.h"
#include "gui/DesktopSettings.h"
#include "gui/PendraSettingsDialog.h"
#include "gui/Translations.h"
#include "ui_PendraSettingsDialog.h"
#include "gui/GuiFixture.h"
#include "support/TempFolder.h"

// Two collectors are added here, yet the expected text counts three, so one more comes from the
// fixture. One of the three is made to fail, so the summary has to carry both counts and name the
// failed device.
TEST_F(GuiTest, TheEndOfAJobIsToldToTheDesktopsNotificationService) {
    TempFolder busFolder;
    PrivateSessionBus bus(busFolder.path());
    ASSERT_TRUE(bus.Started()) << bus.Log();
    // This test's process has not reached any session bus yet: Qt connects to this one.
    SetEnvironment("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str());
    // Built only after the bus address is exported: Qt shares one session bus connection per
    // process, so one opened earlier would go to a different bus and nothing would arrive here.
    QtDesktopNotifier notifier;
    dlg_->SetNotifier(&notifier);
    ConnectCollector(3, "QVAA000033");
    ConnectCollector(4, "QVAA000044");
    // Only the collector at 4 gets the fault, so the job runs to its end with successes and a
    // failure in the same run.
    transport_.At(4)->AddFault(*velsim::ParseFault("N:refuse", nullptr));
    dlg_->SyncAllRows();  // the job, on this thread; the notification goes out from the event loop
    ASSERT_TRUE(WaitUntil([&] { return !bus.Notifications().empty(); }, 20000)) << LogText() << bus.Log();
    // Comparing the whole list also proves there was exactly one notification; one per collector,
    // or a repeated one, would fail here.
    EXPECT_EQ(bus.Notifications(),
              std::vector<std::string>{"Pendra\tpendra\tPendra\t2 collectors synchronised, 1 failed: VEL-Nori[000044]"})
        << LogText();
    EXPECT_EQ(boxes_.size(), 1u) << "the job's box as well";
}

// ---------------------------------------------------------------- archive and central database

TEST(MaskConninfoSecretsTest, HidesEveryPasswordAndNothingElse) {
    struct Case {
        const char* given;
        const char* shown;
    };
    // Both forms libpq accepts are covered, key=value and URI. The mask is eight asterisks
    // whatever the length of the value, even an empty one. In the quoted case \' is an escaped
    // quote, so the value runs on to the quote after x and user=s3 survives. In the last case %6F
    // is a percent-encoded o, so the key still reads as password and its value must be hidden.
    const Case cases[] = {
        {"host=db dbname=pendra user=s3", "host=db dbname=pendra user=s3"},
        {"host=db password=secret user=s3", "host=db password=******** user=s3"},
        {"host=db PASSWORD = 'sec ret\\' x' user=s3", "host=db PASSWORD = ******** user=s3"},
        {"sslpassword=k3y host=db", "sslpassword=******** host=db"},
        {"password=", "password=********"},
        {"postgresql://s3:secret@db:5432/pendra?sslmode=require", "postgresql://s3:********@db:5432/pendra?sslmode=require"},
        {"postgres://db/pendra?user=s3&password=secret&sslpassword=x",
         "postgres://db/pendra?user=s3&password=********&sslpassword=********"},
        {"postgresql://s3@db/pendra", "postgresql://s3@db/pendra"},
        {"'unbalanced", "'unbalanced"},
        // What libpq reads as part of the password, so must not show.
        {"host=db password=ab\\ cd user=s3", "host=db password=******** user=s3"},
        {"postgresql://s3:pa?ss#x@db/pendra", "postgresql://s3:********@db/pendra"},
        {"postgresql://db/pendra?passw%6Frd=secret", "postgresql://db/pendra?passw%6Frd=********"},
    };
    for (const Case& c : cases) EXPECT_EQ(MaskConninfoSecrets(c.given), c.shown) << c.given;
}

class ArchiveSettingsTest : public GuiTest {
protected:
    std::string ConfFile(const char* name) { return folder_.File(name); }
};

// Saves through the dialog but checks through the loading functions, so the values are proved to
// be on disk and not merely held in the widgets. The second dialog then proves the way back from
// disk to fields.
TEST_F(ArchiveSettingsTest, SavesTheRetentionAndTheCentralDatabaseBesideTheArchive) {
    CArchiveSettingsDlg dialog(folder_.path());
    // Nothing has been saved in this folder yet, so the box has to start from the default.
    EXPECT_EQ(dialog.retentionBox()->value(), kDefaultRetentionDays);
    dialog.retentionBox()->setValue(30);
    // Key events go through the field as a user's typing would, one character at a time, whereas
    // setText would replace the text in one step.
    QTest::keyClicks(dialog.connectionEdit(), "host=db.example dbname=pendra user=station3");
    QTest::keyClicks(dialog.stationEdit(), "Dock 1");
    ASSERT_TRUE(dialog.OnSave()) << dialog.outcomeLabel()->text().toStdString();
    std::string notice;
    // The loader reports trouble through notice; it has to stay empty, or the 30 could come with a
    // complaint about the file.
    EXPECT_EQ(LoadRetentionDays(folder_.path(), &notice), 30);
    EXPECT_EQ(notice, "");
    const CentralOptions options = LoadCentralOptions(folder_.path(), &notice);
    EXPECT_EQ(options.conninfo, "host=db.example dbname=pendra user=station3");
    EXPECT_EQ(options.station, "Dock 1");
    EXPECT_EQ(notice, "");

    // Read back as saved; an emptied connection string turns the central copy off.
    CArchiveSettingsDlg again(folder_.path());
    EXPECT_EQ(again.retentionBox()->value(), 30);
    EXPECT_EQ(again.connectionEdit()->text(), "host=db.example dbname=pendra user=station3");
    again.connectionEdit()->clear();
    ASSERT_TRUE(again.OnSave());
    EXPECT_FALSE(CentralCopyConfigured(folder_.path()));
}

TEST_F(ArchiveSettingsTest, APasswordIsMaskedInTheFieldAndNeverStored) {
    struct Case {
        const char* typed;
        const char* shown;
    };
    const Case cases[] = {
        {"host=db password=secret ", "host=db password=******** "},  // masked once its value ends
        {"host=db password=secret", "host=db password=********"},    // masked at Save
        {"postgresql://u:secret@db/pendra", "postgresql://u:********@db/pendra"},
    };
    // Each round types a password, expects Save to refuse, and checks the places it could remain:
    // the field, the file and the undo history.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // A save that succeeds in the same folder shows that it can be written to, so the absence
        // of central.conf further down comes from the refusal and not from a failed write.
        ASSERT_TRUE(SaveRetentionDays(folder_.path(), 7));
        CArchiveSettingsDlg dialog(folder_.path());
        QTest::keyClicks(dialog.connectionEdit(), c.typed);
        // Save refuses even in the first case, where the field already shows asterisks by then.
        // The message has to name PGPASSWORD, the environment variable from which libpq takes a
        // password.
        EXPECT_FALSE(dialog.OnSave());
        EXPECT_EQ(dialog.connectionEdit()->text().toStdString(), c.shown);
        EXPECT_NE(dialog.outcomeLabel()->text().indexOf("PGPASSWORD"), -1) << dialog.outcomeLabel()->text().toStdString();
        EXPECT_FALSE(FileExists(ConfFile("central.conf"))) << "nothing written";
        dialog.connectionEdit()->setFocus();
        QTest::keyClick(dialog.connectionEdit(), Qt::Key_Z, Qt::ControlModifier);  // no undo brings it back
        EXPECT_EQ(dialog.connectionEdit()->text().indexOf("secret"), -1);
    }
    // A file edited by hand with a password in it shows it masked.
    std::ofstream(ConfFile("central.conf")) << "central = host=db password=hunter2\n";
    // The temporary stream above is closed at the end of its statement, so the text is on disk
    // before this dialog is built and reads it.
    CArchiveSettingsDlg dialog(folder_.path());
    EXPECT_EQ(dialog.connectionEdit()->text(), "host=db password=********");
}

// Takes one dialog through three outcomes in turn: a real failure, a success supplied by the hook,
// and a refusal because of a password.
TEST_F(ArchiveSettingsTest, TestConnectionReportsTheOutcome) {
    CArchiveSettingsDlg dialog(folder_.path());
    dialog.show();
    // Nothing listens on port 1 of the loopback address: the server cannot be reached.
    QTest::keyClicks(dialog.connectionEdit(), "host=127.0.0.1 port=1 dbname=pendra user=nobody connect_timeout=5");
    QTest::mouseClick(dialog.testButton(), Qt::LeftButton);
    // The result arrives later than the click, so the label is polled while events are processed.
    // The limit leaves room for the connection's own timeout.
    ASSERT_TRUE(WaitUntil([&] { return dialog.outcomeLabel()->text().startsWith("The connection failed"); }, 20000))
        << dialog.outcomeLabel()->text().toStdString();
    EXPECT_NE(dialog.outcomeLabel()->text().indexOf("127.0.0.1"), -1) << dialog.outcomeLabel()->text().toStdString();
    // The button has to be usable again after a failure, and the next click depends on it.
    EXPECT_TRUE(dialog.testButton()->isEnabled());

    // The hook stands in for the real connection, so success needs no server. The text it returns
    // is expected in the label after "Connected: ".
    CArchiveSettingsDlg::connectHook = [](const std::string&) { return std::string("ok: pendra on db.example"); };
    QTest::mouseClick(dialog.testButton(), Qt::LeftButton);
    // EXPECT and not ASSERT: the hook is static, and leaving the test here would skip its reset
    // and pass the fake connection on to later tests.
    EXPECT_TRUE(WaitUntil([&] { return dialog.outcomeLabel()->text() == "Connected: ok: pendra on db.example"; }, 20000))
        << dialog.outcomeLabel()->text().toStdString();
    CArchiveSettingsDlg::connectHook = nullptr;

    dialog.connectionEdit()->setText("host=db password=x");
    QTest::mouseClick(dialog.testButton(), Qt::LeftButton);
    // Read straight after the click with no waiting, since the refusal must come from the click
    // itself.
    EXPECT_NE(dialog.outcomeLabel()->text().indexOf("PGPASSWORD"), -1) << "refused before any connection";
}

#if PENDRA_HAVE_CENTRAL
// A server that takes the connection and never answers (the test a person makes of a
// firewalled host): closing the dialog then ends the test at once, not after its 10 s.
TEST_F(ArchiveSettingsTest, ClosingTheDialogEndsATestUnderWayAtOnce) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // Zero-initialised, so the port is 0 and bind lets the kernel pick a free one; getsockname
    // then reads back which one it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // The kernel completes connections into the backlog without accept being called, so the client
    // gets its connection and then waits for a reply that doesn't come.
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    auto dialog = std::make_unique<CArchiveSettingsDlg>(folder_.path());
    // Encryption is switched off so that the client goes straight to the plain startup exchange.
    // The port is held in network byte order, hence ntohs.
    dialog->connectionEdit()->setText(QString("host=127.0.0.1 port=%1 dbname=pendra user=nobody sslmode=disable "
                                              "gssencmode=disable")
                                          .arg(ntohs(address.sin_port)));
    QTest::mouseClick(dialog->testButton(), Qt::LeftButton);
    // Without a test still running at this point, the time measured below would prove nothing.
    EXPECT_TRUE(dialog->TestRunning());
    const auto start = std::chrono::steady_clock::now();
    // Destroying the dialog is what is timed. The bound of 5 s leaves slack for a slow machine but
    // stays below the 10 s the test would otherwise take.
    dialog.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ::close(listener);
}
#endif

// ---------------------------------------------------------------- tray and start at login

class DesktopSettingsTest : public GuiTest {
protected:
    // Points the configuration directory at a temporary folder, so that the autostart entry never
    // lands in the real account of whoever runs the tests.
    void SetUp() override {
        GuiTest::SetUp();
        SetEnvironment("XDG_CONFIG_HOME", config_.path().c_str());
    }
    // The tray hook is static and the environment belongs to the process; both would outlive this
    // test and change the ones after it.
    void TearDown() override {
        MainWindow::trayAvailableHook = nullptr;
        SetEnvironment("XDG_CONFIG_HOME", nullptr);
        GuiTest::TearDown();
    }
    std::string AutostartFile() const { return config_.path() + "/autostart/pendra.desktop"; }
    // Pendra Settings as the user leaves it with Save.
    void SaveProgramSettings(bool tray, bool autostart) {
        // Sets the boxes on a fresh dialog and calls OnSave directly. The dialog is gone on
        // return, so what callers check afterwards comes from what was saved.
        CPendraSettingsDlg dialog;
        dialog.ui()->trayCheck->setChecked(tray);
        dialog.ui()->autostartCheck->setChecked(autostart);
        dialog.OnSave();
    }
    // Destroyed with the fixture object, which happens after TearDown, so the folder exists for as
    // long as the environment refers to it.
    TempFolder config_;
};

TEST_F(DesktopSettingsTest, TheTrayAndTheStartAtLoginAreTheWindowsOwnSettings) {
    {
        CPendraSettingsDlg dialog;
        EXPECT_FALSE(dialog.ui()->trayCheck->isChecked()) << "off by default";
        EXPECT_FALSE(dialog.ui()->autostartCheck->isChecked());
    }
    // Taken before the save, to show that these program-wide settings leave the collector's file
    // unchanged byte for byte.
    const auto commonBefore = ReadBytes(folder_.File("common.vel"));
    SaveProgramSettings(true, true);
    EXPECT_TRUE(desktop::TrayEnabled());
    EXPECT_NE(ReadText(folder_.File("window.conf")).find("tray=true"), std::string::npos)
        << "in the program's own settings file";
    EXPECT_EQ(ReadBytes(folder_.File("common.vel")), commonBefore) << "no collector's settings file";
    const std::string entry = ReadText(AutostartFile());
    // The search includes the closing quote and the newline, so the path must be the entire
    // command, with no arguments behind it.
    EXPECT_NE(entry.find("Exec=\"" + QCoreApplication::applicationFilePath().toStdString() + "\"\n"), std::string::npos)
        << entry;
    EXPECT_NE(entry.find("Icon=pendra\n"), std::string::npos) << entry;
    const std::string validator = FindProgram("desktop-file-validate");
    // The validator is optional: on a machine without it only this check is left out.
    if (!validator.empty()) {
        ChildProcess validate(validator, {AutostartFile()}, config_.path() + "/validate.out");
        EXPECT_EQ(validate.Wait(20000), 0) << validate.Output();
    }
    {
        CPendraSettingsDlg dialog;
        EXPECT_TRUE(dialog.ui()->trayCheck->isChecked());
        EXPECT_TRUE(dialog.ui()->autostartCheck->isChecked());
    }
    SaveProgramSettings(false, false);
    EXPECT_FALSE(desktop::TrayEnabled());
    EXPECT_FALSE(FileExists(AutostartFile())) << "removed when unchecked";
}

// The window's own settings file is a settings file like the collectors': private to the
// user whatever the umask, whichever of its writers makes it (the tray setting, the window's
// layout at its close); a file that is there keeps the mode its owner gave it.
TEST_F(DesktopSettingsTest, TheWindowsOwnSettingsFileIsPrivateWhateverTheUmask) {
    const std::string file = folder_.File("window.conf");
    struct Case {
        const char* writer;
        std::function<void()> write;
    };
    const Case cases[] = {
        {"the tray setting", [] { ASSERT_TRUE(desktop::SetTrayEnabled(true)); }},
        {"the window's layout",
         [&] {
             // SaveLayout takes no path, so RestoreLayout has to come first to tell the window
             // which file to use.
             window_->RestoreLayout(QString::fromStdString(file));
             window_->SaveLayout();
         }},
    };
    // Yields only the permission bits. A missing file gives 0xFFFF, which is above the highest
    // possible value 07777, so it can't pass for a real mode.
    const auto modeOf = [&] {
        struct stat info {};
        return ::lstat(file.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0xFFFFu;
    };
    for (const Case& c : cases) {
        for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
            SCOPED_TRACE(std::string(c.writer) + ", umask " + std::to_string(mask));
            // Each round has to start without the file, since the first write tests creation and
            // the second tests rewriting.
            std::filesystem::remove(file);
            // The umask applies to the whole process, so it is changed only around the two writes.
            // An ASSERT failing inside a writer leaves just that lambda, and the restore still
            // runs.
            const mode_t old = ::umask(mask);
            c.write();
            const unsigned made = modeOf();
            // 0640 differs from the mode of a newly made file, so a writer that replaced the file
            // with a fresh one would be caught.
            std::filesystem::permissions(file, std::filesystem::perms(0640));
            c.write();
            ::umask(old);
            // Both masks give 0600, because 022 and 077 clear no owner bits; a file made with a
            // wider mode would show up under 022.
            EXPECT_EQ(made, 0600u & ~mask);
            EXPECT_EQ(modeOf(), 0640u) << "a file there keeps its mode";
            EXPECT_GT(ReadText(file).size(), 0u) << "the settings are in it";
        }
    }
}

// In an Exec line a quoted argument needs a backslash before $, a double quote and a backtick,
// while a percent sign is doubled because it would start a field code: 100% becomes 100%%. A path
// with a newline gives an empty string.
TEST(AutostartEntryTest, TheProgramsPathIsOneQuotedArgument) {
    EXPECT_EQ(desktop::ExecArgument("/usr/bin/pendra"), "\"/usr/bin/pendra\"");
    EXPECT_EQ(desktop::ExecArgument("/opt/my $app/100%/pen\"dra`"), "\"/opt/my \\$app/100%%/pen\\\"dra\\`\"");
    EXPECT_EQ(desktop::ExecArgument("/tmp/a\nExec=evil"), "") << "no line of its own for a path";
}

TEST_F(DesktopSettingsTest, ClosingTheWindowKeepsItInTheTrayUntilQuit) {
    // Replaces the question whether the desktop has a tray, so the test doesn't depend on the
    // machine it runs on.
    MainWindow::trayAvailableHook = [] { return true; };
    window_->show();
    window_->ApplyDesktopSettings();
    EXPECT_EQ(window_->trayIcon(), nullptr) << "off by default";
    window_->close();
    EXPECT_FALSE(window_->isVisible()) << "without the tray the window closes";
    EXPECT_TRUE(QApplication::quitOnLastWindowClosed());

    window_->show();
    ASSERT_TRUE(desktop::SetTrayEnabled(true));
    // The saved setting reaches the window only through this call, so it is repeated after each
    // change.
    window_->ApplyDesktopSettings();
    ASSERT_NE(window_->trayIcon(), nullptr);
    QMenu* menu = window_->trayIcon()->contextMenu();
    ASSERT_NE(menu, nullptr);
    std::vector<std::string> entries;
    for (QAction* action : menu->actions())
        if (!action->isSeparator()) entries.push_back(action->text().toStdString());
    EXPECT_EQ(entries, (std::vector<std::string>{"&Open", "Synchronize all", "&Quit"}));
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed()) << "the program ends by Quit";

    window_->close();
    EXPECT_FALSE(window_->isVisible()) << "hidden in the tray";
    // A log line that still arrives while the window is hidden shows that the program keeps
    // working behind the tray icon.
    dlg_->AppendLog("still working\r\n");
    ASSERT_TRUE(WaitUntil([&] { return LogText().find("still working") != std::string::npos; }));
    // Actions are found by object name, as their visible texts carry mnemonics and may be
    // translated.
    for (QAction* action : menu->actions())
        if (action->objectName() == "trayOpen") action->trigger();
    EXPECT_TRUE(window_->isVisible()) << "Open brings it back";
    for (QAction* action : menu->actions())
        if (action->objectName() == "traySyncAll") action->trigger();
    EXPECT_EQ(dlg_->jobKind, kJobAll) << "Synchronize all is the button's command";
    for (QAction* action : menu->actions())
        if (action->objectName() == "trayQuit") action->trigger();
    EXPECT_FALSE(window_->isVisible()) << "Quit closes it for good";

    // A desktop without a tray keeps the window's close as it is.
    MainWindow::trayAvailableHook = [] { return false; };
    window_->ApplyDesktopSettings();
    EXPECT_EQ(window_->trayIcon(), nullptr);
}

// ---------------------------------------------------------------- the desktop's language

// Its own ctest entry runs it under LANG=de_DE.UTF-8: the window follows the desktop's
// language for Pendra's own texts and keeps the system's fixed ones.
TEST(GermanDesktopTest, PendrasOwnTextsAreGermanAndTheSystemsStayAsTheyAre) {
    if (QLocale::system().language() != QLocale::German) GTEST_SKIP() << "for a German desktop (LANG=de_DE.UTF-8)";
    // Installed before any dialog or window is built, because widgets take their texts at
    // construction.
    ASSERT_TRUE(translations::Install(*QCoreApplication::instance(), {PENDRA_QM_DIR}));
    CPendraSettingsDlg settings;
    EXPECT_EQ(settings.ui()->trayCheck->text(), "Pendra beim Schließen des Fensters im Infobereich behalten");
    EXPECT_EQ(settings.ui()->autostartCheck->text(), "Pendra bei der Anmeldung starten");
    EXPECT_EQ(settings.ui()->archiveButton->text(), "Archiv und zentrale Datenbank...");
    // From here the expected texts of this dialog are English on purpose: they are the fixed ones,
    // and a translation of them would be an error.
    EXPECT_EQ(settings.ui()->btLogCheck->text(), "Log bluetooth connection status");
    EXPECT_EQ(settings.ui()->saveButton->text(), "Save");
    EXPECT_EQ(settings.windowTitle(), "Pendra Settings");
    TempFolder folder;
    CArchiveSettingsDlg archive(folder.path());
    EXPECT_EQ(archive.windowTitle(), "Archiv und zentrale Datenbank");
    MainWindow window;
    EXPECT_EQ(window.findChild<QPushButton*>("syncAll")->text(), "Synchronize all");
    EXPECT_EQ(window.windowTitle(), "Pendra V1.03");
}
