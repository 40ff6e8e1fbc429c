// The Win32 serial transport against a simulated collector on a pseudo-terminal, which the
// test's wrapper maps into the Wine prefix as COM<PENDRA_TEST_COM>.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "device/DeviceComm.h"
#include "device/PortTables.h"
#include "support/DeviceFixture.h"

namespace {
using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

int MappedCom() {
    const char* text = std::getenv("PENDRA_TEST_COM");
    return text ? std::atoi(text) : 0;
}

// Reads single bytes until `terminator` (each read must return exactly one byte once the
// first has come) or the deadline; the bytes read.
std::string ReadUntil(CSerial& serial, int32_t handle, char terminator, int deadlineMs = 10000) {
    std::string text;
    const auto start = Clock::now();
    while (MsSince(start) < deadlineMs) {
        uint8_t byte = 0;
        const int n = serial.Read(handle, &byte, 1);
        if (n == 0) continue;
        EXPECT_EQ(n, 1);
        text.push_back(static_cast<char>(byte));
        if (static_cast<char>(byte) == terminator) break;
    }
    return text;
}

class SerialWindowsTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        com_ = MappedCom();
        if (com_ <= 0) GTEST_SKIP() << "no COM port mapped to a simulator (run through with-sim-port.sh)";
    }
    int com_ = 0;
    CSerial serial_;
};
}  // namespace

TEST_F(SerialWindowsTest, AComNumberWithoutADeviceDoesNotOpen) {
    serial_.lastHandle = 1234;
    EXPECT_EQ(serial_.Open(77, 115200), -1);
    EXPECT_EQ(serial_.lastHandle, -1);
    EXPECT_EQ(serial_.Close(-1), 1) << "nothing to close";
}

TEST_F(SerialWindowsTest, ReadsTakeWhatIsWaitingOneByteAtATimeAndWaitAboutTenMsOtherwise) {
    const int32_t handle = serial_.Open(com_, 115200);
    ASSERT_NE(handle, -1) << "COM" << com_ << " (above COM9 through the device namespace)";
    EXPECT_EQ(serial_.lastHandle, handle);
    EXPECT_NE(serial_.Purge(handle), 0);

    // Nothing waiting: 0, after the first-byte wait and not much later.
    uint8_t byte = 0;
    auto start = Clock::now();
    EXPECT_EQ(serial_.Read(handle, &byte, 1), 0);
    const double silentMs = MsSince(start);
    EXPECT_GE(silentMs, 5.0);
    EXPECT_LT(silentMs, 1000.0);

    // The model reply comes as one piece; single-byte reads return its bytes in order.
    const uint8_t command = 'M';
    EXPECT_EQ(serial_.Write(handle, &command, 1), 1);
    EXPECT_EQ(ReadUntil(serial_, handle, '@'), "QVWIN12345@");
    EXPECT_EQ(serial_.Read(handle, &byte, 1), 0) << "nothing after the terminator";
    EXPECT_FALSE(serial_.LineDropped(handle));
    EXPECT_NE(serial_.Close(handle), 0);
}

TEST_F(SerialWindowsTest, TheDeviceLinkConnectsAndIdentifiesTheCollector) {
    g_device.transport = savedTransport_;  // the platform's serial ports
    ASSERT_EQ(g_device.Connect(com_), kConnectOk);
    EXPECT_EQ(ModelText(com_), "QVWIN12345");
    EXPECT_EQ(g_device.QueryRecordCount(com_), 2);
    EXPECT_TRUE(g_device.ClosePort(com_));
    g_portState[com_] = 0;
}

// With a simulator that drops the line in the middle of its model reply.
TEST_F(SerialWindowsTest, AHungUpLineIsSeenAsDroppedAndTakesNoMoreBytes) {
    if (!std::getenv("PENDRA_TEST_HANGS_UP")) GTEST_SKIP() << "needs the simulator that hangs up";
    const int32_t handle = serial_.Open(com_, 115200);
    ASSERT_NE(handle, -1);
    EXPECT_FALSE(serial_.LineDropped(handle));
    const uint8_t command = 'M';
    EXPECT_EQ(serial_.Write(handle, &command, 1), 1);
    const auto start = Clock::now();
    while (!serial_.LineDropped(handle) && MsSince(start) < 15000) {
        uint8_t byte;
        serial_.Read(handle, &byte, 1);
    }
    EXPECT_TRUE(serial_.LineDropped(handle));
    const uint8_t more = 'W';
    EXPECT_EQ(serial_.Write(handle, &more, 1), 0);
    serial_.Close(handle);
}
