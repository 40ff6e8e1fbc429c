#include "sync/RecordDecoder.h"

#include <cstring>

#include "device/BlockBuffer.h"
#include "device/CollectorForm.h"
#include "settings/SettingsTable.h"
#include "sync/DecodedRecord.h"

bool VersionSelectsLongLength(const IdentEntry& v) {
    const char v2 = IdentByte(v, 2), v5 = IdentByte(v, 5), v6 = IdentByte(v, 6);
    return (v5 == '0' && v6 == '3') || (v5 == '3' && (v2 == '0' || v2 == '2')) ||
           (v5 == '4' && (v6 == '2' || v6 == '5'));
}

namespace {
// Where a record's fields lie in its block, as far as its bytes tell; nothing is stored.
struct RecordLayout {
    int64_t end = 0;      // the index after the record (where readPos moves)
    int64_t dataAt = 0;   // its first data byte
    int64_t n = 0;        // its data length
    int64_t copied = 0;   // the data bytes that are copied
    bool trailer = false; // it carries the 0xFF status trailer
    uint8_t typeByte = 0;
};

DecodeResult MeasureRecord(const uint8_t* b, int32_t blockLength, bool longLength, bool burstPassOver,
                           int64_t s, RecordLayout& out) {
    const int64_t limit = blockLength < 0 ? 0 : blockLength;
    auto inBlock = [&](int64_t index) { return index >= 0 && index < limit; };
    const int k = longLength ? 2 : 1;
    if (b == nullptr || !inBlock(s) || !inBlock(s + k)) return DecodeResult::PastBlockEnd;

    const int64_t length = longLength ? int64_t(b[s]) * 256 + b[s + 1] : int64_t(b[s]) + 1;
    out.typeByte = b[s + k];
    if (length < 1) return DecodeResult::Malformed;
    if (s + length > limit) return DecodeResult::PastBlockEnd;
    out.end = s + length;

    // A length too short for the length, type and timestamp fields (and the trailer it
    // has) holds no record: it is skipped, and the records after it are still read.
    const int64_t fixedFields = k + 5;
    if (length < fixedFields) return DecodeResult::TooShort;

    if (burstPassOver && out.typeByte == 0xFF) return DecodeResult::PassedOver;

    // Everything the record's fields name must lie inside the block before anything of
    // the decoded record changes.
    const int64_t trailerAt = s + length - 2;
    if (!inBlock(trailerAt) || !inBlock(s + length - 1)) return DecodeResult::PastBlockEnd;
    out.trailer = b[trailerAt] == 0xFF;
    out.n = out.trailer ? length - 8 : length - 6;
    if (longLength) out.n -= 1;
    if (out.n < 0) return DecodeResult::TooShort;
    out.dataAt = s + k + 1;
    out.copied = out.n >= 1 ? out.n : 0;
    if (out.copied > 0 && !inBlock(out.dataAt + out.copied - 1)) return DecodeResult::PastBlockEnd;
    if (!inBlock(out.dataAt + out.copied + 3)) return DecodeResult::PastBlockEnd;
    if (out.n > kMaxRecordData) return DecodeResult::Oversize;
    return DecodeResult::Decoded;
}
}  // namespace

DecodeResult DecodeRecordFrom(const uint8_t* b, int32_t blockLength, bool longLength, bool burstPassOver,
                              int32_t& readPos) {
    const int64_t s = readPos;
    RecordLayout r;
    const DecodeResult result = MeasureRecord(b, blockLength, longLength, burstPassOver, s, r);
    if (result == DecodeResult::TooShort || result == DecodeResult::PassedOver || result == DecodeResult::Oversize)
        readPos = static_cast<int32_t>(r.end);
    if (result != DecodeResult::Decoded) return result;

    uint8_t code = r.typeByte & 0x3F;
    if (!longLength) {
        if (code == 20) code = 10;
        else if (code == 21) code = 11;
    }
    g_recType = code;
    g_recKind[0] = 1;
    g_recKind[1] = 1;
    g_recExtra = 1;
    if (r.trailer) {
        const uint8_t status = b[r.end - 1];
        g_recKind[0] = 0;
        if (status & 0x80) g_recKind[1] = 0;
        g_recExtra = status & 0x7F;
    }
    g_recLength = static_cast<int32_t>(r.n);
    if (r.copied > 0) std::memcpy(g_recData, b + r.dataAt, static_cast<size_t>(r.copied));
    g_recData[r.copied] = 0;
    std::memcpy(g_recStamp, b + r.dataAt + r.copied, 4);
    readPos = static_cast<int32_t>(r.end);
    return DecodeResult::Decoded;
}

bool IsWholeRecordBlock(const uint8_t* block, int32_t length, bool longLength) {
    if (block == nullptr || length < 4) return false;
    const int32_t announced = (int32_t(block[0]) << 16) | (int32_t(block[1]) << 8) | int32_t(block[2]);
    if (announced != length) return false;
    RecordLayout r;
    return MeasureRecord(block, length, longLength, false, 3, r) == DecodeResult::Decoded && r.end == length;
}

DecodeResult DecodeRecordAt(int port, int32_t& readPos) {
    if (!IsValidPort(port)) return DecodeResult::PastBlockEnd;
    int32_t stored = g_dataLength[port].load(std::memory_order_acquire);
    if (stored > kBlockBufferSize) stored = kBlockBufferSize;
    return DecodeRecordFrom(g_dataBuf[port].load(), stored, CollectorFormOf(port).longLength,
                            OnOnlyIfOne(g_setBurst, port), readPos);
}

bool PrepareRecordBufferFor(int port) {
    if (!IsValidPort(port)) return false;
    g_longLength[port] = VersionSelectsLongLength(g_versionReply[port]) ? 1 : 0;
    return AllocateBlockBuffer(port);
}
