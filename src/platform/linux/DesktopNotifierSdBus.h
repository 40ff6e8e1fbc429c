// The desktop's notifications of pendra-sync: org.freedesktop.Notifications.Notify on the
// session bus through libsystemd's sd-bus (pendra-sync links no Qt). A thread of its own
// talks to the bus, so a synchronisation never waits for it; without a session bus
// (DBUS_SESSION_BUS_ADDRESS empty, or unset with no $XDG_RUNTIME_DIR/bus) nothing is sent
// and nothing is said.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "app/DesktopNotifier.h"

class SdBusDesktopNotifier : public IDesktopNotifier {
public:
    SdBusDesktopNotifier();
    // Sends what is still queued (at most about 2 s in all), then ends its thread.
    ~SdBusDesktopNotifier() override;
    SdBusDesktopNotifier(const SdBusDesktopNotifier&) = delete;
    SdBusDesktopNotifier& operator=(const SdBusDesktopNotifier&) = delete;

    void Notify(const std::string& summary, const std::string& body) override;

    // True when the environment names a session bus to try.
    static bool SessionBusNamed();

private:
    void Run();

    std::mutex lock_;
    std::condition_variable arrived_;
    std::deque<std::pair<std::string, std::string>> queue_;
    bool stop_ = false;
    std::thread thread_;
};
