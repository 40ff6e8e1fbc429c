// The receive state machine driven byte by byte, as the receive thread drives it.
#include <gtest/gtest.h>

#include "support/DeviceFixture.h"

using ReceiveMachineTest = DeviceTest;

TEST_F(ReceiveMachineTest, IdlePortsDropStrayBytesAndTakePushedBlocks) {
    ASSERT_TRUE(AllocateBlockBuffer(3));
    Feed(3, {0x41, 0x42, 0x43});
    EXPECT_EQ(g_rxState[3], kRxIdle);
    EXPECT_EQ(g_dataLength[3], 0);

    // 0x03 opens a pushed block. The next three bytes give a length that includes themselves: 5 is
    // three header bytes and the two bytes 0x41 and 0x42. The opening 0x03 and the closing 0x7E
    // are not stored.
    Feed(3, {0x03, 0x00, 0x00, 0x05, 0x41, 0x42, 0x7E});
    EXPECT_EQ(g_rxState[3], kRxIdle);
    EXPECT_EQ(g_dataLength[3], 5);
    const uint8_t* b = g_dataBuf[3];
    EXPECT_EQ((std::vector<uint8_t>(b, b + 5)), (std::vector<uint8_t>{0x00, 0x00, 0x05, 0x41, 0x42}));
    EXPECT_EQ(sink_.Ports(), (std::vector<int>{3}));
    EXPECT_EQ(g_dataPending[3], 0);
}

TEST_F(ReceiveMachineTest, RequestedBlocksAndBurstsCompleteWithoutNotice) {
    ASSERT_TRUE(AllocateBlockBuffer(4));
    // The state is set by hand, in place of the command that would ask for the record. The 0x55
    // ahead of the 0x03 is skipped.
    g_rxState[4] = kRxRecordRequested;
    Feed(4, {0x55, 0x03, 0x00, 0x00, 0x05, 0x41, 0x42, 0x7E});
    EXPECT_EQ(g_rxState[4], kRxIdle);
    EXPECT_EQ(g_dataLength[4], 5);
    EXPECT_TRUE(sink_.Ports().empty()) << "a requested block is no pushed block";

    g_rxState[4] = kRxBurstHeader;
    g_dataLength[4] = 0;
    // A burst starts directly with its length, here 00 01 00 = 256, and ends by count alone. The
    // loop adds 252 bytes to the three of the header, with 0x03 and 0x7E among them as plain data.
    Feed(4, {0x00, 0x01, 0x00});
    for (int i = 3; i < 255; ++i) g_device.OnReceivedByte(4, static_cast<uint8_t>(i));
    EXPECT_EQ(g_rxState[4], kRxBurstBody) << "255 bytes of 256";
    g_device.OnReceivedByte(4, 0xAA);
    EXPECT_EQ(g_rxState[4], kRxIdle);
    EXPECT_EQ(g_dataLength[4], 256);
    EXPECT_EQ(g_dataBuf[4].load()[255], 0xAA);
    // On an idle port 0x03 opens a new block, which sets the length back to 0.
    g_device.OnReceivedByte(4, 0x03);
    EXPECT_EQ(g_dataLength[4], 0) << "after the burst the port is idle again";
}

TEST_F(ReceiveMachineTest, TwoPortsInterleaveWithoutMixingTheirBlocks) {
    ASSERT_TRUE(AllocateBlockBuffer(3));
    ASSERT_TRUE(AllocateBlockBuffer(5));
    g_rxState[5] = kRxRecordRequested;
    // Port 3 is cut off inside its length field while port 5 runs to its end, so header progress
    // has to be kept for each port separately.
    Feed(3, {0x03, 0x00, 0x00});
    Feed(5, {0x03, 0x00, 0x00, 0x04, 0x99});
    Feed(3, {0x06, 0x31});
    Feed(5, {0x7E});
    EXPECT_TRUE(sink_.Ports().empty());
    Feed(3, {0x32, 0x33, 0x7E});
    EXPECT_EQ(sink_.Ports(), (std::vector<int>{3}));
    EXPECT_EQ(g_dataLength[3], 6);
    EXPECT_EQ(g_dataLength[5], 4);
    EXPECT_EQ(g_dataBuf[5].load()[3], 0x99);
}

TEST_F(ReceiveMachineTest, RepliesEndAtTheirTerminatorAndNeverOverflow) {
    g_rxState[2] = kRxReply;
    Feed(2, {'1', '2', '@'});
    EXPECT_EQ(g_rxCount[2], 3);
    EXPECT_EQ(g_rxState[2], kRxIdle);

    g_rxState[2] = kRxReply;
    // Reply bytes are added at the current count, so it is zeroed before each new reply.
    g_rxCount[2] = 0;
    Feed(2, {'1', '2', '3', '4', '5', '@'});
    EXPECT_EQ(g_rxCount[2], 6);
    EXPECT_EQ(g_rxBuf[2][0], '1');
    EXPECT_EQ(g_rxBuf[2][5], '@');

    g_rxState[2] = kRxReply;
    g_rxCount[2] = 0;
    for (int i = 0; i < 300; ++i) g_device.OnReceivedByte(2, 'x');
    EXPECT_EQ(g_rxCount[2], 256) << "bytes past 256 are dropped";
    EXPECT_EQ(g_rxState[2], kRxReply);
    g_device.OnReceivedByte(2, '!');
    EXPECT_EQ(g_rxState[2], kRxIdle) << "the reply still ends at its terminator";
    EXPECT_EQ(g_rxCount[2], 256);
    EXPECT_EQ(g_rxBuf[3][0], 0) << "the next port's reply buffer is untouched";
}

TEST_F(ReceiveMachineTest, BadHeadersAndMissingBuffersEndBlocksSafely) {
    ASSERT_TRUE(AllocateBlockBuffer(6));
    struct Case {
        const char* name;
        std::initializer_list<int> header;
    };
    // The first length, 0x400001, is one more than 4 MiB. The second covers only its own three
    // bytes, and the third not even those.
    const Case cases[] = {
        {"more than a buffer holds", {0x40, 0x00, 0x01}},
        {"no content", {0x00, 0x00, 0x03}},
        {"shorter than its header", {0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Feed(6, {0x03});
        Feed(6, c.header);
        // A bad pushed block returns the port to idle, whereas a bad burst puts it into discard,
        // where even a well-formed block is ignored until the state is changed from outside.
        EXPECT_EQ(g_rxState[6], kRxIdle);
        EXPECT_LE(g_dataLength[6], 3);
        g_rxState[6] = kRxBurstHeader;
        g_dataLength[6] = 0;
        Feed(6, c.header);
        EXPECT_EQ(g_rxState[6], kRxDiscard) << "the rest of a block asked for is dropped, never read as idle bytes";
        Feed(6, {0x03, 0x00, 0x00, 0x05, 'A', 'B', 0x7E});
        EXPECT_EQ(g_rxState[6], kRxDiscard);
        g_rxState[6] = kRxIdle;
    }
    EXPECT_TRUE(sink_.Ports().empty());

    // A port without a buffer: the block's bytes are dropped but its framing is kept, so a
    // reply that follows is read correctly.
    ASSERT_EQ(g_dataBuf[7].load(), nullptr);
    // Length 6 covers three content bytes, so '@', '!' and 0x03 are passed over by count and
    // neither end a reply nor open another block.
    Feed(7, {0x03, 0x00, 0x00, 0x06, '@', '!', 0x03, 0x7E});
    EXPECT_TRUE(sink_.Ports().empty());
    g_rxState[7] = kRxReply;
    g_rxCount[7] = 0;
    Feed(7, {'O', 'K', '@'});
    EXPECT_EQ(g_rxCount[7], 3);
    EXPECT_EQ(g_rxState[7], kRxIdle);
}
