// Fixture for tests of the device link: g_device speaks to simulated collectors through
// the in-memory transport, with a temporary settings folder and a recording receiver of
// pushed blocks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "device/BlockBuffer.h"
#include "device/DeviceComm.h"
#include "device/PushedBlockSink.h"
#include "support/SettingsFixture.h"
#include "support/SimTransport.h"

// Waits until the condition holds or the time passes.
inline bool WaitFor(const std::function<bool()>& condition, int ms = 3000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

class RecordingPushSink : public IPushedBlockSink {
public:
    void OnPushedBlock(int port) override {
        std::lock_guard guard(lock_);
        ports_.push_back(port);
        if (onPush) onPush(port);
    }
    std::vector<int> Ports() {
        std::lock_guard guard(lock_);
        return ports_;
    }
    std::function<void(int)> onPush;

private:
    std::mutex lock_;
    std::vector<int> ports_;
};

class DeviceTest : public SettingsFolderTest {
protected:
    void SetUp() override {
        SettingsFolderTest::SetUp();
        ResetPortTables();
        savedTransport_ = g_device.transport;
        g_device.transport = &transport_;
        g_device.mainDlg = &sink_;
    }
    void TearDown() override {
        g_device.StopReceiveThread();
        g_device.mainDlg = nullptr;
        for (int n = 0; n < kPortCount; ++n) ReleaseBlockBuffer(n);
        g_device.transport = savedTransport_;
    }

    // Feeds bytes straight into the receive state machine, as the receive thread would.
    static void Feed(int port, std::initializer_list<int> bytes) {
        for (int b : bytes) g_device.OnReceivedByte(port, static_cast<uint8_t>(b));
    }

    SimTransport transport_;
    RecordingPushSink sink_;
    CSerial* savedTransport_ = nullptr;
};
