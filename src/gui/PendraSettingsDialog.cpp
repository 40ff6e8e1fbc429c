/*
 * Shows the common slot's interval and log settings together with the desktop's tray and autostart
 * settings, and writes them back on Save. The constructor connects the buttons and then fills the
 * controls from the settings rows and the desktop functions. OnSave takes the opposite way and
 * closes the dialog, while the archive settings open in a modal dialog of their own.
 */
#include "gui/PendraSettingsDialog.h"

#include <QMessageBox>

#include "gui/ArchiveSettingsDialog.h"
#include "gui/DesktopSettings.h"
#include "settings/SettingsStorage.h"
#include "settings/SettingsTable.h"
#include "ui_PendraSettingsDialog.h"

std::function<void()> CPendraSettingsDlg::archiveSettingsHook;
std::function<void(const QString&)> CPendraSettingsDlg::messageHook;

CPendraSettingsDlg::CPendraSettingsDlg(QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::PendraSettingsDialog>()) {
    ui_->setupUi(this);
    connect(ui_->saveButton, &QPushButton::clicked, this, &CPendraSettingsDlg::OnSave);
    connect(ui_->cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(ui_->archiveButton, &QPushButton::clicked, this, &CPendraSettingsDlg::OnArchiveSettings);
    OnInitDialog();
}

CPendraSettingsDlg::~CPendraSettingsDlg() = default;

void CPendraSettingsDlg::OnInitDialog() {
    // The interval is kept as a digit character that is the list's index: '3' gives 3 and selects
    // the fourth entry. A code outside the list selects nothing (-1), which OnSave takes as
    // leaving the stored interval alone.
    const int index = SettingCode(g_setBtInterval, kCommonSlot) - '0';
    ui_->intervalCombo->setCurrentIndex(index >= 0 && index < ui_->intervalCombo->count() ? index : -1);
    ui_->btLogCheck->setChecked(OnOnlyIfOne(g_setBtLog, kCommonSlot));
    ui_->trayCheck->setChecked(desktop::TrayEnabled());
    ui_->autostartCheck->setChecked(desktop::AutostartEnabled());
}

void CPendraSettingsDlg::OnArchiveSettings() {
    if (archiveSettingsHook) {
        archiveSettingsHook();
        return;
    }
    CArchiveSettingsDlg dialog(GetProgramFolder(), this);
    dialog.exec();
}

void CPendraSettingsDlg::OnSave() {
    // Without a selection the previous interval stays.
    if (ui_->intervalCombo->currentIndex() >= 0)
        g_setBtInterval[kCommonSlot] = static_cast<char>('0' + ui_->intervalCombo->currentIndex());
    g_setBtLog[kCommonSlot] = ui_->btLogCheck->isChecked() ? '1' : '0';
    // The desktop settings are the window's own and take effect at once.
    desktop::SetTrayEnabled(ui_->trayCheck->isChecked());
    // Compared with the present state, so the autostart entry is touched only when the box differs
    // from it. A failure is reported, but the dialog still closes as accepted, with the settings
    // above already stored.
    if (ui_->autostartCheck->isChecked() != desktop::AutostartEnabled()) {
        QString why;
        if (!desktop::SetAutostart(ui_->autostartCheck->isChecked(), &why)) {
            if (messageHook) messageHook(why);
            else QMessageBox::warning(this, windowTitle(), why);
        }
    }
    accept();
}
