#include "platform/linux/DesktopNotifierSdBus.h"

#include <systemd/sd-bus.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <system_error>

namespace {
// Waiting notifications beyond this are dropped: a desktop that does not take them must not
// make the program's memory grow.
constexpr size_t kMostQueued = 32;
// One call's wait for the notification service, and the whole wait at the end.
constexpr uint64_t kCallTimeoutUs = 1'000'000;
constexpr auto kDrainAtEnd = std::chrono::seconds(2);

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

BusPtr OpenSessionBus() {
    if (!SdBusDesktopNotifier::SessionBusNamed()) return nullptr;
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return nullptr;
    return BusPtr(bus);
}

// True when the service took the notification.
bool Send(sd_bus* bus, const std::string& summary, const std::string& body) {
    sd_bus_message* message = nullptr;
    if (sd_bus_message_new_method_call(bus, &message, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                       "org.freedesktop.Notifications", "Notify") < 0)
        return false;
    bool sent = sd_bus_message_append(message, "susss", "Pendra", 0u, "pendra", summary.c_str(), body.c_str()) >= 0 &&
                sd_bus_message_append(message, "as", 0) >= 0 &&
                sd_bus_message_open_container(message, 'a', "{sv}") >= 0 &&
                sd_bus_message_close_container(message) >= 0 && sd_bus_message_append(message, "i", -1) >= 0;
    if (sent) {
        sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
        sd_bus_message* reply = nullptr;
        sent = sd_bus_call(bus, message, kCallTimeoutUs, &error, &reply) >= 0;
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
    }
    sd_bus_message_unref(message);
    return sent;
}
}  // namespace

bool SdBusDesktopNotifier::SessionBusNamed() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) return *address != '\0';
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || *runtime != '/') return false;
    struct stat info {};
    return stat((std::string(runtime) + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

SdBusDesktopNotifier::SdBusDesktopNotifier() {
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        // No thread, no notifications: the program runs on without them.
    }
}

SdBusDesktopNotifier::~SdBusDesktopNotifier() {
    {
        std::lock_guard guard(lock_);
        stop_ = true;
    }
    arrived_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SdBusDesktopNotifier::Notify(const std::string& summary, const std::string& body) {
    if (!thread_.joinable()) return;
    {
        std::lock_guard guard(lock_);
        if (stop_ || queue_.size() >= kMostQueued) return;
        queue_.emplace_back(NotificationSafeText(summary), NotificationSafeText(body));
    }
    arrived_.notify_one();
}

void SdBusDesktopNotifier::Run() {
    BusPtr bus;
    bool tried = false;
    std::chrono::steady_clock::time_point drainUntil{};
    for (;;) {
        std::pair<std::string, std::string> next;
        {
            std::unique_lock guard(lock_);
            arrived_.wait(guard, [&] { return stop_ || !queue_.empty(); });
            if (stop_ && drainUntil == std::chrono::steady_clock::time_point{})
                drainUntil = std::chrono::steady_clock::now() + kDrainAtEnd;
            if (queue_.empty() || (stop_ && std::chrono::steady_clock::now() > drainUntil)) return;
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        // The bus is opened at the first notification, and again after it was lost; one that
        // cannot be had is not tried again for the rest of a notification's queue.
        if (!bus && !tried) bus = OpenSessionBus();
        tried = !bus;
        if (bus && !Send(bus.get(), next.first, next.second)) {
            // A bus that broke is opened anew for the next notification; a service that is
            // merely missing leaves it open.
            if (sd_bus_is_open(bus.get()) <= 0) bus.reset();
        }
        std::lock_guard guard(lock_);
        if (queue_.empty()) tried = false;
    }
}
