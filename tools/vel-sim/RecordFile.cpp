/*
 * Converts simulated records to lines of text and back, and makes repeatable sample sets.
 * ParseRecords reads a line field by field, letting ParseByteValue check the numbers and Unescape
 * decode the data, and stops at the first bad line. FormatRecords writes the same layout with the
 * escapes Unescape understands, so its output can be parsed again.
 */
#include "RecordFile.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace velsim {

namespace {
bool ParseByteValue(const std::string& s, int base, uint8_t* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    // strtol stops at the first character it cannot use, so `end` must have reached the
    // terminator. Base 0 lets a 0x prefix select hex.
    long v = std::strtol(s.c_str(), &end, base);
    if (*end != 0 || v < 0 || v > 255) return false;
    *out = static_cast<uint8_t>(v);
    return true;
}

bool Unescape(const std::string& s, std::vector<uint8_t>* out) {
    out->clear();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out->push_back(static_cast<uint8_t>(s[i]));
            continue;
        }
        if (i + 1 < s.size() && s[i + 1] == '\\') {
            out->push_back('\\');
            ++i;
            continue;
        }
        uint8_t b = 0;
        // An escape takes four characters, so i + 3 must still be inside the text; a cut-off \x4
        // at the end fails.
        if (i + 3 >= s.size() || s[i + 1] != 'x' || !ParseByteValue(s.substr(i + 2, 2), 16, &b))
            return false;
        out->push_back(b);
        i += 3;
    }
    return true;
}
}  // namespace

bool ParseRecords(const std::string& text, std::vector<SimRecord>* records, std::string* error) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string kind, type, stamp, status;
        fields >> kind >> type >> stamp;
        SimRecord r;
        r.application = kind == "app";
        bool ok = (kind == "normal" || kind == "app") && ParseByteValue(type, 0, &r.type) && stamp.size() == 8;
        for (int i = 0; ok && i < 4; ++i) ok = ParseByteValue(stamp.substr(i * 2, 2), 16, &r.stamp[i]);
        if (ok && r.application) {
            fields >> status;
            ok = status.size() == 2 && ParseByteValue(status, 16, &r.status);
        }
        std::string data;
        if (ok) {
            std::getline(fields, data);
            // Only the one separating space goes; further spaces belong to the data.
            if (!data.empty() && data[0] == ' ') data.erase(0, 1);
            ok = Unescape(data, &r.data);
        }
        // Records from earlier lines are already in `records` when a later line fails.
        if (!ok) {
            if (error) *error = "line " + std::to_string(number) + ": cannot read \"" + line + "\"";
            return false;
        }
        records->push_back(r);
    }
    return true;
}

std::string FormatRecords(const std::vector<SimRecord>& records) {
    std::string out;
    char buf[32];
    for (const auto& r : records) {
        std::snprintf(buf, sizeof buf, "%s %d %02X%02X%02X%02X", r.application ? "app" : "normal", r.type,
                      r.stamp[0], r.stamp[1], r.stamp[2], r.stamp[3]);
        out += buf;
        if (r.application) {
            std::snprintf(buf, sizeof buf, " %02X", r.status);
            out += buf;
        }
        out += ' ';
        for (uint8_t b : r.data) {
            // A raw backslash would read back as the start of an escape. Line ends are escaped
            // below for a similar reason: they would split the record.
            if (b == '\\') {
                out += "\\\\";
            } else if (b < 0x20 || b >= 0x7F) {
                std::snprintf(buf, sizeof buf, "\\x%02X", b);
                out += buf;
            } else {
                out += static_cast<char>(b);
            }
        }
        out += '\n';
    }
    return out;
}

std::vector<SimRecord> GenerateRecords(int count, int appEvery) {
    std::vector<SimRecord> records;
    for (int i = 0; i < count; ++i) {
        SimRecord r;
        r.type = static_cast<uint8_t>(i % 14);
        char data[32];
        // Twelve digits for every count a 4 MiB block can hold (no int overflow).
        std::snprintf(data, sizeof data, "%012lld", 400000000LL + static_cast<long long>(i) * 7919);
        r.data.assign(data, data + std::char_traits<char>::length(data));
        r.stamp = PackStamp(2024, 3, 5 + i % 20, 8 + i % 12, i % 60, (i * 7) % 60);
        if (appEvery > 0 && (i + 1) % appEvery == 0) {
            r.application = true;
            // i % 100 stays below 0x80, so the top bit alone alternates. With appEvery 5, i = 4
            // gives 0x84 and i = 9 gives 0x09.
            r.status = static_cast<uint8_t>(((i / appEvery) % 2 == 0 ? 0x80 : 0x00) | (i % 100));
        }
        records.push_back(r);
    }
    return records;
}

}  // namespace velsim
