#include "central/CentralOptions.h"

#include "central/Postgres.h"
#include "platform/SocketWait.h"
#include "settings/SettingsStorage.h"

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
    ReadOptionLines(path, [&](const std::string& name, const std::string& value) {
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
        return true;
    });
    if (options.station.empty()) options.station = DefaultStationName();
    return options;
}
