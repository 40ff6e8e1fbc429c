// wait-for-tray [SECONDS]: waits until a system tray (the owner of the _NET_SYSTEM_TRAY_S<n>
// selection of the default screen) runs on the X display of $DISPLAY, at most SECONDS (30 by
// default). Exit status 0 when one does, 1 when the time passed, 2 when the display cannot be
// opened. For the tray's test script.
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "wait-for-tray: cannot open the display\n");
        return 2;
    }
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
    const Atom selection = XInternAtom(display, name.c_str(), False);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool running = false;
    while (!(running = XGetSelectionOwner(display, selection) != None) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    XCloseDisplay(display);
    if (!running) std::fprintf(stderr, "wait-for-tray: no system tray after %d s\n", seconds);
    return running ? 0 : 1;
}
