// The termios transport against a simulated collector on a pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>

#include "PtyLink.h"
#include "SimulatedCollector.h"
#include "device/Serial.h"
#include "support/SettingsFixture.h"

namespace {
using Clock = std::chrono::steady_clock;
double MsSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Puts a simulated collector behind COM12 for each test. The link is declared after the collector
// it refers to and so is destroyed before it, and TearDown closes any handle still open while the
// terminal exists.
class SerialLinuxTest : public SettingsFolderTest {
protected:
    void SetUp() override {
        SettingsFolderTest::SetUp();
        link_ = std::make_unique<velsim::PtyLink>(sim_);
        ASSERT_FALSE(link_->SlavePath().empty()) << link_->Error();
        std::ofstream(SettingsFile("ports.map")) << "# test collector\nCOM12 " << link_->SlavePath() << " Test port\n";
    }
    void TearDown() override {
        if (handle_ >= 0) serial_.Close(handle_);
    }

    velsim::SimulatedCollector sim_;
    std::unique_ptr<velsim::PtyLink> link_;
    CSerial serial_;
    int32_t handle_ = -1;
};
}  // namespace

TEST_F(SerialLinuxTest, OpensByComNumberAndReadsWhatIsWaiting) {
    handle_ = serial_.Open(12, 115200);
    ASSERT_GE(handle_, 0);
    EXPECT_EQ(serial_.lastHandle, handle_);

    uint8_t byte = 0;
    auto t = Clock::now();
    EXPECT_EQ(serial_.Read(handle_, &byte, 1), 0);
    // The lower bound proves that the read really waits, so a loop over a silent port does not
    // spin.
    EXPECT_GE(MsSince(t), 8.0) << "a silent port waits about 10 ms for the first byte";
    EXPECT_LT(MsSince(t), 100.0);

    const uint8_t n = 'N';
    EXPECT_EQ(serial_.Write(handle_, &n, 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the 5-byte reply arrives
    // Three of the five reply bytes are read, which leaves two waiting for Purge.
    for (int i = 0; i < 3; ++i) {
        t = Clock::now();
        EXPECT_EQ(serial_.Read(handle_, &byte, 1), 1);
        EXPECT_LT(MsSince(t), 5.0) << "waiting bytes are returned at once";
    }
    EXPECT_EQ(serial_.Purge(handle_), 1);
}

TEST_F(SerialLinuxTest, OpenIsExclusiveAndFailsForUnknownPorts) {
    handle_ = serial_.Open(12, 115200);
    ASSERT_GE(handle_, 0);
    EXPECT_EQ(serial_.Open(12, 115200), -1) << "a second open of the same port fails";
    EXPECT_EQ(serial_.lastHandle, -1);
    EXPECT_EQ(serial_.Open(13, 115200), -1) << "no such COM number";
    // Appended so that the COM12 line stays. COM14 is mapped but its node does not exist, a
    // different failure from COM13, which has no entry at all.
    std::ofstream(SettingsFile("ports.map"), std::ios::app) << "COM14 /dev/pendra-no-such-device\n";
    EXPECT_EQ(serial_.Open(14, 115200), -1) << "cannot open";
    // Closing the handle value of a failed open counts as success.
    EXPECT_EQ(serial_.Close(-1), 1);
}

TEST_F(SerialLinuxTest, ADroppedLineFailsWritesAndReads) {
    handle_ = serial_.Open(12, 115200);
    ASSERT_GE(handle_, 0);
    link_->Close();
    const uint8_t w = 'W';
    uint8_t byte = 0;
    EXPECT_EQ(serial_.Write(handle_, &w, 1), 0);
    auto t = Clock::now();
    // A dropped line returns 0 bytes just as a silent one does.
    EXPECT_EQ(serial_.Read(handle_, &byte, 1), 0);
    EXPECT_LT(MsSince(t), 50.0);
    EXPECT_EQ(serial_.Close(handle_), 1);
    // Marks the handle as closed, so TearDown does not close the same descriptor number again.
    handle_ = -1;
}
