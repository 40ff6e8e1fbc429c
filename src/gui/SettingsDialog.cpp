/*
 * Edits one slot of the synchronisation settings table through a dialog. The slot's rows fill the
 * controls when the dialog is built, and Save writes the controls back under the lock of the rows.
 * Path, prefix and suffix have a common byte limit, so each user edit is measured, and the last
 * texts that fitted are kept to go back to. Code that sets these boxes itself must bring the kept
 * texts up to date, since Qt reports only the user's typing as an edit.
 */
#include "gui/SettingsDialog.h"

#include <mutex>

#include <QFileDialog>
#include <QFontMetrics>
#include <QMessageBox>

#include <algorithm>

#include "app/PendraDlg.h"
#include "gui/DestinationNames.h"
#include "gui/DialogUnits.h"
#include "settings/SettingsStorage.h"
#include "settings/SettingsTable.h"
#include "ui_SettingsDialog.h"

std::function<std::optional<QString>()> CSettingsDlg::browseHook;
std::function<void(const QString&)> CSettingsDlg::messageHook;

namespace {
// Path, prefix and suffix share one settings record of 256 bytes.
constexpr int kTextsTogether = kSettingsTextsTogether;

void Mark(QAbstractButton* box, const SettingsByteRow& row, int slot) { box->setChecked(OnOnlyIfOne(row, slot)); }
void Store(const QAbstractButton* box, SettingsByteRow& row, int slot) { row[slot] = box->isChecked() ? '1' : '0'; }
// The settings hold text in the local 8-bit encoding, so lengths are measured on this result, in
// bytes: under UTF-8 an "ü" counts as two.
std::string Local(const QString& text) { return text.toLocal8Bit().toStdString(); }
}  // namespace

CSettingsDlg::CSettingsDlg(QWidget* parent, IDesktopAutomation* desktop)
    : QDialog(parent), ui_(std::make_unique<Ui::SettingsDialog>()) {
    ui_->setupUi(this);
    // Taken once, so loading and saving use the same slot even if g_settingsSlot changes while the
    // dialog is open.
    slot_ = g_settingsSlot;
    // The path box shows a whole default path ("/home/<user>/myData/sn_timestamp.txt"),
    // within 30 to 48 characters; the dialog is at least template 103's size.
    const QFontMetrics metrics(ui_->pathEdit->font());
    const int defaultPathWidth = metrics.horizontalAdvance(QString::fromLocal8Bit(DefaultTemplatePath().c_str()));
    // With an average character of 8 pixels and a default path of 300, the width asked for is 324,
    // which lies within the bounds of 240 and 384. A path of 500 pixels would be held at 384.
    ui_->pathEdit->setMinimumWidth(std::clamp(defaultPathWidth + 3 * metrics.averageCharWidth(),
                                              30 * metrics.averageCharWidth(), 48 * metrics.averageCharWidth()));
    const DialogUnits du(font());
    // expandedTo takes the larger width and the larger height separately, so a big font can
    // enlarge the dialog beyond the template but not shrink it.
    setMinimumSize(minimumSizeHint().expandedTo(du.Size(344, 233)));
    resize(minimumSize());
    IDesktopAutomation& programs = desktop ? *desktop : SystemDesktopAutomation();
    ui_->excelRadio->setToolTip(DestinationToolTip("Excel", ExcelDestination(), programs));
    ui_->notepadRadio->setToolTip(DestinationToolTip("Notepad", NotepadDestination(), programs));
    // Connected before OnInitDialog fills the box, so that the first path gets its tooltip as
    // well.
    connect(ui_->pathEdit, &QLineEdit::textChanged, ui_->pathEdit, &QLineEdit::setToolTip);
    // This limits each box alone, in characters. The limit on the three together is in bytes and
    // is kept by TextEdited.
    ui_->pathEdit->setMaxLength(kMaxTextLength);
    ui_->prefixEdit->setMaxLength(kMaxTextLength);
    ui_->suffixEdit->setMaxLength(kMaxTextLength);
    // clicked comes from the user only, not from setChecked, so OnInitDialog and OnDefault call
    // EnableFileControls themselves.
    connect(ui_->fileRadio, &QRadioButton::clicked, this, &CSettingsDlg::OnFile);
    connect(ui_->excelRadio, &QRadioButton::clicked, this, &CSettingsDlg::OnApplication);
    connect(ui_->notepadRadio, &QRadioButton::clicked, this, &CSettingsDlg::OnApplication);
    connect(ui_->browseButton, &QPushButton::clicked, this, &CSettingsDlg::OnBrowse);
    connect(ui_->saveButton, &QPushButton::clicked, this, &CSettingsDlg::OnSave);
    connect(ui_->cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(ui_->defaultButton, &QPushButton::clicked, this, &CSettingsDlg::OnDefault);
    // textEdited, unlike textChanged, is not sent for setText. TextEdited can therefore put old
    // texts back without calling itself again.
    for (QLineEdit* edit : {ui_->pathEdit, ui_->prefixEdit, ui_->suffixEdit})
        connect(edit, &QLineEdit::textEdited, this, &CSettingsDlg::TextEdited);
    OnInitDialog();
}

CSettingsDlg::~CSettingsDlg() = default;

void CSettingsDlg::OnInitDialog() {
    const int s = slot_;
    setWindowTitle(QString::fromLocal8Bit(g_settingsTitle.c_str()));
    ShowPath(QString::fromLocal8Bit(g_setPath.Get(s).c_str()));
    const char dest = SettingCode(g_setDest, s);
    // A code that is none of the three checks no button here and leaves the file controls
    // disabled.
    ui_->fileRadio->setChecked(dest == kDestFile);
    ui_->excelRadio->setChecked(dest == kDestExcel);
    ui_->notepadRadio->setChecked(dest == kDestNotepad);
    EnableFileControls(dest == kDestFile);
    Mark(ui_->appendCheck, g_setAppend, s);
    Mark(ui_->burstCheck, g_setBurst, s);
    Mark(ui_->normalDataCheck, g_setNormalData, s);
    Mark(ui_->appDataCheck, g_setAppData, s);
    Mark(ui_->autoSyncCheck, g_setAutoSync, s);
    Mark(ui_->clearMemoryCheck, g_setClearMemory, s);
    Mark(ui_->clockCheck, g_setClock, s);
    Mark(ui_->attachSerialCheck, g_setAttachSerial, s);
    Mark(ui_->attachTimeCheck, g_setAttachTime, s);
    Mark(ui_->attachTypeCheck, g_setAttachType, s);
    auto select = [](QComboBox* list, char code) {
        // The code is a digit character: '2' gives index 2, the third entry. A code outside the
        // list clears the selection instead of picking a wrong entry.
        const int index = code - '0';
        list->setCurrentIndex(index >= 0 && index < list->count() ? index : -1);
    };
    select(ui_->dataDelimCombo, SettingCode(g_setDataDelim, s));
    select(ui_->recordDelimCombo, SettingCode(g_setRecordDelim, s));
    ui_->prefixEdit->setText(QString::fromLocal8Bit(g_setPrefix.Get(s).c_str()));
    ui_->suffixEdit->setText(QString::fromLocal8Bit(g_setSuffix.Get(s).c_str()));
    Mark(ui_->nonCompliantCheck, g_setNonCompliant, s);
    // The starting point for TextEdited: without it, a first edit that is too long would empty all
    // three boxes.
    path_ = ui_->pathEdit->text();
    prefix_ = ui_->prefixEdit->text();
    suffix_ = ui_->suffixEdit->text();
}

void CSettingsDlg::EnableFileControls(bool enable) {
    ui_->pathEdit->setEnabled(enable);
    ui_->browseButton->setEnabled(enable);
    ui_->appendCheck->setEnabled(enable);
}

void CSettingsDlg::ShowPath(const QString& path) {
    ui_->pathEdit->setText(path);
    ui_->pathEdit->setCursorPosition(0);
}

void CSettingsDlg::OnFile() { EnableFileControls(true); }
void CSettingsDlg::OnApplication() { EnableFileControls(false); }

void CSettingsDlg::Warn(const QString& text) {
    if (messageHook) messageHook(text);
    else QMessageBox::warning(this, windowTitle(), text);
}

// Adds up the bytes of all three texts after each edit: a path of 100, a prefix of 3 and a suffix
// of 2 make 105. A total equal to the limit still fits and becomes the new state to return to.
// Beyond it the whole edit is undone, not shortened.
void CSettingsDlg::TextEdited() {
    const int total = static_cast<int>(Local(ui_->pathEdit->text()).size() + Local(ui_->prefixEdit->text()).size() +
                                       Local(ui_->suffixEdit->text()).size());
    if (total <= kTextsTogether) {
        path_ = ui_->pathEdit->text();
        prefix_ = ui_->prefixEdit->text();
        suffix_ = ui_->suffixEdit->text();
        return;
    }
    // All three are restored together, since the kept texts are known to fit only as a set.
    ui_->pathEdit->setText(path_);
    ui_->prefixEdit->setText(prefix_);
    ui_->suffixEdit->setText(suffix_);
    Warn(tr("The path, prefix and suffix can hold %1 characters together; this text would make them %2.")
             .arg(kTextsTogether)
             .arg(total));
}

// The dialog has no parent, so the returned pointer is its only owner. The default suffix
// completes a name typed without one: "data" becomes "data.txt".
std::unique_ptr<QFileDialog> CSettingsDlg::CreateBrowseDialog() {
    const QString initial = QString::fromLocal8Bit(DefaultTemplatePath().c_str());
    auto dialog = std::make_unique<QFileDialog>(nullptr, "Browse", initial, "BarCode Data Files (*.txt);;All Files (*.*)");
    dialog->setDefaultSuffix("txt");
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setOption(QFileDialog::DontConfirmOverwrite);
    dialog->selectFile(initial);
    return dialog;
}

void CSettingsDlg::OnBrowse() {
    std::optional<QString> chosen;
    if (browseHook) {
        chosen = browseHook();
    } else {
        auto dialog = CreateBrowseDialog();
        if (dialog->exec() == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
            chosen = dialog->selectedFiles().first();
    }
    // A cancelled choice leaves the box, the kept path and the table as they were.
    if (!chosen) return;
    const std::string path = Local(*chosen);
    const size_t others = Local(ui_->prefixEdit->text()).size() + Local(ui_->suffixEdit->text()).size();
    // Checked here because setText does not pass through TextEdited, and the box would cut a path
    // longer than its maximum without a word. The path must fit both alone and together with the
    // present prefix and suffix.
    if (path.size() > static_cast<size_t>(kMaxTextLength) || path.size() + others > kTextsTogether) {
        Warn(tr("The path %1 is too long: the path, prefix and suffix can hold %2 characters together.")
                 .arg(*chosen)
                 .arg(kTextsTogether));
        return;
    }
    ShowPath(*chosen);
    // Keeps the chosen path as the one to return to; otherwise a later edit that is too long would
    // bring back the path before it.
    path_ = *chosen;
    g_setPath.Set(slot_, path);
}

void CSettingsDlg::OnSave() {
    const int s = slot_;
    StoreControls(s);
    accept();
}

void CSettingsDlg::StoreControls(int s) {
    // The slot's rows change as one: a synchronisation beginning now copies either all the
    // old values or all the new ones.
    std::lock_guard rows(SettingsRowsLock());
    // With no button checked none of the branches runs, and the slot keeps its destination.
    if (ui_->fileRadio->isChecked()) g_setDest[s] = kDestFile;
    else if (ui_->excelRadio->isChecked()) g_setDest[s] = kDestExcel;
    else if (ui_->notepadRadio->isChecked()) g_setDest[s] = kDestNotepad;
    // Stored also when the box is disabled, so the choice survives a time with Excel or Notepad as
    // the destination.
    Store(ui_->appendCheck, g_setAppend, s);
    Store(ui_->burstCheck, g_setBurst, s);
    Store(ui_->normalDataCheck, g_setNormalData, s);
    Store(ui_->appDataCheck, g_setAppData, s);
    Store(ui_->autoSyncCheck, g_setAutoSync, s);
    Store(ui_->clearMemoryCheck, g_setClearMemory, s);
    Store(ui_->clockCheck, g_setClock, s);
    Store(ui_->attachSerialCheck, g_setAttachSerial, s);
    Store(ui_->attachTimeCheck, g_setAttachTime, s);
    Store(ui_->attachTypeCheck, g_setAttachType, s);
    g_setDataDelim[s] = static_cast<char>('0' + ui_->dataDelimCombo->currentIndex());
    g_setRecordDelim[s] = static_cast<char>('0' + ui_->recordDelimCombo->currentIndex());
    g_setPrefix.Set(s, Local(ui_->prefixEdit->text()));
    g_setSuffix.Set(s, Local(ui_->suffixEdit->text()));
    // The path typed into the box is kept too, not only a path chosen with Browse.
    g_setPath.Set(s, Local(ui_->pathEdit->text()));
    Store(ui_->nonCompliantCheck, g_setNonCompliant, s);
    // These two rows have no control in this dialog, so each Save sets them to '0', whatever they
    // held before.
    g_setOpt1034[s] = '0';
    g_setOpt1033[s] = '0';
}

void CSettingsDlg::OnDefault() {
    // The built-in defaults into the controls; nothing is stored until Save.
    const SettingsDefaults& d = kSettingsDefaults;
    ShowPath(QString::fromLocal8Bit(DefaultTemplatePath().c_str()));
    ui_->fileRadio->setChecked(d.dest == kDestFile);
    ui_->excelRadio->setChecked(false);
    ui_->notepadRadio->setChecked(false);
    EnableFileControls(true);
    ui_->appendCheck->setChecked(d.append == '1');
    ui_->burstCheck->setChecked(d.burst == '1');
    ui_->normalDataCheck->setChecked(d.normalData == '1');
    ui_->appDataCheck->setChecked(d.appData == '1');
    ui_->autoSyncCheck->setChecked(d.autoSync == '1');
    ui_->clearMemoryCheck->setChecked(d.clearMemory == '1');
    ui_->clockCheck->setChecked(d.clock == '1');
    ui_->attachSerialCheck->setChecked(d.attachSerial == '1');
    ui_->attachTimeCheck->setChecked(d.attachTime == '1');
    ui_->attachTypeCheck->setChecked(d.attachType == '1');
    ui_->dataDelimCombo->setCurrentIndex(d.dataDelim - '0');
    ui_->recordDelimCombo->setCurrentIndex(d.recordDelim - '0');
    ui_->prefixEdit->clear();
    ui_->suffixEdit->clear();
    ui_->nonCompliantCheck->setChecked(d.nonCompliant == '1');
    // Setting and clearing the boxes from code does not reach TextEdited. Without these lines a
    // later edit that is too long would bring back the texts from before the defaults.
    path_ = ui_->pathEdit->text();
    prefix_.clear();
    suffix_.clear();
}
