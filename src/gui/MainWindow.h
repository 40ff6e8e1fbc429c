// The main window: template 102 as a Qt dialog, and the host of the main dialog's logic.
// Widgets live on the GUI thread; every host call made from another thread is posted
// there, and a worker that needs an answer (a message box) waits on that answer only.
#pragma once

#include <QDialog>
#include <QPointer>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "app/DialogHost.h"

class CPendraDlg;
class QCloseEvent;
class QPlainTextEdit;
class QSystemTrayIcon;
class QPushButton;
class QTableWidget;
class QTimer;
class SqliteRecordArchive;

class MainWindow : public QDialog, public CDialogHost {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Connects the window to the dialog logic (before OnInitDialog).
    void SetDialog(CPendraDlg* dialog);
    // The download archive "Download history..." shows (none: the entry is not offered).
    // It outlives the window or is taken back with nullptr first.
    void SetArchive(SqliteRecordArchive* archive);
    // From now on message boxes asked for by workers are answered at once (No / OK), so
    // a closing window never waits for a worker that waits for the window.
    void BeginClosing();

    // Test hooks: stand in for the user at message boxes and the settings dialogs.
    std::function<MessageBoxAnswer(const std::string& text, MessageBoxKind kind)> messageBoxHook;
    std::function<bool()> syncSettingsHook;
    std::function<bool()> programSettingsHook;

    // The tray: on when the window's desktop setting says so and the desktop has a tray.
    // Closing the window then hides it while its work goes on (synchronise on connect, pushed
    // records); the tray's menu has Open, Synchronize all and Quit.
    void ApplyDesktopSettings();
    // Closes the window for good, also while the tray keeps it (the tray's Quit, a stop
    // request from the system).
    void Quit();
    QSystemTrayIcon* trayIcon() const { return tray_; }
    // For tests: whether the desktop offers a tray (by default Qt's answer).
    static std::function<bool()> trayAvailableHook;

    QTableWidget* deviceTable() const { return list_; }
    QPlainTextEdit* logPane() const { return log_; }

    // CDialogHost
    void SetTimer(int id, int ms) override;
    void KillTimer(int id) override;
    void PostToUi(std::function<void()> task) override;
    bool IsUiThread() const override;
    MessageBoxAnswer ShowMessageBox(const std::string& text, const std::string& caption, MessageBoxKind kind) override;
    void AppendLogText(const std::string& text) override;
    void ClearLogText() override;
    void BeginWaitCursor() override;
    void EndWaitCursor() override;
    void DeviceListChanged() override;
    void FocusDeviceList() override;
    bool RunSyncSettingsDialog() override;
    bool RunProgramSettingsDialog() override;

    void ShowAbout();
    // The modal "Download history" dialog over the archive.
    void ShowHistory();

    // Shows the window (also when it is minimised) in front, with the keyboard focus as far
    // as the window manager lets a program take it: for a second start of the program.
    void BringToFront();

    // The window's size and place and the widths the user gave the columns, kept in
    // `file` (in the settings folder, apart from the collectors' files): read from it now,
    // written back by SaveLayout. A missing or unreadable file leaves the template's layout.
    void RestoreLayout(const QString& file);
    void SaveLayout() const;

    // Shrinks the window to the available area of its screen (frame included) and moves
    // it inside that area where it sticks out. Done when the window is first shown and
    // once more when the window manager has put its frame round it.
    void FitToScreen();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildLayout();
    // Places the panes and the buttons for the current size: at the template's size they
    // stand where the template puts them.
    void LayOutChildren();
    int MinimumRowWidth() const;
    void FitColumns();
    void RebuildList();
    void SelectionChanged();
    void RefreshConnection();
    // Moves the texts appended so far into the log pane, in order (GUI thread).
    void FlushLog();
    MessageBoxAnswer AskOnUi(const std::string& text, const std::string& caption, MessageBoxKind kind);

    CPendraDlg* dialog_ = nullptr;
    SqliteRecordArchive* archive_ = nullptr;
    QTableWidget* list_ = nullptr;
    QPlainTextEdit* log_ = nullptr;
    std::vector<QPushButton*> buttons_;  // in the order of the button table
    std::map<int, QTimer*> timers_;
    std::atomic<bool> closing_{false};
    bool rebuilding_ = false;
    bool fittingColumns_ = false;       // the column widths are being set by FitColumns
    std::array<int, 8> userWidths_{};   // a column's width as the user set it (0: none)
    QString layoutFile_;
    bool fitPending_ = false;  // the window manager's frame has not been seen yet
    QString excelTip_, notepadTip_;
    QSystemTrayIcon* tray_ = nullptr;
    bool quitting_ = false;

    // One entry of the log's queue: a text to append, or the clearing of the pane.
    struct LogEntry {
        bool clear;
        QString text;
    };
    /// Guards pendingLog_: texts appended from any thread wait here, in the order of
    /// their appends, until the GUI thread moves them into the pane.
    std::mutex logLock_;
    std::vector<LogEntry> pendingLog_;
};
