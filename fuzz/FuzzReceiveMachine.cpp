// The receive state machine fed arbitrary bytes while armed at random for replies, record
// blocks and bursts. Every input byte pair is (control, value): control picks the port and,
// now and then, arms it as a command would.
#include <cstddef>
#include <cstdint>

#include "device/BlockBuffer.h"
#include "device/DeviceComm.h"
#include "device/PortTables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool prepared = [] {
        ResetPortTables();
        AllocateBlockBuffer(1);
        AllocateBlockBuffer(2);  // port 3 has no buffer
        return true;
    }();
    (void)prepared;
    for (int port = 1; port <= 3; ++port) {
        g_rxState[port] = kRxIdle;
        g_rxCount[port] = 0;
        g_dataLength[port] = 0;
    }
    for (size_t i = 0; i + 1 < size; i += 2) {
        const uint8_t control = data[i];
        const int port = 1 + control % 3;
        switch ((control >> 2) & 0x0F) {
            case 1: g_rxState[port] = kRxReply; g_rxCount[port] = 0; break;
            case 2: g_rxState[port] = kRxRecordRequested; break;
            case 3: g_dataLength[port] = 0; g_rxState[port] = kRxBurstHeader; break;
            default: break;
        }
        g_device.StepReceiveMachine(port, data[i + 1]);
        if (g_rxCount[port] > kReplySize || g_dataLength[port] > kBlockBufferSize) __builtin_trap();
    }
    return 0;
}
