#include "device/ComThread.h"

#include <algorithm>
#include <chrono>

#include "device/DeviceComm.h"
#include "device/PortTables.h"

CComThread::~CComThread() { Join(); }

void CComThread::Start() {
    thread_ = std::thread([this] { Run(); });
}

void CComThread::Join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

int CComThread::GatherMs(int port, int32_t taken) {
    const uint32_t state = g_rxState[port].load(std::memory_order_acquire);
    if ((state != kRxBurstBody && state != kRxBlockBody) || taken >= kGatherBelow) return 0;
    // The bytes still to come: the rest of the body, and after a record block's body its
    // trailing byte.
    const int64_t toCome = int64_t(g_blockLength[port].load(std::memory_order_relaxed)) -
                           g_dataLength[port].load(std::memory_order_relaxed) + (state == kRxBlockBody ? 1 : 0);
    if (toCome <= 0) return 0;
    // Whole milliseconds the line needs for them at the least: 10 bits a byte.
    const int64_t lineMs = toCome * 10 * 1000 / timing::kBaudRate;
    return static_cast<int>(std::min<int64_t>(lineMs, kGatherMs));
}

int CComThread::Run() {
    using Clock = std::chrono::steady_clock;
    int32_t handles[kPortCount];
    int ports[kPortCount];
    bool readable[kPortCount];
    // Until when each port is left to gather input (the epoch: it is read as usual).
    Clock::time_point gatherUntil[kPortCount] = {};
    while (g_commThreadRun.load()) {
        // One wait for every open port: a silent port costs nothing, and how long a sweep
        // takes does not grow with the number of ports.
        int count = 0;
        bool asked = false;  // the command side waits for a port to be read: no waiting then
        const auto now = Clock::now();
        auto wakeAt = now + std::chrono::milliseconds(kInputWaitMs);
        for (int port = 0; port < kPortCount; ++port) {
            if (g_portState[port].load() != kPortOpen || !device->WaitsOnInput(port)) continue;
            const bool settle = device->SettleAsked(port);
            if (gatherUntil[port] > now && !settle) {
                wakeAt = std::min(wakeAt, gatherUntil[port]);
                continue;  // still gathering: not waited on until then
            }
            gatherUntil[port] = {};
            handles[count] = g_portHandle[port].load();
            ports[count++] = port;
            asked = asked || settle;
        }
        // Rounded up, so that a gathering port's time has passed when the wait ends.
        const auto waitUs = std::chrono::duration_cast<std::chrono::microseconds>(wakeAt - now).count();
        const int waitMs = asked ? 0 : static_cast<int>(std::max<int64_t>(0, (waitUs + 999) / 1000));
        if (device->transport->WaitForInput(handles, count, readable, waitMs)) {
            for (int i = 0; i < count && g_commThreadRun.load(); ++i) {
                const int port = ports[i];
                if (readable[i] || device->SettleAsked(port)) {
                    const uint32_t stateBefore = g_rxState[port].load(std::memory_order_acquire);
                    const int32_t lengthBefore = g_dataLength[port].load(std::memory_order_relaxed);
                    device->DrainPort(port, true);
                    // The bytes of the block in progress that this sweep took.
                    const int32_t length = g_dataLength[port].load(std::memory_order_relaxed);
                    const bool sameBody = (stateBefore == kRxBurstBody || stateBefore == kRxBlockBody) &&
                                          length >= lengthBefore;
                    const int ms = GatherMs(port, sameBody ? length - lengthBefore : length);
                    if (ms > 0) gatherUntil[port] = Clock::now() + std::chrono::milliseconds(ms);
                }
                device->AbandonStalledPush(port);
            }
            continue;
        }
        // A transport that cannot wait on several ports: each one is read in turn, an idle
        // one holding the sweep for up to its 10 ms read limit.
        for (int port = 0; port < kPortCount && g_commThreadRun.load(); ++port) {
            if (g_portState[port].load() != kPortOpen) continue;
            device->DrainPort(port);
            device->AbandonStalledPush(port);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}
