// A session bus of the test's own (dbus-daemon on a socket in the test's folder, with no
// service activation) and the stand-in notification service on it. Both end, by their
// process ids, with the object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "e2e/Processes.h"

class PrivateSessionBus {
public:
    // Starts both with their files in `folder`; Started() is false when dbus-daemon is not
    // installed or either did not come up (Log() tells).
    explicit PrivateSessionBus(const std::string& folder);
    ~PrivateSessionBus();
    bool Started() const { return started_; }
    // "unix:path=...", for DBUS_SESSION_BUS_ADDRESS.
    const std::string& Address() const { return address_; }
    std::string Log() const;
    // What the stand-in was sent: one "app<TAB>icon<TAB>summary<TAB>body" line per Notify.
    std::vector<std::string> Notifications() const;
    // Waits (generously) until at least `count` notifications came in.
    bool WaitForNotifications(size_t count, int timeoutMs = 20000) const;

private:
    std::string folder_, address_, received_;
    std::unique_ptr<ChildProcess> daemon_, service_;
    bool started_ = false;
};
