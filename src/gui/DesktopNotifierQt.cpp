#include "gui/DesktopNotifierQt.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QStringList>
#include <QVariantMap>

namespace {
bool SessionBusNamed() {
    if (qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS")) return !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS");
    // Without the variable libdbus would try an X11 autolaunch of a bus; only the runtime
    // folder's own bus socket is used.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return runtime.startsWith('/') && QFileInfo::exists(runtime + "/bus");
}
}  // namespace

QtDesktopNotifier::QtDesktopNotifier(QObject* parent) : QObject(parent) {}

void QtDesktopNotifier::Notify(const std::string& summary, const std::string& body) {
    const QString s = QString::fromUtf8(NotificationSafeText(summary).c_str());
    const QString b = QString::fromUtf8(NotificationSafeText(body).c_str());
    QMetaObject::invokeMethod(this, [this, s, b] { Send(s, b); }, Qt::QueuedConnection);
}

void QtDesktopNotifier::Send(const QString& summary, const QString& body) {
    if (!SessionBusNamed()) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    QDBusMessage message =
        QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                       "org.freedesktop.Notifications", "Notify");
    message << QStringLiteral("Pendra") << 0u << QStringLiteral("pendra") << summary << body << QStringList()
            << QVariantMap() << -1;
    bus.send(message);  // the answer (the notification's id) is not needed
}
