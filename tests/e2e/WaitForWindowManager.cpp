// wait-for-window-manager [SECONDS]: waits until a window manager has taken over the X
// display of $DISPLAY (at most SECONDS, 30 by default). Exit status 0 when it has, 1 when
// the time passed, 2 when the display cannot be opened. For the scripts of the GUI tests.
#include <cstdio>
#include <cstdlib>

#include "support/X11WindowManager.h"

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "wait-for-window-manager: cannot open the display\n");
        return 2;
    }
    const bool running = x11test::WaitForWindowManager(display, seconds * 1000);
    XCloseDisplay(display);
    if (!running) std::fprintf(stderr, "wait-for-window-manager: no window manager after %d s\n", seconds);
    return running ? 0 : 1;
}
