// An in-memory serial transport: COM n is wired straight to a simulated collector, with
// the real transport's semantics (exclusive open, 10 ms first-byte wait, 0 on a dropped
// line). Install it in g_device before the first port is opened.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "SimulatedCollector.h"
#include "device/Serial.h"

class SimTransport : public CSerial {
public:
    SimTransport();
    ~SimTransport();

    // Attaches a collector to COM `port` and returns it.
    velsim::SimulatedCollector& Attach(int port, velsim::CollectorConfig config = {});
    velsim::SimulatedCollector* At(int port);
    // Makes the next `count` opens of COM `port` fail although a collector is there, for
    // the reason given.
    void FailOpens(int port, int count, OpenFailure why = OpenFailure::IoError);
    int OpenCount(int port);
    int CloseCount();
    // Reads made on a handle that was not open at that moment (a closed one above all).
    int StrayReads();
    // The next read of COM `port` that finds bytes waiting first waits until `until` holds
    // (asked every millisecond, for at most `limitMs`), then reads them: bytes that reach the
    // program at a moment of the test's choosing. ReadHeld tells that a read waits there.
    void HoldNextRead(int port, std::function<bool()> until, int limitMs);
    bool ReadHeld() const { return readHeld_.load(); }

    int Close(int32_t handle) override;
    int32_t Open(int port, int baud) override;
    int Purge(int32_t handle) override;
    int Write(int32_t handle, const uint8_t* buffer, int count) override;
    int Read(int32_t handle, uint8_t* buffer, int count) override;
    bool LineDropped(int32_t handle) override;
    bool WaitForInput(const int32_t* handles, int count, bool* readable, int timeoutMs) override;
    void WakeInputWait() override;
    int ReadWaiting(int32_t handle, uint8_t* buffer, int count) override;
    // False once another collector has been attached to the port since the handle was opened.
    bool StillAt(int32_t handle, int port) override;

private:
    velsim::SimulatedCollector* CollectorOf(int32_t handle);
    void WaitIfHeld(int32_t handle, velsim::SimulatedCollector& sim);

    /// Guards every member below.
    std::mutex lock_;
    std::map<int, std::unique_ptr<velsim::SimulatedCollector>> collectors_;
    std::vector<std::unique_ptr<velsim::SimulatedCollector>> retired_;
    std::map<int32_t, int> openHandles_;  // handle -> port
    std::map<int, int> failOpens_;
    std::map<int, OpenFailure> failReasons_;
    std::map<int32_t, velsim::SimulatedCollector*> openedOn_;  // handle -> the collector it was opened on
    std::map<int, int> openCount_;
    int closeCount_ = 0;
    int strayReads_ = 0;
    int32_t nextHandle_ = 100;
    int heldPort_ = -1;
    std::function<bool()> holdUntil_;
    int holdLimitMs_ = 0;
    std::atomic<bool> woken_{false};
    std::atomic<bool> readHeld_{false};
};
