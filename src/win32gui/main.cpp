// pendra.exe: the Windows program. It shows the main dialog (template 102) until it closes,
// then stops everything in order.
#include <windows.h>
#include <commctrl.h>

#include "app/PendraDlg.h"
#include "app/ProgramRun.h"
#include "win32gui/MainWindow.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_WIN95_CLASSES;
    ::InitCommonControlsEx(&controls);
    MainWindow window(instance);
    {
        CPendraDlg dialog(&window);
        CProgramRun run(dialog);
#if PENDRA_HAVE_ARCHIVE
        window.SetArchive(&run.OpenArchive());
        // The central database of central.conf in the settings folder, when one is set.
        run.StartCentralCopy();
#endif
        run.NoticesToLog();
        // Settings that cannot be had (common.vel unreadable) are told as soon as the window
        // shows, so the warning stands over it. The window starts the dialog's workers
        // itself (device changes come to it as WM_DEVICECHANGE) and stops them as it closes.
        if (const std::string problem = run.StartupProblem(); !problem.empty())
            window.AfterShown([&run, problem] { run.TellStartupProblem(problem); });
        window.Run(&dialog);
        run.Stop();
#if PENDRA_HAVE_ARCHIVE
        window.SetArchive(nullptr);
#endif
    }
    return 0;
}
