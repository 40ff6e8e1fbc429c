// CDialogHost: everything the main dialog needs from a user interface. The Qt window and
// the console host implement it. Every operation may be called from any thread unless
// said otherwise; none of them may call back into the dialog while the caller waits,
// except through PostToUi and the timers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

enum class MessageBoxKind {
    Finished,       // "Synchronization has been finished !!!": an OK button
    CreateFolder,   // the default-folder prompt: Yes and No (No the default), question icon
    Error,          // a failure the user must know of: an OK button, warning icon
};

enum class MessageBoxAnswer { Ok, Yes, No };

class CDialogHost {
public:
    virtual ~CDialogHost() = default;

    // Arms timer `id` to fire once after `ms` milliseconds on the user-interface thread
    // (restarting it when it is armed already); the host then calls OnTimer(id).
    virtual void SetTimer(int id, int ms) = 0;
    virtual void KillTimer(int id) = 0;
    // Runs the task on the user-interface thread, after the tasks posted before it.
    virtual void PostToUi(std::function<void()> task) = 0;
    virtual bool IsUiThread() const = 0;

    // Shows a message box owned by the main window and waits for its answer.
    virtual MessageBoxAnswer ShowMessageBox(const std::string& text, const std::string& caption,
                                            MessageBoxKind kind) = 0;

    // Appends the whole text at the end of the log pane, after every text appended before
    // it (from whatever thread), and shows the end of the log.
    virtual void AppendLogText(const std::string& text) = 0;
    virtual void ClearLogText() = 0;

    virtual void BeginWaitCursor() = 0;
    virtual void EndWaitCursor() = 0;
    // The device list's rows changed (the view redraws from the model).
    virtual void DeviceListChanged() = 0;
    virtual void FocusDeviceList() = 0;

    // Runs the synchronisation settings dialog modally on g_settingsSlot with the caption
    // g_settingsTitle (user-interface thread); true when it ended with Save.
    virtual bool RunSyncSettingsDialog() = 0;
    // Runs the program settings dialog modally on slot 256; true when it ended with Save.
    virtual bool RunProgramSettingsDialog() = 0;

    // A download's progress: `done` of `count` records of the named collector; done -1 when
    // it has ended. From any thread. The window shows it in the row's Status cell (the
    // model's cell is set by the dialog); a host may also show it elsewhere.
    virtual void ShowProgress(const std::string& collector, int32_t done, int32_t count) {
        (void)collector;
        (void)done;
        (void)count;
    }
};
