// A host without widgets: an event-loop thread plays the user-interface thread (timers
// fire there, posted tasks run there), message boxes are answered by a policy, and the log
// goes to a stream. The command-line program and the tests use it.
#pragma once

#include <condition_variable>
#include <chrono>
#include <deque>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/DialogHost.h"

class CPendraDlg;

class ConsoleHost : public CDialogHost {
public:
    using Answerer = std::function<MessageBoxAnswer(const std::string& text, MessageBoxKind kind)>;

    // `log` receives the log text exactly as the pane would show it (may be null);
    // `notices` receives message boxes (may be null).
    explicit ConsoleHost(std::ostream* log = nullptr, std::ostream* notices = nullptr);
    ~ConsoleHost() override;

    // The dialog whose OnTimer the timers call; set before Start.
    void SetDialog(CPendraDlg* dialog) { dialog_ = dialog; }
    // Starts the event loop thread.
    void Start();
    // Ends the loop after the task that runs; pending tasks and timers are dropped.
    void Stop();
    // Runs `task` on the loop thread and waits for it.
    void RunOnUi(const std::function<void()>& task);

    // The answer to the default-folder prompt (No unless set); the "finished" box is
    // always dismissed with OK after it has been noted. With `endsLine`, the question is
    // noted without its line end and the answerer ends that line itself (it asks a person
    // at the terminal, or says why it did not).
    void SetAnswerer(Answerer answerer, bool endsLine = false);
    // The streams get a line feed where the texts carry "\r\n" (the line end of Linux's
    // terminals and tools); LogText keeps the texts as the log pane holds them.
    void SetLineFeedLineEnds(bool on) { lineFeedOnly_ = on; }

    // What the log pane holds (appends since the last clear).
    std::string LogText() const;
    // Every message box text shown, in order.
    std::vector<std::string> MessageBoxes() const;
    std::vector<MessageBoxKind> MessageBoxKinds() const;
    // The next sync-settings / program-settings dialog result (tests stand in for the
    // user with these).
    std::function<bool()> syncSettingsDialog;
    std::function<bool()> programSettingsDialog;
    bool TimerArmed(int id) const;

    // CDialogHost
    void SetTimer(int id, int ms) override;
    void KillTimer(int id) override;
    void PostToUi(std::function<void()> task) override;
    bool IsUiThread() const override;
    MessageBoxAnswer ShowMessageBox(const std::string& text, const std::string& caption, MessageBoxKind kind) override;
    void AppendLogText(const std::string& text) override;
    // With SetProgressLine(true) (a terminal), one line that is rewritten in place shows
    // the download in progress; it is cleared before the next log text.
    void ShowProgress(const std::string& collector, int32_t done, int32_t count) override;
    void SetProgressLine(bool on) { progressLine_ = on; }
    void ClearLogText() override;
    void BeginWaitCursor() override {}
    void EndWaitCursor() override {}
    void DeviceListChanged() override {}
    void FocusDeviceList() override {}
    bool RunSyncSettingsDialog() override;
    bool RunProgramSettingsDialog() override;

private:
    void Loop();

    CPendraDlg* dialog_ = nullptr;
    std::ostream* log_;
    std::ostream* notices_;

    /// Guards the loop's queue, timers and flags.
    mutable std::mutex loopLock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::map<int, std::chrono::steady_clock::time_point> timers_;
    bool running_ = false;
    std::thread loop_;
    std::thread::id loopId_;

    /// Guards logText_, boxes_ and answerer_; the log stream is written under it, so
    /// appends from any thread arrive whole and in order.
    mutable std::mutex logLock_;
    std::string logText_;
    std::atomic<bool> progressLine_{false};
    bool progressShown_ = false;  // a progress line is on the terminal (under logLock_)
    std::vector<std::string> boxes_;
    std::vector<MessageBoxKind> boxKinds_;
    Answerer answerer_;
    bool answererEndsLine_ = false;
    std::atomic<bool> lineFeedOnly_{false};
    // The last text written ended in '\r' and it was held back: the next text may start
    // with the '\n' of the same line end (under logLock_).
    bool heldReturn_ = false;
    // The text as the streams get it (see SetLineFeedLineEnds); the log stream's held
    // return is carried in heldReturn_.
    std::string StreamText(const std::string& text, bool* held) const;
};
