// The window's desktop notifications: org.freedesktop.Notifications.Notify on the session
// bus through Qt D-Bus, sent from the user-interface thread without waiting for an answer.
// Where no session bus is named (DBUS_SESSION_BUS_ADDRESS empty, or unset with no
// $XDG_RUNTIME_DIR/bus) nothing is sent and nothing is started to provide one.
#pragma once

#include <QObject>

#include "app/DesktopNotifier.h"

class QtDesktopNotifier : public QObject, public IDesktopNotifier {
    Q_OBJECT

public:
    explicit QtDesktopNotifier(QObject* parent = nullptr);
    void Notify(const std::string& summary, const std::string& body) override;

private:
    void Send(const QString& summary, const QString& body);
};
