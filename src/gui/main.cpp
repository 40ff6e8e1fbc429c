// CPendraApp: the program. It shows the main window and runs it until it closes, then
// stops everything in order.
#include <QApplication>
#include <QTimer>

#include "app/PendraDlg.h"
#if PENDRA_HAVE_ARCHIVE
#include "archive/SqliteRecordArchive.h"
#endif
#if PENDRA_HAVE_CENTRAL
#include <memory>

#include "central/CentralCopier.h"
#include "settings/SettingsStorage.h"
#endif
#include "gui/MainWindow.h"
#include "platform/Notices.h"
#include "platform/StopRequests.h"
#include "ports/HotPlug.h"

int main(int argc, char** argv) {
    // SIGINT, SIGTERM and SIGHUP close the window as its close box does, so everything
    // stops in order (a download under way ends without an erase, its file closed).
    platform::CatchStopRequests();
    QApplication application(argc, argv);
    QApplication::setApplicationName("Pendra");
    MainWindow window;
    {
        CPendraDlg dialog(&window);
        window.SetDialog(&dialog);
#if PENDRA_HAVE_ARCHIVE
        // Every download is archived before its collector may be erased.
        SqliteRecordArchive archive;
        dialog.SetArchive(&archive);
        window.SetArchive(&archive);
        for (std::string notice = archive.TakeNotice(); !notice.empty(); notice = archive.TakeNotice())
            dialog.AppendLog(notice + "\r\n");
#endif
#if PENDRA_HAVE_CENTRAL
        // The archive's copy to the central database, on a thread of its own.
        std::unique_ptr<CentralCopier> copier = CentralCopier::StartFor(
            archive, nullptr, GetProgramFolder(), [&dialog](const std::string& text) { dialog.AppendLog(text); });
#endif
        auto monitor = CreateSystemHotPlugMonitor();
        if (!dialog.OnInitDialog(monitor.get())) return 1;
        // What the platform layer has to say (ports.map lines it skips, port paths it
        // refuses) goes to the log pane.
        platform::SetNoticeReceiver([&dialog](const std::string& text) { dialog.AppendLog(text + "\r\n"); });
        window.show();
        if (const std::string problem = dialog.syncData.StartupProblem(); !problem.empty()) {
            dialog.AppendLog("ERROR: " + problem + "\r\n");
            window.ShowMessageBox(problem + ".\r\nCollectors are not synchronised until it is mended.", "Pendra",
                                  MessageBoxKind::Error);
        }
        QTimer stopRequests;
        QObject::connect(&stopRequests, &QTimer::timeout, &window, [&window] {
            if (platform::StopRequested()) window.close();
        });
        stopRequests.start(50);
        application.exec();
        window.BeginClosing();
        dialog.Shutdown();
#if PENDRA_HAVE_CENTRAL
        // At most 2 s: what is not copied by then is copied at the next start.
        if (copier) copier->Stop();
#endif
        platform::SetNoticeReceiver(nullptr);
        window.SetDialog(nullptr);
#if PENDRA_HAVE_ARCHIVE
        window.SetArchive(nullptr);
#endif
    }
    return 0;
}
