// pendra-sync: Pendra without a window. The same dialog logic runs on a console host: the
// log goes to standard output as the log pane would show it, its lines ending as the
// platform's lines do.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/ConsoleHost.h"
#include "app/PendraDlg.h"
#include "app/ProgramRun.h"
#if PENDRA_HAVE_ARCHIVE
#include "cli/ArchiveCommands.h"
#endif
#if PENDRA_HAVE_CENTRAL
#include "central/CentralCopier.h"
#include "central/Postgres.h"
#endif
#include "device/PortTables.h"
#include "platform/Console.h"
#include "platform/Notices.h"
#include "platform/StopRequests.h"
#if PENDRA_HAVE_SDBUS_NOTIFY
#include "platform/linux/DesktopNotifierSdBus.h"
#endif
#include "ports/HotPlug.h"
#include "settings/SettingsStorage.h"

namespace {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitSyncFailed = 1;
constexpr int kExitNoCollector = 2;
constexpr int kExitUsage = 64;

std::string Usage() {
    return std::string() + R"(usage: pendra-sync [options] (--sync-all | --watch)

Synchronises VEL barcode collectors without a window. The log is written to standard
output as the log pane shows it; message boxes are noted on standard error.

  --sync-all             connect, synchronise every connected collector once, exit
  --watch                keep running: collectors plugged in are connected (and
                         synchronised when their settings say so), records they send
                         on their own are delivered, Bluetooth ports are re-checked;
)"
+ platform::StopRequestsUsage() +
#if PENDRA_HAVE_ARCHIVE
R"(
The download archive (archive.db in the settings folder) keeps every download; these
read it and connect no collector:
  --history              one line per archived download, newest first; with
    --collector TEXT     only those of a collector whose identity or name holds TEXT,
    --since YYYY-MM-DD   only those begun on that day or later
  --show ID              download ID: its fields, its records and their lines
  --resend ID --to PATH  writes the lines of download ID again, byte for byte as they
                         were delivered, to the file PATH (- for standard output)
  --export-csv PATH      every archived record with its download's fields, as CSV
                         (- for standard output)
They exit 0 when done, 1 when the archive, the download or the file cannot be used
(an unknown ID, a path that cannot be written), 64 for a bad command line.

)"
#endif
#if PENDRA_HAVE_CENTRAL
R"(  --central CONNINFO     copy the archive to this central PostgreSQL database for this
                         run (libpq's connection string, e.g. "host=db.example
                         dbname=pendra user=station3 sslmode=verify-full
                         sslrootcert=/etc/pendra/db-root.crt"; over TCP without sslmode
                         or channel_binding, "sslmode=require channel_binding=require"
                         is added; never with a password: libpq reads it from
                         PGPASSWORD or )" + std::string(platform::PasswordFileName()) + R"(); the lasting option is
                         "central = CONNINFO" in central.conf in the settings folder,
                         with "station = NAME" (default the host name). With --history,
                         downloads not yet copied are marked "not copied", or "copy
                         refused" while the central database refuses them.
  --central-setup        make (or bring up to date) the tables of the central database
                         of --central or central.conf, as its owner's role, and exit

)"
#endif
"" + platform::SettingsFolderUsage() +
R"(  --assume-yes           answer Yes when asked to create the default output folder,
                         and create a --folder that does not exist yet (its parent
                         must); without it the question is asked at the terminal, and
                         answered No when standard input is no terminal
)"
+ platform::HelpOptionUsage() +
R"(  --version              the version

Exit status: 0 when every synchronisation succeeded; 1 when a synchronisation failed
(a collector did not answer, a file could not be opened or written, a transfer broke
off or was interrupted, records could not be read or the memory could not be cleared);
2 when --sync-all found no collector, or the settings folder (a --folder that does not
exist) or common.vel cannot be used (then no collector is touched); 64 for a bad command
line.
)";
}

// An explicit settings folder must be there: a mistyped one would otherwise become a new
// folder with fresh default settings, and the run would find nothing. With `mayCreate`
// (--assume-yes, for a synchronisation) a missing folder is made when the folder it goes
// in exists; `creates` tells a command that could make it (a synchronisation) from one that
// only reads. kExitOk when the folder may be used.
int CheckSettingsFolder(const std::string& folder, bool creates, bool mayCreate) {
    std::error_code ec;
    if (std::filesystem::exists(platform::FsPath(folder), ec)) return kExitOk;  // a file there is told by the start-up
    std::filesystem::path path = platform::FsPath(folder);
    if (!path.has_filename()) path = path.parent_path();  // "dir/" names dir
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    if (!std::filesystem::is_directory(parent, ec)) {
        std::cerr << "pendra-sync: the settings folder " << folder << " does not exist, nor does the folder "
                  << platform::PathText(parent) << " it would be in\n";
        return kExitNoCollector;
    }
    if (!creates || !mayCreate) {
        std::cerr << "pendra-sync: the settings folder " << folder << " does not exist"
                  << (creates ? "; check the path, or give --assume-yes to create it\n" : "\n");
        return kExitNoCollector;
    }
    errno = 0;
    if (!platform::CreatePrivateFolder(platform::PathText(path))) {
        const int error = errno;
        std::cerr << "pendra-sync: the settings folder " << folder << " cannot be created"
                  << (error ? std::string(": ") + std::strerror(error) : std::string()) << "\n";
        return kExitNoCollector;
    }
    std::cerr << "pendra-sync: created the settings folder " << folder << "\n";
    return kExitOk;
}

// The default-folder question at the console: the host has written it without its line
// end. Asked at a terminal (y or n, No at the end of the input or on a stop request),
// answered Yes by --assume-yes, and No, saying why, when nobody can be asked.
MessageBoxAnswer AnswerQuestion(bool assumeYes) {
    if (assumeYes) {
        std::cerr << " Yes (--assume-yes)" << std::endl;
        return MessageBoxAnswer::Yes;
    }
    if (!platform::StandardInputIsTerminal()) {
        std::cerr << " No (no terminal to ask; --assume-yes answers yes)" << std::endl;
        return MessageBoxAnswer::No;
    }
    for (;;) {
        std::cerr << " [y/N] " << std::flush;
        std::string line;
        if (!platform::ReadInputLine(&line)) {
            std::cerr << "No" << std::endl;
            return MessageBoxAnswer::No;
        }
        std::string answer;
        for (char c : line)
            if (!std::isspace(static_cast<unsigned char>(c))) answer += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (answer == "y" || answer == "yes") return MessageBoxAnswer::Yes;
        if (answer.empty() || answer == "n" || answer == "no") return MessageBoxAnswer::No;
        std::cerr << "Please answer y or n." << std::flush;
    }
}

// What the command line asks for.
struct CommandLine {
    bool syncAll = false, watch = false, assumeYes = false;
#if PENDRA_HAVE_ARCHIVE
    ArchiveCommand archive;
#endif
    std::string folder;
#if PENDRA_HAVE_CENTRAL
    bool centralGiven = false, centralSetup = false;
    std::string central;
#endif
};

// Reads the command line into `line`; --help and --version are answered here. -1 to go on,
// else the exit status.
int ParseCommandLine(const std::vector<std::string>& argv, CommandLine* line) {
    const int argc = static_cast<int>(argv.size());
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "pendra-sync: " << arg << " needs a value\n";
                std::exit(kExitUsage);
            }
            return argv[++i];
        };
        // /? is how Windows programs are asked for their help.
        if (arg == "--help" || arg == "-h" || arg == "/?") {
            std::cout << Usage();
            return kExitOk;
        } else if (arg == "--version") {
            std::cout << "pendra-sync 1.03\n";
            return kExitOk;
        } else if (arg == "--sync-all") {
            line->syncAll = true;
        } else if (arg == "--watch") {
            line->watch = true;
        } else if (arg == "--assume-yes") {
            line->assumeYes = true;
        } else if (arg == "--folder") {
            line->folder = value();
        } else if (arg == "--port" && platform::TakesRunPorts()) {
            const std::string text = value();
            if (!platform::NoteRunPort(text)) {
                std::cerr << "pendra-sync: --port wants COMn=/path/to/device[,friendly name], not \"" << text << "\"\n";
                return kExitUsage;
            }
#if PENDRA_HAVE_ARCHIVE
        } else if (ParseArchiveOption(arg, value, &line->archive)) {
#endif
#if PENDRA_HAVE_CENTRAL
        } else if (arg == "--central-setup") {
            line->centralSetup = true;
        } else if (arg == "--central") {
            line->central = value();
            line->centralGiven = true;
            // Never the value itself in a message: it may hold a password.
            if (const ConninfoCheck check = CheckConninfo(line->central); !check.ok) {
                std::cerr << "pendra-sync: --central: " << check.why << "\n";
                return kExitUsage;
            }
#endif
        } else {
            std::cerr << "pendra-sync: unknown option " << arg << " (see --help)\n";
            return kExitUsage;
        }
    }
    return -1;
}

// An explicit --folder is checked once the command line is known to be whole; only a
// synchronisation may make it, the other commands read what is there. kExitOk when the
// settings folder may be used (it is then the program's folder).
int UseSettingsFolder(const CommandLine& line, bool creates) {
    if (line.folder.empty()) return kExitOk;
    if (const int status = CheckSettingsFolder(line.folder, creates, creates && line.assumeYes); status != kExitOk)
        return status;
    SetProgramFolder(line.folder);
    return kExitOk;
}

#if PENDRA_HAVE_CENTRAL
// --central-setup: the central database's tables made or brought up to date.
int SetUpCentralDatabase(const CommandLine& line) {
    if (line.syncAll || line.watch || line.archive.given > 0) {
        std::cerr << "pendra-sync: --central-setup goes alone (with --central or --folder)\n";
        return kExitUsage;
    }
    if (const int status = UseSettingsFolder(line, false); status != kExitOk) return status;
    std::string notice;
    const std::string conninfo =
        line.centralGiven ? line.central : LoadCentralOptions(GetProgramFolder(), &notice).conninfo;
    if (!notice.empty()) std::cerr << "pendra-sync: " << notice << "\n";
    if (conninfo.empty()) {
        std::cerr << "pendra-sync: no central database: give --central CONNINFO or set it in central.conf\n";
        return kExitUsage;
    }
    if (const std::string weak = CheckConninfo(conninfo).weakTls; !weak.empty())
        std::cerr << "pendra-sync: " << weak << "\n";
    std::string why;
    if (!CentralCopier::PrepareDatabase(conninfo, &why)) {
        std::cerr << "pendra-sync: the central database (" << CheckConninfo(conninfo).shown
                  << ") cannot be set up: " << why << "\n";
        return kExitSyncFailed;
    }
    std::cout << "The central database (" << CheckConninfo(conninfo).shown << ") holds the tables of version "
              << CentralCopier::SchemaVersion() << "\n";
    return kExitOk;
}
#endif

#if PENDRA_HAVE_ARCHIVE
// The archive's commands: they read the archive and connect no collector.
int RunArchive(CommandLine& line) {
    if (line.syncAll || line.watch) {
        std::cerr << "pendra-sync: the archive's options go without --sync-all and --watch\n";
        return kExitUsage;
    }
    if (const int status = UseSettingsFolder(line, false); status != kExitOk) return status;
#if PENDRA_HAVE_CENTRAL
    line.archive.central = line.centralGiven || !LoadCentralOptions(GetProgramFolder(), nullptr).conninfo.empty();
#endif
    return RunArchiveCommand(line.archive, stdout, std::cerr);
}
#endif

// --sync-all and --watch: the dialog's logic on the console host.
int Synchronise(const CommandLine& line) {
    if (line.syncAll == line.watch) {
        std::cerr << "pendra-sync: give --sync-all or --watch (see --help)\n";
        return kExitUsage;
    }
    if (const int status = UseSettingsFolder(line, true); status != kExitOk) return status;
    // What the platform layer has to say (ports.map lines it skips, port paths it refuses).
    platform::SetNoticeReceiver([](const std::string& text) { std::cerr << "pendra-sync: " << text << "\n"; });
    platform::AttachRunPorts();

    // From here on a request to stop (SIGINT, SIGTERM, SIGHUP) stops everything in order: an
    // interrupted download is a failed transfer (nothing erased), its file closed.
    CProgramRun::CatchStopRequests();
    platform::IgnoreBrokenPipes();

    ConsoleHost host(&std::cout, &std::cerr);
    host.SetProgressLine(platform::StandardOutputIsTerminal());  // never a progress line into a pipe
    // The log's texts carry Windows' own line end, written as they are (not made CR CR LF);
    // a Linux line ends in a line feed alone (grep, awk and the journal expect no CR).
    platform::MakeStandardOutputBinary();
    host.SetLineFeedLineEnds(platform::LogLinesEndInLineFeed());
    const bool assumeYes = line.assumeYes;
    host.SetAnswerer([assumeYes](const std::string&, MessageBoxKind) { return AnswerQuestion(assumeYes); }, true);
    int status = kExitOk;
    {
#if PENDRA_HAVE_SDBUS_NOTIFY
        // Watching, the end of each job and a pushed record not delivered are told to the
        // desktop as well, where it has a session bus (declared first: it outlives the dialog).
        std::unique_ptr<SdBusDesktopNotifier> notifier;
        if (line.watch) notifier = std::make_unique<SdBusDesktopNotifier>();
#endif
        CPendraDlg dialog(&host);
#if PENDRA_HAVE_SDBUS_NOTIFY
        dialog.SetNotifier(notifier.get());
#endif
        CProgramRun run(dialog);
        if (const std::string problem = run.StartupProblem(); !problem.empty()) {
            // Without its settings Pendra would not know where records go: no collector is
            // touched.
            std::cerr << "pendra-sync: " << problem << "\n";
            return kExitNoCollector;
        }
        host.SetDialog(&dialog);
        host.Start();
#if PENDRA_HAVE_ARCHIVE
        run.OpenArchive();
#endif
#if PENDRA_HAVE_CENTRAL
        run.StartCentralCopy(line.centralGiven ? &line.central : nullptr);
#endif
        if (!run.StartDialog(line.watch)) {
            std::cerr << "pendra-sync: cannot start the worker threads\n";
            return kExitSyncFailed;
        }
        const bool started = CProgramRun::WaitUnlessStopped([&] { return dialog.StartupDone(); });
        if (started) {
            if (line.syncAll) {
                const bool anyCollector = g_listCount > 0;
                // Nothing found: why each port that was tried is no collector.
                if (!anyCollector)
                    for (const auto& why : dialog.ports.WhyNotConnected()) dialog.AppendLog(why + "\r\n");
                host.RunOnUi([&] { dialog.OnSyncAll(); });
                // The job is over once its end-of-job box is shown (the folder question is no such box).
                CProgramRun::WaitUnlessStopped([&] {
                    const auto kinds = host.MessageBoxKinds();
                    return !kinds.empty() && kinds.back() != MessageBoxKind::CreateFolder;
                });
                if (!anyCollector) status = kExitNoCollector;
                else if (CProgramRun::StopRequested()) status = kExitSyncFailed;  // not every collector was done
            } else {
                CProgramRun::WaitUnlessStopped([] { return false; });  // until a signal
            }
        }
        run.Stop([&] {
            // A job stopped before it reached any collector did nothing: it is no success.
            // (Told once every thread has ended, when it is known that none began.)
            if (line.syncAll && CProgramRun::StopRequested() && dialog.JobSynchronisations() == 0) {
                host.AppendLogText("Stopped before any collector was synchronised\r\n");
                status = kExitSyncFailed;
            }
        });
        host.Stop();
        if (dialog.AnySyncFailed()) status = kExitSyncFailed;
    }
    std::cout << std::flush;
    return status;
}

int Run(CommandLine& line) {
#if PENDRA_HAVE_CENTRAL
    if (line.centralSetup) return SetUpCentralDatabase(line);
#endif
#if PENDRA_HAVE_ARCHIVE
    if (line.archive.given > 0 || line.archive.filterGiven || line.archive.toGiven) return RunArchive(line);
#endif
    return Synchronise(line);
}

}  // namespace

int main(int argc, char** argv) {
    platform::UseUtf8Console();
    CommandLine line;
    if (const int status = ParseCommandLine(platform::CommandLineArguments(argc, argv), &line); status >= 0)
        return status;
    return Run(line);
}
