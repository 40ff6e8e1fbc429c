// The desktop a Linux session has: the Wayland one when the session is Wayland, X11 otherwise.
#include <cstdlib>

#include "platform/linux/DesktopBackends.h"

bool WaylandSession() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return wayland && *wayland;
}

IDesktopAutomation& SystemDesktopAutomation() {
    static const std::unique_ptr<IDesktopAutomation> desktop = WaylandSession() ? MakeWaylandDesktop() : MakeX11Desktop();
    return *desktop;
}
