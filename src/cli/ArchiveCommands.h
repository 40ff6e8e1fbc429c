// The download archive's options of pendra-sync: they read archive.db in the settings folder
// and touch no collector.
#pragma once

#include <cstdio>
#include <functional>
#include <iosfwd>
#include <string>

struct ArchiveCommand {
    enum class Kind { None, History, Show, Resend, ExportCsv };
    Kind kind = Kind::None;
    int given = 0;          // how many of --history, --show, --resend, --export-csv were given
    std::string collector;  // --collector TEXT
    std::string since;      // --since YYYY-MM-DD, as given
    std::string id;         // the ID of --show or --resend, as given
    std::string to;         // --to PATH ("-": standard output)
    std::string csvPath;    // --export-csv PATH
    bool filterGiven = false, toGiven = false;
    bool central = false;   // a central database is set: --history marks what is not yet copied
};

// When `arg` is one of the archive's options, takes it (and its value through `value`)
// into `command` and returns true.
bool ParseArchiveOption(const std::string& arg, const std::function<std::string()>& value,
                        ArchiveCommand* command);

// Runs the command on the archive of GetProgramFolder(): results on `out`, messages on
// `err` (each beginning "pendra-sync: "). The exit status: 0 done, 1 when the archive, the
// download or the file cannot be used, 64 for a bad command line.
int RunArchiveCommand(const ArchiveCommand& command, std::FILE* out, std::ostream& err);
