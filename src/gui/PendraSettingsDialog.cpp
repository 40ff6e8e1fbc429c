#include "gui/PendraSettingsDialog.h"

#include "settings/SettingsTable.h"
#include "ui_PendraSettingsDialog.h"

CPendraSettingsDlg::CPendraSettingsDlg(QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::PendraSettingsDialog>()) {
    ui_->setupUi(this);
    connect(ui_->saveButton, &QPushButton::clicked, this, &CPendraSettingsDlg::OnSave);
    connect(ui_->cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    OnInitDialog();
}

CPendraSettingsDlg::~CPendraSettingsDlg() = default;

void CPendraSettingsDlg::OnInitDialog() {
    const int index = SettingCode(g_setBtInterval, kCommonSlot) - '0';
    ui_->intervalCombo->setCurrentIndex(index >= 0 && index < ui_->intervalCombo->count() ? index : -1);
    ui_->btLogCheck->setChecked(OnOnlyIfOne(g_setBtLog, kCommonSlot));
}

void CPendraSettingsDlg::OnSave() {
    // Without a selection the previous interval stays.
    if (ui_->intervalCombo->currentIndex() >= 0)
        g_setBtInterval[kCommonSlot] = static_cast<char>('0' + ui_->intervalCombo->currentIndex());
    g_setBtLog[kCommonSlot] = ui_->btLogCheck->isChecked() ? '1' : '0';
    accept();
}
