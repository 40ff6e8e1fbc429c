// The program's console.
#pragma once

namespace platform {
// True when standard output is a terminal (a person watching), false for a pipe or a file.
bool StandardOutputIsTerminal();
// Standard output passes bytes as they are: Windows' C library would otherwise write every
// line feed as a carriage return and a line feed, and a re-sent file would differ.
void MakeStandardOutputBinary();
}  // namespace platform
