// Texts of the download archive: times as a person reads them, the date of --since, CSV
// fields, and the archive's options file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Seconds since 1970-01-01 UTC, now.
int64_t UnixTimeNow();
// "2024-03-05 14:07:09" in the PC's local time.
std::string LocalTimeText(int64_t seconds);
// "20240305-140709" in the PC's local time, for file names on every system.
std::string LocalTimeStamp(int64_t seconds);
// The start of the local day "YYYY-MM-DD" (exactly that form, a real date); false otherwise.
bool ParseLocalDate(const std::string& text, int64_t* seconds);

// One field of a CSV row (RFC 4180): quoted, with its quotes doubled, when it holds a comma,
// a quote, a carriage return or a line feed; as it is otherwise.
std::string CsvField(std::string_view text);
// The bytes as UTF-8 text: whole UTF-8 characters kept, every other byte read as the
// Latin-1 character of its value.
std::string Utf8FromBytes(std::string_view bytes);
// Two hexadecimal digits per byte, upper case, no separator.
std::string HexBytes(const void* data, size_t size);

// The "name = value" lines of an options file beside the archive (archive.conf,
// central.conf), blanks around name and value trimmed, in order; blank lines and lines
// starting with # are skipped. `take` returns false to stop. False when the file cannot be
// opened (a missing file among them).
bool ReadOptionLines(const std::string& path,
                     const std::function<bool(const std::string& name, const std::string& value)>& take);

// central.conf, beside archive.db, names the central database the archive is copied to.
inline constexpr const char* kCentralConfigName = "central.conf";
// True when central.conf in `folder` has a "central = ..." line with a value: downloads not
// yet copied there are then kept past the retention, to be copied once it can be reached.
bool CentralCopyConfigured(const std::string& folder);

// archive.conf, beside archive.db: "retention-days = N" (0 keeps every download). Lines
// starting with # are comments.
inline constexpr int kDefaultRetentionDays = 365;
inline constexpr const char* kArchiveConfigName = "archive.conf";
// The retention of archive.conf in `folder`; the file is written with the default when
// missing. A value that cannot be read gives the default and a sentence in `notice`.
int LoadRetentionDays(const std::string& folder, std::string* notice);
// Writes archive.conf with `days` (atomically); false when it could not be written.
bool SaveRetentionDays(const std::string& folder, int days);
