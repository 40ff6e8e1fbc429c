// The desktop through the XDG desktop portal's RemoteDesktop interface (GNOME, KDE Plasma and
// other desktops whose compositor offers no wlroots protocols), keyboard only, over the
// session bus with sd-bus.
//
// The user allows the keyboard once: the session asks for persistence until revoked
// (persist_mode 2), and the restore token the portal returns is kept in the settings folder
// (owner only) and handed back at the next start, so later sessions start without asking.
// The portal can neither list nor activate windows, and has no clipboard: Pendra starts the
// program when it is not running, or else asks the person once per synchronisation (a
// notice) to click into its window, waits 30 s, and then types into whichever window has
// the keyboard focus, every character as a key symbol, paced.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "output/DesktopAutomation.h"
#include "platform/Notices.h"
#include "platform/linux/DesktopBackends.h"
#include "platform/linux/DesktopPrograms.h"
#include "settings/SettingsStorage.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr uint32_t kKeyboard = 1;
constexpr uint32_t kPersistUntilRevoked = 2;
constexpr uint64_t kCallUsec = 5'000'000;
// The person may take a while to read the desktop's question.
constexpr int kApprovalMs = 120000;
constexpr size_t kTokenLimit = 4096;
constexpr int kKeyPauseMs = 1;
// A synchronisation's preparations ask once: another preparation within this time after the
// last key needs no new click.
constexpr int kRoundMs = 60000;
constexpr WindowId kFocusedWindow = 1;  // whichever window has the keyboard focus

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

uint32_t KeysymOf(uint8_t vk) {
    if (vk >= 'A' && vk <= 'Z') return static_cast<uint32_t>(vk - 'A' + 'a');  // the letter keys, lower case
    switch (vk) {
        case kVkTab: return 0xff09;      // XKB_KEY_Tab
        case kVkReturn: return 0xff0d;   // XKB_KEY_Return
        case kVkControl: return 0xffe3;  // XKB_KEY_Control_L
        default: return 0;
    }
}

// The code points of a text: UTF-8 where it is, each other byte as a Latin-1 character.
std::vector<uint32_t> CodePoints(const std::string& text) {
    std::vector<uint32_t> points;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        int more = c >= 0xF0 && c < 0xF5 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : 0;
        if (c >= 0xF5) more = 0;
        uint32_t point = more == 3 ? c & 0x07 : more == 2 ? c & 0x0F : more == 1 ? c & 0x1F : c;
        bool valid = more > 0 && end - p > more;
        for (int i = 1; valid && i <= more; ++i) {
            valid = (p[i] & 0xC0) == 0x80;
            point = (point << 6) | (p[i] & 0x3F);
        }
        if (more > 0 && valid) {
            points.push_back(point);
            p += more + 1;
        } else {
            points.push_back(c);
            ++p;
        }
    }
    return points;
}

// True when a process of this user runs the program of `command` (its executable's name).
bool ProgramRunning(const std::string& command) {
    const auto words = desktop_programs::Words(command);
    if (words.empty()) return false;
    std::string name = words[0].substr(words[0].rfind('/') + 1);
    if (name == "libreoffice") name = "soffice.bin";  // the start script's office program
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    bool running = false;
    while (dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        char exe[4096];
        const std::string link = std::string("/proc/") + entry->d_name + "/exe";
        const ssize_t n = ::readlink(link.c_str(), exe, sizeof exe - 1);
        if (n <= 0) continue;
        exe[n] = 0;
        const char* base = std::strrchr(exe, '/');
        if (std::strcmp(base ? base + 1 : exe, name.c_str()) == 0) {
            running = true;
            break;
        }
    }
    ::closedir(proc);
    return running;
}

std::string TokenFile() { return GetProgramFolder() + "/remote-desktop.token"; }

std::string ReadToken() {
    const int fd = ::open(TokenFile().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return {};
    char buffer[kTokenLimit];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return {};
    std::string token(buffer, static_cast<size_t>(n));
    for (char c : token)
        if (c < 0x21 || c > 0x7E) return {};  // not a token the portal gave
    return token;
}

// Kept owner-only: it lets a later session type without asking the person again.
bool WriteToken(const std::string& token) {
    const std::string file = TokenFile(), temporary = file + ".new";
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    const bool written = ::write(fd, token.data(), token.size()) == static_cast<ssize_t>(token.size());
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

class PortalDesktop : public IDesktopAutomation {
public:
    explicit PortalDesktop(int clickWaitMs) : clickWaitMs_(clickWaitMs) {}

    bool Available() override {
        std::lock_guard guard(lock_);
        if (SessionLocked()) return true;
        return StartSessionLocked();
    }
    std::string UnavailableReason() override {
        std::lock_guard guard(lock_);
        return reason_;
    }
    bool SeesWindows() override { return false; }
    WindowId FindWindowByTitle(const std::string&) override { return 0; }
    std::vector<Window> TopLevelWindows() override { return {}; }

    // The window with the focus once the program runs and the person has had the time to
    // click into it; 0 while the program does not run (it is then started).
    WindowId FindWindowOfProgram(const std::string& program) override {
        {
            std::lock_guard guard(lock_);
            if (!SessionLocked()) return 0;
            if (Clock::now() < roundUntil_) return kFocusedWindow;
        }
        if (!started_ && !ProgramRunning(program)) return 0;
        platform::Notify("Click into the window of " + program + ": Pendra types into the window that has the " +
                         "keyboard focus in " + std::to_string(clickWaitMs_ / 1000) +
                         " s (this desktop lets no program find or activate another's window)");
        {
            std::unique_lock wait(cancelLock_);
            if (cancelled_.wait_for(wait, std::chrono::milliseconds(clickWaitMs_), [&] { return cancel_; })) return 0;
        }
        std::lock_guard guard(lock_);
        started_ = false;
        roundUntil_ = Clock::now() + std::chrono::milliseconds(kRoundMs);
        return kFocusedWindow;
    }
    void Activate(WindowId) override {}
    void CancelWaits() override {
        std::lock_guard guard(cancelLock_);
        cancel_ = true;
        cancelled_.notify_all();
    }

    bool StartProgram(const std::string& command) override {
        started_ = desktop_programs::Start(command, {"GDK_BACKEND=wayland", "QT_QPA_PLATFORM=wayland"});
        return started_;
    }
    bool ProgramInstalled(const std::string& command) override { return desktop_programs::Installed(command); }

    bool TrySetClipboard(const std::string&) override { return false; }
    bool TypesText() override { return true; }
    bool TypeText(const std::string& text) override {
        std::lock_guard guard(lock_);
        for (uint32_t point : CodePoints(text)) {
            const uint32_t keysym = xkb_utf32_to_keysym(point);
            if (keysym == 0) return false;
            if (!KeysymLocked(keysym, true) || !Pause() || !KeysymLocked(keysym, false) || !Pause()) return false;
        }
        return true;
    }
    bool KeyDown(uint8_t vk) override { return Key(vk, true); }
    bool KeyUp(uint8_t vk) override { return Key(vk, false); }
    bool WindowExists(WindowId id) override {
        std::lock_guard guard(lock_);
        return id == kFocusedWindow && SessionLocked();
    }

private:
    bool Pause() {
        std::this_thread::sleep_for(std::chrono::milliseconds(kKeyPauseMs));
        return true;
    }

    bool SessionLocked() {
        if (!bus_ || session_.empty() || closed_) return false;
        // Handles what has come (a Closed signal of the session).
        while (sd_bus_process(bus_.get(), nullptr) > 0) {
        }
        return !closed_;
    }

    bool Fail(const std::string& why) {
        reason_ = why;
        session_.clear();
        bus_.reset();
        return false;
    }

    bool StartSessionLocked() {
        closed_ = false;
        session_.clear();
        sd_bus* bus = nullptr;
        if (sd_bus_open_user(&bus) < 0) return Fail("no session bus answers, so no RemoteDesktop portal either");
        bus_.reset(bus);
        uint32_t types = 0;
        sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
        const int got =
            sd_bus_get_property_trivial(bus, kPortal, kPortalPath, kRemoteDesktop, "AvailableDeviceTypes", &error, 'u', &types);
        sd_bus_error_free(&error);
        if (got < 0) return Fail("no RemoteDesktop portal (org.freedesktop.portal.RemoteDesktop) answers on the session bus");
        if (!(types & kKeyboard)) return Fail("the RemoteDesktop portal offers no keyboard");

        Results created;
        if (!RequestLocked("CreateSession", "", {{"session_handle_token", "pendra"}}, kCallUsec / 1000, &created))
            return false;
        if (created.sessionHandle.empty()) return Fail("the RemoteDesktop portal made no session");
        session_ = created.sessionHandle;
        // The match lives as long as the bus connection.
        sd_bus_match_signal(bus, nullptr, nullptr, session_.c_str(), "org.freedesktop.portal.Session", "Closed",
                            &OnClosed, this);
        Results selected;
        if (!RequestLocked("SelectDevices", session_, {}, kCallUsec / 1000, &selected, true)) return false;
        Results started;
        if (!RequestLocked("Start", session_, {}, kApprovalMs, &started)) return false;
        if (!(started.devices & kKeyboard)) return Fail("the keyboard was not allowed (RemoteDesktop portal)");
        if (!started.restoreToken.empty()) WriteToken(started.restoreToken);
        reason_.clear();
        return true;
    }

    struct Results {
        uint32_t response = 2;
        std::string sessionHandle, restoreToken;
        uint32_t devices = 0;
        bool done = false;
    };

    // Calls a RemoteDesktop method that answers through a Request object, and waits (at most
    // `ms`) for its Response; false (with the reason set) when it failed or was refused.
    bool RequestLocked(const char* method, const std::string& session,
                       const std::vector<std::pair<const char*, std::string>>& strings, int ms, Results* results,
                       bool selectDevices = false) {
        sd_bus* bus = bus_.get();
        const std::string token = "pendra" + std::to_string(++requests_);
        const char* unique = nullptr;
        if (sd_bus_get_unique_name(bus, &unique) < 0 || !unique) return Fail("the session bus gave no name");
        std::string sender = unique + 1;  // without the ':'
        for (char& c : sender)
            if (c == '.') c = '_';
        const std::string request = std::string(kPortalPath) + "/request/" + sender + "/" + token;
        sd_bus_slot* slot = nullptr;
        if (sd_bus_match_signal(bus, &slot, nullptr, request.c_str(), "org.freedesktop.portal.Request", "Response",
                                &OnResponse, results) < 0)
            return Fail("the session bus refused a match");
        std::unique_ptr<sd_bus_slot, sd_bus_slot* (*)(sd_bus_slot*)> responseSlot(slot, &sd_bus_slot_unref);

        sd_bus_message* raw = nullptr;
        if (sd_bus_message_new_method_call(bus, &raw, kPortal, kPortalPath, kRemoteDesktop, method) < 0)
            return Fail("no message for the RemoteDesktop portal");
        Message call(raw);
        bool ok = session.empty() || sd_bus_message_append(call.get(), "o", session.c_str()) >= 0;
        if (std::strcmp(method, "Start") == 0) ok = ok && sd_bus_message_append(call.get(), "s", "") >= 0;
        ok = ok && sd_bus_message_open_container(call.get(), 'a', "{sv}") >= 0;
        ok = ok && sd_bus_message_append(call.get(), "{sv}", "handle_token", "s", token.c_str()) >= 0;
        for (const auto& [key, value] : strings)
            ok = ok && sd_bus_message_append(call.get(), "{sv}", key, "s", value.c_str()) >= 0;
        if (selectDevices) {
            ok = ok && sd_bus_message_append(call.get(), "{sv}", "types", "u", kKeyboard) >= 0;
            ok = ok && sd_bus_message_append(call.get(), "{sv}", "persist_mode", "u", kPersistUntilRevoked) >= 0;
            const std::string kept = ReadToken();
            if (!kept.empty()) ok = ok && sd_bus_message_append(call.get(), "{sv}", "restore_token", "s", kept.c_str()) >= 0;
        }
        ok = ok && sd_bus_message_close_container(call.get()) >= 0;
        if (!ok) return Fail("no message for the RemoteDesktop portal");
        sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
        sd_bus_message* reply = nullptr;
        const int called = sd_bus_call(bus, call.get(), kCallUsec, &error, &reply);
        const std::string why = error.message ? error.message : "";
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        if (called < 0)
            return Fail(std::string("the RemoteDesktop portal refused ") + method + (why.empty() ? "" : " (" + why.substr(0, 200) + ")"));
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (!results->done) {
            const int r = sd_bus_process(bus, nullptr);
            if (r < 0) return Fail("the session bus connection broke");
            if (r > 0) continue;
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - Clock::now()).count();
            if (left <= 0) return Fail(std::string("the RemoteDesktop portal did not answer ") + method + " in time");
            sd_bus_wait(bus, static_cast<uint64_t>(left));
        }
        if (results->response != 0)
            return Fail(results->response == 1 ? "typing into other windows was not allowed (RemoteDesktop portal)"
                                               : std::string("the RemoteDesktop portal failed ") + method);
        return true;
    }

    static int OnResponse(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* results = static_cast<Results*>(data);
        results->done = true;
        if (sd_bus_message_read(m, "u", &results->response) < 0) return 0;
        if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            char type = 0;
            const char* contents = nullptr;
            if (sd_bus_message_read(m, "s", &key) < 0 || sd_bus_message_peek_type(m, &type, &contents) < 0 ||
                !contents)
                return 0;
            const char* text = nullptr;
            if ((std::strcmp(contents, "s") == 0 || std::strcmp(contents, "o") == 0) &&
                sd_bus_message_read(m, "v", contents, &text) >= 0 && text) {
                if (std::strcmp(key, "session_handle") == 0) results->sessionHandle = text;
                if (std::strcmp(key, "restore_token") == 0 && std::strlen(text) < kTokenLimit)
                    results->restoreToken = text;
            } else if (std::strcmp(contents, "u") == 0 && std::strcmp(key, "devices") == 0) {
                sd_bus_message_read(m, "v", "u", &results->devices);
            } else {
                sd_bus_message_skip(m, "v");
            }
            sd_bus_message_exit_container(m);
        }
        return 0;
    }

    static int OnClosed(sd_bus_message*, void* data, sd_bus_error*) {
        static_cast<PortalDesktop*>(data)->closed_ = true;
        return 0;
    }

    bool Key(uint8_t vk, bool press) {
        const uint32_t keysym = KeysymOf(vk);
        if (keysym == 0) return false;
        std::lock_guard guard(lock_);
        return KeysymLocked(keysym, press);
    }

    // False when the portal refused the key or the session has ended.
    bool KeysymLocked(uint32_t keysym, bool press) {
        if (!SessionLocked()) return false;
        sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
        sd_bus_message* reply = nullptr;
        const int r = sd_bus_call_method(bus_.get(), kPortal, kPortalPath, kRemoteDesktop, "NotifyKeyboardKeysym", &error,
                                         &reply, "oa{sv}iu", session_.c_str(), 0, static_cast<int32_t>(keysym),
                                         press ? 1u : 0u);
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        if (r < 0) return false;
        roundUntil_ = Clock::now() + std::chrono::milliseconds(kRoundMs);
        return true;
    }

    const int clickWaitMs_;
    std::mutex cancelLock_;  // guards cancel_
    bool cancel_ = false;    // the program exits: no more waits for a click
    std::condition_variable cancelled_;
    std::mutex lock_;  // guards everything below and every call on the bus
    std::string reason_ = "no RemoteDesktop portal was asked";
    std::unique_ptr<sd_bus, BusDeleter> bus_;
    std::string session_;
    bool closed_ = false;
    unsigned requests_ = 0;
    std::atomic<bool> started_{false};  // the program was started for the preparation under way
    Clock::time_point roundUntil_{};
};

}  // namespace

std::unique_ptr<IDesktopAutomation> MakePortalDesktop(int clickWaitMs) {
    return std::make_unique<PortalDesktop>(clickWaitMs);
}
