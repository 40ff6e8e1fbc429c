// Downloads to archive, and a CSV reader, for the archive's tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "archive/Sqlite.h"
#include "archive/SqliteRecordArchive.h"

// A record as the engine hands it over: `raw` its bytes, `line` its line as delivered.
inline ArchivedRecord MakeRecord(int32_t index, std::vector<uint8_t> raw, std::string data,
                                 std::string line, ArchivedFate fate = ArchivedFate::Delivered,
                                 int typeCode = 6, int status = -1) {
    ArchivedRecord r;
    r.index = index;
    r.raw = std::move(raw);
    r.typeCode = typeCode;
    r.data = std::move(data);
    r.stamp = {0x60, 0xCB, 0x21, 0xC9};
    r.status = status;
    r.line = std::move(line);
    r.fate = fate;
    return r;
}

// A one-byte-form record of `data` (type 6, the stamp above).
inline std::vector<uint8_t> RawRecord(const std::string& data) {
    std::vector<uint8_t> raw;
    raw.reserve(data.size() + 6);
    raw.push_back(static_cast<uint8_t>(data.size() + 5));
    raw.push_back(0x06);
    for (char c : data) raw.push_back(static_cast<uint8_t>(c));
    for (uint8_t b : {0x60, 0xCB, 0x21, 0xC9}) raw.push_back(b);
    return raw;
}

// A record like those of a generated burst: the twelve digits of `number` as its data, its
// line as the default settings make it (about 40 bytes).
inline ArchivedRecord GeneratedRecord(int32_t index, int number) {
    char data[16];
    std::snprintf(data, sizeof data, "%012d", number);
    return MakeRecord(index, RawRecord(data), data,
                      "A1B2C3," + std::string(data) + ",Code 128,[2024/03/05:14:07:09]\r\n");
}

inline ArchivedDownload MakeDownload(const std::string& collector, int64_t startedAt,
                                     bool pushed = false) {
    ArchivedDownload d;
    d.collector = collector;
    d.shownName = collector + "[A1B2C3]";
    d.comPort = 5;
    d.pushed = pushed;
    d.startedAt = startedAt;
    d.settingsRecord = {'0', '1', 0x00, 0xFF, 'x'};
    d.destination = '0';
    d.destinationPath = "/home/me/myData/2024_03/A1B2C3_20240305140709.txt";
    return d;
}

// The archive's CSV export as text.
inline std::string ExportText(SqliteRecordArchive& archive, bool* ok = nullptr) {
    std::FILE* file = std::tmpfile();
    const bool exported = file && archive.ExportCsv(file);
    if (ok) *ok = exported;
    std::string text;
    if (!file) return text;
    std::rewind(file);
    for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
    std::fclose(file);
    return text;
}

// Archives a download of `data` (one delivered record each, lines "<data>\r\n"); its repeats.
inline int ArchiveData(SqliteRecordArchive& archive, const std::string& collector,
                       int64_t startedAt, const std::vector<std::string>& data,
                       bool* ok = nullptr) {
    bool done = archive.Begin(MakeDownload(collector, startedAt));
    for (size_t i = 0; i < data.size(); ++i)
        done = done && archive.Add(MakeRecord(static_cast<int32_t>(i), RawRecord(data[i]), data[i],
                                              data[i] + "\r\n"));
    int repeats = -1;
    done = done && archive.Commit("ok", startedAt + 2, static_cast<int32_t>(data.size()), &repeats);
    if (ok) *ok = done;
    return repeats;
}

// Damage inside an archive file, where only a statement that reads the page finds it: the
// root page of each named table or index (never the first page, with the header and the
// schema) overwritten with bytes that are no page. False when a page could not be found.
inline bool DamagePagesOf(const std::string& path, const std::vector<std::string>& names) {
    int64_t pageSize = 0;
    std::vector<int64_t> roots;
    {
        SqliteDatabase db;
        if (!db.OpenExisting(path)) return false;
        SqliteStatement size(db, "PRAGMA page_size");
        if (!size.Step()) return false;
        pageSize = size.Int(0);
        for (const std::string& name : names) {
            SqliteStatement root(db, "SELECT rootpage FROM sqlite_master WHERE name = ?1");
            if (!root.Bind(1, name).Step() || root.Int(0) < 2) return false;
            roots.push_back(root.Int(0));
        }
    }  // closed: everything is in the file itself, no journal left
    std::FILE* file = std::fopen(path.c_str(), "r+b");
    if (!file) return false;
    const std::vector<char> noise(static_cast<size_t>(pageSize), static_cast<char>(0xA5));
    bool ok = true;
    for (int64_t root : roots) {
        ok = ok && std::fseek(file, static_cast<long>((root - 1) * pageSize), SEEK_SET) == 0 &&
             std::fwrite(noise.data(), 1, noise.size(), file) == noise.size();
    }
    return std::fclose(file) == 0 && ok;
}

// Seconds since 1970 of a local time.
inline int64_t LocalSeconds(int year, int month, int day, int hour = 12, int minute = 0) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&t));
}

// The downloads the history dialogs' tests list, oldest first: a Nori download, the same
// again without an erase (its records are repeats), then erased; a pushed record of a Tamo
// typed into NotePad (`notepad` names the program); a Tamo download to `tamoFile` whose
// lines hold odd bytes and a filtered record, which failed. False when one was not archived.
inline bool ArchiveHistoryExample(SqliteRecordArchive& archive, const std::string& notepad,
                                  const std::string& tamoFile) {
    bool ok = false;
    ArchiveData(archive, "QVBAA1B2C3", LocalSeconds(2024, 3, 1, 9, 15), {"4901234567894", "12345"}, &ok);
    if (!ok) return false;
    ArchiveData(archive, "QVBAA1B2C3", LocalSeconds(2024, 3, 2, 10, 30), {"4901234567894", "12345", "777"},
                &ok);
    if (!ok) return false;
    archive.MarkErased();
    ArchivedDownload pushed = MakeDownload("QVTAFF0001", LocalSeconds(2024, 3, 3, 11, 45), true);
    pushed.shownName = "VEL-Tamo[FF0001]";
    pushed.destination = '2';
    pushed.destinationPath = notepad;
    pushed.recordCount = 1;
    int repeats = -1;
    if (!archive.Begin(pushed) || !archive.Add(MakeRecord(0, RawRecord("PUSH1"), "PUSH1", "PUSH1\r\n")) ||
        !archive.Commit("ok", pushed.startedAt, 1, &repeats))
        return false;
    ArchivedDownload tamo = MakeDownload("QVTAFF0001", LocalSeconds(2024, 3, 4, 16, 5));
    tamo.shownName = "VEL-Tamo[FF0001]";
    tamo.destinationPath = tamoFile;
    return archive.Begin(tamo) &&
           archive.Add(MakeRecord(0, RawRecord("A\xFF"), "A\xFF", std::string("P|A\xFF|\0|S\r\n", 11))) &&
           archive.Add(MakeRecord(1, RawRecord("skip"), "skip", "", ArchivedFate::Filtered)) &&
           archive.Add(MakeRecord(2, RawRecord("B\tC"), "B\tC", "P|B\tC|S\n")) &&
           archive.Commit("transfer failed", tamo.startedAt + 3, 2, &repeats);
}

// RFC 4180: rows of fields separated by commas and ended by CRLF; a quoted field may hold
// commas, CR, LF and doubled quotes. False for text that breaks the rules.
inline bool ParseCsv(const std::string& text, std::vector<std::vector<std::string>>* rows) {
    rows->clear();
    std::vector<std::string> row;
    std::string field;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '"') {
            for (++i;; ++i) {
                if (i >= text.size()) return false;
                if (text[i] == '"') {
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        field += '"';
                        ++i;
                    } else {
                        ++i;
                        break;
                    }
                } else {
                    field += text[i];
                }
            }
        } else {
            while (i < text.size() && text[i] != ',' && text[i] != '\r' && text[i] != '\n') {
                if (text[i] == '"') return false;
                field += text[i++];
            }
        }
        if (i < text.size() && text[i] == ',') {
            row.push_back(std::move(field));
            field.clear();
            ++i;
        } else if (text.compare(i, 2, "\r\n") == 0) {
            row.push_back(std::move(field));
            field.clear();
            rows->push_back(std::move(row));
            row.clear();
            i += 2;
        } else {
            return false;  // a bare CR or LF, or text after a closing quote
        }
    }
    return row.empty() && field.empty();  // the last row ended by its CRLF
}
