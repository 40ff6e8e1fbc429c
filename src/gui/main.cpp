// CPendraApp: the program. It shows the main window and runs it until it closes, then
// stops everything in order.
#include <QApplication>

#include "app/PendraDlg.h"
#include "gui/MainWindow.h"
#include "platform/Notices.h"
#include "ports/HotPlug.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName("Pendra");
    MainWindow window;
    {
        CPendraDlg dialog(&window);
        window.SetDialog(&dialog);
        auto monitor = CreateSystemHotPlugMonitor();
        if (!dialog.OnInitDialog(monitor.get())) return 1;
        // What the platform layer has to say (ports.map lines it skips, port paths it
        // refuses) goes to the log pane.
        platform::SetNoticeReceiver([&dialog](const std::string& text) { dialog.AppendLog(text + "\r\n"); });
        window.show();
        application.exec();
        window.BeginClosing();
        dialog.Shutdown();
        platform::SetNoticeReceiver(nullptr);
        window.SetDialog(nullptr);
    }
    return 0;
}
