/*
 * Keeps the map from COM numbers to serial devices: parses and formats its text, and answers
 * lookups in either direction. An entry names its device by an absolute path or by an identity,
 * "id:" and a key, which resolves to the node last recorded for that key. Each lookup reads the
 * file afresh and lays this run's entries over it, so an edit to the file counts from the next
 * call. One mutex guards the run entries and nodes; LoadLocked relies on its caller holding it.
 */
#include "platform/linux/ComPortMap.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "settings/SettingsStorage.h"

namespace platform {

namespace {
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// "COM<n>" with 1 <= n <= 255, ignoring the case of "com"; 0 otherwise.
int ParseComName(const std::string& word) {
    // Six characters leave room for three digits at most, so n stays below 1000 and cannot
    // overflow. "com12" gives 12; "COM256" passes here but fails the range check and gives 0.
    if (word.size() < 4 || word.size() > 6) return 0;
    std::string head = word.substr(0, 3);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::toupper(c); });
    if (head != "COM") return 0;
    int n = 0;
    for (size_t i = 3; i < word.size(); ++i) {
        if (word[i] < '0' || word[i] > '9') return 0;
        n = n * 10 + (word[i] - '0');
    }
    return (n >= 1 && n <= kLastCom) ? n : 0;
}
}  // namespace

std::vector<ComPortEntry> ParsePortMap(const std::string& text) {
    std::vector<ComPortEntry> entries;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#') continue;
        size_t gap = line.find_first_of(" \t");
        if (gap == std::string::npos) continue;
        ComPortEntry entry;
        entry.com = ParseComName(line.substr(0, gap));
        std::string rest = Trim(line.substr(gap));
        size_t gap2 = rest.find_first_of(" \t");
        entry.target = rest.substr(0, gap2);
        if (gap2 != std::string::npos) entry.friendlyName = Trim(rest.substr(gap2));
        if (entry.com == 0) continue;
        // A path must be absolute; an identity is exempt, as it is looked up by key. Lines that
        // fail are dropped without a message.
        if (!entry.IsIdentity() && (entry.target.empty() || entry.target[0] != '/')) continue;
        // The last line for a number wins: "COM5 /dev/ttyS0" followed by "COM5 /dev/ttyUSB0"
        // leaves only the second.
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const ComPortEntry& e) { return e.com == entry.com; }),
                      entries.end());
        entries.push_back(entry);
    }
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

std::vector<ComPortEntry> ComPortMap::LoadLocked() {
    // A file that cannot be opened leaves the text empty, which parses to no entries, so a missing
    // map counts as an empty one.
    std::ifstream in(FilePath());
    std::stringstream text;
    text << in.rdbuf();
    auto entries = ParsePortMap(text.str());
    for (const auto& run : runEntries_) {
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const ComPortEntry& e) { return e.com == run.com; }),
                      entries.end());
        entries.push_back(run);
    }
    // Ascending order also makes NumberForIdentity return the lowest number when several entries
    // share an identity.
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
        // Drops the three characters of "id:", leaving the key as SetCurrentNode stores it.
        std::string key = e.target.substr(3);
        for (const auto& [k, node] : currentNodes_)
            if (k == key) return node;
        // The number is assigned but its device has no node recorded; callers see the same result
        // as for an unmapped number.
        return std::nullopt;
    }
    return std::nullopt;
}

int ComPortMap::NumberForIdentity(const std::string& key) {
    // Held from the search through the write, so two threads cannot give the same free number to
    // different devices.
    std::lock_guard guard(lock_);
    auto entries = LoadLocked();
    const std::string target = "id:" + key;
    for (const auto& e : entries)
        if (e.target == target) return e.com;
    for (int n = kFirstAutomaticCom; n <= kLastCom; ++n) {
        bool used = std::any_of(entries.begin(), entries.end(), [&](auto& e) { return e.com == n; });
        if (used) continue;
        // Append the new number to the file, keeping whatever else it holds (comments
        // included); this run's entries are not written back.
        std::ifstream in(FilePath());
        std::stringstream text;
        text << in.rdbuf();
        std::string out = text.str();
        if (out.empty()) out = FormatPortMap({});
        // Without this, a last line lacking its line feed would swallow the new entry as part of
        // its friendly name.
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
