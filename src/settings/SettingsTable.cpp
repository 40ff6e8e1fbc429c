/*
 * Defines the settings rows from the row lists and reads, copies and translates their values.
 * Whole-slot work (Capture, CopySlot) holds SettingsRowsLock and, inside it, each text row's own
 * lock for one entry at a time; byte rows are atomics and need no second lock.
 */
#include "settings/SettingsTable.h"

#include <cstring>

// As globals the rows start as empty texts and zero bytes; the fallback argument is not applied
// here.
#define PENDRA_DEFINE_TEXT_ROW(row, field) SettingsTextRow row;
#define PENDRA_DEFINE_BYTE_ROW(row, field, fallback) SettingsByteRow row;
PENDRA_SETTINGS_TEXT_ROWS(PENDRA_DEFINE_TEXT_ROW)
PENDRA_SETTINGS_BYTE_ROWS(PENDRA_DEFINE_BYTE_ROW)
#undef PENDRA_DEFINE_TEXT_ROW
#undef PENDRA_DEFINE_BYTE_ROW

std::atomic<int32_t> g_settingsSlot;

std::string SettingsTextRow::Get(int slot) const {
    if (!IsValidSlot(slot)) return {};
    std::lock_guard guard(lock_);
    const auto& entry = entries_[slot];
    return std::string(entry.data(), strnlen(entry.data(), entry.size()));
}

bool SettingsTextRow::Set(int slot, std::string_view text) {
    if (!IsValidSlot(slot) || text.size() > static_cast<size_t>(kMaxTextLength)) return false;
    // Get stops at the first zero byte, so such a text would come back shortened.
    if (text.find('\0') != std::string_view::npos) return false;
    std::lock_guard guard(lock_);
    auto& entry = entries_[slot];
    std::memcpy(entry.data(), text.data(), text.size());
    // Remains of a longer text may follow this zero, but Get never reaches them. A text of 255
    // bytes puts it at index 255, the last.
    entry[text.size()] = 0;
    return true;
}

std::string_view DataDelimiterBytes(char code) {
    switch (code) {
        case '1': return "\t";
        case '2': return " ";
        case '3': return ",";
        case '4': return ";";
        case '5': return "|";
        default: return {};
    }
}

std::string_view RecordDelimiterBytes(char code) {
    switch (code) {
        case '1': return "\r";
        case '2': return "\n";
        case '3': return "\t";
        case '4': return "\r\n";
        default: return {};
    }
}

int BtIntervalMs(char code) {
    // '3' gives index 3 and 30000 ms; a zero byte gives -48 and so 0 ms.
    int index = code - '0';
    if (index < 0 || index >= static_cast<int>(kBtIntervalMs.size())) return 0;
    return kBtIntervalMs[index];
}

bool BtCheckEnabled(char code) { return BtIntervalMs(code) > 0; }

std::mutex& SettingsRowsLock() {
    static std::mutex lock;
    return lock;
}

SlotSettings SlotSettings::Capture(int slot) {
    SlotSettings s;
    // For a slot outside the table the texts are empty and the codes zero bytes, not the built-in
    // defaults.
    if (!IsValidSlot(slot)) return s;
    // The mutex is not recursive, so a caller must not already hold it.
    std::lock_guard guard(SettingsRowsLock());
#define PENDRA_CAPTURE_TEXT(row, field) s.field = row.Get(slot);
#define PENDRA_CAPTURE_BYTE(row, field, fallback) s.field = SettingCode(row, slot);
    PENDRA_SETTINGS_TEXT_ROWS(PENDRA_CAPTURE_TEXT)
    PENDRA_SETTINGS_BYTE_ROWS(PENDRA_CAPTURE_BYTE)
#undef PENDRA_CAPTURE_TEXT
#undef PENDRA_CAPTURE_BYTE
    return s;
}

void CopySlot(int from, int to) {
    if (!IsValidSlot(from) || !IsValidSlot(to) || from == to) return;
    std::lock_guard guard(SettingsRowsLock());
// Get returns its own copy and has released the row's lock before Set takes the same one.
#define PENDRA_COPY_TEXT(row, field) row.Set(to, row.Get(from));
#define PENDRA_COPY_BYTE(row, field, fallback) row[to].store(row[from].load());
    PENDRA_SETTINGS_TEXT_ROWS(PENDRA_COPY_TEXT)
    PENDRA_SETTINGS_BYTE_ROWS(PENDRA_COPY_BYTE)
#undef PENDRA_COPY_TEXT
#undef PENDRA_COPY_BYTE
}
