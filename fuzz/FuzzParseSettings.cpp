// ParseSettings over arbitrary files: never reads past the bytes, every text fits its entry.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "settings/SettingsStorage.h"
#include "settings/SettingsTable.h"
#include "settings/SyncData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CSyncData* syncData = [] {
        SetProgramFolder("/tmp/pendra-fuzz-settings");
        return new CSyncData;
    }();
    std::vector<uint8_t> record(data, data + size);  // exact size: a read past it is caught
    syncData->ParseSettings(7, record.data(), static_cast<int>(record.size()));
    if (g_setPath.Get(7).size() > kMaxTextLength || g_setPrefix.Get(7).size() > kMaxTextLength) __builtin_trap();
    // What was read back builds a record that parses to the same values.
    if (auto again = BuildSettingsRecord(7)) {
        const std::string path = g_setPath.Get(7), prefix = g_setPrefix.Get(7), suffix = g_setSuffix.Get(7);
        syncData->ParseSettings(8, again->data(), static_cast<int>(again->size()));
        if (g_setPath.Get(8) != path || g_setPrefix.Get(8) != prefix || g_setSuffix.Get(8) != suffix) __builtin_trap();
        if (g_setOpt1033[8] != g_setOpt1033[7] || g_setDest[8] != g_setDest[7]) __builtin_trap();
    }
    return 0;
}
