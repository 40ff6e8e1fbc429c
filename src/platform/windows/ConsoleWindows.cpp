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
// The log's texts carry Windows' own line end: written as they are, not made CR CR LF.
bool LogLinesEndInLineFeed() { return false; }
void IgnoreBrokenPipes() {}
// /? is how Windows programs are asked for their help.
const char* HelpOptionUsage() {
    return "  --help, /?             this text\n";
}
// Windows' ports are its own COM ports: none is attached by path.
bool TakesRunPorts() { return false; }
bool NoteRunPort(const std::string&) { return false; }
void AttachRunPorts() {}
}  // namespace platform
