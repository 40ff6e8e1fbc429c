// DecodeRecord over arbitrary blocks in both length forms: the first byte picks the form
// and the burst rule, the rest is the block.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sync/DecodedRecord.h"
#include "sync/RecordDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool longLength = data[0] & 1;
    const bool burst = data[0] & 2;
    // An exact-size copy, so reading one byte past the block is caught.
    std::vector<uint8_t> block(data + 1, data + size);
    int32_t readPos = 3;
    for (int records = 0; records < 100000; ++records) {
        const int32_t before = readPos;
        const DecodeResult result = DecodeRecordFrom(block.data(), static_cast<int32_t>(block.size()), longLength,
                                                     burst, readPos);
        if (result == DecodeResult::Decoded) {
            if (g_recLength > kMaxRecordData || g_recData[g_recLength > 0 ? g_recLength : 0] != 0) __builtin_trap();
        }
        if (result != DecodeResult::Decoded && result != DecodeResult::PassedOver && result != DecodeResult::Oversize)
            break;
        if (readPos <= before) __builtin_trap();  // every decoded record moves on
    }
    return 0;
}
