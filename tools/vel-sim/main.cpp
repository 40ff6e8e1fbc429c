// vel-sim: a simulated VEL collector on a pseudo-terminal.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "PtyLink.h"
#include "RecordFile.h"
#include "SimulatedCollector.h"

namespace {

// Runs a simulated collector behind a pseudo-terminal until a signal, a hang-up or a set time ends
// it. Options are parsed into a configuration, records and faults; the collector is filled from
// these before the link that serves it is opened. Only then is the slave path listed in the map
// file and printed. After that the main loop does the timed work: pushes, spells of silence, the
// exit and the report. The signal handler shares nothing with the loop but this flag, so an
// ordinary stop still passes through the clean-up at the end of main.
std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

// Printed as it stands by --help. The defaults shown in brackets for --generate and --com repeat
// initial values set in main, so change both together.
const char* kHelp = R"(usage: vel-sim [options]

Runs a simulated VEL barcode collector on a pseudo-terminal and prints the path of its
serial device (the pseudo-terminal's slave side) on the first line of standard output,
once it is ready (and listed in the --map file).

Identity and records:
  --identity TEXT        reply to "M" (byte 2 picks model variants, the serial number
                         starts at byte 4)                      [QV1A0001]
  --version TEXT         reply to "IV" (bytes 2, 5 and 6 pick the model and the record
                         length form)                            [V1.0023]
  --records FILE         stored records, one per line:
                           normal <type> <stamp hex8> <data>
                           app <type> <stamp hex8> <status hex2> <data>
                         (\xHH in the data stands for any byte)
  --generate N           N generated records instead               [0]
  --app-every K          with --generate: every K-th record is an application record
  --refuse-erase         answer "E" with '!'

Records sent on its own:
  --push FILE            records to push, in the --records format
  --push-every MS        push the next of them every MS milliseconds (first after MS)
  --push-after MS        ... but the first one after MS milliseconds
  --push-generated N     push N generated records (with --push-every)

Faults (repeatable) --fault COMMAND:KIND[:skip=K][:times=T][:stall-ms=MS]
  COMMAND  W M IV w1# N P p E GS GMB C or * (any)
  KIND     silence | refuse | zero-count | garbage=HEX | replace=HEX |
           stall-after=BYTES | hang-up-after=BYTES | header-delta=N |
           add-record (a record is scanned right after the reply) |
           append=HEX (bytes sent after the reply) | twice (the reply sent twice;
           *:twice sends every reply twice) | stray-end (a stray block end 0x03
           after the reply) | noise=N (N pseudo-random bytes after the reply) |
           endless[=MS] (for P or p: the length header 0xFFFFFF, then an endless
           stream of pseudo-random bytes at line rate, for MS ms or for ever)
  --silent-after MS      stop answering MS milliseconds after start
  --silent-for MS        ... for MS milliseconds, then answer again (default: for good)
  --exit-after MS        drop the line (exit) MS milliseconds after start

Line:
  --pace                 deliver bytes at 115200 baud (about 87 us a byte), each
                         byte when it is due
  --pace-batch US        pace as --pace, but write the bytes that have fallen due
                         together, at most every US microseconds (up to 1000000; 1000:
                         once a millisecond, as a USB serial adapter passes bytes
                         on): far fewer wake-ups, for many simulated collectors on
                         one machine

Attaching:
  --map FILE             add "COM<n> <slave path> [NAME]" to this ports.map while
                         running; the line is removed again when vel-sim ends
                         (its missing folders are made, readable by you only)
  --com N                the COM number for --map                 [5]
  --name TEXT            the friendly name for --map (e.g. "QuorVex VEL USB" or
                         "Bluetooth serial port")
  --report FILE          rewrite FILE after every command: records left, erases,
                         clock bytes and the commands received

  --help                 this text
Stops on SIGINT, SIGTERM or SIGHUP.
)";

// Returns false only when the file cannot be opened, and then leaves `text` as it was. An empty
// file counts as a success with empty text.
bool ReadFile(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream s;
    s << in.rdbuf();
    *text = s.str();
    return true;
}

// Makes the folders of `file` that are missing, each readable by its owner only (0700: a
// settings folder is the user's own); the folders already there are left as they are.
// Empty when the folder is there afterwards, else what went wrong.
std::string MakeFolderOf(const std::string& file) {
    const size_t slash = file.find_last_of('/');
    // Without a slash the file lies in the current folder, and with its only slash at position 0
    // it lies in the root, so there is nothing to make.
    if (slash == std::string::npos || slash == 0) return std::string();
    const std::string folder = file.substr(0, slash);
    // Walks the path from the top down, since mkdir makes one level at a time. For
    // "/a/b/ports.map" the folder is "/a/b" and the parts are "/a", then "/a/b". The search starts
    // at 1 so that a leading slash does not give an empty first part.
    for (size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
        const std::string part = folder.substr(0, end);
        struct stat info {};
        if (stat(part.c_str(), &info) != 0) {
            // EEXIST is accepted because another process may make the same folder between the stat
            // and the mkdir.
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
                return "cannot create the folder " + part + ": " + std::strerror(errno);
        } else if (!S_ISDIR(info.st_mode)) {
            return part + " is no folder";
        }
        // npos means that the part just handled was the whole folder. The loop has to end here:
        // npos + 1 wraps to 0, and the walk would start again.
        if (end == std::string::npos) return std::string();
    }
}

// Writes a complete report beside the target and renames it over the old one, so a reader polling
// `path` meets either the previous report or the new one, not a half-written one.
void WriteReport(const std::string& path, velsim::SimulatedCollector& sim) {
    std::string tmp = path + ".tmp";
    {
        // The stream lives in its own block so that it is flushed and closed before the rename
        // below.
        std::ofstream out(tmp, std::ios::trunc);
        out << "records " << sim.Records().size() << "\n";
        out << "erases " << sim.EraseCount() << "\n";
        if (auto clock = sim.ClockBytes()) {
            out << "clock";
            // Without the int conversion a uint8_t would be printed as a character, not as a
            // number.
            for (uint8_t b : *clock) out << ' ' << int(b);
            out << "\n";
        }
        for (const auto& c : sim.Commands()) {
            out << "command ";
            // Taken as unsigned char so that bytes from 0x80 up stay positive, both in the range
            // check and in the two-digit hex form. Byte 0x03 comes out as \x03, and "M" stays "M".
            for (unsigned char ch : c) {
                if (ch >= 0x20 && ch < 0x7F) out << ch;
                else {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\x%02X", ch);
                    out << hex;
                }
            }
            out << "\n";
        }
    }
    std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    velsim::CollectorConfig config;
    std::vector<velsim::SimRecord> records, pushes;
    std::vector<velsim::Fault> faults;
    std::string mapFile, name, reportFile;
    int com = 5, generate = 0, appEvery = 0, pushGenerated = 0;
    // -1 stands for "not given". number() rejects negative input, so an option cannot set it, and
    // 0 remains a usable time.
    long pushEvery = -1, pushAfter = -1, silentAfter = -1, silentFor = -1, exitAfter = -1, paceBatch = 0;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the argument after the option and moves `i` on, so the loop does not read the
        // value as an option of its own. Each call consumes one argument.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "vel-sim: " << arg << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        auto number = [&]() -> long {
            std::string v = value();
            char* end = nullptr;
            long n = std::strtol(v.c_str(), &end, 10);
            // Trailing text makes it fail: for "12ms", `end` stops at the "m". The empty string
            // needs its own test, because there `end` already points at the terminator.
            if (v.empty() || *end != 0 || n < 0) {
                std::cerr << "vel-sim: " << arg << " needs a number, not \"" << v << "\"\n";
                std::exit(2);
            }
            return n;
        };
        auto readRecords = [&](std::vector<velsim::SimRecord>* into) {
            std::string path = value(), text, error;
            if (!ReadFile(path, &text)) {
                std::cerr << "vel-sim: cannot read " << path << "\n";
                std::exit(2);
            }
            if (!velsim::ParseRecords(text, into, &error)) {
                std::cerr << "vel-sim: " << path << ": " << error << "\n";
                std::exit(2);
            }
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << kHelp;
            return 0;
        } else if (arg == "--identity") config.identity = value();
        else if (arg == "--version") config.version = value();
        else if (arg == "--records") readRecords(&records);
        else if (arg == "--generate") generate = static_cast<int>(number());
        else if (arg == "--app-every") appEvery = static_cast<int>(number());
        else if (arg == "--refuse-erase") config.refuseErase = true;
        else if (arg == "--push") readRecords(&pushes);
        else if (arg == "--push-every") pushEvery = number();
        else if (arg == "--push-after") pushAfter = number();
        else if (arg == "--push-generated") pushGenerated = static_cast<int>(number());
        else if (arg == "--silent-after") silentAfter = number();
        else if (arg == "--silent-for") silentFor = number();
        else if (arg == "--exit-after") exitAfter = number();
        else if (arg == "--pace") config.paceAtLineRate = true;
        else if (arg == "--pace-batch") {
            // Turns pacing on by itself, so --pace need not be given as well.
            paceBatch = number();
            config.paceAtLineRate = true;
        }
        else if (arg == "--map") mapFile = value();
        else if (arg == "--com") com = static_cast<int>(number());
        else if (arg == "--name") name = value();
        else if (arg == "--report") reportFile = value();
        else if (arg == "--fault") {
            std::string error;
            auto fault = velsim::ParseFault(value(), &error);
            if (!fault) {
                std::cerr << "vel-sim: " << error << "\n";
                return 2;
            }
            faults.push_back(*fault);
        } else {
            std::cerr << "vel-sim: unknown option " << arg << " (see --help)\n";
            return 2;
        }
    }
    if (paceBatch > 1000000) {
        std::cerr << "vel-sim: --pace-batch must be 0-1000000 microseconds\n";
        return 2;
    }
    if (com < 1 || com > 255) {
        std::cerr << "vel-sim: --com must be 1-255\n";
        return 2;
    }
    // Done after all options are read, so --app-every counts wherever it stands on the command
    // line. Generated records follow those read from a file, and the same spacing applies to
    // generated pushes.
    if (generate > 0) {
        auto more = velsim::GenerateRecords(generate, appEvery);
        records.insert(records.end(), more.begin(), more.end());
    }
    if (pushGenerated > 0) {
        auto more = velsim::GenerateRecords(pushGenerated, appEvery);
        pushes.insert(pushes.end(), more.begin(), more.end());
    }

    // Installed before the map line is added, so a signal during the set-up after this point is
    // only remembered. The loop then ends at its first check and the line is still removed.
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    signal(SIGHUP, OnSignal);
    // A write to a closed pipe then fails with an error instead of ending the process, which would
    // skip the removal of the map line.
    signal(SIGPIPE, SIG_IGN);

    // Declared before `link`, which works on it, so it is also destroyed after it.
    velsim::SimulatedCollector sim(config);
    sim.SetRecords(records);
    for (const auto& f : faults) sim.AddFault(f);
    velsim::PtyLink link(sim, std::chrono::microseconds(paceBatch));
    // An empty path is how the link reports that it could not be set up. Such run-time failures
    // exit with 1, wrong usage with 2.
    if (link.SlavePath().empty()) {
        std::cerr << "vel-sim: " << link.Error() << "\n";
        return 1;
    }
    // Listed before the path is printed, so whoever waits for the path finds the line too.
    velsim::PortMapLine mapLine;
    if (!mapFile.empty()) {
        std::string line = "COM" + std::to_string(com) + " " + link.SlavePath();
        if (!name.empty()) line += " " + name;
        if (const std::string problem = MakeFolderOf(mapFile); !problem.empty()) {
            std::cerr << "vel-sim: " << problem << "\n";
            return 1;
        }
        if (!mapLine.Add(mapFile, line)) {
            std::cerr << "vel-sim: " << mapLine.Error() << "\n";
            return 1;
        }
    }
    // std::endl flushes, so a program reading this through a pipe gets the path at once.
    std::cout << link.SlavePath() << std::endl;

    // All the millisecond options count from here, when the device is ready, on a clock that
    // changes of the system time do not move.
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    size_t nextPush = 0;
    // --push-after moves only the first push. Without --push-every nothing is pushed, as the loop
    // tests `pushEvery` first.
    long nextPushAt = pushAfter >= 0 ? pushAfter : pushEvery;
    // A count that no real one matches, so the first pass writes a report even before any command
    // has come.
    size_t reportedCommands = static_cast<size_t>(-1);
    bool silent = false;
    // Sleeps until the next thing it has to do (a push, a change of silence, the exit), but
    // at most 2 ms while a report follows the commands and 20 ms otherwise (a stop signal or
    // a hang-up is seen within that): an idle simulated collector wakes rarely.
    const long longestSleep = reportFile.empty() ? 20 : 2;
    long now = 0;
    while (!g_stop && !link.HungUp()) {
        long next = now + longestSleep;
        // Brings the wake-up forward to `at`. Times already past are skipped; otherwise a silence
        // that began long ago would keep pulling `next` back and cut each sleep to the minimum.
        // With now = 100, a limit of 20 and a push due at 107, the sleep is 7 ms.
        auto soonest = [&](long at) {
            if (at >= now) next = std::min(next, at);
        };
        if (exitAfter >= 0) soonest(exitAfter);
        if (silentAfter >= 0) soonest(silentAfter);
        if (silentAfter >= 0 && silentFor >= 0) soonest(silentAfter + silentFor);
        if (pushEvery >= 0 && nextPush < pushes.size()) soonest(nextPushAt);
        // At least 1 ms, because something due exactly at `now` would give a sleep of 0 and a busy
        // loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(1L, next - now)));
        now = elapsed();
        if (exitAfter >= 0 && now >= exitAfter) break;
        if (silentAfter >= 0) {
            // The end is exclusive: with --silent-after 1000 and --silent-for 500 the collector is
            // silent from 1000 to 1499 and answers again at 1500. The collector is told only when
            // the state changes.
            bool want = now >= silentAfter && (silentFor < 0 || now < silentAfter + silentFor);
            if (want != silent) sim.SetSilent(silent = want);
        }
        if (pushEvery >= 0 && nextPush < pushes.size() && now >= nextPushAt) {
            sim.PushRecord(pushes[nextPush++]);
            // Counted from the time the push was due, not from `now`, so late wake-ups do not add
            // up: with an interval of 100, a push due at 100 but sent at 103 is followed by one
            // due at 200.
            nextPushAt += pushEvery;
        }
        if (!reportFile.empty()) {
            // Several commands arriving within one pass lead to a single rewrite.
            size_t n = sim.CommandCount();
            if (n != reportedCommands) {
                WriteReport(reportFile, sim);
                reportedCommands = n;
            }
        }
    }
    // Catches commands that came after the last check in the loop, including when --exit-after
    // left it early.
    if (!reportFile.empty()) WriteReport(reportFile, sim);
    // The line goes before the link is closed, so the map does not go on offering a path whose
    // device has already been shut.
    mapLine.Remove();
    link.Close();
    return 0;
}
