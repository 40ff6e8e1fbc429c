// pendra.exe: the Windows program. It shows the main dialog (template 102) until it closes,
// then stops everything in order.
#include <windows.h>
#include <commctrl.h>

#include "app/PendraDlg.h"
#if PENDRA_HAVE_ARCHIVE
#include "archive/SqliteRecordArchive.h"
#endif
#include "platform/Notices.h"
#include "win32gui/MainWindow.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_WIN95_CLASSES;
    ::InitCommonControlsEx(&controls);
    MainWindow window(instance);
    {
        CPendraDlg dialog(&window);
#if PENDRA_HAVE_ARCHIVE
        // Every download is archived before its collector may be erased.
        SqliteRecordArchive archive;
        dialog.SetArchive(&archive);
        window.SetArchive(&archive);
        for (std::string notice = archive.TakeNotice(); !notice.empty(); notice = archive.TakeNotice())
            dialog.AppendLog(notice + "\r\n");
#endif
        // What the platform layer has to say goes to the log pane.
        platform::SetNoticeReceiver([&dialog](const std::string& text) { dialog.AppendLog(text + "\r\n"); });
        // Settings that cannot be had (common.vel unreadable) are told in the log and in a
        // warning over the window, as soon as it shows.
        if (const std::string problem = dialog.syncData.StartupProblem(); !problem.empty()) {
            window.AfterShown([&dialog, &window, problem] {
                dialog.AppendLog("ERROR: " + problem + "\r\n");
                window.ShowMessageBox(problem + ".\r\nCollectors are not synchronised until it is mended.", "Pendra",
                                      MessageBoxKind::Error);
            });
        }
        window.Run(&dialog);
        platform::SetNoticeReceiver(nullptr);
#if PENDRA_HAVE_ARCHIVE
        window.SetArchive(nullptr);
#endif
    }
    return 0;
}
