// A stand-in for the desktop's notification service, for tests: it owns
// org.freedesktop.Notifications on the session bus of DBUS_SESSION_BUS_ADDRESS, appends each
// Notify call's summary and body to the file given ("summary<TAB>body" lines), answers with
// a new id, prints "ready" once it owns the name and ends on SIGTERM or SIGINT.
#include <systemd/sd-bus.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

namespace {
volatile std::sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

std::string g_file;
uint32_t g_lastId = 0;

int OnNotify(sd_bus_message* message, void*, sd_bus_error*) {
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    uint32_t replaces = 0;
    int r = sd_bus_message_read(message, "susss", &app, &replaces, &icon, &summary, &body);
    if (r < 0) return r;
    // The actions, hints and time-out are read through, as a service would.
    if ((r = sd_bus_message_skip(message, "asa{sv}i")) < 0) return r;
    std::ofstream(g_file, std::ios::app) << app << "\t" << icon << "\t" << summary << "\t" << body << "\n";
    return sd_bus_reply_method_return(message, "u", ++g_lastId);
}

int OnServerInformation(sd_bus_message* message, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(message, "ssss", "stand-in", "pendra-tests", "1", "1.2");
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", OnNotify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetServerInformation", "", "ssss", OnServerInformation, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: notification-stand-in FILE\n");
        return 64;
    }
    g_file = argv[1];
    std::signal(SIGTERM, OnStop);
    std::signal(SIGINT, OnStop);
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) {
        std::fprintf(stderr, "notification-stand-in: no session bus\n");
        return 1;
    }
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                 kVtable, nullptr) < 0 ||
        sd_bus_request_name(bus, "org.freedesktop.Notifications", 0) < 0) {
        std::fprintf(stderr, "notification-stand-in: cannot serve org.freedesktop.Notifications\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    while (!g_stop) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) break;
        if (r > 0) continue;
        if (sd_bus_wait(bus, 100'000) < 0 && !g_stop) break;
    }
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
    return 0;
}
