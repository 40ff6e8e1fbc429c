// CPendraSettingsDlg: the program settings (entry 256 of the interval and log rows),
// template 132, and the window's own desktop settings below them: the tray, the start at
// login and the button to the archive's and the central database's settings.
#pragma once

#include <QDialog>

#include <functional>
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
    void OnArchiveSettings();

    // For tests: stand in for the archive settings dialog, and for the warning when the
    // autostart entry cannot be written or removed.
    static std::function<void()> archiveSettingsHook;
    static std::function<void(const QString&)> messageHook;

private:
    std::unique_ptr<Ui::PendraSettingsDialog> ui_;
};
