#include "app/ProgramRun.h"

#include <chrono>
#include <thread>

#if PENDRA_HAVE_ARCHIVE
#include "archive/SqliteRecordArchive.h"
#endif
#if PENDRA_HAVE_CENTRAL
#include "central/CentralCopier.h"
#endif
#include "platform/Notices.h"
#include "platform/StopRequests.h"
#include "ports/HotPlug.h"
#include "settings/SettingsStorage.h"

CProgramRun::CProgramRun(CPendraDlg& dialog) : dialog_(dialog) {}

// Members go in the reverse of their start: the monitor, the copier, then the archive the
// copier reads.
CProgramRun::~CProgramRun() {
    Stop();
    TakeNoticesBack();
}

void CProgramRun::CatchStopRequests() { platform::CatchStopRequests(); }

bool CProgramRun::StopRequested() { return platform::StopRequested() != 0; }

bool CProgramRun::WaitUnlessStopped(const std::function<bool()>& condition) {
    while (!condition()) {
        if (platform::StopRequested()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string CProgramRun::StartupProblem() const { return dialog_.syncData.StartupProblem(); }

void CProgramRun::TellStartupProblem(const std::string& problem) const {
    dialog_.AppendLog("ERROR: " + problem + "\r\n");
    dialog_.host()->ShowMessageBox(problem + ".\r\nCollectors are not synchronised until it is mended.", "Pendra",
                                   MessageBoxKind::Error);
}

#if PENDRA_HAVE_ARCHIVE
SqliteRecordArchive& CProgramRun::OpenArchive() {
    if (!archive_) {
        archive_ = std::make_unique<SqliteRecordArchive>();
        dialog_.SetArchive(archive_.get());
        for (std::string notice = archive_->TakeNotice(); !notice.empty(); notice = archive_->TakeNotice())
            dialog_.AppendLog(notice + "\r\n");
    }
    return *archive_;
}
#endif

void CProgramRun::StartCentralCopy(const std::string* conninfo) {
#if PENDRA_HAVE_CENTRAL
    if (!archive_ || copier_) return;
    CPendraDlg& dialog = dialog_;
    copier_ = CentralCopier::StartFor(*archive_, conninfo, GetProgramFolder(),
                                      [&dialog](const std::string& text) { dialog.AppendLog(text); });
#else
    (void)conninfo;
#endif
}

bool CProgramRun::StartDialog(bool hotPlug) {
    if (hotPlug && !monitor_) monitor_ = CreateSystemHotPlugMonitor();
    return dialog_.OnInitDialog(hotPlug ? monitor_.get() : nullptr);
}

void CProgramRun::NoticesToLog() {
    CPendraDlg& dialog = dialog_;
    platform::SetNoticeReceiver([&dialog](const std::string& text) { dialog.AppendLog(text + "\r\n"); });
    noticesToLog_ = true;
}

void CProgramRun::Stop(const std::function<void()>& threadsEnded) {
    if (stopped_) return;
    stopped_ = true;
    dialog_.Shutdown();
    if (threadsEnded) threadsEnded();
#if PENDRA_HAVE_CENTRAL
    // The program ends within 2 s of a stop request: the copier gets most of it for a copy
    // under way, the rest is left for the threads above and the process's own exit (slow
    // under Wine on a busy machine).
    if (copier_) copier_->Stop(1500);
#endif
    TakeNoticesBack();
}

// Only a receiver this run set is taken back: a program that sends the notices elsewhere
// (pendra-sync to standard error) keeps its own.
void CProgramRun::TakeNoticesBack() {
    if (!noticesToLog_) return;
    noticesToLog_ = false;
    platform::SetNoticeReceiver(nullptr);
}
