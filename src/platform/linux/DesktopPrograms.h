// What both Linux desktops (X11 and Wayland) share: finding a program on the search path and
// starting it apart from Pendra's own session, without the central database's variables.
#pragma once

#include <string>
#include <vector>

namespace desktop_programs {
// The words of a command line from the platform's table ("libreoffice --calc").
std::vector<std::string> Words(const std::string& command);
// True when the command's first word is an executable file on PATH (or a path to one).
bool Installed(const std::string& command);
// Starts the command in a session of its own with Pendra's environment less the withheld
// variables, with `set` ("NAME=value") put in place of any entries of those names; false
// when it cannot be started. The started program is reaped when it ends.
bool Start(const std::string& command, const std::vector<std::string>& set = {});
}  // namespace desktop_programs
