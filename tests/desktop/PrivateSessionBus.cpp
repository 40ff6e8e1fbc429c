#include "desktop/PrivateSessionBus.h"

#include "desktop/BusDaemon.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

PrivateSessionBus::PrivateSessionBus(const std::string& folder)
    : folder_(folder), received_(folder + "/notifications.txt") {
    daemon_ = StartBusDaemon(folder, folder + "/bus", &address_);
    if (!daemon_) return;
    std::ofstream(received_).flush();
    service_ = std::make_unique<ChildProcess>(NOTIFICATION_STAND_IN_BIN, std::vector<std::string>{received_},
                                              folder + "/stand-in.out",
                                              std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + address_});
    started_ = WaitForFirstLine(*service_, 20000) == "ready";
}

PrivateSessionBus::~PrivateSessionBus() {
    // The service ends before the daemon, so its bus is still there while it shuts down. Either
    // may be null after a failed start.
    for (auto* process : {service_.get(), daemon_.get()}) {
        if (!process) continue;
        process->Signal(SIGTERM);
        process->Wait(10000);
    }
}

std::string PrivateSessionBus::Log() const {
    return (daemon_ ? daemon_->Output() : std::string("no dbus-daemon\n")) + (service_ ? service_->Output() : "");
}

std::vector<std::string> PrivateSessionBus::Notifications() const {
    std::vector<std::string> lines;
    std::ifstream in(received_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool PrivateSessionBus::WaitForNotifications(size_t count, int timeoutMs) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // At least count lines are enough, so a caller that needs an exact number must compare the
    // list afterwards.
    while (Notifications().size() < count) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}
