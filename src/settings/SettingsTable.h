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

extern SettingsTextRow g_setPath;
extern SettingsTextRow g_setPrefix;
extern SettingsTextRow g_setSuffix;

// Byte rows, in the order a settings file stores them.
extern SettingsByteRow g_setDest;
extern SettingsByteRow g_setAppend;
extern SettingsByteRow g_setBurst;
extern SettingsByteRow g_setNormalData;
extern SettingsByteRow g_setAppData;
extern SettingsByteRow g_setAutoSync;
extern SettingsByteRow g_setClearMemory;
extern SettingsByteRow g_setBtInterval;
extern SettingsByteRow g_setClock;
extern SettingsByteRow g_setAttachSerial;
extern SettingsByteRow g_setAttachTime;
extern SettingsByteRow g_setAttachType;
extern SettingsByteRow g_setDataDelim;
extern SettingsByteRow g_setRecordDelim;
extern SettingsByteRow g_setBtLog;
extern SettingsByteRow g_setNonCompliant;
extern SettingsByteRow g_setOpt1034;
extern SettingsByteRow g_setOpt1033;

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
    char dest = '0', append = '0', burst = '1', normalData = '1', appData = '1',
         autoSync = '0', clearMemory = '0', btInterval = '0', clock = '0',
         attachSerial = '0', attachTime = '0', attachType = '0', dataDelim = '4',
         recordDelim = '4', btLog = '0', nonCompliant = '0', opt1034 = '0', opt1033 = '1';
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
struct SlotSettings {
    std::string path, prefix, suffix;
    char dest = 0, append = 0, burst = 0, normalData = 0, appData = 0, autoSync = 0, clearMemory = 0,
         btInterval = 0, clock = 0, attachSerial = 0, attachTime = 0, attachType = 0, dataDelim = 0,
         recordDelim = 0, btLog = 0, nonCompliant = 0, opt1034 = 0, opt1033 = 0;

    static SlotSettings Capture(int slot);
    // The flag tests of the table on a copied value.
    static bool OnUnlessZero(char value) { return value != '0'; }
    static bool OnOnlyIfOne(char value) { return value == '1'; }
};
