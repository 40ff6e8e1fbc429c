#include "sync/RecordDecoder.h"

#include <cstring>

#include "device/BlockBuffer.h"
#include "settings/SettingsTable.h"
#include "sync/DecodedRecord.h"

uint8_t g_recType;
char g_recData[kRecordDataSize];
int32_t g_recLength;
uint8_t g_recStamp[4];
uint8_t g_recKind[2];
uint8_t g_recExtra;

bool VersionSelectsLongLength(const IdentEntry& v) {
    const char v2 = IdentByte(v, 2), v5 = IdentByte(v, 5), v6 = IdentByte(v, 6);
    return (v5 == '0' && v6 == '3') || (v5 == '3' && (v2 == '0' || v2 == '2')) ||
           (v5 == '4' && (v6 == '2' || v6 == '5'));
}

DecodeResult DecodeRecordFrom(const uint8_t* b, int32_t blockLength, bool longLength, bool burstPassOver,
                              int32_t& readPos) {
    const int64_t s = readPos;
    const int64_t limit = blockLength < 0 ? 0 : blockLength;
    auto inBlock = [&](int64_t index) { return index >= 0 && index < limit; };
    const int k = longLength ? 2 : 1;
    if (b == nullptr || !inBlock(s) || !inBlock(s + k)) return DecodeResult::PastBlockEnd;

    const int64_t length = longLength ? int64_t(b[s]) * 256 + b[s + 1] : int64_t(b[s]) + 1;
    const uint8_t typeByte = b[s + k];
    if (length < 1) return DecodeResult::Malformed;
    if (s + length > limit) return DecodeResult::PastBlockEnd;

    // A length too short for the length, type and timestamp fields (and the trailer it
    // has) holds no record: it is skipped, and the records after it are still read.
    const int64_t fixedFields = k + 5;
    if (length < fixedFields) {
        readPos = static_cast<int32_t>(s + length);
        return DecodeResult::TooShort;
    }

    if (burstPassOver && typeByte == 0xFF) {
        readPos = static_cast<int32_t>(s + length);
        return DecodeResult::PassedOver;
    }

    // Everything the record's fields name must lie inside the block before anything of
    // the decoded record changes.
    const int64_t trailerAt = s + length - 2;
    if (!inBlock(trailerAt) || !inBlock(s + length - 1)) return DecodeResult::PastBlockEnd;
    const bool trailer = b[trailerAt] == 0xFF;
    int64_t n = trailer ? length - 8 : length - 6;
    if (longLength) n -= 1;
    if (n < 0) {
        readPos = static_cast<int32_t>(s + length);
        return DecodeResult::TooShort;
    }
    const int64_t dataAt = s + k + 1;
    const int64_t copied = n >= 1 ? n : 0;
    if (copied > 0 && !inBlock(dataAt + copied - 1)) return DecodeResult::PastBlockEnd;
    if (!inBlock(dataAt + copied + 3)) return DecodeResult::PastBlockEnd;
    if (n > kMaxRecordData) {
        readPos = static_cast<int32_t>(s + length);
        return DecodeResult::Oversize;
    }

    uint8_t code = typeByte & 0x3F;
    if (!longLength) {
        if (code == 20) code = 10;
        else if (code == 21) code = 11;
    }
    g_recType = code;
    g_recKind[0] = 1;
    g_recKind[1] = 1;
    g_recExtra = 1;
    if (trailer) {
        const uint8_t status = b[s + length - 1];
        g_recKind[0] = 0;
        if (status & 0x80) g_recKind[1] = 0;
        g_recExtra = status & 0x7F;
    }
    g_recLength = static_cast<int32_t>(n);
    if (copied > 0) std::memcpy(g_recData, b + dataAt, static_cast<size_t>(copied));
    g_recData[copied] = 0;
    std::memcpy(g_recStamp, b + dataAt + copied, 4);
    readPos = static_cast<int32_t>(s + length);
    return DecodeResult::Decoded;
}

DecodeResult DecodeRecordAt(int port, int32_t& readPos) {
    if (!IsValidPort(port)) return DecodeResult::PastBlockEnd;
    int32_t stored = g_dataLength[port].load(std::memory_order_acquire);
    if (stored > kBlockBufferSize) stored = kBlockBufferSize;
    return DecodeRecordFrom(g_dataBuf[port].load(), stored, g_longLength[port] == 1,
                            OnOnlyIfOne(g_setBurst, port), readPos);
}

bool PrepareRecordBufferFor(int port) {
    if (!IsValidPort(port)) return false;
    g_longLength[port] = VersionSelectsLongLength(g_versionReply[port]) ? 1 : 0;
    return AllocateBlockBuffer(port);
}
