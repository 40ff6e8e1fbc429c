// The desktop on X11: top-level windows from the window manager's client list (EWMH) or the
// root window's children, titles from _NET_WM_NAME or WM_NAME, activation through
// _NET_ACTIVE_WINDOW where the window manager offers it, key strokes through XTest, and the
// CLIPBOARD selection served by a small owner thread that answers requests while the
// typing thread waits.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "output/DesktopAutomation.h"
#include "platform/linux/DesktopBackends.h"
#include "platform/linux/DesktopPrograms.h"

namespace {

constexpr size_t kTitleLimit = 299;

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Serves the CLIPBOARD selection from its own connection and window.
class ClipboardOwner {
public:
    ~ClipboardOwner() { Stop(); }

    bool Start() {
        if (display_) return true;
        display_ = XOpenDisplay(nullptr);
        if (!display_) return false;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, 0, 0);
        clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
        utf8_ = XInternAtom(display_, "UTF8_STRING", False);
        targets_ = XInternAtom(display_, "TARGETS", False);
        if (::pipe(wake_) != 0) return false;
        XFlush(display_);
        thread_ = std::thread([this] { Serve(); });
        return true;
    }

    void Stop() {
        if (!display_) return;
        stop_ = true;
        fetched_.notify_all();
        if (wake_[1] >= 0) [[maybe_unused]] ssize_t ignored = ::write(wake_[1], "x", 1);
        if (thread_.joinable()) thread_.join();
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
        display_ = nullptr;
        for (int& fd : wake_) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }

    // Takes the selection with the text; false when another client holds it after the
    // attempt (the clipboard is then busy). The text before it is first left in place until
    // a program has fetched it (at most kFetchWaitMs): a paste is handled some time after
    // its keys, and replacing the text at once would paste the next piece instead.
    // Waits at most `ms` until the text set last has been fetched by a program; true when it was.
    bool WaitFetched(int ms) {
        std::unique_lock guard(lock_);
        return fetched_.wait_for(guard, std::chrono::milliseconds(ms), [&] { return fetchedText_ || stop_; }) &&
               fetchedText_;
    }

    bool Set(const std::string& text) {
        std::unique_lock guard(lock_);
        if (!text_.empty())
            fetched_.wait_for(guard, std::chrono::milliseconds(kFetchWaitMs), [&] { return fetchedText_ || stop_; });
        fetchedText_ = false;
        text_ = text;
        XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
        const bool owned = XGetSelectionOwner(display_, clipboard_) == window_;
        XFlush(display_);
        return owned;
    }

private:
    void Serve() {
        const int fd = ConnectionNumber(display_);
        while (!stop_) {
            {
                std::lock_guard guard(lock_);
                while (XPending(display_) > 0) {
                    XEvent event;
                    XNextEvent(display_, &event);
                    if (event.type == SelectionRequest) Answer(event.xselectionrequest);
                }
            }
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            ::poll(fds, 2, 100);
        }
    }

    void Answer(const XSelectionRequestEvent& request) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = request.display;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = request.property ? request.property : request.target;
        if (request.target == targets_) {
            Atom offered[] = {targets_, utf8_, XA_STRING};
            XChangeProperty(display_, request.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(offered), 3);
        } else if (request.target == utf8_ || request.target == XA_STRING) {
            XChangeProperty(display_, request.requestor, reply.property, request.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
            fetchedText_ = true;
            fetched_.notify_all();
        } else {
            reply.property = None;
        }
        XSendEvent(display_, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        XFlush(display_);
    }

    Display* display_ = nullptr;
    Window window_ = 0;
    Atom clipboard_ = 0, utf8_ = 0, targets_ = 0;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    static constexpr int kFetchWaitMs = 1000;
    /// Guards text_, fetchedText_ and every call on display_ (the serving thread and the
    /// typing thread).
    std::mutex lock_;
    std::string text_;
    bool fetchedText_ = false;  // a program has fetched text_ since it was set
    std::condition_variable fetched_;
};

class X11Desktop : public IDesktopAutomation {
public:
    static constexpr int kPasteSettleMs = 100;

    ~X11Desktop() override {
        clipboard_.Stop();
        if (display_) XCloseDisplay(display_);
    }

    bool Available() override {
        std::lock_guard guard(lock_);
        return OpenLocked();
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
        if (!OpenLocked()) return windows;
        for (::Window w : ClientListLocked()) windows.push_back({static_cast<WindowId>(w), TitleLocked(w)});
        return windows;
    }

    void Activate(WindowId id) override {
        std::lock_guard guard(lock_);
        if (!OpenLocked() || id == 0) return;
        const ::Window window = static_cast<::Window>(id);
        if (SupportedLocked("_NET_ACTIVE_WINDOW")) {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
            event.xclient.format = 32;
            event.xclient.data.l[0] = 2;  // from a pager or tool: honoured at once
            event.xclient.data.l[1] = CurrentTime;
            XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask,
                       &event);
        } else {
            XMapRaised(display_, window);
            XSetInputFocus(display_, window, RevertToParent, CurrentTime);
        }
        XSync(display_, False);
    }

    bool StartProgram(const std::string& command) override { return desktop_programs::Start(command); }

    bool ProgramInstalled(const std::string& command) override { return desktop_programs::Installed(command); }

    bool TrySetClipboard(const std::string& text) override {
        {
            std::lock_guard guard(lock_);
            if (!OpenLocked()) return false;
        }
        if (!clipboard_.Start()) return false;
        return clipboard_.Set(text);
    }

    bool KeyDown(uint8_t vk) override { return Key(vk, true); }
    bool WaitForPasteTaken(int ms) override {
        if (!clipboard_.WaitFetched(ms)) return false;
        // A program that fetched the text still has to paste it; keys that arrive while it
        // does (a spreadsheet waits in a loop of its own) can be lost.
        std::this_thread::sleep_for(std::chrono::milliseconds(kPasteSettleMs));
        return true;
    }
    bool KeyUp(uint8_t vk) override { return Key(vk, false); }

    bool WindowExists(WindowId id) override {
        std::lock_guard guard(lock_);
        if (!OpenLocked() || id == 0) return false;
        // A destroyed window fails the request (its error is ignored, see OpenLocked).
        XWindowAttributes attributes{};
        return XGetWindowAttributes(display_, static_cast<::Window>(id), &attributes) != 0;
    }

private:
    bool OpenLocked() {
        if (display_) return true;
        if (!std::getenv("DISPLAY")) return false;
        static std::once_flag threads;
        std::call_once(threads, [] {
            XInitThreads();
            // A window that goes away while it is looked at (a program starting or ending)
            // makes requests fail; Xlib's default handler would end the whole program.
            XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        });
        display_ = XOpenDisplay(nullptr);
        return display_ != nullptr;
    }

    // False when the stroke could not be sent: no key carries the code (0x0A and every
    // code but these four), the keyboard map has no key for it, or the server has no XTest.
    bool Key(uint8_t vk, bool press) {
        KeySym symbol = NoSymbol;
        switch (vk) {
            case kVkTab: symbol = XK_Tab; break;
            case kVkReturn: symbol = XK_Return; break;
            case kVkControl: symbol = XK_Control_L; break;
            case kVkV: symbol = XK_v; break;
            default: return false;
        }
        std::lock_guard guard(lock_);
        if (!OpenLocked()) return false;
        const KeyCode code = XKeysymToKeycode(display_, symbol);
        if (code == 0) return false;
        if (!XTestFakeKeyEvent(display_, code, press ? True : False, CurrentTime)) return false;
        XFlush(display_);
        return true;
    }

    bool SupportedLocked(const char* name) {
        const Atom wanted = XInternAtom(display_, name, False);
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        bool found = false;
        if (XGetWindowProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_SUPPORTED", False),
                               0, 4096, False, XA_ATOM, &type, &format, &count, &after, &data) == Success &&
            data) {
            const Atom* atoms = reinterpret_cast<const Atom*>(data);
            found = std::find(atoms, atoms + count, wanted) != atoms + count;
        }
        if (data) XFree(data);
        return found;
    }

    std::vector<::Window> ClientListLocked() {
        std::vector<::Window> windows;
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_CLIENT_LIST", False),
                               0, 65536, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
            data && count > 0) {
            const ::Window* list = reinterpret_cast<const ::Window*>(data);
            windows.assign(list, list + count);
        }
        if (data) XFree(data);
        if (!windows.empty()) return windows;
        // No window manager list: the root window's children, bottom to top.
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned int n = 0;
        if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &n) && children)
            windows.assign(children, children + n);
        if (children) XFree(children);
        return windows;
    }

    std::optional<std::string> TitleLocked(::Window window) {
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<std::string> title;
        if (XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_WM_NAME", False), 0, 1024, False,
                               XInternAtom(display_, "UTF8_STRING", False), &type, &format, &count, &after,
                               &data) == Success &&
            data && count > 0) {
            title = std::string(reinterpret_cast<const char*>(data), count);
        }
        if (data) XFree(data);
        if (!title) {
            char* name = nullptr;
            if (XFetchName(display_, window, &name) && name) {
                title = std::string(name);
                XFree(name);
            }
        }
        if (title && title->size() > kTitleLimit) title->resize(kTitleLimit);  // as read into 300 bytes
        return title;
    }

    /// Guards display_ and every call on it.
    std::mutex lock_;
    Display* display_ = nullptr;
    ClipboardOwner clipboard_;
};

}  // namespace

std::unique_ptr<IDesktopAutomation> MakeX11Desktop() { return std::make_unique<X11Desktop>(); }
