/*
 * Checks the six bytes made from a local time, and that SetDeviceClock sends them after a C and
 * returns false when the collector refuses.
 */
#include <gtest/gtest.h>

#include "support/DeviceFixture.h"
#include "sync/QVUtil.h"

TEST(ClockBytesTest, AreTheLocalTimeFieldsAsPlainBytes) {
    EXPECT_EQ(CQVUtil::ClockBytes({2024, 3, 5, 0, 7, 0}), (std::array<uint8_t, 6>{0x18, 0x03, 0x05, 0x00, 0x07, 0x00}));
    EXPECT_EQ(CQVUtil::ClockBytes({2031, 12, 31, 23, 59, 59}),
              (std::array<uint8_t, 6>{0x1F, 0x0C, 0x1F, 0x17, 0x3B, 0x3B}));
    // The first byte counts years from 2000: 2024 gives 24 (0x18), 2300 gives 300, kept as 44.
    EXPECT_EQ(CQVUtil::ClockBytes({2300, 1, 1, 0, 0, 0})[0], uint8_t(300 % 256)) << "the year wraps modulo 256";
}

using SetDeviceClockTest = DeviceTest;

TEST_F(SetDeviceClockTest, SendsAllSevenBytesAndReportsTheAnswer) {
    SetLocalTimeProvider([] { return LocalDateTime{2024, 3, 5, 0, 7, 0}; });
    auto& sim = transport_.Attach(3);
    ASSERT_EQ(g_device.Connect(3), kConnectOk);
    CQVUtil util;
    EXPECT_TRUE(util.SetDeviceClock(3));
    ASSERT_TRUE(sim.ClockBytes());
    EXPECT_EQ(*sim.ClockBytes(), (std::array<uint8_t, 6>{0x18, 0x03, 0x05, 0x00, 0x07, 0x00}));
    // The length is given because the hour is a zero byte, where a plain C string would end after
    // four characters.
    EXPECT_EQ(sim.Commands().back(), std::string("C\x18\x03\x05\x00\x07\x00", 7));

    std::string error;
    sim.AddFault(*velsim::ParseFault("C:refuse", &error));
    EXPECT_FALSE(util.SetDeviceClock(3));
    SetLocalTimeProvider(nullptr);
}
