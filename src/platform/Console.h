// The program's console.
#pragma once

namespace platform {
// True when standard output is a terminal (a person watching), false for a pipe or a file.
bool StandardOutputIsTerminal();
}  // namespace platform
