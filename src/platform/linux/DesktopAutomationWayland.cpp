// The desktop on Wayland compositors built on wlroots (sway, labwc, Wayfire, river, ...):
// top-level windows with their app ids and titles from zwlr_foreign_toplevel_manager_v1,
// activation through their handles, key strokes from a virtual keyboard of Pendra's own
// (zwp_virtual_keyboard_manager_v1) with a standard "us" keymap uploaded by Pendra, so that
// the keys it sends mean the same whatever the user's layout, and the clipboard set through
// zwlr_data_control_manager_v1, whose source is told when a program fetches the text.
//
// Everything runs on the calling thread under one lock: each request is followed by a
// round trip with a time limit, so that a key the compositor refuses (a protocol error ends
// the connection), a lost connection or a window that has gone away is seen as a failure of
// that very request.
#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "output/DesktopAutomation.h"
#include "platform/linux/DesktopBackends.h"
#include "platform/linux/DesktopPrograms.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kTitleLimit = 299;
constexpr int kRoundTripMs = 2000;
constexpr int kActivateMs = 3000;
// A program needs a moment after a new keyboard appears before it takes its first key.
constexpr int kNewKeyboardMs = 200;
// As on X11: a program that fetched the text still has to paste it.
constexpr int kPasteSettleMs = 100;
constexpr int kSendLimitMs = 1000;

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// A text from outside for an error line: printable ASCII only, at most 60 characters.
std::string Shown(const char* text) {
    std::string shown;
    for (const char* p = text; p && *p && shown.size() < 60; ++p)
        shown += (*p >= 0x20 && *p < 0x7F) ? *p : '?';
    return shown;
}

// The evdev key of each virtual-key code the typing sends, and of the letters' codes ('A' to
// 'Z', as Ctrl+A and the like need); 0 for any other code.
uint32_t EvdevKey(uint8_t vk) {
    static constexpr uint32_t kLetters[26] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                                              KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                                              KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
    if (vk >= 'A' && vk <= 'Z') return kLetters[vk - 'A'];
    switch (vk) {
        case kVkTab: return KEY_TAB;
        case kVkReturn: return KEY_ENTER;
        case kVkControl: return KEY_LEFTCTRL;
        default: return 0;
    }
}

// Writes all of `text` into `fd` (a pipe a program reads the clipboard from) within the
// limit; a reader that closed its end is no failure of Pendra's, and raises no SIGPIPE.
bool WriteAll(int fd, const std::string& text) {
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const auto end = Clock::now() + std::chrono::milliseconds(kSendLimitMs);
    size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            pollfd out{fd, POLLOUT, 0};
            if (left > 0 && ::poll(&out, 1, static_cast<int>(left)) > 0) continue;
        }
        ok = false;
        break;
    }
    // A SIGPIPE raised while blocked is taken here, so that it is not delivered later.
    const timespec none{0, 0};
    while (sigtimedwait(&pipe, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

class WaylandDesktop : public IDesktopAutomation {
public:
    ~WaylandDesktop() override {
        std::lock_guard guard(lock_);
        DisconnectLocked();
    }

    bool Available() override {
        std::lock_guard guard(lock_);
        // A connection that no longer answers is made anew.
        return (UsableLocked() && RoundTripLocked()) || ConnectLocked();
    }

    std::string UnavailableReason() override {
        std::lock_guard guard(lock_);
        return reason_;
    }

    WindowId FindWindowByTitle(const std::string& title) override {
        const std::string wanted = Lower(title);
        for (const auto& w : TopLevelWindows())
            if (w.title && Lower(*w.title) == wanted) return w.id;
        return 0;
    }

    std::vector<Window> TopLevelWindows() override {
        std::lock_guard guard(lock_);
        std::vector<Window> windows;
        if (!UsableLocked() || !RoundTripLocked()) return windows;
        for (const auto& t : toplevels_)
            if (t.known && !t.closed) windows.push_back({t.id, t.title});
        return windows;
    }

    WindowId FindWindowOfProgram(const std::string& program) override {
        const std::vector<std::string> ids = WaylandAppIds(program);
        if (ids.empty()) return 0;
        std::lock_guard guard(lock_);
        if (!UsableLocked() || !RoundTripLocked()) return 0;
        // The one that has the focus first, else the newest.
        WindowId found = 0;
        for (const auto& t : toplevels_) {
            if (!t.known || t.closed) continue;
            if (std::find(ids.begin(), ids.end(), Lower(t.appId)) == ids.end()) continue;
            if (t.activated) return t.id;
            found = t.id;
        }
        return found;
    }

    void Activate(WindowId id) override {
        std::lock_guard guard(lock_);
        if (!UsableLocked()) return;
        Toplevel* t = FindLocked(id);
        if (!t) return;
        target_ = id;
        zwlr_foreign_toplevel_handle_v1_activate(t->handle, seat_);
        // The compositor tells the new state when the window has the focus.
        const auto end = Clock::now() + std::chrono::milliseconds(kActivateMs);
        while (UsableLocked() && (t = FindLocked(id)) && !t->activated && !t->closed)
            if (!DispatchOnceLocked(end)) break;
    }

    bool StartProgram(const std::string& command) override {
        // A program started here is a Wayland client, whatever toolkit it is built on: only
        // those windows are in the compositor's list and take its keys.
        return desktop_programs::Start(command, {"GDK_BACKEND=wayland", "QT_QPA_PLATFORM=wayland"});
    }

    bool ProgramInstalled(const std::string& command) override { return desktop_programs::Installed(command); }

    bool TrySetClipboard(const std::string& text) override {
        std::lock_guard guard(lock_);
        if (!UsableLocked()) return false;
        sources_.push_back(Source{});
        Source& source = sources_.back();
        source.owner = this;
        source.text = text;
        source.source = zwlr_data_control_manager_v1_create_data_source(dataControl_);
        zwlr_data_control_source_v1_add_listener(source.source, &kSourceListener, &source);
        for (const char* type : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"})
            zwlr_data_control_source_v1_offer(source.source, type);
        zwlr_data_control_device_v1_set_selection(dataDevice_, source.source);
        current_ = &source;
        // Another client that set the clipboard at the same moment cancels this source.
        return RoundTripLocked() && current_ == &source;
    }

    bool KeyDown(uint8_t vk) override { return Key(vk, true); }
    bool KeyUp(uint8_t vk) override { return Key(vk, false); }

    bool WaitForPasteTaken(int ms) override {
        {
            std::lock_guard guard(lock_);
            const auto end = Clock::now() + std::chrono::milliseconds(ms);
            while (!(current_ && current_->fetched)) {
                if (!UsableLocked() || !current_ || TargetGoneLocked()) return false;
                if (!DispatchOnceLocked(end)) return false;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPasteSettleMs));
        return true;
    }

    bool WindowExists(WindowId id) override {
        std::lock_guard guard(lock_);
        if (!UsableLocked() || !RoundTripLocked()) return false;
        const Toplevel* t = FindLocked(id);
        return t && !t->closed;
    }

private:
    struct Toplevel {
        WaylandDesktop* owner = nullptr;
        zwlr_foreign_toplevel_handle_v1* handle = nullptr;
        WindowId id = 0;
        std::string title, appId;
        bool activated = false;
        bool known = false;  // its first "done" has come: its title and app id are in
        bool closed = false;
    };
    struct Source {
        WaylandDesktop* owner = nullptr;
        zwlr_data_control_source_v1* source = nullptr;
        std::string text;
        bool fetched = false;  // a program has asked for the text
    };

    bool UsableLocked() const { return display_ && !lost_ && wl_display_get_error(display_) == 0 && keyboard_; }

    bool ConnectLocked() {
        DisconnectLocked();
        const char* name = std::getenv("WAYLAND_DISPLAY");
        display_ = wl_display_connect(nullptr);
        if (!display_) {
            reason_ = "cannot connect to the Wayland display \"" + Shown(name) + "\"";
            return false;
        }
        registry_ = wl_display_get_registry(display_);
        wl_registry_add_listener(registry_, &kRegistryListener, this);
        if (!RoundTripLocked()) return Fail("the Wayland display \"" + Shown(name) + "\" did not answer");
        std::vector<std::string> missing;
        const auto need = [&missing](bool have, const char* what) {
            if (!have) missing.emplace_back(what);
        };
        need(seat_, "a seat (wl_seat)");
        need(toplevelManager_, "a window list (zwlr_foreign_toplevel_manager_v1)");
        need(keyboardManager_, "virtual keyboards (zwp_virtual_keyboard_manager_v1)");
        need(dataControl_, "clipboard control (zwlr_data_control_manager_v1)");
        if (!missing.empty()) {
            std::string list;
            for (size_t i = 0; i < missing.size(); ++i)
                list += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + missing[i];
            return Fail("the compositor lacks " + list);
        }
        zwlr_foreign_toplevel_manager_v1_add_listener(toplevelManager_, &kManagerListener, this);
        dataDevice_ = zwlr_data_control_manager_v1_get_data_device(dataControl_, seat_);
        zwlr_data_control_device_v1_add_listener(dataDevice_, &kDeviceListener, this);
        if (!UploadKeymapLocked()) return false;
        // The windows there are, each with its title and app id.
        if (!RoundTripLocked() || !RoundTripLocked())
            return Fail("the Wayland display \"" + Shown(name) + "\" did not answer");
        keyboardSince_ = Clock::now();
        reason_.clear();
        return true;
    }

    // Pendra's keyboard, with the standard "us" keymap of its own: the keys it sends (Tab,
    // Return, Control, V) mean what they say whatever keymap the user's keyboard has.
    bool UploadKeymapLocked() {
        xkb_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
        keymap_ = xkb_ ? xkb_keymap_new_from_names(xkb_, &names, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
        if (!keymap_) return Fail("the standard \"us\" keyboard map cannot be compiled (is xkb-data installed?)");
        state_ = xkb_state_new(keymap_);
        char* text = xkb_keymap_get_as_string(keymap_, XKB_KEYMAP_FORMAT_TEXT_V1);
        if (!state_ || !text) {
            std::free(text);
            return Fail("the standard \"us\" keyboard map cannot be compiled");
        }
        const size_t size = std::strlen(text) + 1;
        const int fd = ::memfd_create("pendra-keymap", MFD_CLOEXEC);
        bool written = fd >= 0;
        for (size_t done = 0; written && done < size;) {
            const ssize_t n = ::write(fd, text + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            written = n > 0;
            if (written) done += static_cast<size_t>(n);
        }
        std::free(text);
        if (!written) {
            if (fd >= 0) ::close(fd);
            return Fail("the keyboard map could not be handed to the compositor");
        }
        keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(keyboardManager_, seat_);
        zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<uint32_t>(size));
        ::close(fd);
        if (!RoundTripLocked()) return Fail("the compositor refused Pendra's virtual keyboard");
        return true;
    }

    bool Fail(const std::string& why) {
        reason_ = why;
        DisconnectLocked();
        return false;
    }

    void DisconnectLocked() {
        if (!display_) return;
        for (auto& t : toplevels_)
            if (t.handle) zwlr_foreign_toplevel_handle_v1_destroy(t.handle);
        toplevels_.clear();
        for (auto& s : sources_)
            if (s.source) zwlr_data_control_source_v1_destroy(s.source);
        sources_.clear();
        current_ = nullptr;
        if (offer_) zwlr_data_control_offer_v1_destroy(offer_);
        if (dataDevice_) zwlr_data_control_device_v1_destroy(dataDevice_);
        if (dataControl_) zwlr_data_control_manager_v1_destroy(dataControl_);
        if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
        if (keyboardManager_) zwp_virtual_keyboard_manager_v1_destroy(keyboardManager_);
        if (toplevelManager_) zwlr_foreign_toplevel_manager_v1_destroy(toplevelManager_);
        if (seat_) wl_seat_destroy(seat_);
        if (registry_) wl_registry_destroy(registry_);
        wl_display_flush(display_);
        wl_display_disconnect(display_);
        offer_ = nullptr;
        dataDevice_ = nullptr;
        dataControl_ = nullptr;
        keyboard_ = nullptr;
        keyboardManager_ = nullptr;
        toplevelManager_ = nullptr;
        seat_ = nullptr;
        registry_ = nullptr;
        display_ = nullptr;
        lost_ = false;
        if (state_) xkb_state_unref(state_);
        if (keymap_) xkb_keymap_unref(keymap_);
        if (xkb_) xkb_context_unref(xkb_);
        state_ = nullptr;
        keymap_ = nullptr;
        xkb_ = nullptr;
        target_ = 0;
        modifiers_ = {};
    }

    // Sends what is queued and reads and handles what has come, waiting at most until `end`
    // for something to come; false when the connection failed (lost_ is then set) or
    // nothing came in time.
    bool DispatchOnceLocked(Clock::time_point end) {
        if (lost_) return false;
        while (wl_display_prepare_read(display_) != 0)
            if (wl_display_dispatch_pending(display_) < 0) return Lost();
        while (wl_display_flush(display_) < 0) {
            if (errno != EAGAIN) {
                wl_display_cancel_read(display_);
                return Lost();
            }
            pollfd out{wl_display_get_fd(display_), POLLOUT, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0 || ::poll(&out, 1, static_cast<int>(left)) <= 0) {
                wl_display_cancel_read(display_);
                return false;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd in{wl_display_get_fd(display_), POLLIN, 0};
        if (left <= 0 || ::poll(&in, 1, static_cast<int>(left)) <= 0) {
            wl_display_cancel_read(display_);
            return false;
        }
        if (wl_display_read_events(display_) < 0) return Lost();
        return wl_display_dispatch_pending(display_) >= 0 || Lost();
    }

    bool Lost() {
        lost_ = true;
        return false;
    }

    // True when the compositor has handled every request sent so far (and the events they
    // caused), within the limit; a compositor that does not answer in that time counts as
    // lost.
    bool RoundTripLocked() {
        if (lost_) return false;
        bool done = false;
        wl_callback* callback = wl_display_sync(display_);
        wl_callback_add_listener(callback, &kSyncListener, &done);
        const auto end = Clock::now() + std::chrono::milliseconds(kRoundTripMs);
        while (!done)
            if (!DispatchOnceLocked(end)) break;
        wl_callback_destroy(callback);
        if (!done || wl_display_get_error(display_) != 0) return Lost();
        return true;
    }

    Toplevel* FindLocked(WindowId id) {
        for (auto& t : toplevels_)
            if (t.id == id) return &t;
        return nullptr;
    }

    bool TargetGoneLocked() {
        if (target_ == 0) return false;
        const Toplevel* t = FindLocked(target_);
        return !t || t->closed;
    }

    // False when the stroke could not be sent: no key carries the code, the connection is
    // gone, the compositor refused it (it then ends the connection) or the window the keys
    // are for has been closed. A release is sent even then, so that no key of Pendra's
    // keyboard stays held down for the window that has the focus next.
    bool Key(uint8_t vk, bool press) {
        const uint32_t key = EvdevKey(vk);
        if (key == 0) return false;
        std::lock_guard guard(lock_);
        if (!UsableLocked() || (press && TargetGoneLocked())) return false;
        std::this_thread::sleep_until(keyboardSince_ + std::chrono::milliseconds(kNewKeyboardMs));
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const auto ms = static_cast<uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
        zwp_virtual_keyboard_v1_key(keyboard_, ms, key,
                                    press ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        // The modifiers the key leaves in force, told as a real keyboard's are.
        xkb_state_update_key(state_, key + 8, press ? XKB_KEY_DOWN : XKB_KEY_UP);
        const Modifiers now_in_force{xkb_state_serialize_mods(state_, XKB_STATE_MODS_DEPRESSED),
                                     xkb_state_serialize_mods(state_, XKB_STATE_MODS_LATCHED),
                                     xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED),
                                     xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE)};
        if (!(now_in_force == modifiers_)) {
            modifiers_ = now_in_force;
            zwp_virtual_keyboard_v1_modifiers(keyboard_, modifiers_.depressed, modifiers_.latched, modifiers_.locked,
                                              modifiers_.group);
        }
        return RoundTripLocked() && !TargetGoneLocked();
    }

    // Listeners. Each event of the versions bound has one, as libwayland requires.
    static void OnGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
        auto* self = static_cast<WaylandDesktop*>(data);
        const auto bind = [&](const wl_interface* wanted, uint32_t most) {
            return wl_registry_bind(registry, name, wanted, std::min(version, most));
        };
        if (!self->seat_ && std::strcmp(interface, wl_seat_interface.name) == 0)
            self->seat_ = static_cast<wl_seat*>(bind(&wl_seat_interface, 1));
        else if (!self->toplevelManager_ && std::strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) == 0)
            self->toplevelManager_ =
                static_cast<zwlr_foreign_toplevel_manager_v1*>(bind(&zwlr_foreign_toplevel_manager_v1_interface, 3));
        else if (!self->keyboardManager_ && std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0)
            self->keyboardManager_ =
                static_cast<zwp_virtual_keyboard_manager_v1*>(bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
        else if (!self->dataControl_ && std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0)
            self->dataControl_ =
                static_cast<zwlr_data_control_manager_v1*>(bind(&zwlr_data_control_manager_v1_interface, 1));
    }
    static void OnGlobalRemove(void*, wl_registry*, uint32_t) {}
    static constexpr wl_registry_listener kRegistryListener{&OnGlobal, &OnGlobalRemove};

    static void OnSyncDone(void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }
    static constexpr wl_callback_listener kSyncListener{&OnSyncDone};

    static void OnToplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
        auto* self = static_cast<WaylandDesktop*>(data);
        self->toplevels_.push_back(Toplevel{});
        Toplevel& t = self->toplevels_.back();
        t.owner = self;
        t.handle = handle;
        t.id = ++self->lastId_;
        zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kHandleListener, &t);
    }
    static void OnManagerFinished(void* data, zwlr_foreign_toplevel_manager_v1*) {
        auto* self = static_cast<WaylandDesktop*>(data);
        // No more windows will be told of; the manager object goes with the connection.
        (void)self;
    }
    static constexpr zwlr_foreign_toplevel_manager_v1_listener kManagerListener{&OnToplevel, &OnManagerFinished};

    static void OnTitle(void* data, zwlr_foreign_toplevel_handle_v1*, const char* title) {
        auto* t = static_cast<Toplevel*>(data);
        t->title = title ? std::string(title).substr(0, kTitleLimit) : std::string();
    }
    static void OnAppId(void* data, zwlr_foreign_toplevel_handle_v1*, const char* appId) {
        auto* t = static_cast<Toplevel*>(data);
        t->appId = appId ? std::string(appId).substr(0, kTitleLimit) : std::string();
    }
    static void OnOutput(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
    static void OnState(void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
        auto* t = static_cast<Toplevel*>(data);
        t->activated = false;
        const size_t count = states ? states->size / sizeof(uint32_t) : 0;
        const auto* state = states ? static_cast<const uint32_t*>(states->data) : nullptr;
        for (size_t i = 0; i < count; ++i)
            if (state[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) t->activated = true;
    }
    static void OnDone(void* data, zwlr_foreign_toplevel_handle_v1*) { static_cast<Toplevel*>(data)->known = true; }
    static void OnClosed(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
        // The entry stays, marked closed, so that a WindowId is never given to another window.
        auto* t = static_cast<Toplevel*>(data);
        t->closed = true;
        t->activated = false;
        zwlr_foreign_toplevel_handle_v1_destroy(handle);
        t->handle = nullptr;
    }
    static void OnParent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}
    static constexpr zwlr_foreign_toplevel_handle_v1_listener kHandleListener{
        &OnTitle, &OnAppId, &OnOutput, &OnOutput, &OnState, &OnDone, &OnClosed, &OnParent};

    static void OnDataOffer(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        zwlr_data_control_offer_v1_add_listener(offer, &kOfferListener, nullptr);
    }
    static void OnSelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        // Pendra reads no clipboard: the offer of the one there is now is only kept until
        // the next one replaces it.
        auto* self = static_cast<WaylandDesktop*>(data);
        if (self->offer_ && self->offer_ != offer) zwlr_data_control_offer_v1_destroy(self->offer_);
        self->offer_ = offer;
    }
    static void OnDeviceFinished(void*, zwlr_data_control_device_v1*) {}
    static void OnPrimarySelection(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        if (offer) zwlr_data_control_offer_v1_destroy(offer);
    }
    static constexpr zwlr_data_control_device_v1_listener kDeviceListener{&OnDataOffer, &OnSelection,
                                                                          &OnDeviceFinished, &OnPrimarySelection};
    static void OnOfferType(void*, zwlr_data_control_offer_v1*, const char*) {}
    static constexpr zwlr_data_control_offer_v1_listener kOfferListener{&OnOfferType};

    static void OnSend(void* data, zwlr_data_control_source_v1*, const char*, int32_t fd) {
        auto* source = static_cast<Source*>(data);
        WriteAll(fd, source->text);
        ::close(fd);
        source->fetched = true;
    }
    static void OnCancelled(void* data, zwlr_data_control_source_v1*) {
        // Another text (Pendra's next one, or another program's) is on the clipboard now.
        auto* source = static_cast<Source*>(data);
        WaylandDesktop* self = source->owner;
        if (self->current_ == source) self->current_ = nullptr;
        zwlr_data_control_source_v1_destroy(source->source);
        self->sources_.remove_if([source](const Source& s) { return &s == source; });
    }
    static constexpr zwlr_data_control_source_v1_listener kSourceListener{&OnSend, &OnCancelled};

    struct Modifiers {
        uint32_t depressed = 0, latched = 0, locked = 0, group = 0;
        bool operator==(const Modifiers&) const = default;
    };

    std::mutex lock_;  // guards everything below and every call on the connection
    std::string reason_ = "there is no desktop to type into (no display)";
    wl_display* display_ = nullptr;
    bool lost_ = false;  // the connection failed or stopped answering
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    zwlr_foreign_toplevel_manager_v1* toplevelManager_ = nullptr;
    zwp_virtual_keyboard_manager_v1* keyboardManager_ = nullptr;
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
    zwlr_data_control_manager_v1* dataControl_ = nullptr;
    zwlr_data_control_device_v1* dataDevice_ = nullptr;
    zwlr_data_control_offer_v1* offer_ = nullptr;
    xkb_context* xkb_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    xkb_state* state_ = nullptr;
    Modifiers modifiers_;
    Clock::time_point keyboardSince_{};
    // Lists, so that the listeners' pointers to their entries stay valid.
    std::list<Toplevel> toplevels_;
    std::list<Source> sources_;
    Source* current_ = nullptr;  // the text on the clipboard now, when it is Pendra's
    WindowId lastId_ = 0;
    WindowId target_ = 0;  // the window activated last
};

}  // namespace

std::unique_ptr<IDesktopAutomation> MakeWaylandDesktop() { return std::make_unique<WaylandDesktop>(); }
