/*
 * Keeps three shared references per port under one lock: the buffer being filled, a spare and a
 * completed block; g_dataBuf mirrors the first as a raw pointer. During a download
 * SetAsideCompletedBlock parks the full buffer and makes the spare live, TakeCompletedBlock hands
 * the parked one over, and ReturnSpareBuffer brings it back, so two buffers can alternate.
 * Reference counts decide when memory is freed, so a taken block or a pin outlasts
 * ReleaseBlockBuffer.
 */
#include "device/BlockBuffer.h"

#include <mutex>
#include <new>

#include "device/DeviceComm.h"
#include "device/PortTables.h"

namespace {
/// Guards g_owners. A leaf lock: nothing else is locked while it is held.
std::mutex g_ownersLock;
std::shared_ptr<uint8_t[]> g_owners[kPortCount];
std::shared_ptr<uint8_t[]> g_spares[kPortCount];
CompletedBlock g_completed[kPortCount];
}  // namespace

bool AllocateBlockBuffer(int port) {
    if (!IsValidPort(port)) return false;
    std::lock_guard guard(g_ownersLock);
    if (g_owners[port]) {
        g_dataBuf[port] = g_owners[port].get();
        return true;
    }
    std::shared_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kBlockBufferSize]);
    if (!buffer) return false;
    g_owners[port] = buffer;
    g_dataBuf[port] = buffer.get();
    return true;
}

void ReleaseBlockBuffer(int port) {
    if (!IsValidPort(port)) return;
    std::shared_ptr<uint8_t[]> released;
    {
        // The receive thread stores into the buffer only while it holds this lock.
        std::lock_guard io(g_device.PortIoLock(port));
        // Taken after the port's I/O lock, never before it, because this one is a leaf.
        std::lock_guard guard(g_ownersLock);
        g_dataBuf[port] = nullptr;
        released.swap(g_owners[port]);
        g_spares[port].reset();
        g_completed[port] = {};
    }
    // Freed here unless a pin still holds it.
}

BlockBufferPin::BlockBufferPin(int port) {
    if (!IsValidPort(port)) return;
    std::lock_guard guard(g_ownersLock);
    keep_ = g_owners[port];
}

bool ProvideSpareBuffer(int port) {
    if (!IsValidPort(port)) return false;
    {
        std::lock_guard guard(g_ownersLock);
        if (g_spares[port]) return true;
    }
    std::shared_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kBlockBufferSize]);
    if (!buffer) return false;
    std::lock_guard guard(g_ownersLock);
    // Checked again because the lock was let go during the allocation: if a spare has appeared
    // meanwhile, this buffer is simply freed.
    if (!g_spares[port]) g_spares[port] = std::move(buffer);
    return true;
}

void ReturnSpareBuffer(int port, std::shared_ptr<uint8_t[]> buffer) {
    if (!IsValidPort(port) || !buffer) return;
    std::lock_guard guard(g_ownersLock);
    // A block completed without a spare is still the live buffer; as its own spare it would be
    // overwritten while being decoded.
    if (buffer != g_owners[port] && !g_spares[port]) g_spares[port] = std::move(buffer);
}

CompletedBlock TakeCompletedBlock(int port) {
    if (!IsValidPort(port)) return {};
    std::lock_guard guard(g_ownersLock);
    CompletedBlock block = std::move(g_completed[port]);
    // The move empties the pointer but leaves length unchanged.
    g_completed[port] = {};
    return block;
}

void DropSpareBuffer(int port) {
    if (!IsValidPort(port)) return;
    // Declared outside the locked scope, so that any freeing happens after the lock is released.
    std::shared_ptr<uint8_t[]> spare;
    CompletedBlock completed;
    {
        std::lock_guard guard(g_ownersLock);
        spare.swap(g_spares[port]);
        std::swap(completed, g_completed[port]);
    }
}

void SetAsideCompletedBlock(int port, int32_t length) {
    if (!IsValidPort(port)) return;
    std::lock_guard guard(g_ownersLock);
    // Replaces an earlier block that was not taken.
    g_completed[port] = {g_owners[port], length};
    if (g_spares[port] && g_owners[port]) {
        g_owners[port] = std::move(g_spares[port]);
        g_spares[port].reset();
        g_dataBuf[port] = g_owners[port].get();
    }
}
