// The settings table: one entry per slot for every synchronisation option. Slot n (0-255)
// belongs to COMn, slot 256 is the common ("All") slot and the template for new collectors.
// Option values are ASCII characters ('0', '1', ...), never numbers.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

inline constexpr int kSlotCount = 257;
inline constexpr int kCommonSlot = 256;
inline constexpr int kTextEntrySize = 256;            // bytes per text entry, zero included
inline constexpr int kMaxTextLength = kTextEntrySize - 1;

inline bool IsValidSlot(int slot) { return slot >= 0 && slot < kSlotCount; }

// A text row: 257 entries of at most 255 characters. Entries are read and written whole
// under the row's lock, so a reader never sees half of a rewrite.
class SettingsTextRow {
public:
    // The entry's text (empty for a slot outside the table).
    std::string Get(int slot) const;
    // Stores the text; refuses (returns false, entry unchanged) a text longer than 255
    // characters, a text holding a zero byte, or a slot outside the table.
    bool Set(int slot, std::string_view text);

private:
    /// Guards `entries`; held only for the copy in or out.
    mutable std::mutex lock_;
    std::array<std::array<char, kTextEntrySize>, kSlotCount> entries_{};
};

using SettingsByteRow = std::atomic<char>[kSlotCount];

// The table of settings rows, the one list of them: every row's declaration and
// definition, its default, its field in a slot's copy (SlotSettings), the copy itself
// (Capture, CopySlot) and the settings file's layout are made from it. A new row is one
// line here (and its place in the dialogs and the line formatter).
//
// X(row, field[, default]): the table's row, its field in SlotSettings (and, for a byte
// row, in SettingsDefaults) and a byte row's built-in default. The text rows, in file order
// (their defaults are the settings file's: the path template, empty prefix and suffix):
#define PENDRA_SETTINGS_TEXT_ROWS(X) \
    X(g_setPath, path)               \
    X(g_setPrefix, prefix)           \
    X(g_setSuffix, suffix)
// The byte rows a settings file stores after the path's 0x0A, in file order.
#define PENDRA_SETTINGS_HEAD_BYTE_ROWS(X)   \
    X(g_setDest, dest, '0')                 \
    X(g_setAppend, append, '0')             \
    X(g_setBurst, burst, '1')               \
    X(g_setNormalData, normalData, '1')     \
    X(g_setAppData, appData, '1')           \
    X(g_setAutoSync, autoSync, '0')         \
    X(g_setClearMemory, clearMemory, '0')   \
    X(g_setBtInterval, btInterval, '0')     \
    X(g_setClock, clock, '0')               \
    X(g_setAttachSerial, attachSerial, '0') \
    X(g_setAttachTime, attachTime, '0')     \
    X(g_setAttachType, attachType, '0')     \
    X(g_setDataDelim, dataDelim, '4')       \
    X(g_setRecordDelim, recordDelim, '4')   \
    X(g_setBtLog, btLog, '0')
// The byte rows it stores after the suffix's zero byte: g_setOpt1034 is the reserved flag,
// g_setOpt1033 the flag that attaches the application status value.
#define PENDRA_SETTINGS_TAIL_BYTE_ROWS(X)   \
    X(g_setNonCompliant, nonCompliant, '0') \
    X(g_setOpt1034, reserved, '0')          \
    X(g_setOpt1033, appStatus, '1')
#define PENDRA_SETTINGS_BYTE_ROWS(X) PENDRA_SETTINGS_HEAD_BYTE_ROWS(X) PENDRA_SETTINGS_TAIL_BYTE_ROWS(X)

#define PENDRA_DECLARE_TEXT_ROW(row, field) extern SettingsTextRow row;
#define PENDRA_DECLARE_BYTE_ROW(row, field, fallback) extern SettingsByteRow row;
PENDRA_SETTINGS_TEXT_ROWS(PENDRA_DECLARE_TEXT_ROW)
PENDRA_SETTINGS_BYTE_ROWS(PENDRA_DECLARE_BYTE_ROW)
#undef PENDRA_DECLARE_TEXT_ROW
#undef PENDRA_DECLARE_BYTE_ROW

// The slot the synchronisation settings dialog edits and SaveSettings writes.
extern std::atomic<int32_t> g_settingsSlot;

// Destination codes of g_setDest.
inline constexpr char kDestFile = '0';
inline constexpr char kDestExcel = '1';
inline constexpr char kDestNotepad = '2';

// Flag tests: "on unless '0'" (a zero byte counts as on) and "on only if '1'".
inline bool OnUnlessZero(const SettingsByteRow& row, int slot) {
    return row[slot].load(std::memory_order_relaxed) != '0';
}
inline bool OnOnlyIfOne(const SettingsByteRow& row, int slot) {
    return row[slot].load(std::memory_order_relaxed) == '1';
}
inline char SettingCode(const SettingsByteRow& row, int slot) {
    return row[slot].load(std::memory_order_relaxed);
}

// Delimiter tables: the dialog's list texts in code order, and the bytes each code writes.
// A code outside a table writes nothing.
inline constexpr std::array<std::string_view, 6> kDataDelimiterNames = {
    "None", "Tab", "Space", "Comma", "Semicolon", "Pipe"};
inline constexpr std::array<std::string_view, 5> kRecordDelimiterNames = {
    "None", "CR", "LF", "TAB", "CR+LF"};
std::string_view DataDelimiterBytes(char code);
std::string_view RecordDelimiterBytes(char code);

// Bluetooth check interval table, indexed by code minus '0'. A code outside '0'-'4' has no
// entry: it means no periodic check, like '0'.
inline constexpr std::array<std::string_view, 5> kBtIntervalNames = {
    "Disabled", "10 seconds", "20 seconds", "30 seconds", "1 minute"};
inline constexpr std::array<int, 5> kBtIntervalMs = {0, 10000, 20000, 30000, 60000};
// The timer interval of an interval code: 0 for '0' and for any code outside the table.
int BtIntervalMs(char code);
// True when the code asks for periodic checks ('1'-'4').
bool BtCheckEnabled(char code);

// Built-in defaults of every byte row, in file order (the 14 rows after the path, then
// the Bluetooth log flag, then the three flags after the suffix).
struct SettingsDefaults {
#define PENDRA_DEFAULT_FIELD(row, field, fallback) char field = fallback;
    PENDRA_SETTINGS_BYTE_ROWS(PENDRA_DEFAULT_FIELD)
#undef PENDRA_DEFAULT_FIELD
};
inline constexpr SettingsDefaults kSettingsDefaults{};

// Held by whoever rewrites a slot's rows as a whole (a settings file being read into the
// table, a dialog storing its values) and by SlotSettings::Capture, so a copy is never
// half old and half new. Never held while waiting for anything else.
std::mutex& SettingsRowsLock();

// Gives slot `to` every row of slot `from` (a collector whose own file cannot be read runs
// on the common settings).
void CopySlot(int from, int to);

// A copy of one slot's settings, taken whole. A synchronisation or a pushed record works
// from its copy from start to end, so a dialog saving meanwhile applies from the next one.
// Each field holds the table's row of its line in the table of settings rows (appStatus:
// g_setOpt1033, reserved: g_setOpt1034, every other one the row of its own name).
struct SlotSettings {
#define PENDRA_COPIED_TEXT(row, field) std::string field;
#define PENDRA_COPIED_BYTE(row, field, fallback) char field = 0;
    PENDRA_SETTINGS_TEXT_ROWS(PENDRA_COPIED_TEXT)
    PENDRA_SETTINGS_BYTE_ROWS(PENDRA_COPIED_BYTE)
#undef PENDRA_COPIED_TEXT
#undef PENDRA_COPIED_BYTE

    static SlotSettings Capture(int slot);
    // The flag tests of the table on a copied value.
    static bool OnUnlessZero(char value) { return value != '0'; }
    static bool OnOnlyIfOne(char value) { return value == '1'; }
};
