#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "platform/Console.h"
#include "platform/windows/WideText.h"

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

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide) return {argv, argv + argc};
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) arguments.push_back(Utf8(wide[i]));
    ::LocalFree(wide);
    return arguments;
}

namespace {
UINT g_consoleOutputPage = 0;
void GiveBackConsolePage() {
    if (g_consoleOutputPage != 0) ::SetConsoleOutputCP(g_consoleOutputPage);
}
}  // namespace

bool CsvStartsWithByteOrderMark() { return true; }

void UseUtf8Console() {
    const UINT page = ::GetConsoleOutputCP();  // 0 without a console: nothing to change
    if (page == 0 || page == CP_UTF8 || !::SetConsoleOutputCP(CP_UTF8)) return;
    g_consoleOutputPage = page;
    std::atexit(GiveBackConsolePage);
}
}  // namespace platform
