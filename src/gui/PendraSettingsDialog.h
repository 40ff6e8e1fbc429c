// CPendraSettingsDlg: the program settings (entry 256 of the interval and log rows),
// template 132.
#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class PendraSettingsDialog;
}

class CPendraSettingsDlg : public QDialog {
    Q_OBJECT

public:
    explicit CPendraSettingsDlg(QWidget* parent = nullptr);
    ~CPendraSettingsDlg() override;
    Ui::PendraSettingsDialog* ui() const { return ui_.get(); }

    void OnInitDialog();
    void OnSave();

private:
    std::unique_ptr<Ui::PendraSettingsDialog> ui_;
};
