#include "device/DeviceComm.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "device/BlockBuffer.h"
#include "device/ComThread.h"
#include "device/PushedBlockSink.h"
#include "device/StopWatch.h"

CDeviceComm g_device;

namespace {
constexpr uint8_t kBlockStart = 0x03;
constexpr uint8_t kAck = '@';
constexpr uint8_t kRefusal = '!';

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

CDeviceComm::CDeviceComm() : transport(&systemTransport_) { g_commThreadRun = 0; }

CDeviceComm::~CDeviceComm() { StopReceiveThread(); }

// ---------------------------------------------------------------- basic operations

bool CDeviceComm::SendCommand(int port, const uint8_t* bytes, int count, uint32_t replyMode) {
    if (!IsValidPort(port) || bytes == nullptr || aborted_) return false;
    g_rxState[port].store(replyMode);
    g_rxCount[port].store(0);
    const int32_t handle = g_portHandle[port];
    for (int i = 0; i < count; ++i) {
        if (transport->Write(handle, bytes + i, 1) != 1) return false;
        SleepMs(timing::kByteGap);
    }
    return true;
}

bool CDeviceComm::WaitReply(int port, int timeoutMs) {
    if (!IsValidPort(port)) return false;
    __CUnivStopWatch watch;
    watch.Start(static_cast<uint32_t>(timeoutMs));
    if (watch.IsExpired()) {
        g_rxState[port].store(kRxIdle);
        return false;
    }
    for (;;) {
        if (g_rxState[port].load(std::memory_order_acquire) == kRxIdle) {
            const int32_t count = g_rxCount[port].load();
            return count >= 1 && count <= kReplySize &&
                   g_rxBuf[port][count - 1].load(std::memory_order_relaxed) == kAck;
        }
        SleepUntilIdle(port, timing::kReplyPoll);
        if (watch.IsExpired() || aborted_ || lineDropped_[port]) {
            g_rxState[port].store(kRxIdle);
            return false;
        }
    }
}

bool CDeviceComm::WaitBlock(int port, int timeoutMs) {
    __CUnivStopWatch watch;
    watch.Start(static_cast<uint32_t>(timeoutMs));
    for (;;) {
        if (g_rxState[port].load(std::memory_order_acquire) == kRxIdle) return true;
        SleepUntilIdle(port, timing::kBlockPoll);
        if (watch.IsExpired() || aborted_ || lineDropped_[port]) return false;  // the armed state is left for the next command
    }
}

void CDeviceComm::SleepUntilIdle(int port, int ms) {
    std::unique_lock guard(idleLock_);
    idleChanged_.wait_for(guard, std::chrono::milliseconds(ms),
                          [&] { return aborted_ || lineDropped_[port] || g_rxState[port].load(std::memory_order_acquire) == kRxIdle; });
}

void CDeviceComm::AbortCommands() {
    aborted_ = true;
    NotifyIdle();
}

void CDeviceComm::ResumeCommands() { aborted_ = false; }

void CDeviceComm::NotifyIdle() {
    { std::lock_guard guard(idleLock_); }
    idleChanged_.notify_all();
}

bool CDeviceComm::ClosePort(int port) {
    if (!IsValidPort(port)) return false;
    return CloseDescriptor(port);
}

bool CDeviceComm::CloseDescriptor(int port) {
    // Taking the port's lock waits out a read in progress; once readable_ is clear the
    // receive thread never touches the descriptor again, so its number can be reused by
    // the next open without the receive thread reading someone else's bytes.
    std::lock_guard guard(portIo_[port]);
    if (!readable_[port].exchange(false)) {
        // Already closed (Linux releases a descriptor even when close reports an error, so
        // closing the number again could hit another file), or never opened (-1).
        return true;
    }
    return transport->Close(g_portHandle[port]) == 1;
}

// ---------------------------------------------------------------- commands

bool CDeviceComm::SendText(int port, const char* text, uint32_t replyMode) {
    return SendCommand(port, reinterpret_cast<const uint8_t*>(text), static_cast<int>(std::strlen(text)),
                       replyMode);
}

bool CDeviceComm::SendAndWait(int port, const char* text, int timeoutMs) {
    return SendText(port, text, kRxReply) && WaitReply(port, timeoutMs);
}

bool CDeviceComm::Handshake(int port) {
    __CUnivStopWatch watch;
    watch.Start(timing::kHandshakeTotal);
    if (watch.IsExpired()) return false;
    for (;;) {
        if (!SendText(port, "W", kRxReply)) return false;
        if (WaitReply(port, timing::kShortReply)) return true;
        if (watch.IsExpired()) return false;
    }
}

namespace {
// Copies the content of an acked reply (the bytes before its terminator) into an entry.
void CopyReplyContent(int port, IdentEntry& entry) {
    const int32_t count = g_rxCount[port].load();
    if (count < 2 || count > kReplySize) return;
    uint8_t content[kReplySize];
    for (int32_t i = 0; i < count - 1; ++i) content[i] = g_rxBuf[port][i].load(std::memory_order_relaxed);
    StoreIdent(entry, content, static_cast<size_t>(count - 1));
}
}  // namespace

void CDeviceComm::QueryModel(int port) {
    if (SendAndWait(port, "M", timing::kQueryReply)) CopyReplyContent(port, g_modelReply[port]);
}

void CDeviceComm::QueryVersion(int port) {
    if (SendAndWait(port, "IV", timing::kQueryReply)) CopyReplyContent(port, g_versionReply[port]);
}

int32_t CDeviceComm::QueryRecordCount(int port) {
    if (!SendAndWait(port, "N", timing::kQueryReply) || g_rxCount[port] != 5) return 0;
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | g_rxBuf[port][i].load(std::memory_order_relaxed);
    return static_cast<int32_t>(value);
}

bool CDeviceComm::FetchRecord(int port, int index) {
    char command[20];
    std::snprintf(command, sizeof command, "p%X#", static_cast<unsigned>(index));
    if (!SendText(port, command, kRxRecordRequested)) return false;
    return WaitBlock(port, timing::kRecordBlock);
}

bool CDeviceComm::BurstTransfer(int port) {
    if (!IsValidPort(port)) return false;
    g_dataLength[port] = 0;
    if (!SendText(port, "P", kRxBurstHeader)) return false;
    return WaitBlock(port, timing::kBurstBlock);
}

bool CDeviceComm::EraseMemory(int port) { return SendAndWait(port, "E", timing::kShortReply); }

bool CDeviceComm::SendGS(int port, bool on) { return SendAndWait(port, on ? "GS1" : "GS0", timing::kShortReply); }

bool CDeviceComm::SendGMB(int port, bool on) { return SendAndWait(port, on ? "GMB1" : "GMB0", timing::kShortReply); }

bool CDeviceComm::SetClock(int port, const uint8_t timeBytes[6]) {
    uint8_t command[20];
    command[0] = 'C';
    std::memcpy(command + 1, timeBytes, 6);
    return SendCommand(port, command, 7, kRxReply) && WaitReply(port, timing::kShortReply);
}

// ---------------------------------------------------------------- connection

bool CDeviceComm::StartReceiveThreadOnce() {
    std::lock_guard guard(threadStartLock_);
    if (receiveThread) return true;
    g_commThreadRun = 1;
    auto* thread = new (std::nothrow) CComThread(this);
    if (!thread) return false;
    try {
        thread->Start();
    } catch (const std::system_error&) {
        delete thread;
        return false;
    }
    receiveThread = thread;
    return true;
}

void CDeviceComm::StopReceiveThread() {
    std::lock_guard guard(threadStartLock_);
    g_commThreadRun = 0;
    if (!receiveThread) return;
    receiveThread->Join();
    delete receiveThread;
    receiveThread = nullptr;
}

int CDeviceComm::Connect(int port) {
    if (!IsValidPort(port)) return kConnectOpenFailed;
    const int32_t handle = transport->Open(port, timing::kBaudRate);
    if (handle == -1) return kConnectOpenFailed;
    g_portHandle[port] = handle;
    lineDropped_[port] = false;
    if (!StartReceiveThreadOnce()) {
        transport->Close(handle);
        g_portHandle[port] = -1;
        return kConnectThreadFailed;
    }
    readable_[port] = true;
    g_portState[port] = kPortOpen;
    if (!Handshake(port)) {
        CloseDescriptor(port);
        g_portState[port] = kPortTried;
        g_portHandle[port] = -1;
        return kConnectNoHandshake;
    }
    QueryModel(port);
    QueryVersion(port);
    if (SendText(port, "w1#", kRxReply)) WaitReply(port, timing::kShortReply);
    return kConnectOk;
}

// ---------------------------------------------------------------- receive side

int CDeviceComm::ReadPort(int32_t handle, uint8_t* buffer, int count) {
    return transport->Read(handle, buffer, count);
}

void CDeviceComm::OnReceivedByte(int port, uint8_t byte) {
    if (StepReceiveMachine(port, byte)) NotifyPushedBlock(port);
}

void CDeviceComm::NotifyPushedBlock(int port) {
    BlockBufferPin pin(port);  // the block stays readable even if the port is dropped meanwhile
    if (auto* sink = mainDlg.load()) sink->OnPushedBlock(port);
}

inline void CDeviceComm::StoreBlockByte(int port, int32_t index, uint8_t byte) {
    BlockInProgress& block = blocks_[port];
    if (index >= 0 && index < 3) block.header[index] = byte;
    uint8_t* buffer = g_dataBuf[port].load(std::memory_order_relaxed);
    if (index == 0) {
        block.target = buffer;
        block.broken = buffer == nullptr;
    }
    if (buffer != nullptr && buffer == block.target && index >= 0 && index < kBlockBufferSize) [[likely]]
        buffer[index] = byte;
    else
        block.broken = true;
}

bool CDeviceComm::StepReceiveMachine(int port, uint8_t byte) {
    auto& state = g_rxState[port];
    const uint32_t current = state.load(std::memory_order_acquire);
    if (current == kRxBurstBody || current == kRxBlockBody) {
        // The body of a block: almost every byte of a download comes through here.
        // The store of StoreBlockByte without its header steps, which the body never needs.
        const int32_t index = g_dataLength[port].load(std::memory_order_relaxed);
        uint8_t* buffer = g_dataBuf[port].load(std::memory_order_relaxed);
        BlockInProgress& block = blocks_[port];
        if (buffer != nullptr && buffer == block.target && index >= 0 && index < kBlockBufferSize) [[likely]]
            buffer[index] = byte;
        else
            block.broken = true;
        g_dataLength[port].store(index + 1, std::memory_order_relaxed);
        if (index < g_blockLength[port].load(std::memory_order_relaxed) - 1) [[likely]]
            return false;
        if (current == kRxBlockBody) {
            state.store(kRxBlockEnd, std::memory_order_relaxed);
        } else {
            SetAsideCompletedBlock(port, index + 1);
            state.store(kRxIdle, std::memory_order_release);
            NotifyIdle();
        }
        return false;
    }
    switch (current) {
        case kRxIdle:
            if (byte == kBlockStart) {
                g_dataPending[port].store(1, std::memory_order_relaxed);
                g_dataLength[port].store(0, std::memory_order_relaxed);
                state.store(kRxBlockHeader, std::memory_order_relaxed);
            }
            return false;
        case kRxRecordRequested:
            if (byte == kBlockStart) {
                g_dataLength[port].store(0, std::memory_order_relaxed);
                state.store(kRxBlockHeader, std::memory_order_relaxed);
            }
            return false;
        case kRxBlockHeader:
        case kRxBurstHeader: {
            const int32_t index = g_dataLength[port].load(std::memory_order_relaxed);
            StoreBlockByte(port, index, byte);
            g_dataLength[port].store(index + 1, std::memory_order_relaxed);
            if (index < 2) return false;
            const auto& h = blocks_[port].header;
            const int32_t length = (int32_t(h[0]) << 16) | (int32_t(h[1]) << 8) | int32_t(h[2]);
            g_blockLength[port].store(length, std::memory_order_relaxed);
            if (index != 2 || length < 4 || length > kBlockBufferSize) {
                // No content, more than a buffer holds, or the framing was lost: the block
                // ends here, unstored past this point and without a notification.
                g_dataPending[port].store(0, std::memory_order_relaxed);
                state.store(kRxIdle, std::memory_order_release);
                NotifyIdle();
                return false;
            }
            state.store(current == kRxBlockHeader ? kRxBlockBody : kRxBurstBody, std::memory_order_relaxed);
            return false;
        }
        case kRxBlockEnd: {
            const bool requested = g_dataPending[port].load(std::memory_order_relaxed) != 1;
            const bool pushed = !requested && !blocks_[port].broken;
            if (requested) SetAsideCompletedBlock(port, g_dataLength[port].load(std::memory_order_relaxed));
            state.store(kRxIdle, std::memory_order_release);
            g_dataPending[port].store(0, std::memory_order_relaxed);
            NotifyIdle();
            return pushed;
        }
        case kRxReply: {
            const int32_t count = g_rxCount[port].load(std::memory_order_relaxed);
            if (count >= 0 && count < kReplySize) {
                g_rxBuf[port][count].store(byte, std::memory_order_relaxed);
                g_rxCount[port].store(count + 1, std::memory_order_relaxed);
            }
            if (byte == kAck || byte == kRefusal) {
                state.store(kRxIdle, std::memory_order_release);
                NotifyIdle();
            }
            return false;
        }
        default:
            return false;
    }
}

void CDeviceComm::DrainPort(int port) {
    uint8_t chunk[1024];
    int have = 0;
    int next = 0;
    for (;;) {
        bool pushed = false;
        {
            std::lock_guard guard(portIo_[port]);
            if (!readable_[port] || g_portState[port] != kPortOpen) return;
            if (next >= have) {
                have = ReadPort(g_portHandle[port], chunk, static_cast<int>(sizeof chunk));
                next = 0;
                if (have <= 0) {
                    if (!lineDropped_[port] && transport->LineDropped(g_portHandle[port])) {
                        lineDropped_[port] = true;
                        NotifyIdle();
                    }
                    return;
                }
            }
            while (next < have && !pushed) pushed = StepReceiveMachine(port, chunk[next++]);
        }
        // Outside the lock: the handling may take long (files, typing, a prompt) and a
        // drop of this very port on another thread must not wait for it.
        if (pushed) NotifyPushedBlock(port);
    }
}
