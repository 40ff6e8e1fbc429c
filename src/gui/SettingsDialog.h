// CSettingsDlg: the synchronisation settings of one slot (g_settingsSlot), template 103.
#pragma once

#include <QDialog>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class IDesktopAutomation;
class QFileDialog;

namespace Ui {
class SettingsDialog;
}

class CSettingsDlg : public QDialog {
    Q_OBJECT

public:
    // `desktop` tells which programs serve the application destinations (the system's
    // desktop when null).
    explicit CSettingsDlg(QWidget* parent = nullptr, IDesktopAutomation* desktop = nullptr);
    ~CSettingsDlg() override;

    // The file dialog Browse shows: a save-style dialog ("Save"), since the file named may
    // not exist yet, that does not ask before naming an existing file (it is appended to
    // or replaced as the settings say).
    static std::unique_ptr<QFileDialog> CreateBrowseDialog();

    // Test hooks: the file the user picks with Browse (nothing: cancelled), and the
    // message shown when a text would not fit.
    static std::function<std::optional<QString>()> browseHook;
    static std::function<void(const QString&)> messageHook;

    Ui::SettingsDialog* ui() const { return ui_.get(); }

    void OnInitDialog();
    void OnFile();
    void OnApplication();
    void OnBrowse();
    void OnSave();
    void OnDefault();

private:
    // Stores every control's value into slot `s` of the table, as one change.
    void StoreControls(int s);
    void EnableFileControls(bool enable);
    // Shows the path from its start, the whole path as the box's tooltip.
    void ShowPath(const QString& path);
    void TextEdited();
    void Warn(const QString& text);

    std::unique_ptr<Ui::SettingsDialog> ui_;
    int slot_;
    // The last texts that fitted together, restored when an edit would not fit.
    QString path_, prefix_, suffix_;
};
