#include "central/CentralOptions.h"

#include <fstream>

#include "central/Postgres.h"
#include "platform/SocketWait.h"
#include "settings/SettingsStorage.h"

namespace {

std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace

std::string DefaultStationName() {
    const std::string host = platform::HostName();
    return CheckStationName(host).empty() ? host : "station";
}

std::string CheckStationName(const std::string& name) {
    if (name.empty()) return "a station name cannot be empty";
    if (name.size() > kMaxStationNameLength)
        return "a station name has at most " + std::to_string(kMaxStationNameLength) + " bytes";
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return "a station name holds no control characters";
    return {};
}

CentralOptions LoadCentralOptions(const std::string& folder, std::string* notice) {
    CentralOptions options;
    const std::string path = JoinPath(folder, kCentralConfigName);
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (in && std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string text = Trimmed(line);
        if (text.empty() || text[0] == '#') continue;
        const size_t eq = text.find('=');
        const std::string name = Trimmed(text.substr(0, eq));
        const std::string value = eq == std::string::npos ? "" : Trimmed(text.substr(eq + 1));
        if (name == "central") {
            const ConninfoCheck check = CheckConninfo(value);
            if (check.ok) {
                options.conninfo = value;
            } else if (notice) {
                // Never the value itself: it may hold a password.
                *notice = path + ": the central database is not used: " + check.why;
            }
        } else if (name == "station") {
            const std::string why = CheckStationName(value);
            if (why.empty())
                options.station = value;
            else if (notice)
                *notice = path + ": the station name is not used: " + why;
        }
    }
    if (options.station.empty()) options.station = DefaultStationName();
    return options;
}
