/*
 * Turns a local time into a collector's clock bytes or a dated output path, and copies text into
 * fixed buffers. The path takes two passes over one template: the first yields the month folder,
 * which is created on disk, the second the file inside it. Nothing is kept between calls.
 */
#include "sync/QVUtil.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "device/DeviceComm.h"
#include "device/PortTables.h"
#include "settings/SettingsStorage.h"
#include "settings/SyncData.h"

std::array<uint8_t, 6> CQVUtil::ClockBytes(const LocalDateTime& t) {
    return {static_cast<uint8_t>(t.year - 2000), static_cast<uint8_t>(t.month), static_cast<uint8_t>(t.day),
            static_cast<uint8_t>(t.hour), static_cast<uint8_t>(t.minute), static_cast<uint8_t>(t.second)};
}

bool CQVUtil::SetDeviceClock(int port) {
    const auto bytes = ClockBytes(CurrentLocalTime());
    return g_device.SetClock(port, bytes.data());
}

namespace {
std::string ReplaceAll(std::string text, const std::string& what, const std::string& with) {
    // The search resumes behind the inserted text, so a replacement that holds the searched text
    // is not replaced again.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}
}  // namespace

std::string CQVUtil::BuildFileName(const std::string& pathTemplate, int port) {
    return BuildFileNameAt(pathTemplate, port, CurrentLocalTime());
}

std::string CQVUtil::BuildFileNameAt(const std::string& pathTemplate, int port, const LocalDateTime& t, int copy) {
    char month[32];
    std::snprintf(month, sizeof month, "%d_%02d", t.year, t.month);
    const std::string folder = ReplaceAll(pathTemplate, "sn_timestamp.txt", month);
    std::error_code ignored;
    // An existing folder is no error and a failure is dropped, so a returned path does not prove
    // that its folder exists.
    std::filesystem::create_directory(platform::FsPath(folder), ignored);
    char stamp[64];
    // 5 March 2024, 09:07:03 gives "_202403 5_090703".
    std::snprintf(stamp, sizeof stamp, "_%d%02d%2d_%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    std::string name = JoinPath(month, SafeFileNamePart(ModelText(port)) + stamp);
    if (copy > 1) name += "_" + std::to_string(copy);
    // Only the stem is replaced, so ".txt" stays last, after any copy number.
    return ReplaceAll(pathTemplate, "sn_timestamp", name);
}

bool CQVUtil::CopyText(const std::string& text, char* buffer, size_t size) {
    if (buffer == nullptr || text.size() + 1 > size) return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}
