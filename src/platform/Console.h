// The program's console.
#pragma once

#include <string>

namespace platform {
// True when standard output is a terminal (a person watching), false for a pipe or a file.
bool StandardOutputIsTerminal();
// True when standard input is a terminal (a person who can answer a question), and the
// program is not in its background.
bool StandardInputIsTerminal();
// Reads one line from standard input into `line` (without its line end). False at the end
// of the input, on a read error, or as soon as a stop was requested (StopRequests.h), so a
// question never holds up a program told to stop.
bool ReadInputLine(std::string* line);
// Standard output passes bytes as they are: Windows' C library would otherwise write every
// line feed as a carriage return and a line feed, and a re-sent file would differ.
void MakeStandardOutputBinary();
}  // namespace platform
