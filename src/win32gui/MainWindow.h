// The main window of pendra.exe: dialog template 102 run modally, and the host interface
// that the main dialog's logic (CPendraDlg) drives, as the Qt window does on Linux. Tasks
// from other threads reach the window's thread through a queue and one posted message;
// timers are the window's own; message boxes asked for by a worker are shown on the
// window's thread while the worker waits for the answer only.
#pragma once

#include <windows.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/DialogHost.h"

class CPendraDlg;
class SqliteRecordArchive;

class MainWindow : public CDialogHost {
public:
    explicit MainWindow(HINSTANCE instance);
    ~MainWindow() override;

    // Runs template 102 modally with `dialog` until the window closes (Esc, Enter, the close
    // box, Alt+F4); the dialog is stopped in order before the window goes.
    int Run(CPendraDlg* dialog);

    HWND Window() const { return window_; }
    // The download archive that "Download history..." shows (none: no such entry).
    void SetArchive(SqliteRecordArchive* archive) { archive_ = archive; }
    // Runs `task` on the window's thread once the window is shown and its dialog started
    // (before Run; a message box it shows stands over the window).
    void AfterShown(std::function<void()> task) { afterShown_ = std::move(task); }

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

private:
    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam);
    void OnInit();
    void OnCommand(int id, int code);
    void Close();
    void ShowAbout();
    void ShowHistory();
    void ShowContextMenu(LPARAM where);
    void RunTasks();
    void FlushLog();
    void RebuildList();
    // The window's layout: the template's places of the list, the log and the buttons, kept
    // in pixels of the window's DPI, and what a larger window makes of them (the list and the
    // log share the extra width and both take the extra height; the buttons stay in their
    // row under them).
    void CaptureLayout();
    void Layout(int width, int height);
    void ScaleLayout(UINT dpi);
    // Each column of the device list wide enough for its title and its widest text.
    void FitColumns();
    void ScaleFont(UINT oldDpi, UINT newDpi);
    MessageBoxAnswer AskOnUi(const std::string& text, const std::string& caption, MessageBoxKind kind);

    HINSTANCE instance_;
    HWND window_ = nullptr;
    HWND list_ = nullptr;
    HWND log_ = nullptr;
    HICON icon_ = nullptr;
    HICON smallIcon_ = nullptr;
    HFONT font_ = nullptr;  // the font made for a screen of another scale, if any
    DWORD uiThread_;
    CPendraDlg* dialog_ = nullptr;
    SqliteRecordArchive* archive_ = nullptr;
    std::atomic<bool> closing_{false};
    std::function<void()> afterShown_;  // window's thread only
    bool rebuilding_ = false;  // the list is being refilled: its notifications are not the user's
    enum class Part { List, Log, ButtonBelowList, ButtonBelowLog };
    struct Placed {
        HWND control;
        Part part;
        RECT rect;  // in the template's client area
    };
    std::vector<Placed> layout_;
    SIZE templateClient_{};  // the client area of the template, the least the layout takes
    SIZE leastWindow_{};     // the window's size for it: the smallest it may be made
    UINT dpi_ = 96;
    UINT templateDpi_ = 96;  // the DPI the window was made at
    int waitCursor_ = 0;

    struct LogEntry {
        bool clear;
        std::string text;
    };
    /// Guards tasks_, windowForTasks_ and pendingLog_.
    std::mutex lock_;
    std::vector<LogEntry> pendingLog_;
    std::deque<std::function<void()>> tasks_;
    HWND windowForTasks_ = nullptr;  // set while the window can take the wake-up message
};
