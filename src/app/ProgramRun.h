// CProgramRun: one start of the program around its dialog, the same in the Qt window, the
// Win32 window and pendra-sync: the settings folder check, the download archive and its
// notices, the copy to the central database, the hot-plug monitor, the platform's notices
// in the log, the system's stop requests, and the orderly stop in the order the threads
// need. Each program keeps only what is its own (its window or console, its options) and
// calls these steps in its order.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/PendraDlg.h"

#if PENDRA_HAVE_ARCHIVE
class SqliteRecordArchive;
#endif
#if PENDRA_HAVE_CENTRAL
class CentralCopier;
#endif
class IHotPlugMonitor;

class CProgramRun {
public:
    // `dialog` must outlive the run. Nothing is started yet.
    explicit CProgramRun(CPendraDlg& dialog);
    // Stops what still runs (see Stop) and takes the platform's notices back from the log.
    ~CProgramRun();
    CProgramRun(const CProgramRun&) = delete;
    CProgramRun& operator=(const CProgramRun&) = delete;

    // From now on SIGINT, SIGTERM and SIGHUP (on Windows Ctrl+C, Ctrl+Break and the console
    // closing) are noted instead of ending the program, for the program's loop to see.
    static void CatchStopRequests();
    static bool StopRequested();
    // Waits until `condition` holds (true) or a stop request comes in (false).
    static bool WaitUnlessStopped(const std::function<bool()>& condition);

    // Why the settings cannot be had (the settings folder or common.vel), empty when they can.
    std::string StartupProblem() const;
    // Tells a start-up problem in the log and in a message box over the window.
    void TellStartupProblem(const std::string& problem) const;

#if PENDRA_HAVE_ARCHIVE
    // Opens the download archive of the settings folder, hands it to the dialog (every
    // download is archived before its collector may be erased) and puts what the archive
    // has to say in the log. Once per run.
    SqliteRecordArchive& OpenArchive();
    SqliteRecordArchive* Archive() const { return archive_.get(); }
#endif
    // Starts the archive's copy to the central database (that of `conninfo` when given, for
    // this run, else that of central.conf) on a thread of its own; nothing when none is set,
    // or when the program has no central copy or no archive open.
    void StartCentralCopy(const std::string* conninfo = nullptr);
    // Starts the dialog's workers, with the system's hot-plug events when `hotPlug`; false
    // when the workers cannot be started.
    bool StartDialog(bool hotPlug);
    // What the platform layer has to say (ports.map lines it skips, port paths it refuses)
    // goes to the log from now on, until Stop or the end of the run.
    void NoticesToLog();

    // The orderly stop, once: the dialog's threads stopped and joined, then `threadsEnded`
    // (for what can only be told once none runs), then the central copy stopped (at most 2 s:
    // what is not copied by then is copied at the next start), then the platform's notices
    // taken back from the log.
    void Stop(const std::function<void()>& threadsEnded = {});

private:
    void TakeNoticesBack();

    CPendraDlg& dialog_;
    bool stopped_ = false;
    bool noticesToLog_ = false;
#if PENDRA_HAVE_ARCHIVE
    std::unique_ptr<SqliteRecordArchive> archive_;
#endif
#if PENDRA_HAVE_CENTRAL
    std::unique_ptr<CentralCopier> copier_;
#endif
    std::unique_ptr<IHotPlugMonitor> monitor_;
};
