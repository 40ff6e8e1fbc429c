// The Linux desktops behind SystemDesktopAutomation(): X11, and Wayland compositors that
// offer wlroots' window list, virtual keyboards and clipboard control.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "output/DesktopAutomation.h"

std::unique_ptr<IDesktopAutomation> MakeX11Desktop();
std::unique_ptr<IDesktopAutomation> MakeWaylandDesktop();
// True when the session is a Wayland one (WAYLAND_DISPLAY is set): its programs' windows
// are Wayland windows, which only the Wayland desktop can find and type into.
bool WaylandSession();
// The Wayland app ids (lower case) of the windows of a command of the platform's table
// ("libreoffice --calc": "libreoffice-calc"); empty for a command it does not know.
std::vector<std::string> WaylandAppIds(const std::string& command);
