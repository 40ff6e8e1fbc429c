#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QRadioButton>
#include <QTimer>

#include "gui/PendraSettingsDialog.h"
#include "gui/SettingsDialog.h"
#include "support/TempFolder.h"
#include "tests/gui/GuiFixture.h"
#include "ui_PendraSettingsDialog.h"
#include "ui_SettingsDialog.h"

namespace {
// The ten check boxes in the order of the settings rows they show.
struct Box {
    QCheckBox* Ui::SettingsDialog::*box;
    SettingsByteRow* row;
};
const Box kBoxes[] = {
    {&Ui::SettingsDialog::appendCheck, &g_setAppend},         {&Ui::SettingsDialog::burstCheck, &g_setBurst},
    {&Ui::SettingsDialog::normalDataCheck, &g_setNormalData}, {&Ui::SettingsDialog::appDataCheck, &g_setAppData},
    {&Ui::SettingsDialog::autoSyncCheck, &g_setAutoSync},     {&Ui::SettingsDialog::clearMemoryCheck, &g_setClearMemory},
    {&Ui::SettingsDialog::clockCheck, &g_setClock},           {&Ui::SettingsDialog::attachSerialCheck, &g_setAttachSerial},
    {&Ui::SettingsDialog::attachTimeCheck, &g_setAttachTime}, {&Ui::SettingsDialog::attachTypeCheck, &g_setAttachType},
};
}  // namespace

using SettingsDialogTest = GuiTest;

TEST_F(SettingsDialogTest, OpensOnTheSlotAndMarksOnlyTheOnes) {
    const int slot = 4;
    g_settingsSlot = slot;
    g_settingsTitle = "Synchronization settings(VEL-Nori[A1B2C3])";
    const char values[] = {'1', '0', '1', 0, '1', '2', '1', '0', '1', '1'};
    for (size_t i = 0; i < 10; ++i) (*kBoxes[i].row)[slot] = values[i];
    g_setDest[slot] = '1';
    g_setDataDelim[slot] = '5';
    g_setRecordDelim[slot] = '7';
    g_setPath.Set(slot, "/data/out.txt");
    g_setPrefix.Set(slot, "P");
    g_setSuffix.Set(slot, "S");
    g_setNonCompliant[slot] = '1';
    CSettingsDlg dialog;
    auto* ui = dialog.ui();
    EXPECT_EQ(dialog.windowTitle(), "Synchronization settings(VEL-Nori[A1B2C3])");
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ((ui->*kBoxes[i].box)->isChecked(), values[i] == '1') << i;
    EXPECT_TRUE(ui->excelRadio->isChecked());
    EXPECT_FALSE(ui->pathEdit->isEnabled());
    EXPECT_FALSE(ui->browseButton->isEnabled());
    EXPECT_FALSE(ui->appendCheck->isEnabled());
    EXPECT_EQ(ui->dataDelimCombo->currentText(), "Pipe");
    EXPECT_EQ(ui->recordDelimCombo->currentIndex(), -1) << "a code outside the list selects nothing";
    EXPECT_EQ(ui->pathEdit->text(), "/data/out.txt");
    EXPECT_EQ(ui->prefixEdit->text(), "P");
    EXPECT_TRUE(ui->nonCompliantCheck->isChecked());

    ui->fileRadio->click();
    EXPECT_TRUE(ui->pathEdit->isEnabled());
    EXPECT_TRUE(ui->browseButton->isEnabled());
    ui->notepadRadio->click();
    EXPECT_FALSE(ui->appendCheck->isEnabled());
}

TEST_F(SettingsDialogTest, SaveStoresEveryControlAndZerosTheReservedFlags) {
    const int slot = 6;
    g_settingsSlot = slot;
    g_setOpt1033[slot] = '1';
    g_setOpt1034[slot] = '1';
    g_setBtInterval[slot] = '3';
    CSettingsDlg dialog;
    auto* ui = dialog.ui();
    const bool marks[] = {true, false, true, true, false, true, false, true, true, false};
    for (size_t i = 0; i < 10; ++i) (ui->*kBoxes[i].box)->setChecked(marks[i]);
    ui->notepadRadio->setChecked(true);
    ui->dataDelimCombo->setCurrentIndex(-1);
    ui->recordDelimCombo->setCurrentIndex(3);
    ui->prefixEdit->setText("<<");
    ui->suffixEdit->setText(">>");
    ui->pathEdit->setText("/typed/path.txt");
    ui->nonCompliantCheck->setChecked(true);
    dialog.OnSave();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ((*kBoxes[i].row)[slot], marks[i] ? '1' : '0') << i;
    EXPECT_EQ(g_setDest[slot], '2');
    EXPECT_EQ(g_setDataDelim[slot], '0' - 1) << "no selection stores the character below '0'";
    EXPECT_EQ(g_setRecordDelim[slot], '3');
    EXPECT_EQ(g_setPrefix.Get(slot), "<<");
    EXPECT_EQ(g_setSuffix.Get(slot), ">>");
    EXPECT_EQ(g_setPath.Get(slot), "/typed/path.txt") << "a typed path is stored on Save";
    EXPECT_EQ(g_setNonCompliant[slot], '1');
    EXPECT_EQ(g_setOpt1033[slot], '0');
    EXPECT_EQ(g_setOpt1034[slot], '0');
    EXPECT_EQ(g_setBtInterval[slot], '3') << "Save leaves the interval alone";
}

TEST_F(SettingsDialogTest, TextsTogetherStayWithinTheRecord) {
    g_settingsSlot = 2;
    g_setPath.Set(2, std::string(200, 'p'));
    std::vector<QString> messages;
    CSettingsDlg::messageHook = [&](const QString& text) { messages.push_back(text); };
    CSettingsDlg dialog;
    auto* ui = dialog.ui();
    EXPECT_EQ(ui->prefixEdit->maxLength(), 255);
    ui->prefixEdit->setFocus();
    QTest::keyClicks(ui->prefixEdit, QString(35, 'a'));  // 235 together: fits
    EXPECT_TRUE(messages.empty());
    QTest::keyClicks(ui->suffixEdit, "b");                // 236: refused with a message
    EXPECT_EQ(ui->suffixEdit->text(), "");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].indexOf("235"), -1);
    CSettingsDlg::messageHook = nullptr;
}

TEST_F(SettingsDialogTest, BrowseThenCancelKeepsThePathInMemoryOnly) {
    ConnectCollector(5, "QVAA000055");
    const std::string file = SettingsFile("QVAA000055.vel");
    const auto before = ReadBytes(file);
    CSettingsDlg::browseHook = [] { return std::optional<QString>("/chosen/by/browse.txt"); };
    window_->syncSettingsHook = [] {
        CSettingsDlg dialog;
        dialog.OnBrowse();
        EXPECT_EQ(dialog.ui()->pathEdit->text(), "/chosen/by/browse.txt");
        return false;  // Cancel
    };
    dlg_->deviceList.SetSelection({0});
    dlg_->OnDeviceDoubleClick();
    EXPECT_EQ(g_settingsTitle, "Synchronization settings(VEL-Nori[000055])");
    EXPECT_EQ(g_setPath.Get(5), "/chosen/by/browse.txt");
    EXPECT_EQ(ReadBytes(file), before);
    CSettingsDlg::browseHook = nullptr;

    dlg_->deviceList.SetSelection({});
    bool opened = false;
    window_->syncSettingsHook = [&] { return opened = true, false; };
    dlg_->OnDeviceDoubleClick();
    EXPECT_FALSE(opened) << "no selected row: nothing opens";
}

TEST_F(SettingsDialogTest, SavingAllRewritesEveryConnectedCollector) {
    ConnectCollector(3, "QVAA000033");
    ConnectCollector(8, "QVAA000088");
    window_->syncSettingsHook = [] {
        CSettingsDlg dialog;
        dialog.ui()->excelRadio->setChecked(true);
        dialog.OnSave();
        return true;
    };
    dlg_->OnSettingAll();
    const auto common = ReadBytes(SettingsFile("common.vel"));
    EXPECT_EQ(ReadBytes(SettingsFile("QVAA000033.vel")), common);
    EXPECT_EQ(ReadBytes(SettingsFile("QVAA000088.vel")), common);
    EXPECT_EQ(g_setDest[3], '1');
    EXPECT_EQ(g_setDest[8], '1');
    EXPECT_EQ(dlg_->deviceList.Cell(0, kColumnDestination), "Excel");
    EXPECT_EQ(dlg_->deviceList.Cell(1, kColumnDestination), "Excel");
}

TEST_F(SettingsDialogTest, ProgramSettingsRestartTheCheckTimer) {
    window_->show();
    auto save = [&](int index) {
        window_->programSettingsHook = [index] {
            CPendraSettingsDlg dialog;
            dialog.ui()->intervalCombo->setCurrentIndex(index);
            dialog.OnSave();
            return true;
        };
        dlg_->OnProgramSettings();
    };
    save(0);  // Disabled
    EXPECT_EQ(g_setBtInterval[kCommonSlot], '0');
    ASSERT_TRUE(WaitUntil([&] { return LogText().find("Timer happened[3,") != std::string::npos; }));
    QTest::qWait(100);
    EXPECT_EQ(g_btCheckRequest, 0) << "the tick requests no check";

    save(4);  // 1 minute
    EXPECT_EQ(g_setBtInterval[kCommonSlot], '4');
    auto record = ReadBytes(SettingsFile("common.vel"));
    ASSERT_GT(record.size(), 21u);
    const size_t newline = std::find(record.begin(), record.end(), '\n') - record.begin();
    EXPECT_EQ(record[newline + 8], '4') << "the common file holds the new interval";
    QTest::qWait(200);
    const std::string log = LogText();
    EXPECT_EQ(std::count(log.begin(), log.end(), '['), 1) << "no tick before a minute";

    const auto before = ReadBytes(SettingsFile("common.vel"));
    window_->programSettingsHook = [] {
        CPendraSettingsDlg dialog;
        dialog.ui()->intervalCombo->setCurrentIndex(1);
        return false;  // Cancel
    };
    dlg_->OnProgramSettings();
    EXPECT_EQ(ReadBytes(SettingsFile("common.vel")), before);
    EXPECT_EQ(g_setBtInterval[kCommonSlot], '4');
}

TEST_F(SettingsDialogTest, ApplicationCaptionsNameTheProgramThatServesThem) {
    struct Case {
        std::vector<std::string> installed;
        const char* excelTip;
        const char* notepadTip;
    };
    const Case cases[] = {
        {{"mousepad", "libreoffice --calc"}, "Excel: LibreOffice Calc", "Notepad: Mousepad"},
        {{"gedit", "libreoffice --calc"}, "Excel: LibreOffice Calc", "Notepad: gedit"},
        {{}, "Excel: LibreOffice Calc", "Notepad: Mousepad"},  // none installed: the first of the table
    };
    for (const Case& c : cases) {
        desktop_.installed = c.installed;
        CSettingsDlg dialog(nullptr, &desktop_);
        EXPECT_EQ(dialog.ui()->excelRadio->text(), "Excel");
        EXPECT_EQ(dialog.ui()->notepadRadio->text(), "Notepad");
        EXPECT_EQ(dialog.ui()->excelRadio->toolTip(), c.excelTip);
        EXPECT_EQ(dialog.ui()->notepadRadio->toolTip(), c.notepadTip);
    }
}

TEST_F(SettingsDialogTest, ThePathBoxShowsAWholeDefaultPathFromItsStartAndAllOfItAsTooltip) {
    const QString path = "/home/a.person.with.a.long.name/Documents/collected/myData/sn_timestamp.txt";
    g_settingsSlot = 3;
    g_setPath.Set(3, path.toStdString());
    CSettingsDlg dialog(nullptr, &desktop_);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QLineEdit* box = dialog.ui()->pathEdit;
    EXPECT_EQ(box->cursorPosition(), 0) << "the start of the path is in view";
    EXPECT_EQ(box->toolTip(), path);
    const QString usual = "/home/someone/myData/sn_timestamp.txt";
    EXPECT_GT(box->width(), box->fontMetrics().horizontalAdvance(usual)) << "a usual default path shows whole";

    CSettingsDlg::browseHook = [] { return std::optional<QString>("/chosen/by/browse.txt"); };
    dialog.OnBrowse();
    CSettingsDlg::browseHook = nullptr;
    EXPECT_EQ(box->toolTip(), "/chosen/by/browse.txt");
    EXPECT_EQ(box->cursorPosition(), 0);
}

TEST_F(SettingsDialogTest, BrowseAsksForAFileToSaveToWithoutAnOverwriteQuestion) {
    auto dialog = CSettingsDlg::CreateBrowseDialog();
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_TRUE(dialog->testOption(QFileDialog::DontConfirmOverwrite));
    EXPECT_EQ(dialog->defaultSuffix(), "txt");

    // Both a new and an existing file are taken as they are, with no question asked.
    TempFolder folder;
    const QString existing = QString::fromStdString(folder.File("existing.txt"));
    WriteBytes(existing.toStdString(), {'o', 'l', 'd', '\n'});
    for (const QString& name : {QString::fromStdString(folder.File("new.txt")), existing}) {
        auto browse = CSettingsDlg::CreateBrowseDialog();
        browse->setOption(QFileDialog::DontUseNativeDialog);
        browse->setDirectory(QString::fromStdString(folder.path()));
        bool questionShown = false;
        QTimer::singleShot(0, browse.get(), [&, b = browse.get()] {
            b->selectFile(name);
            QMetaObject::invokeMethod(b, "accept", Qt::DirectConnection);
            // A question box would be open now; answer it so the test ends either way.
            if (QWidget* box = QApplication::activeModalWidget(); box && box != b) {
                questionShown = true;
                box->close();
            }
        });
        EXPECT_EQ(browse->exec(), QDialog::Accepted) << name.toStdString();
        EXPECT_FALSE(questionShown) << name.toStdString();
        ASSERT_EQ(browse->selectedFiles().size(), 1);
        EXPECT_EQ(browse->selectedFiles().first(), name);
    }
}
