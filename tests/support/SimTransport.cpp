#include "support/SimTransport.h"

#include <chrono>
#include <thread>

SimTransport::SimTransport() = default;
SimTransport::~SimTransport() = default;

velsim::SimulatedCollector& SimTransport::Attach(int port, velsim::CollectorConfig config) {
    std::lock_guard guard(lock_);
    auto& slot = collectors_[port];
    slot = std::make_unique<velsim::SimulatedCollector>(std::move(config));
    return *slot;
}

velsim::SimulatedCollector* SimTransport::At(int port) {
    std::lock_guard guard(lock_);
    auto it = collectors_.find(port);
    return it == collectors_.end() ? nullptr : it->second.get();
}

void SimTransport::FailOpens(int port, int count) {
    std::lock_guard guard(lock_);
    failOpens_[port] = count;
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

int SimTransport::Close(int32_t handle) {
    if (handle == -1) return 1;
    std::lock_guard guard(lock_);
    ++closeCount_;
    return openHandles_.erase(handle) ? 1 : 0;
}

int32_t SimTransport::Open(int port, int) {
    std::lock_guard guard(lock_);
    lastHandle = -1;
    ++openCount_[port];
    auto it = collectors_.find(port);
    if (it == collectors_.end() || it->second->Unplugged()) return -1;
    if (failOpens_[port] > 0) {
        --failOpens_[port];
        return -1;
    }
    for (auto& [h, p] : openHandles_)
        if (p == port) return -1;  // exclusive
    int32_t handle = nextHandle_++;
    openHandles_[handle] = port;
    lastHandle = handle;
    return handle;
}

int SimTransport::Purge(int32_t handle) { return CollectorOf(handle) ? 1 : 0; }

velsim::SimulatedCollector* SimTransport::CollectorOf(int32_t handle) {
    std::lock_guard guard(lock_);
    auto it = openHandles_.find(handle);
    if (it == openHandles_.end()) return nullptr;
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
        ++strayReads_;
    }
    if (!sim || count <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    }
    return static_cast<int>(sim->HostRead(buffer, static_cast<size_t>(count), std::chrono::milliseconds(10)));
}

bool SimTransport::LineDropped(int32_t handle) {
    auto* sim = CollectorOf(handle);
    return sim && sim->Unplugged();
}
