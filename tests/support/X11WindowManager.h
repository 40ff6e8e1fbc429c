// Whether a window manager has taken over an X display. Starting one returns before it
// manages anything, and a window mapped in between is never framed, activated or focused
// by it; tests wait for this instead.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <thread>

namespace x11test {

// The window that `window`'s _NET_SUPPORTING_WM_CHECK names; None when it has none.
inline Window SupportingWindow(Display* display, Window window) {
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window found = None;
    if (XGetWindowProperty(display, window, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
            Success &&
        type == XA_WINDOW && format == 32 && count == 1)
        found = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return found;
}

// True when an EWMH window manager runs: the root window's _NET_SUPPORTING_WM_CHECK
// names a window that names itself the same way (a stale property left by a manager that
// has gone names a window that no longer exists).
inline bool WindowManagerRunning(Display* display) {
    const Window root = DefaultRootWindow(display);
    const Window child = SupportingWindow(display, root);
    if (child == None) return false;
    // A window that is gone raises BadWindow: counted as no manager, not reported.
    auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const bool running = SupportingWindow(display, child) == child;
    XSync(display, False);
    XSetErrorHandler(previous);
    return running;
}

inline bool WaitForWindowManager(Display* display, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!WindowManagerRunning(display)) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace x11test
