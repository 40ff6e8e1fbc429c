// The main window's tray icon and its closing to it.
#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QSystemTrayIcon>

#include "app/PendraDlg.h"
#include "gui/DesktopSettings.h"
#include "gui/MainWindow.h"

std::function<bool()> MainWindow::trayAvailableHook;

// Compares what is wanted with whether tray_ exists, so a repeated call with the same setting
// builds and removes nothing. closeEvent reads tray_ too: a non-null pointer is what turns closing
// into hiding.
void MainWindow::ApplyDesktopSettings() {
    const bool available = trayAvailableHook ? trayAvailableHook() : QSystemTrayIcon::isSystemTrayAvailable();
    const bool wanted = desktop::TrayEnabled() && available;
    if (wanted && !tray_) {
        tray_ = new QSystemTrayIcon(windowIcon(), this);
        tray_->setObjectName("trayIcon");
        tray_->setToolTip(windowTitle());
        auto* menu = new QMenu(this);
        menu->setObjectName("trayMenu");
        QAction* open = menu->addAction(tr("&Open"), this, &MainWindow::BringToFront);
        open->setObjectName("trayOpen");
        // The button's own command and its text, as the window shows it.
        QAction* syncAll = menu->addAction(QStringLiteral("Synchronize all"), this, [this] {
            if (dialog_) dialog_->OnSyncAll();
        });
        syncAll->setObjectName("traySyncAll");
        menu->addSeparator();
        QAction* quit = menu->addAction(tr("&Quit"), this, &MainWindow::Quit);
        quit->setObjectName("trayQuit");
        tray_->setContextMenu(menu);
        connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            // A minimised window still counts as visible to Qt, hence the second test: a click
            // then brings it forward instead of hiding it.
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                if (isVisible() && !isMinimized()) hide();
                else BringToFront();
            }
        });
        tray_->show();
    } else if (!wanted && tray_) {
        tray_->hide();
        // setContextMenu takes no ownership, and the menu is a child of the window, so deleting
        // the icon alone would leave the menu behind until the window goes.
        delete tray_->contextMenu();
        delete tray_;
        tray_ = nullptr;
        if (!isVisible() && !quitting_) show();  // nothing else would bring it back
    }
    // With the tray the program ends by Quit only, not with its last window.
    QApplication::setQuitOnLastWindowClosed(tray_ == nullptr);
}

// The flag has to be set before close(), because closeEvent runs inside that call and would
// otherwise only hide the window.
void MainWindow::Quit() {
    quitting_ = true;
    close();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (tray_ && !quitting_) {
        hide();
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
    // While the tray exists Qt does not end the program with its last window, so an accepted close
    // has to ask for it here. Without the tray Qt does that itself.
    if (event->isAccepted() && !QApplication::quitOnLastWindowClosed()) QApplication::quit();
}
