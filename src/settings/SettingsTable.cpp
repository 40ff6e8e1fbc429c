#include "settings/SettingsTable.h"

#include <cstring>

SettingsTextRow g_setPath;
SettingsTextRow g_setPrefix;
SettingsTextRow g_setSuffix;

SettingsByteRow g_setDest;
SettingsByteRow g_setAppend;
SettingsByteRow g_setBurst;
SettingsByteRow g_setNormalData;
SettingsByteRow g_setAppData;
SettingsByteRow g_setAutoSync;
SettingsByteRow g_setClearMemory;
SettingsByteRow g_setBtInterval;
SettingsByteRow g_setClock;
SettingsByteRow g_setAttachSerial;
SettingsByteRow g_setAttachTime;
SettingsByteRow g_setAttachType;
SettingsByteRow g_setDataDelim;
SettingsByteRow g_setRecordDelim;
SettingsByteRow g_setBtLog;
SettingsByteRow g_setNonCompliant;
SettingsByteRow g_setOpt1034;
SettingsByteRow g_setOpt1033;

std::atomic<int32_t> g_settingsSlot;

std::string SettingsTextRow::Get(int slot) const {
    if (!IsValidSlot(slot)) return {};
    std::lock_guard guard(lock_);
    const auto& entry = entries_[slot];
    return std::string(entry.data(), strnlen(entry.data(), entry.size()));
}

bool SettingsTextRow::Set(int slot, std::string_view text) {
    if (!IsValidSlot(slot) || text.size() > static_cast<size_t>(kMaxTextLength)) return false;
    if (text.find('\0') != std::string_view::npos) return false;
    std::lock_guard guard(lock_);
    auto& entry = entries_[slot];
    std::memcpy(entry.data(), text.data(), text.size());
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
    if (!IsValidSlot(slot)) return s;
    std::lock_guard guard(SettingsRowsLock());
    s.path = g_setPath.Get(slot);
    s.prefix = g_setPrefix.Get(slot);
    s.suffix = g_setSuffix.Get(slot);
    s.dest = SettingCode(g_setDest, slot);
    s.append = SettingCode(g_setAppend, slot);
    s.burst = SettingCode(g_setBurst, slot);
    s.normalData = SettingCode(g_setNormalData, slot);
    s.appData = SettingCode(g_setAppData, slot);
    s.autoSync = SettingCode(g_setAutoSync, slot);
    s.clearMemory = SettingCode(g_setClearMemory, slot);
    s.btInterval = SettingCode(g_setBtInterval, slot);
    s.clock = SettingCode(g_setClock, slot);
    s.attachSerial = SettingCode(g_setAttachSerial, slot);
    s.attachTime = SettingCode(g_setAttachTime, slot);
    s.attachType = SettingCode(g_setAttachType, slot);
    s.dataDelim = SettingCode(g_setDataDelim, slot);
    s.recordDelim = SettingCode(g_setRecordDelim, slot);
    s.btLog = SettingCode(g_setBtLog, slot);
    s.nonCompliant = SettingCode(g_setNonCompliant, slot);
    s.opt1034 = SettingCode(g_setOpt1034, slot);
    s.opt1033 = SettingCode(g_setOpt1033, slot);
    return s;
}

void CopySlot(int from, int to) {
    if (!IsValidSlot(from) || !IsValidSlot(to) || from == to) return;
    std::lock_guard guard(SettingsRowsLock());
    g_setPath.Set(to, g_setPath.Get(from));
    g_setPrefix.Set(to, g_setPrefix.Get(from));
    g_setSuffix.Set(to, g_setSuffix.Get(from));
    for (SettingsByteRow* row :
         {&g_setDest, &g_setAppend, &g_setBurst, &g_setNormalData, &g_setAppData, &g_setAutoSync, &g_setClearMemory,
          &g_setBtInterval, &g_setClock, &g_setAttachSerial, &g_setAttachTime, &g_setAttachType, &g_setDataDelim,
          &g_setRecordDelim, &g_setBtLog, &g_setNonCompliant, &g_setOpt1034, &g_setOpt1033})
        (*row)[to].store((*row)[from].load());
}
