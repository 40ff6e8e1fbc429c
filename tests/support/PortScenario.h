// Scans against simulated collectors: a scripted device set, the in-memory transport and a
// recording stand-in for the main dialog's connected and disconnected handling.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ports/QVPort.h"
#include "support/DeviceFixture.h"
#include "sync/RecordDecoder.h"

// Answers each query with a copy of the list last given to Set, both under the lock, so a test can
// change the devices while a scan runs. It starts as an empty list, which is distinct from
// nullopt; nullopt can only be put in through the public member.
class ScriptedDevices : public IDeviceEnumerator {
public:
    std::optional<std::vector<DeviceSetEntry>> PresentDevices() override {
        std::lock_guard guard(lock);
        return devices;
    }
    void Set(std::vector<DeviceSetEntry> now) {
        std::lock_guard guard(lock);
        devices = std::move(now);
    }
    std::mutex lock;
    std::optional<std::vector<DeviceSetEntry>> devices = std::vector<DeviceSetEntry>{};
};

// Does what the dialog's handling does to the tables, and records the calls.
class RecordingPortEvents : public IPortEventSink {
public:
    void OnPortConnected(int port) override {
        PrepareRecordBufferFor(port);
        Record("connected " + std::to_string(port));
    }
    // The call is recorded first, so finding it in Calls() does not yet mean that the port's
    // state, handle and block buffer have been reset.
    void OnPortDisconnected(int port) override {
        Record("disconnected " + std::to_string(port));
        g_portState[port] = 0;
        g_portHandle[port] = -1;
        ReleaseBlockBuffer(port);
    }
    void AppendLog(const std::string& text) override { Record("log " + text); }
    // Timer 3 at 500 ms for job kind 2 is recorded as "timer 3 500 2 start"; tests match this text
    // exactly.
    void SetJobTimer(int timerId, int intervalMs, int jobKind, bool start) override {
        Record("timer " + std::to_string(timerId) + " " + std::to_string(intervalMs) + " " +
               std::to_string(jobKind) + (start ? " start" : " stop"));
    }
    void BeginWaitCursor() override { Record("wait cursor on"); }
    void EndWaitCursor() override { Record("wait cursor off"); }
    std::vector<std::string> Calls() {
        std::lock_guard guard(lock_);
        return calls_;
    }
    void Clear() {
        std::lock_guard guard(lock_);
        calls_.clear();
    }

private:
    // Takes the lock itself, so a caller must not already hold it.
    void Record(const std::string& s) {
        std::lock_guard guard(lock_);
        calls_.push_back(s);
    }
    std::mutex lock_;
    std::vector<std::string> calls_;
};
