/*
 * Watches for serial devices coming and going on a thread of its own and reports arrivals and
 * removals through a callback. Changes come from two sources: udev events on a netlink socket,
 * where one can be opened, and a periodic comparison of snapshots, which works without it. Both
 * set the same two flags, and these are delivered once no further change has come for the debounce
 * time. Start returns when the first snapshot is taken; Stop wakes the thread through a pipe and
 * joins it.
 */
#include "platform/linux/HotPlugMonitorLinux.h"

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <cstring>

#include "platform/posix/ComPortMap.h"
#include "platform/linux/SysfsDeviceSet.h"

namespace platform {

namespace {
using Clock = std::chrono::steady_clock;

// Has no destructor, so whoever opened it must call Close.
struct UdevMonitor {
    udev* context = nullptr;
    udev_monitor* monitor = nullptr;
    std::string source;

    bool Open(bool daemonRunning) {
        context = udev_new();
        if (!context) return false;
        // Without a udev daemon nothing is sent on the "udev" group: read the kernel's.
        source = daemonRunning ? "udev" : "kernel";
        monitor = udev_monitor_new_from_netlink(context, source.c_str());
        if (!monitor || udev_monitor_filter_add_match_subsystem_devtype(monitor, "tty", nullptr) < 0 ||
            udev_monitor_enable_receiving(monitor) < 0) {
            // Clears both pointers, so Fd() gives -1 and Run polls the wake pipe alone.
            Close();
            return false;
        }
        return true;
    }
    void Close() {
        if (monitor) udev_monitor_unref(monitor);
        if (context) udev_unref(context);
        monitor = nullptr;
        context = nullptr;
    }
    int Fd() const { return monitor ? udev_monitor_get_fd(monitor) : -1; }
};
}  // namespace

LinuxHotPlugMonitor::LinuxHotPlugMonitor() : LinuxHotPlugMonitor(Options{}) {}
LinuxHotPlugMonitor::LinuxHotPlugMonitor(Options options) : options_(std::move(options)) {}
LinuxHotPlugMonitor::~LinuxHotPlugMonitor() { Stop(); }

std::string LinuxHotPlugMonitor::Source() const {
    std::lock_guard guard(lock_);
    return source_;
}

namespace {
// A device node as a snapshot holds it: its path with the node's inode and device number,
// so that a device unplugged and plugged in again between two looks, whose node is made
// anew under the same name, counts as a change; "" when the node is not there.
std::string NodeText(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return path + "@" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_rdev);
}
}  // namespace

// Holds mapped COM numbers as well as devices, so pointing COM5 at another existing node changes
// "COM5=..." and counts as a removal and an arrival. A device without a node is kept by its bare
// path, while a mapping without one is left out.
std::set<std::string> LinuxHotPlugMonitor::Snapshot() {
    std::set<std::string> seen;
    for (const auto& device : FindSerialDevices(options_.sysClassTty, options_.devRoot)) {
        const std::string node = NodeText(device.devicePath);
        seen.insert(node.empty() ? device.devicePath : node);
    }
    for (const auto& entry : ComPortMap::System().Entries()) {
        if (entry.IsIdentity()) continue;
        const std::string node = NodeText(entry.target);
        if (!node.empty()) seen.insert("COM" + std::to_string(entry.com) + "=" + node);
    }
    return seen;
}

// `deliver` is called on the monitor's thread, so it must not call Stop, which would make that
// thread join itself. A second Start is refused until Stop has joined the first thread.
bool LinuxHotPlugMonitor::Start(std::function<void(uint32_t)> deliver) {
    if (thread_.joinable()) return false;
    if (::pipe2(wakeFd_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    deliver_ = std::move(deliver);
    stop_ = false;
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { Run(ready); });
    // Run holds `ready` by reference on this stack frame, so Start may not return before it is
    // set.
    started.wait();  // the event source is open and the first snapshot taken
    return true;
}

void LinuxHotPlugMonitor::Stop() {
    // Set before the byte is written, so that the thread finds it when poll wakes.
    stop_ = true;
    if (wakeFd_[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t ignored = ::write(wakeFd_[1], &byte, 1);
    }
    // Joined before the pipe is closed, because Run still polls its read end. The -1 left below
    // lets a later Stop, such as the destructor's, pass over the descriptors.
    if (thread_.joinable()) thread_.join();
    for (int& fd : wakeFd_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void LinuxHotPlugMonitor::Run(std::promise<void>& ready) {
    UdevMonitor udevMonitor;
    struct stat st {};
    const bool haveSocket = options_.useNetlink && udevMonitor.Open(::stat("/run/udev/control", &st) == 0);
    {
        std::lock_guard guard(lock_);
        source_ = haveSocket ? udevMonitor.source : "rescan";
    }
    std::set<std::string> last = Snapshot();
    ready.set_value();
    auto nextRescan = Clock::now() + std::chrono::milliseconds(options_.rescanMs);
    bool arrival = false, removal = false;
    Clock::time_point quietUntil{};

    while (!stop_) {
        const auto now = Clock::now();
        auto wakeAt = nextRescan;
        // Wakes for whichever comes first: with a rescan due in 5000 ms and the quiet time over in
        // 300 ms, poll waits 300 ms.
        if ((arrival || removal) && quietUntil < wakeAt) wakeAt = quietUntil;
        int timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now).count());
        // A negative timeout would make poll wait without limit.
        if (timeout < 0) timeout = 0;

        pollfd fds[2] = {{wakeFd_[0], POLLIN, 0}, {udevMonitor.Fd(), POLLIN, 0}};
        const int count = udevMonitor.Fd() >= 0 ? 2 : 1;
        if (::poll(fds, static_cast<nfds_t>(count), timeout) < 0 && errno != EINTR) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // never spin
        }
        // Changes still in their quiet time when the stop comes are dropped, not delivered.
        if (stop_) break;
        if (count == 2 && (fds[1].revents & POLLIN)) {
            if (udev_device* device = udev_monitor_receive_device(udevMonitor.monitor)) {
                const char* action = udev_device_get_action(device);
                if (action && std::strcmp(action, "add") == 0) arrival = true;
                if (action && std::strcmp(action, "remove") == 0) removal = true;
                udev_device_unref(device);
                // Every received event restarts the quiet time, even one that is neither "add" nor
                // "remove", so a burst is reported once after its last event.
                quietUntil = Clock::now() + std::chrono::milliseconds(options_.debounceMs);
            }
        }
        if (Clock::now() >= nextRescan) {
            std::set<std::string> current = Snapshot();
            // A device replugged between two looks shows as both: "/dev/ttyUSB0@812:48128" is gone
            // and "/dev/ttyUSB0@815:48128" is new.
            for (const auto& s : current)
                if (!last.count(s)) arrival = true;
            for (const auto& s : last)
                if (!current.count(s)) removal = true;
            if (current != last) quietUntil = Clock::now() + std::chrono::milliseconds(options_.debounceMs);
            last = std::move(current);
            nextRescan = Clock::now() + std::chrono::milliseconds(options_.rescanMs);
        }
        if ((arrival || removal) && Clock::now() >= quietUntil) {
            // Removal goes first, so that after a replug the last thing the receiver hears is the
            // arrival.
            if (removal && deliver_) deliver_(kDeviceRemoval);
            if (arrival && deliver_) deliver_(kDeviceArrival);
            arrival = removal = false;
        }
    }
    udevMonitor.Close();
}

}  // namespace platform

std::unique_ptr<IHotPlugMonitor> CreateSystemHotPlugMonitor() {
    return std::make_unique<platform::LinuxHotPlugMonitor>();
}
