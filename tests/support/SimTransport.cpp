/*
 * Stands in for the serial layer by routing handles to simulated collectors. Open ties a new
 * handle to a port, and reads, writes and waits look up the collector now on that port through
 * CollectorOf. The maps are guarded by lock_, which is released before a collector is read,
 * written or waited for, so a slow read does not block other ports. Tests steer it by attaching
 * collectors, scripting failed opens and holding a read.
 */
#include "support/SimTransport.h"

#include <chrono>
#include <thread>

SimTransport::SimTransport() = default;
SimTransport::~SimTransport() = default;

velsim::SimulatedCollector& SimTransport::Attach(int port, velsim::CollectorConfig config) {
    std::lock_guard guard(lock_);
    auto& slot = collectors_[port];
    // A collector put in another's place lives on until the transport goes: the receive
    // thread may still be looking at the old one.
    if (slot) retired_.push_back(std::move(slot));
    slot = std::make_unique<velsim::SimulatedCollector>(std::move(config));
    return *slot;
}

velsim::SimulatedCollector* SimTransport::At(int port) {
    std::lock_guard guard(lock_);
    auto it = collectors_.find(port);
    return it == collectors_.end() ? nullptr : it->second.get();
}

// Each Open that finds a plugged-in collector uses up one failure: with a count of 2, two opens
// fail with this reason and the third goes on to the in-use check.
void SimTransport::FailOpens(int port, int count, OpenFailure why) {
    std::lock_guard guard(lock_);
    failOpens_[port] = count;
    failReasons_[port] = why;
}

// An open handle follows its port, so after a second Attach it reaches the new collector.
// Comparing with the collector recorded at Open shows whether the original is still there.
bool SimTransport::StillAt(int32_t handle, int port) {
    std::lock_guard guard(lock_);
    auto opened = openedOn_.find(handle);
    auto now = collectors_.find(port);
    return opened != openedOn_.end() && now != collectors_.end() && opened->second == now->second.get();
}

int SimTransport::OpenCount(int port) {
    std::lock_guard guard(lock_);
    return openCount_[port];
}

int SimTransport::CloseCount() {
    std::lock_guard guard(lock_);
    return closeCount_;
}

int SimTransport::StrayReads() {
    std::lock_guard guard(lock_);
    return strayReads_;
}

void SimTransport::HoldNextRead(int port, std::function<bool()> until, int limitMs) {
    std::lock_guard guard(lock_);
    heldPort_ = port;
    holdUntil_ = std::move(until);
    holdLimitMs_ = limitMs;
}

void SimTransport::WaitIfHeld(int32_t handle, velsim::SimulatedCollector& sim) {
    const auto next = sim.NextArrival();
    const auto now = std::chrono::steady_clock::now();
    // The hold stays armed until a byte is due, so idle polling does not use it up.
    if (!next || *next > now) return;  // nothing waiting: this read is not the one held
    std::function<bool()> until;
    int limitMs = 0;
    {
        std::lock_guard guard(lock_);
        auto it = openHandles_.find(handle);
        if (heldPort_ < 0 || it == openHandles_.end() || it->second != heldPort_) return;
        // Disarmed under the lock before waiting, so exactly one read is held. The wait itself
        // runs unlocked, which lets the condition call back into this transport.
        heldPort_ = -1;
        until = std::move(holdUntil_);
        limitMs = holdLimitMs_;
    }
    readHeld_ = true;
    const auto end = now + std::chrono::milliseconds(limitMs);
    while (!until() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    readHeld_ = false;
}

int SimTransport::Close(int32_t handle) {
    // Closing -1 succeeds without being counted, while an unknown handle is counted but returns 0.
    if (handle == -1) return 1;
    std::lock_guard guard(lock_);
    ++closeCount_;
    openedOn_.erase(handle);
    return openHandles_.erase(handle) ? 1 : 0;
}

int32_t SimTransport::Open(int port, int) {
    std::lock_guard guard(lock_);
    lastHandle = -1;
    // Counted before any check, so OpenCount includes failed attempts.
    ++openCount_[port];
    auto it = collectors_.find(port);
    if (it == collectors_.end() || it->second->Unplugged()) {
        SetOpenError(port, OpenError(OpenFailure::NoDevice, "sim:COM" + std::to_string(port)));
        return -1;
    }
    if (failOpens_[port] > 0) {
        --failOpens_[port];
        SetOpenError(port, OpenError(failReasons_[port], "sim:COM" + std::to_string(port)));
        return -1;
    }
    for (auto& [h, p] : openHandles_) {
        if (p == port) {  // exclusive
            SetOpenError(port, OpenError(OpenFailure::InUse, "sim:COM" + std::to_string(port)));
            return -1;
        }
    }
    SetOpenError(port, OpenError());
    // Numbers go up and are not handed out again after Close, so a late read on a closed handle
    // cannot land on a newer connection.
    int32_t handle = nextHandle_++;
    openHandles_[handle] = port;
    openedOn_[handle] = it->second.get();
    lastHandle = handle;
    return handle;
}

int SimTransport::Purge(int32_t handle) { return CollectorOf(handle) ? 1 : 0; }

velsim::SimulatedCollector* SimTransport::CollectorOf(int32_t handle) {
    std::lock_guard guard(lock_);
    auto it = openHandles_.find(handle);
    if (it == openHandles_.end()) return nullptr;
    // The pointer is used after the lock is gone. That holds because Attach retires a replaced
    // collector instead of destroying it.
    return collectors_[it->second].get();
}

int SimTransport::Write(int32_t handle, const uint8_t* buffer, int count) {
    auto* sim = CollectorOf(handle);
    if (!sim || count <= 0) return 0;
    return sim->HostWrite(buffer, static_cast<size_t>(count)) ? count : 0;
}

int SimTransport::Read(int32_t handle, uint8_t* buffer, int count) {
    auto* sim = CollectorOf(handle);
    if (!sim) {
        std::lock_guard guard(lock_);
        // Counts reads on handles that are not open; ReadWaiting does not add to it.
        ++strayReads_;
    }
    if (!sim || count <= 0) {
        // The short sleep keeps a thread that polls a dead handle from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    }
    WaitIfHeld(handle, *sim);
    return static_cast<int>(sim->HostRead(buffer, static_cast<size_t>(count), std::chrono::milliseconds(10)));
}

int SimTransport::ReadWaiting(int32_t handle, uint8_t* buffer, int count) {
    auto* sim = CollectorOf(handle);
    if (!sim || count <= 0) return 0;
    WaitIfHeld(handle, *sim);
    return static_cast<int>(sim->HostRead(buffer, static_cast<size_t>(count), std::chrono::milliseconds(0)));
}

bool SimTransport::WaitForInput(const int32_t* handles, int count, bool* readable, int timeoutMs) {
    // Looks at the collectors every millisecond: when the next byte of each reaches the PC.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        bool any = false;
        const auto now = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            auto* sim = CollectorOf(handles[i]);
            auto next = sim ? sim->NextArrival() : std::nullopt;
            // A closed handle or an unplugged collector counts as readable, so the caller is not
            // left waiting on a line that will bring nothing more.
            readable[i] = sim == nullptr || sim->Unplugged() || (next && *next <= now);
            any = any || readable[i];
        }
        // A timeout also returns true, so the caller must look at the readable flags. The wake
        // flag is tested last and cleared by the test: if input or the timeout ends the wait
        // first, the wake stays pending for the next one.
        if (any || now >= end || woken_.exchange(false)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The flag is kept until a wait consumes it, so a wake sent just before WaitForInput is not lost.
void SimTransport::WakeInputWait() { woken_ = true; }

bool SimTransport::LineDropped(int32_t handle) {
    auto* sim = CollectorOf(handle);
    // False for a handle that is not open: only an open handle on an unplugged collector counts as
    // dropped.
    return sim && sim->Unplugged();
}
