#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Console.h"
#include "platform/StopRequests.h"

namespace platform {
bool StandardOutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool StandardInputIsTerminal() {
    if (::isatty(STDIN_FILENO) != 1) return false;
    // A program in the background of its terminal would be stopped by reading it: nobody
    // is there to be asked.
    const pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
    return foreground < 0 || foreground == ::getpgrp();
}

bool ReadInputLine(std::string* line) {
    line->clear();
    for (;;) {
        // Stop requests restart an interrupted read: the input is polled in short steps
        // and the request looked at between them.
        if (StopRequested()) return false;
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&input, 1, 100);
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        char c = 0;
        const ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        if (c == '\n') return true;
        if (c != '\r' && line->size() < 256) *line += c;
    }
}

void MakeStandardOutputBinary() {}  // a byte is a byte
bool LogLinesEndInLineFeed() { return true; }
void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }
const char* HelpOptionUsage() {
    return "  --help                 this text\n";
}
// The arguments are the bytes the program was given; a UTF-8 system gives UTF-8.
std::vector<std::string> CommandLineArguments(int argc, char** argv) { return {argv, argv + argc}; }
void UseUtf8Console() {}
// UTF-8 is the system's own text: a mark would be a stray character to grep and awk.
bool CsvStartsWithByteOrderMark() { return false; }
}  // namespace platform
