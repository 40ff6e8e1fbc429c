// The program's console.
#pragma once

#include <string>
#include <vector>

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
// True where a log line ends in a line feed alone (grep, awk and the journal expect no CR);
// false where the log's texts keep the system's own CR LF, written as they are.
bool LogLinesEndInLineFeed();
// A write to a pipe whose reader has gone fails (and is told) instead of ending the
// program; nothing to do where no such signal exists.
void IgnoreBrokenPipes();

// The program's command-line arguments in UTF-8, the program's name first. Windows gives
// main's `argv` in the ANSI code page, where a folder named in another script is lost, so
// there they are read from the system's wide-character command line.
std::vector<std::string> CommandLineArguments(int argc, char** argv);
// Makes the console show the program's UTF-8 output as text (Windows' console reads it in
// its own code page otherwise; the console's earlier one is given back at the program's
// end). Nothing where consoles take UTF-8.
void UseUtf8Console();

// The command-line program's parts that differ per platform.
// Its usage text: how the system asks it to stop, its --folder default (with --port where
// the platform attaches devices by path), and how its help is asked for; each a whole
// paragraph of the usage, every line ending in a line feed.
const char* StopRequestsUsage();
const char* SettingsFolderUsage();
const char* HelpOptionUsage();
// True where a CSV export begins with UTF-8's byte-order mark: Windows' spreadsheets read a
// CSV file without one in the ANSI code page.
bool CsvStartsWithByteOrderMark();
// --port COMn=PATH[,NAME]: a serial device attached by path as COMn for this run. False
// where the platform takes no such option (it is then an unknown option).
bool TakesRunPorts();
// Notes one --port value; false when it is malformed (nothing noted).
bool NoteRunPort(const std::string& value);
// Lays the noted ports over the settings folder's map, for this run.
void AttachRunPorts();
}  // namespace platform
