#include "device/ComThread.h"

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

int CComThread::Run() {
    int32_t handles[kPortCount];
    int ports[kPortCount];
    bool readable[kPortCount];
    while (g_commThreadRun.load()) {
        // One wait for every open port: a silent port costs nothing, and how long a sweep
        // takes does not grow with the number of ports.
        int count = 0;
        bool asked = false;  // the command side waits for a port to be read: no waiting then
        for (int port = 0; port < kPortCount; ++port) {
            if (g_portState[port].load() != kPortOpen || !device->WaitsOnInput(port)) continue;
            handles[count] = g_portHandle[port].load();
            ports[count++] = port;
            asked = asked || device->SettleAsked(port);
        }
        if (device->transport->WaitForInput(handles, count, readable, asked ? 0 : kInputWaitMs)) {
            for (int i = 0; i < count && g_commThreadRun.load(); ++i) {
                if (readable[i] || device->SettleAsked(ports[i])) device->DrainPort(ports[i], true);
                device->AbandonStalledPush(ports[i]);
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
