// Hot-plug on Linux: tty events from the udev daemon (libudev), else the kernel's uevent
// netlink socket, plus a comparison of the serial devices and ports.map every 2 s (which
// alone serves where neither socket can be had, and also sees simulated collectors that
// appear in ports.map). Changes are debounced for about 250 ms.
#pragma once

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "ports/HotPlug.h"

namespace platform {

class LinuxHotPlugMonitor : public IHotPlugMonitor {
public:
    struct Options {
        std::string sysClassTty = "/sys/class/tty";
        std::string devRoot = "/dev";
        bool useNetlink = true;
        int rescanMs = 2000;
        int debounceMs = 250;
    };
    LinuxHotPlugMonitor();
    explicit LinuxHotPlugMonitor(Options options);
    ~LinuxHotPlugMonitor() override;

    bool Start(std::function<void(uint32_t)> deliver) override;
    void Stop() override;

    // Which event source is in use: "udev", "kernel" or "rescan" (after Start).
    std::string Source() const;

private:
    void Run(std::promise<void>& ready);
    std::set<std::string> Snapshot();

    Options options_;
    std::function<void(uint32_t)> deliver_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    int wakeFd_[2] = {-1, -1};
    /// Guards source_.
    mutable std::mutex lock_;
    std::string source_;
};

}  // namespace platform
