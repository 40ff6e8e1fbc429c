// The Linux desktops behind SystemDesktopAutomation(): X11; Wayland compositors that offer
// wlroots' window list, virtual keyboards and clipboard control; the desktop portal.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "output/DesktopAutomation.h"

std::unique_ptr<IDesktopAutomation> MakeX11Desktop();
std::unique_ptr<IDesktopAutomation> MakeWaylandDesktop();
// The XDG desktop portal's RemoteDesktop keyboard; `clickWaitMs`: how long the person has to
// click into the program's window before the typing starts.
std::unique_ptr<IDesktopAutomation> MakePortalDesktop(int clickWaitMs = 30000);
// A Wayland session's desktop: the wlroots protocols where the compositor offers them, else
// the portal; when neither works, its reason names what each lacks.
std::unique_ptr<IDesktopAutomation> MakeWaylandSessionDesktop(std::unique_ptr<IDesktopAutomation> wlroots,
                                                              std::unique_ptr<IDesktopAutomation> portal);
// True when the session is a Wayland one (WAYLAND_DISPLAY is set): its programs' windows
// are Wayland windows, which only the Wayland desktop can find and type into.
bool WaylandSession();
// The Wayland app ids (lower case) of the windows of a command of the platform's table
// ("libreoffice --calc": "libreoffice-calc"); empty for a command it does not know.
std::vector<std::string> WaylandAppIds(const std::string& command);
