// CPendraApp: the program. It shows the main window and runs it until it closes, then
// stops everything in order.
#include <QApplication>

#include "app/PendraDlg.h"
#include "gui/MainWindow.h"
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
        window.show();
        application.exec();
        window.BeginClosing();
        dialog.Shutdown();
        window.SetDialog(nullptr);
    }
    return 0;
}
