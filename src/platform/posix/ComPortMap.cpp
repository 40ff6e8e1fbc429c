#include "platform/posix/ComPortMap.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/Console.h"
#include "platform/Notices.h"
#include "settings/SettingsStorage.h"

namespace platform {

namespace {
// The exclusive lock of the map file that every rewrite of it holds (see the header).
class MapFileLock {
public:
    explicit MapFileLock(const std::string& path) {
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);  // a settings file: private
            if (fd < 0) return;
            struct stat locked {}, named {};
            if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &locked) == 0 && ::stat(path.c_str(), &named) == 0 &&
                locked.st_dev == named.st_dev && locked.st_ino == named.st_ino) {
                fd_ = fd;
            } else {
                ::close(fd);  // replaced while we waited: lock the file that is there now
            }
        }
    }
    ~MapFileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    MapFileLock(const MapFileLock&) = delete;
    MapFileLock& operator=(const MapFileLock&) = delete;
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// The number of a "COM<n>" word, ignoring the case of "com": n for a digit string (at most
// 1000 when it is longer), -1 for anything else after "COM", -2 for a word that is no
// COM name at all.
int ParseComName(const std::string& word) {
    if (word.size() < 3) return -2;
    std::string head = word.substr(0, 3);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::toupper(c); });
    if (head != "COM") return -2;
    if (word.size() == 3) return -1;
    int n = 0;
    for (size_t i = 3; i < word.size(); ++i) {
        if (word[i] < '0' || word[i] > '9') return -1;
        n = std::min(n * 10 + (word[i] - '0'), 1000);
    }
    return n;
}

// Why an entry cannot be used, given the entries of the lines before it; empty when it can.
std::string ProblemOf(const std::string& comWord, int com, const ComPortEntry& entry,
                      const std::vector<std::pair<ComPortEntry, int>>& earlier) {
    if (com == -2) return "\"" + comWord + "\" is not a COM number (COM1 to COM255)";
    if (com < 1 || com > kLastCom) return comWord + " is outside COM1-COM255";
    if (entry.target.empty()) return "COM" + std::to_string(com) + " has no device path";
    if (!entry.IsIdentity() && entry.target[0] != '/')
        return "\"" + entry.target + "\" is not a full device path (it must start with '/')";
    for (const auto& [e, line] : earlier) {
        if (e.com == com) return "COM" + std::to_string(com) + " is already given on line " + std::to_string(line);
        if (e.target == entry.target)
            return entry.target + " is already COM" + std::to_string(e.com) + " on line " + std::to_string(line);
    }
    return {};
}
}  // namespace

std::vector<ComPortEntry> ParsePortMap(const std::string& text, std::vector<PortMapProblem>* problems) {
    std::vector<std::pair<ComPortEntry, int>> kept;  // each entry with its line number
    std::istringstream in(text);
    std::string raw;
    for (int number = 1; std::getline(in, raw); ++number) {
        const std::string line = Trim(raw);
        if (line.empty() || line[0] == '#') continue;
        const size_t gap = line.find_first_of(" \t");
        const std::string comWord = line.substr(0, gap);
        ComPortEntry entry;
        const int com = ParseComName(comWord);
        entry.com = com;
        if (gap != std::string::npos) {
            std::string rest = Trim(line.substr(gap));
            size_t gap2 = rest.find_first_of(" \t");
            entry.target = rest.substr(0, gap2);
            if (gap2 != std::string::npos) entry.friendlyName = Trim(rest.substr(gap2));
        }
        std::string problem = ProblemOf(comWord, com, entry, kept);
        if (!problem.empty()) {
            if (problems) problems->push_back({number, raw.substr(0, raw.find_last_not_of('\r') + 1), problem});
            continue;
        }
        kept.emplace_back(entry, number);
    }
    std::vector<ComPortEntry> entries;
    for (auto& [e, line] : kept) entries.push_back(std::move(e));
    return entries;
}

std::string FormatPortMap(const std::vector<ComPortEntry>& entries) {
    std::string text = "# Pendra COM numbers: COM<n> <device path> [friendly name], or COM<n> id:<device identity>\n";
    for (const auto& e : entries) {
        text += "COM" + std::to_string(e.com) + " " + e.target;
        if (!e.friendlyName.empty()) text += " " + e.friendlyName;
        text += "\n";
    }
    return text;
}

ComPortMap& ComPortMap::System() {
    static ComPortMap map;
    return map;
}

std::string ComPortMap::FilePath() const { return JoinPath(GetProgramFolder(), "ports.map"); }

void ComPortMap::ReportLocked(const std::string& file, const std::vector<PortMapProblem>& problems) {
    for (const auto& p : problems) {
        if (!reported_.emplace(file, p.line, p.text).second) continue;
        Notify(file + ", line " + std::to_string(p.line) + ": " + p.reason + "; the line is skipped");
    }
}

std::vector<ComPortEntry> ComPortMap::LoadLocked() {
    const std::string file = FilePath();
    std::vector<PortMapProblem> problems;
    auto entries = ParsePortMap(ReadWholeFile(file), &problems);
    ReportLocked(file, problems);
    for (const auto& run : runEntries_) {
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const ComPortEntry& e) { return e.com == run.com; }),
                      entries.end());
        entries.push_back(run);
    }
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.com < b.com; });
    return entries;
}

void ComPortMap::AddRunEntry(const ComPortEntry& entry) {
    std::lock_guard guard(lock_);
    runEntries_.erase(std::remove_if(runEntries_.begin(), runEntries_.end(),
                                     [&](const ComPortEntry& e) { return e.com == entry.com; }),
                      runEntries_.end());
    runEntries_.push_back(entry);
}

std::vector<ComPortEntry> ComPortMap::Entries() {
    std::lock_guard guard(lock_);
    return LoadLocked();
}

std::optional<std::string> ComPortMap::DevicePath(int com) {
    std::lock_guard guard(lock_);
    for (const auto& e : LoadLocked()) {
        if (e.com != com) continue;
        if (!e.IsIdentity()) return e.target;
        std::string key = e.target.substr(3);
        for (const auto& [k, node] : currentNodes_)
            if (k == key) return node;
        return std::nullopt;
    }
    return std::nullopt;
}

int ComPortMap::NumberForIdentity(const std::string& key) {
    std::lock_guard guard(lock_);
    const std::string target = "id:" + key;
    auto recorded = [&](const std::vector<ComPortEntry>& entries) {
        for (const auto& e : entries)
            if (e.target == target) return e.com;
        return 0;
    };
    auto entries = LoadLocked();
    if (int n = recorded(entries)) return n;
    // A new number is chosen from the file as it is under its lock, since another program
    // may rewrite it at any time.
    MapFileLock fileLock(FilePath());
    if (!fileLock.Held()) return 0;
    entries = LoadLocked();
    if (int n = recorded(entries)) return n;
    for (int n = kFirstAutomaticCom; n <= kLastCom; ++n) {
        bool used = std::any_of(entries.begin(), entries.end(), [&](auto& e) { return e.com == n; });
        if (used) continue;
        // Append the new number to the file, keeping whatever else it holds (comments
        // included); this run's entries are not written back.
        std::string out = ReadWholeFile(FilePath());
        if (out.empty()) out = FormatPortMap({});
        if (out.back() != '\n') out += '\n';
        out += "COM" + std::to_string(n) + " " + target + "\n";
        if (!WriteFileAtomically(FilePath(), out.data(), out.size())) return 0;
        return n;
    }
    return 0;
}

void ComPortMap::SetCurrentNode(const std::string& key, const std::string& node) {
    std::lock_guard guard(lock_);
    for (auto& [k, n] : currentNodes_) {
        if (k == key) {
            n = node;
            return;
        }
    }
    currentNodes_.emplace_back(key, node);
}

}  // namespace platform

// The command line's --port values, noted while the options are read and laid over the map
// once the settings folder is known.
namespace {
std::vector<platform::ComPortEntry>& NotedRunPorts() {
    static std::vector<platform::ComPortEntry> noted;
    return noted;
}
}  // namespace

namespace platform {
bool TakesRunPorts() { return true; }

bool NoteRunPort(const std::string& value) {
    const size_t eq = value.find('=');
    if (eq == std::string::npos) return false;
    std::string name = value.substr(0, eq);
    if (name.size() < 4 || (name.compare(0, 3, "COM") != 0 && name.compare(0, 3, "com") != 0)) return false;
    char* end = nullptr;
    long n = std::strtol(name.c_str() + 3, &end, 10);
    if (*end != 0 || n < 1 || n > 255) return false;
    std::string rest = value.substr(eq + 1);
    const size_t comma = rest.find(',');
    ComPortEntry entry;
    entry.com = static_cast<int>(n);
    entry.target = rest.substr(0, comma);
    entry.friendlyName = comma == std::string::npos ? "" : rest.substr(comma + 1);
    if (entry.target.empty() || entry.target[0] != '/') return false;
    NotedRunPorts().push_back(entry);
    return true;
}

void AttachRunPorts() {
    for (const auto& entry : NotedRunPorts()) ComPortMap::System().AddRunEntry(entry);
}
}  // namespace platform
