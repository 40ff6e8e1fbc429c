// FormatLine over arbitrary decoded records and settings: the line always fits its buffer
// with its zero byte, or is refused whole.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "device/PortTables.h"
#include "settings/SettingsStorage.h"
#include "settings/SettingsTable.h"
#include "settings/SyncData.h"
#include "sync/DecodedRecord.h"
#include "sync/LineFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built on the first input and kept for all later ones. The program folder is set before the
    // object is constructed.
    static CSyncData* syncData = [] {
        SetProgramFolder("/tmp/pendra-fuzz-format");
        return new CSyncData;
    }();
    if (size < 26) return 0;  // the fixed fields below take 25 bytes
    const int port = 5;
    size_t at = 0;
    auto next = [&] { return data[at++]; };
    g_setAttachSerial[port] = static_cast<char>(next());
    g_setAttachType[port] = static_cast<char>(next());
    g_setAttachTime[port] = static_cast<char>(next());
    g_setOpt1033[port] = static_cast<char>(next());
    g_setDataDelim[port] = static_cast<char>(next());
    g_setRecordDelim[port] = static_cast<char>(next());
    g_longLength[port] = next() & 1;
    // The masks bound these fields whatever the input: type 0 to 63, kind 0 or 1, extra 0 to 127.
    g_recType = next() & 0x3F;
    g_recKind[0] = next() & 1;
    g_recExtra = next() & 0x7F;
    for (int i = 0; i < 4; ++i) g_recStamp[i] = next();
    uint8_t model[kIdentSize];
    for (int i = 0; i < kIdentSize; ++i) model[i] = next();
    StoreIdent(g_modelReply[port], model, kIdentSize);
    // The rest: prefix length, suffix length (each up to 255), then the data.
    const size_t rest = size - at;
    // The last ident byte doubles as the prefix length, capped at a third of the rest so that data
    // bytes remain: a byte of 200 with 30 bytes left gives 10.
    const size_t prefixLength = std::min<size_t>(data[at - 1] % 256, rest / 3);
    const std::string prefix(reinterpret_cast<const char*>(data + at), prefixLength);
    // The stored prefix ends at its first zero byte, while the read position still moves on by the
    // full uncut length.
    g_setPrefix.Set(port, prefix.substr(0, prefix.find('\0')));
    at += prefixLength;
    const size_t dataLength = std::min<size_t>(size - at, kMaxRecordData);
    std::memcpy(g_recData, data + at, dataLength);
    g_recData[dataLength] = 0;
    g_recLength = static_cast<int32_t>(dataLength);
    // The suffix length follows from the data length: 10 data bytes give ten 's' characters.
    g_setSuffix.Set(port, std::string(static_cast<size_t>(dataLength % 256), 's'));

    // A non-zero mark in the last byte, so a line that fills the buffer passes the check below
    // only if FormatLine wrote the zero there itself.
    g_outLine[kOutLineSize - 1] = 'G';
    const int n = syncData->FormatLine(port);
    // A refused line must leave an empty string behind. Otherwise the range of n is tested before
    // n is used as an index.
    if (n == kLineTooLong) {
        if (g_outLine[0] != 0) __builtin_trap();
    } else if (n < 0 || n >= kOutLineSize || g_outLine[n] != 0) {
        __builtin_trap();
    }
    return 0;
}
