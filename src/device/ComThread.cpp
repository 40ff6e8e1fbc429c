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
    while (g_commThreadRun.load()) {
        for (int port = 0; port < kPortCount && g_commThreadRun.load(); ++port) {
            if (g_portState[port].load() == kPortOpen) device->DrainPort(port);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}
