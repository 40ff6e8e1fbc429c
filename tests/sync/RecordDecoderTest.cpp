#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/BlockBuffer.h"
#include "settings/SettingsTable.h"
#include "sync/DecodedRecord.h"
#include "sync/RecordDecoder.h"

namespace {
using Bytes = std::vector<uint8_t>;

// A block: its 3-byte header and the record bytes.
Bytes Block(const Bytes& records) {
    const size_t n = records.size() + 3;
    Bytes b = {uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    b.insert(b.end(), records.begin(), records.end());
    return b;
}

std::string Data() { return std::string(g_recData, g_recLength > 0 ? size_t(g_recLength) : 0); }
Bytes Stamp() { return Bytes(g_recStamp, g_recStamp + 4); }

const Bytes kStamp = {0x60, 0xCB, 0x21, 0xC9};
}  // namespace

TEST(RecordDecoderTest, DecodesBothLengthFormsAndTheirTrailers) {
    struct Case {
        const char* name;
        bool longLength;
        Bytes record;
        uint8_t type;
        std::string data;
        uint8_t kind0, kind1, extra;
    };
    const Case cases[] = {
        {"one-byte normal", false, {0x0A, 0x06, '1', '2', '3', '4', '5', 0x60, 0xCB, 0x21, 0xC9}, 6, "12345", 1, 1, 1},
        {"one-byte compliant application", false,
         {0x0C, 0x06, '1', '2', '3', '4', '5', 0x60, 0xCB, 0x21, 0xC9, 0xFF, 0x85}, 6, "12345", 0, 0, 5},
        {"one-byte non-compliant application", false,
         {0x0C, 0x06, '1', '2', '3', '4', '5', 0x60, 0xCB, 0x21, 0xC9, 0xFF, 0x05}, 6, "12345", 0, 1, 5},
        {"two-byte normal", true, {0x00, 0x0C, 0x06, '1', '2', '3', '4', '5', 0x60, 0xCB, 0x21, 0xC9}, 6, "12345", 1, 1, 1},
        {"two-byte application", true,
         {0x00, 0x0E, 0x06, '1', '2', '3', '4', '5', 0x60, 0xCB, 0x21, 0xC9, 0xFF, 0xFF}, 6, "12345", 0, 0, 0x7F},
        {"0x54 one-byte", false, {0x06, 0x54, 'A', 0x60, 0xCB, 0x21, 0xC9}, 10, "A", 1, 1, 1},
        {"0x54 two-byte", true, {0x00, 0x08, 0x54, 'A', 0x60, 0xCB, 0x21, 0xC9}, 20, "A", 1, 1, 1},
        {"0x95 one-byte", false, {0x06, 0x95, 'A', 0x60, 0xCB, 0x21, 0xC9}, 11, "A", 1, 1, 1},
        {"0x95 two-byte", true, {0x00, 0x08, 0x95, 'A', 0x60, 0xCB, 0x21, 0xC9}, 21, "A", 1, 1, 1},
        {"no data (L = 6)", false, {0x05, 0x02, 0x60, 0xCB, 0x21, 0xC9}, 2, "", 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes block = Block(c.record);
        int32_t readPos = 3;
        ASSERT_EQ(DecodeRecordFrom(block.data(), int32_t(block.size()), c.longLength, false, readPos),
                  DecodeResult::Decoded);
        EXPECT_EQ(readPos, int32_t(3 + c.record.size()));
        EXPECT_EQ(g_recType, c.type);
        EXPECT_EQ(Data(), c.data);
        EXPECT_EQ(g_recData[c.data.size()], 0);
        EXPECT_EQ(Stamp(), kStamp);
        EXPECT_EQ(g_recKind[0], c.kind0);
        EXPECT_EQ(g_recKind[1], c.kind1);
        EXPECT_EQ(g_recExtra, c.extra);
    }
}

TEST(RecordDecoderTest, BurstModePassesOverFfRecordsOnly) {
    const Bytes first = {0x0A, 0x06, '1', '2', '3', '4', '5', 0x60, 0xCB, 0x21, 0xC9};
    const Bytes ff = {0x06, 0xFF, 'Z', 0x61, 0x00, 0x00, 0x00};
    Bytes records = first;
    records.insert(records.end(), ff.begin(), ff.end());
    Bytes block = Block(records);
    int32_t readPos = 3;
    ASSERT_EQ(DecodeRecordFrom(block.data(), int32_t(block.size()), false, true, readPos), DecodeResult::Decoded);
    EXPECT_EQ(DecodeRecordFrom(block.data(), int32_t(block.size()), false, true, readPos), DecodeResult::PassedOver);
    EXPECT_EQ(readPos, int32_t(block.size()));
    EXPECT_EQ(Data(), "12345") << "the decoded record keeps the previous record";
    EXPECT_EQ(g_recType, 6);

    readPos = 3 + int32_t(first.size());
    EXPECT_EQ(DecodeRecordFrom(block.data(), int32_t(block.size()), false, false, readPos), DecodeResult::Decoded);
    EXPECT_EQ(g_recType, 63) << "without burst mode the record decodes with type 63";
    EXPECT_EQ(Data(), "Z");
}

TEST(RecordDecoderTest, RecordsThatRunPastTheBlockAreNotDecoded) {
    struct Case {
        const char* name;
        bool longLength;
        Bytes records;
        int32_t startAt;
        DecodeResult result;
    };
    const Case cases[] = {
        {"length past the end", false, {0x20, 0x06, '1', '2'}, 3, DecodeResult::PastBlockEnd},
        {"two-byte length past the end", true, {0x01, 0x00, 0x06, '1'}, 3, DecodeResult::PastBlockEnd},
        {"a pass-over past the end", false, {0x20, 0xFF, '1'}, 3, DecodeResult::PastBlockEnd},
        {"reading position at the end", false, {0x05, 0x02, 1, 2, 3, 4}, 9, DecodeResult::PastBlockEnd},
        {"only the length byte left", true, {0x00}, 3, DecodeResult::PastBlockEnd},
        {"zero two-byte length", true, {0x00, 0x00, 0x02, 1, 2, 3, 4}, 3, DecodeResult::Malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes block = Block(c.records);
        block.insert(block.end(), 64, 0xEE);  // bytes past the block: never to be read
        std::memset(g_recData, 'q', 4);
        g_recLength = 4;
        int32_t readPos = c.startAt;
        EXPECT_EQ(DecodeRecordFrom(block.data(), int32_t(3 + c.records.size()), c.longLength, true, readPos),
                  c.result);
        EXPECT_EQ(readPos, c.startAt);
        EXPECT_EQ(Data(), "qqqq") << "the decoded record is untouched";
    }
}

TEST(RecordDecoderTest, RecordsShorterThanTheirFixedFieldsAreSkippedNotDecoded) {
    struct Case {
        const char* name;
        bool longLength;
        Bytes shortRecord;
    };
    const Case cases[] = {
        {"one-byte length 0", false, {0x00}},
        {"one-byte length 4 (L = 5)", false, {0x04, 0x02, 1, 2, 3}},
        {"one-byte trailer without room for data", false, {0x06, 0x02, 1, 2, 3, 0xFF, 0x85}},
        {"two-byte L = 6", true, {0x00, 0x06, 0x02, 1, 2, 3}},
        {"two-byte trailer without room for data", true, {0x00, 0x08, 0x02, 1, 2, 3, 0xFF, 0x85}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes records = c.shortRecord;
        const Bytes good = c.longLength ? Bytes{0x00, 0x08, 0x02, 'G', 0x60, 0xCB, 0x21, 0xC9}
                                        : Bytes{0x06, 0x02, 'G', 0x60, 0xCB, 0x21, 0xC9};
        records.insert(records.end(), good.begin(), good.end());
        const Bytes block = Block(records);
        std::memset(g_recData, 'q', 4);
        g_recLength = 4;
        int32_t readPos = 3;
        EXPECT_EQ(DecodeRecordFrom(block.data(), int32_t(block.size()), c.longLength, true, readPos),
                  DecodeResult::TooShort);
        EXPECT_EQ(readPos, int32_t(3 + c.shortRecord.size())) << "moved past the short record";
        EXPECT_EQ(Data(), "qqqq") << "the decoded record is untouched";
        EXPECT_EQ(DecodeRecordFrom(block.data(), int32_t(block.size()), c.longLength, true, readPos),
                  DecodeResult::Decoded);
        EXPECT_EQ(Data(), "G");
        EXPECT_EQ(readPos, int32_t(block.size()));
    }
}

TEST(RecordDecoderTest, OversizeRecordsAreReportedAndSkipped) {
    const int n = kMaxRecordData + 1;
    const int length = n + 7;  // two-byte form, no trailer
    Bytes records = {uint8_t(length >> 8), uint8_t(length), 0x01};
    records.insert(records.end(), size_t(n), 'X');
    records.insert(records.end(), kStamp.begin(), kStamp.end());
    Bytes after = {0x00, 0x08, 0x02, 'Y', 0x60, 0xCB, 0x21, 0xC9};
    records.insert(records.end(), after.begin(), after.end());
    Bytes block = Block(records);
    int32_t readPos = 3;
    EXPECT_EQ(DecodeRecordFrom(block.data(), int32_t(block.size()), true, true, readPos), DecodeResult::Oversize);
    EXPECT_EQ(readPos, 3 + length);
    EXPECT_EQ(DecodeRecordFrom(block.data(), int32_t(block.size()), true, true, readPos), DecodeResult::Decoded);
    EXPECT_EQ(Data(), "Y");

    // The largest record that fits is decoded whole.
    const int fit = kMaxRecordData;
    Bytes big = {uint8_t((fit + 7) >> 8), uint8_t(fit + 7), 0x01};
    big.insert(big.end(), size_t(fit), 'Z');
    big.insert(big.end(), kStamp.begin(), kStamp.end());
    Bytes block2 = Block(big);
    readPos = 3;
    ASSERT_EQ(DecodeRecordFrom(block2.data(), int32_t(block2.size()), true, true, readPos), DecodeResult::Decoded);
    EXPECT_EQ(g_recLength, fit);
    EXPECT_EQ(g_recData[fit], 0);
}

TEST(RecordDecoderTest, TheVersionReplyPicksTheLengthForm) {
    struct Case {
        const char* version;
        uint8_t longLength;
    };
    const Case cases[] = {{"xx2xx35", 1}, {"xxxxx02", 0}, {"xx0xx31", 1}, {"xx1xx35", 0},
                          {"xxxxx03", 1}, {"xxxxx42", 1}, {"xxxxx45", 1}, {"xxxxx43", 0}, {"", 0}};
    for (const auto& c : cases) {
        ResetPortTables();
        StoreIdent(g_versionReply[12], reinterpret_cast<const uint8_t*>(c.version), strlen(c.version));
        ASSERT_TRUE(PrepareRecordBufferFor(12));
        EXPECT_EQ(g_longLength[12], c.longLength) << c.version;
        EXPECT_NE(g_dataBuf[12].load(), nullptr);
        ReleaseBlockBuffer(12);
    }
}

TEST(RecordDecoderTest, APortBlockIsReadOnlyAsFarAsItWasStored) {
    ASSERT_TRUE(AllocateBlockBuffer(2));
    const Bytes block = Block({0x0A, 0x06, '1', '2', '3', '4', '5', 0x60, 0xCB, 0x21, 0xC9});
    std::memcpy(g_dataBuf[2].load(), block.data(), block.size());
    g_dataLength[2] = int32_t(block.size()) - 1;  // the last byte never arrived
    g_setBurst[2] = '1';
    int32_t readPos = 3;
    EXPECT_EQ(DecodeRecordAt(2, readPos), DecodeResult::PastBlockEnd);
    g_dataLength[2] = int32_t(block.size());
    EXPECT_EQ(DecodeRecordAt(2, readPos), DecodeResult::Decoded);
    ReleaseBlockBuffer(2);
    readPos = 3;
    EXPECT_EQ(DecodeRecordAt(2, readPos), DecodeResult::PastBlockEnd) << "a released buffer is never read";
}

TEST(RecordDecoderTest, APushedBlockIsAWholeRecordOnlyWhenItDecodesToItsVeryEnd) {
    const Bytes shortRecord = {0x09, 0x01, 'A', 'B', 'C', 'D', 0x60, 0xCB, 0x21, 0xC9};  // 1 + 9 bytes
    const Bytes longRecord = {0x00, 0x0B, 0x01, 'A', 'B', 'C', 'D', 0x60, 0xCB, 0x21, 0xC9};
    Bytes twoRecords = shortRecord;
    twoRecords.insert(twoRecords.end(), shortRecord.begin(), shortRecord.end());
    Bytes trailing = shortRecord;
    trailing.push_back(0x55);
    Bytes wrongHeader = Block(shortRecord);
    wrongHeader[2] += 1;
    // A two-byte length naming more data than the decoded record holds.
    const int32_t big = kMaxRecordData + 8 + 1;
    Bytes oversize = {uint8_t(big >> 8), uint8_t(big), 0x01};
    oversize.resize(static_cast<size_t>(big), 'X');
    struct Case {
        const char* name;
        Bytes block;
        bool longLength;
        bool whole;
    };
    const Case cases[] = {
        {"one record, one-byte length", Block(shortRecord), false, true},
        {"one record, two-byte length", Block(longRecord), true, true},
        {"the other length form", Block(shortRecord), true, false},
        {"two records", Block(twoRecords), false, false},
        {"a byte after the record", Block(trailing), false, false},
        {"a header that is not the block's length", wrongHeader, false, false},
        {"a record running past the block", Block(Bytes(shortRecord.begin(), shortRecord.end() - 2)), false, false},
        {"a record shorter than its fixed fields", Block({0x03, 0x01, 0x60, 0xCB}), false, false},
        {"more data than a record holds", Block(oversize), true, false},
        {"nothing but a header", Block({}), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_recLength = -7;  // the decoded record is left alone either way
        EXPECT_EQ(IsWholeRecordBlock(c.block.data(), static_cast<int32_t>(c.block.size()), c.longLength), c.whole);
        EXPECT_EQ(g_recLength, -7);
    }
}
