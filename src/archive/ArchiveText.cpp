/*
 * Converts times, bytes and CSV fields to text and reads and writes the small option files beside
 * the archive. Both time formats go through LocalParts, which holds the one lock of this code; the
 * other helpers share no state. ReadOptionLines does the parsing for both option files and hands
 * each pair to a callback, which decides whether the first or the last line of a name counts.
 * Utf8FromBytes relies on Utf8Length to tell whole characters from stray bytes.
 */
#include "archive/ArchiveText.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include "settings/SettingsStorage.h"

namespace {
/// Guards the C library's one static result of std::localtime.
std::mutex g_localTimeLock;

// Copies the result while the lock is held, since another call of std::localtime may overwrite it.
// False, with `parts` untouched, when the time cannot be converted.
bool LocalParts(int64_t seconds, std::tm* parts) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::lock_guard guard(g_localTimeLock);
    const std::tm* local = std::localtime(&t);
    if (!local) return false;
    *parts = *local;
    return true;
}

// The length of the whole UTF-8 character at `at`, 0 when the bytes there are none.
size_t Utf8Length(std::string_view s, size_t at) {
    const auto byte = [&](size_t i) {
        return i < s.size() ? static_cast<uint8_t>(s[i]) : uint8_t{0};
    };
    // The bounds test makes a character cut off at the end of the text count as none.
    const auto follows = [&](size_t i, uint8_t low, uint8_t high) {
        return i < s.size() && byte(i) >= low && byte(i) <= high;
    };
    const uint8_t lead = byte(at);
    if (lead < 0x80) return 1;
    // C0 and C1 are left out as lead bytes: they could only start an overlong form of an ASCII
    // character.
    if (lead >= 0xC2 && lead <= 0xDF) return follows(at + 1, 0x80, 0xBF) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        // The second byte has a narrower range after two leads: E0 needs A0 or more, or the form
        // is overlong, and ED allows 9F at most, which keeps out the surrogates D800 to DFFF.
        const uint8_t low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
        return follows(at + 1, low, high) && follows(at + 2, 0x80, 0xBF) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // Likewise F0 needs 90 or more against overlong forms, and F4 allows 8F at most, so that
        // nothing passes U+10FFFF.
        const uint8_t low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
        return follows(at + 1, low, high) && follows(at + 2, 0x80, 0xBF) &&
                       follows(at + 3, 0x80, 0xBF)
                   ? 4
                   : 0;
    }
    return 0;
}
}  // namespace

int64_t UnixTimeNow() {
    return static_cast<int64_t>(std::time(nullptr));
}

std::string LocalTimeText(int64_t seconds) {
    std::tm t{};
    if (!LocalParts(seconds, &t)) return "?";
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

std::string LocalTimeStamp(int64_t seconds) {
    std::tm t{};
    // "0" rather than the "?" of LocalTimeText, which Windows does not allow in file names.
    if (!LocalParts(seconds, &t)) return "0";
    char text[40];
    std::snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

bool ParseLocalDate(const std::string& text, int64_t* seconds) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    // Digits only, because atoi would also take a sign or leading blanks, as in "+024".
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[i] < '0' || text[i] > '9') return false;
    const int year = std::atoi(text.substr(0, 4).c_str());
    const int month = std::atoi(text.substr(5, 2).c_str());
    const int day = std::atoi(text.substr(8, 2).c_str());
    if (year < 1970 || month < 1 || month > 12 || day < 1) return false;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // Tested here because mktime would not refuse such a day but carry it over: 2023-02-29 would
    // become 1 March. 2024-02-29 passes, as 28 + 1 = 29; 2100-02-29 does not, as 2100 divides by
    // 100 but not by 400.
    if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_isdst = -1;  // whichever the local rules say for that midnight
    const std::time_t start = std::mktime(&t);
    if (start == static_cast<std::time_t>(-1)) return false;
    *seconds = static_cast<int64_t>(start);
    return true;
}

// For example a"b becomes "a""b", while plain text comes back unchanged.
std::string CsvField(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string Utf8FromBytes(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const size_t length = Utf8Length(bytes, i);
        // Either branch moves `i` on by at least one byte, so the loop ends on whatever bytes come
        // in.
        if (length > 0) {
            text.append(bytes.substr(i, length));
            i += length;
        } else {
            const auto b = static_cast<uint8_t>(bytes[i++]);
            // A stray byte is 80 or above, so its Latin-1 character takes two bytes in UTF-8: E9
            // gives C0 | 3 = C3, then 80 | 29 = A9.
            text += static_cast<char>(0xC0 | (b >> 6));
            text += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return text;
}

std::string HexBytes(const void* data, size_t size) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(size * 2);
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 0x0F];
    }
    return hex;
}

namespace {
std::string ConfigText(int days) {
    return "# Pendra's download archive (archive.db beside this file).\n"
           "# Downloads older than this many days are removed when Pendra starts; 0 keeps them "
           "all.\n"
           "retention-days = " +
           std::to_string(days) + "\n";
}
}  // namespace

bool ReadOptionLines(const std::string& path,
                     const std::function<bool(const std::string&, const std::string&)>& take) {
    std::ifstream in(platform::FsPath(path), std::ios::binary);
    if (!in) return false;
    const auto trimmed = [](const std::string& text) {
        const size_t first = text.find_first_not_of(" \t");
        if (first == std::string::npos) return std::string();
        const size_t last = text.find_last_not_of(" \t");
        return text.substr(first, last - first + 1);
    };
    std::string line;
    while (std::getline(in, line)) {
        // The file is opened in binary mode, so the carriage return of a Windows line end is still
        // there.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string text = trimmed(line);
        if (text.empty() || text[0] == '#') continue;
        const size_t eq = text.find('=');
        // Split at the first "=", so a value may hold more of them: "central = a=b" gives "a=b". A
        // line without one is handed over as a name with an empty value.
        if (!take(trimmed(text.substr(0, eq)), eq == std::string::npos ? "" : trimmed(text.substr(eq + 1))))
            break;
    }
    return true;
}

bool CentralCopyConfigured(const std::string& folder) {
    bool configured = false;
    ReadOptionLines(JoinPath(folder, kCentralConfigName), [&](const std::string& name, const std::string& value) {
        // Reading goes on to the end, so the last "central" line decides, and an empty one there
        // turns the copy off again.
        if (name == "central") configured = !value.empty();
        return true;
    });
    return configured;
}

int LoadRetentionDays(const std::string& folder, std::string* notice) {
    const std::string path = JoinPath(folder, kArchiveConfigName);
    int days = kDefaultRetentionDays;
    const bool read = ReadOptionLines(path, [&](const std::string& name, const std::string& value) {
        if (name != "retention-days") return true;
        char* end = nullptr;
        errno = 0;
        // An empty value becomes -1 and is refused by the range test below; `end` then stays null,
        // hence its check there.
        const long n = value.empty() ? -1 : std::strtol(value.c_str(), &end, 10);
        // `*end` must be the end of the text, so "30 days" is refused as a whole and not read as
        // 30.
        if (n < 0 || n > 1000000 || errno != 0 || (end && *end != 0)) {
            if (notice)
                *notice = path + ": retention-days \"" + value + "\" is not a number of days; " +
                          std::to_string(kDefaultRetentionDays) + " is used";
        } else {
            days = static_cast<int>(n);
        }
        // This holds for a bad value too: the default stays, and a later good line is not looked
        // at.
        return false;  // the first one counts
    });
    // The result is not needed: the default is returned whether or not the file could be written.
    if (!read) SaveRetentionDays(folder, kDefaultRetentionDays);  // for a person to find and edit
    return days;
}

bool SaveRetentionDays(const std::string& folder, int days) {
    const std::string text = ConfigText(days);
    return platform::WriteFileAtomically(JoinPath(folder, kArchiveConfigName), text.data(),
                                         text.size());
}
