#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <iostream>

#include "platform/Console.h"

namespace platform {
bool StandardOutputIsTerminal() { return _isatty(_fileno(stdout)) != 0; }
bool StandardInputIsTerminal() { return _isatty(_fileno(stdin)) != 0; }
bool ReadInputLine(std::string* line) {
    // A blocking read of one line: the console gives it up on Ctrl+C or at its end.
    if (!std::getline(std::cin, *line)) return false;
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
}
void MakeStandardOutputBinary() {
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
}
}  // namespace platform
