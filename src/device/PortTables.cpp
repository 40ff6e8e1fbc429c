/*
 * Defines the storage behind the per-port tables, sets their start-up values and copies identity
 * replies in and out as text. A load-time call to ResetPortTables runs after the definitions above
 * it, replacing the zeros of static storage where needed. Identity bytes are copied by relaxed
 * atomics one at a time, so a copy orders no other data between threads.
 */
#include "device/PortTables.h"

std::atomic<int32_t> g_portHandle[kPortCount];
std::atomic<uint8_t> g_portMark[kPortCount];
std::atomic<uint8_t> g_portState[kPortCount];
std::atomic<uint8_t> g_portLink[kPortCount];
std::atomic<uint32_t> g_rxState[kPortCount];
std::atomic<int32_t> g_rxCount[kPortCount];
ReplyEntry g_rxBuf[kPortCount];
IdentEntry g_modelReply[kPortCount];
IdentEntry g_versionReply[kPortCount];
std::atomic<int32_t> g_recordCount[kPortCount];
std::atomic<uint8_t> g_longLength[kPortCount];
std::atomic<int32_t> g_dataLength[kPortCount];
std::atomic<uint8_t*> g_dataBuf[kPortCount];
std::atomic<int32_t> g_blockLength[kPortCount];
std::atomic<uint8_t> g_dataPending[kPortCount];

std::atomic<uint8_t> g_commThreadRun;
std::atomic<uint8_t> g_btCheckRequest;
std::atomic<uint8_t> g_syncRequest;
std::atomic<uint8_t> g_syncBusy;
std::atomic<int32_t> g_listCount;

void ResetPortTables() {
    for (int n = 0; n < kPortCount; ++n) {
        g_portMark[n] = 0;
        for (auto& c : g_modelReply[n]) c.store(0, std::memory_order_relaxed);
        for (auto& c : g_versionReply[n]) c.store(0, std::memory_order_relaxed);
        // Only the number is overwritten, nothing is closed, so an open descriptor must be closed
        // before a reset.
        g_portHandle[n] = -1;
        g_portState[n] = 0;
        g_rxState[n] = 0;
        g_rxCount[n] = 0;
        g_recordCount[n] = 0;
    }
}

namespace {
// From program load on, no port has a handle (0 would be a real descriptor).
[[maybe_unused]] const bool g_tablesAtLoad = (ResetPortTables(), true);
}  // namespace

// Storing 4 bytes changes indexes 0 to 3 and leaves 4 to 10 as they were.
void StoreIdent(IdentEntry& entry, const uint8_t* bytes, size_t count) {
    if (count > static_cast<size_t>(kIdentSize)) count = kIdentSize;
    for (size_t i = 0; i < count; ++i)
        entry[i].store(static_cast<char>(bytes[i]), std::memory_order_relaxed);
}

void ReplaceIdent(IdentEntry& entry, const uint8_t* bytes, size_t count) {
    if (count > static_cast<size_t>(kIdentSize)) count = kIdentSize;
    // The test against count comes before the read, so bytes is never read past its end; a count
    // of 4 gives 4 bytes and 7 zeros.
    for (size_t i = 0; i < static_cast<size_t>(kIdentSize); ++i)
        entry[i].store(i < count ? static_cast<char>(bytes[i]) : '\0', std::memory_order_relaxed);
}

std::string IdentTextFrom(const IdentEntry& entry, size_t from) {
    std::string text;
    // A full entry has no terminating zero, so this bound ends the text; a start of 11 or more
    // yields an empty string.
    for (size_t i = from; i < static_cast<size_t>(kIdentSize); ++i) {
        char c = entry[i].load(std::memory_order_relaxed);
        if (c == 0) break;
        text.push_back(c);
    }
    return text;
}

std::string IdentText(const IdentEntry& entry) { return IdentTextFrom(entry, 0); }

char IdentByte(const IdentEntry& entry, size_t index) {
    if (index >= static_cast<size_t>(kIdentSize)) return 0;
    return entry[index].load(std::memory_order_relaxed);
}

std::string ModelText(int port) {
    if (!IsValidPort(port)) return {};
    return IdentText(g_modelReply[port]);
}
