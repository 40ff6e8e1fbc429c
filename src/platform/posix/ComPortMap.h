// COM numbers on a POSIX system. Every port is "COMn" to the rest of the program; this module owns
// the mapping between numbers and device nodes, kept in `ports.map` in the settings folder:
//
//   COM<n> <device path> [friendly name]   an entry written by a person or a script
//   COM<n> id:<identity key>               a number Pendra gave a real device
//
// A real serial device seen for the first time gets the lowest free number from COM3 up,
// recorded under a stable identity key (USB vendor:product:serial:interface, else the USB
// path; "rfcommN"; "ttySN"), so it keeps its number across runs and re-plugs. Numbers stay
// within 1-255. Lines starting with '#' and blank lines are ignored. A line that cannot be
// used (not of that form, a number outside COM1-COM255, a relative path, a number or a
// target already given on an earlier line) is skipped, and reported once per run as a
// notice (platform/Notices.h) naming the file and the line number.
//
// Programs that add and remove lines (vel-sim, and Pendra for a new real device) rewrite
// the file as a whole under an exclusive flock() of it: they lock, check that the path still
// names the locked file (a rewrite replaces the file, so a lock on the old one guards
// nothing), read, write a temporary file beside it and rename it over the file.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace platform {

struct ComPortEntry {
    int com = 0;
    std::string target;        // a device path, or "id:" and an identity key
    std::string friendlyName;  // may be empty
    bool IsIdentity() const { return target.rfind("id:", 0) == 0; }
};

inline constexpr int kFirstAutomaticCom = 3;
inline constexpr int kLastCom = 255;

// A line of a ports.map file that cannot be used.
struct PortMapProblem {
    int line = 0;        // from 1
    std::string text;    // the line as written, without its line end
    std::string reason;  // why it is skipped, for a person
};

// Parses the text of a ports.map file; lines that cannot be used are skipped, and listed
// in `problems` when it is given.
std::vector<ComPortEntry> ParsePortMap(const std::string& text, std::vector<PortMapProblem>* problems = nullptr);
// The text of a ports.map file holding the entries.
std::string FormatPortMap(const std::vector<ComPortEntry>& entries);

class ComPortMap {
public:
    // The map of the current settings folder (GetProgramFolder()/ports.map).
    static ComPortMap& System();

    // Entries added for this run only (the command line's --port); they take precedence
    // over the file's entries with the same number.
    void AddRunEntry(const ComPortEntry& entry);
    // All entries: the file's, as read now, with this run's entries laid over them.
    std::vector<ComPortEntry> Entries();
    // The device node that COM `com` stands for now, or nothing.
    std::optional<std::string> DevicePath(int com);
    // The number of a real device: its recorded number, else the lowest free one from
    // COM3 up, which is recorded in ports.map at once. 0 when no number is free.
    int NumberForIdentity(const std::string& key);
    // Where the device of an identity key is now (set by the enumeration).
    void SetCurrentNode(const std::string& key, const std::string& node);

    std::string FilePath() const;

private:
    std::vector<ComPortEntry> LoadLocked();
    void ReportLocked(const std::string& file, const std::vector<PortMapProblem>& problems);

    /// Guards runEntries_, currentNodes_ and reported_, and serialises reading and
    /// rewriting the file within this process.
    std::mutex lock_;
    std::vector<ComPortEntry> runEntries_;
    std::vector<std::pair<std::string, std::string>> currentNodes_;
    // The problems already reported (file, line number, line text): the file is read again
    // on every look-up and scan, and each problem is told once.
    std::set<std::tuple<std::string, int, std::string>> reported_;
};

}  // namespace platform
