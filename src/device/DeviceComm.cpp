#include "device/DeviceComm.h"

#include <algorithm>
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

// FNV-1a over a block's bytes: enough to know a copy of a block from another block.
uint64_t HashBytes(const uint8_t* bytes, int32_t length) {
    uint64_t hash = 1469598103934665603ull;
    if (bytes == nullptr) return hash;
    for (int32_t i = 0; i < length && i < kBlockBufferSize; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
    return hash;
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

CDeviceComm::CDeviceComm() : transport(&systemTransport_) { g_commThreadRun = 0; }

CDeviceComm::~CDeviceComm() { StopReceiveThread(); }

// ---------------------------------------------------------------- basic operations

bool CDeviceComm::SendCommand(int port, const uint8_t* bytes, int count, uint32_t replyMode) {
    return SendFramed(port, bytes, count, replyMode, 0);
}

bool CDeviceComm::SendFramed(int port, const uint8_t* bytes, int count, uint32_t replyMode, int32_t fixedContent) {
    if (!IsValidPort(port) || bytes == nullptr || count < 0 || aborted_) return false;
    // The reply to an earlier command that timed out may still come: it must never become
    // the start of this command's reply or block.
    if (links_[port].replyTimedOut.exchange(false)) DropLateReply(port, replyMode != kRxReply);
    {
        std::lock_guard guard(links_[port].io);
        EndStaleRequest(port);
    }
    // From here no reply of an earlier command can be taken for this one's, even when this
    // one is never sent.
    links_[port].request.store(kRequestPending);
    // The collector answers once it has the whole command: what the port receives before the
    // last byte is written is no part of the reply. It is read as the idle port reads it (a
    // copy of the last reply dropped, a pushed record taken), and the reply is armed just
    // before the last byte, once the receive thread has taken in what the port held and the
    // port has gone quiet.
    const uint32_t ask = AskToSettle(port);
    auto writeByte = [&](int i) {
        {
            // A port closed meanwhile is written to no more: its descriptor number may
            // already belong to another file.
            std::lock_guard guard(links_[port].write);
            if (!links_[port].readable || transport->Write(g_portHandle[port], bytes + i, 1) != 1) return false;
        }
        SleepMs(timing::kByteGap);
        return true;
    };
    for (int i = 0; i + 1 < count; ++i)
        if (!writeByte(i)) return false;
    const bool settled = WaitSettled(port, ask);
    if (settled) {
        std::unique_lock guard(links_[port].io);
        // A pushed block being handed on keeps its length and bytes until it has been copied.
        for (int waits = 0; links_[port].notifying.load() && waits < timing::kSettleLimit; ++waits) {
            guard.unlock();
            SleepMs(1);
            guard.lock();
        }
        ArmRequest(port, replyMode, fixedContent);
    }
    TellDrops(port);
    // A port that never went quiet keeps sending: no reply could be told from its bytes.
    if (!settled) return false;
    return count == 0 || writeByte(count - 1);
}

uint32_t CDeviceComm::AskToSettle(int port) {
    const uint32_t ask = links_[port].settleAsked.fetch_add(1) + 1;
    transport->WakeInputWait();
    return ask;
}

bool CDeviceComm::WaitSettled(int port, uint32_t ask) {
    const int64_t start = NowMs();
    auto taken = [&] {
        return !g_commThreadRun.load() || static_cast<int32_t>(links_[port].settled.load() - ask) >= 0;
    };
    for (;;) {
        if (aborted_) return false;
        // A closed or dropped port fails the write or the wait at once.
        if (links_[port].lineDropped || !links_[port].readable) return true;
        const int64_t now = NowMs();
        const bool strayed = links_[port].strayed.load();
        const int quiet = strayed ? timing::kLateReplyQuiet : timing::kArmQuiet;
        const bool isQuiet = now - links_[port].lastByteMs.load() >= quiet && !links_[port].notifying.load();
        const bool wasTaken = taken();
        if (wasTaken && isQuiet) return true;
        if (now - start >= timing::kSettleLimit) {
            // Only a port seen sending bytes of its own that is still not quiet keeps
            // sending. A receive thread that has not come round to the port yet (a sweep of
            // many ports where they cannot be waited on together) holds no command back.
            return !(strayed && !isQuiet);
        }
        std::unique_lock guard(idleLock_);
        if (wasTaken)
            idleChanged_.wait_for(guard, std::chrono::milliseconds(1), [&] { return aborted_.load(); });
        else
            idleChanged_.wait_for(guard, std::chrono::milliseconds(2), [&] { return aborted_ || taken(); });
    }
}

bool CDeviceComm::UnsolicitedInProgress(int port) const {
    const uint32_t state = g_rxState[port].load();
    return (state == kRxBlockHeader || state == kRxBlockBody || state == kRxBlockEnd) && g_dataPending[port].load() == 1;
}

void CDeviceComm::EndStaleRequest(int port) {
    if (g_rxState[port].load() == kRxIdle || UnsolicitedInProgress(port)) return;
    g_rxState[port].store(kRxIdle, std::memory_order_release);
    g_dataPending[port].store(0);
}

void CDeviceComm::ArmRequest(int port, uint32_t replyMode, int32_t fixedContent) {
    // Nothing of what came before belongs to this request: a pushed block still incomplete
    // after the quiet is abandoned, and the block being received starts afresh.
    if (UnsolicitedInProgress(port)) AbandonUnsolicited(port);
    g_dataPending[port].store(0, std::memory_order_relaxed);
    if (replyMode != kRxReply) {
        g_dataLength[port].store(0, std::memory_order_relaxed);
        g_blockLength[port].store(0, std::memory_order_relaxed);
    }
    links_[port].block = {};
    g_rxCount[port].store(0, std::memory_order_relaxed);
    links_[port].replyContent.store(fixedContent);
    links_[port].refusalFirst.store(false);
    links_[port].strayed.store(false);
    links_[port].request.store(kRequestPending);
    g_rxState[port].store(replyMode, std::memory_order_release);
}

void CDeviceComm::DropStray(int port, int64_t at) {
    links_[port].strayed.store(true, std::memory_order_relaxed);
    const int64_t last = links_[port].lastStrayMs.exchange(at, std::memory_order_relaxed);
    if (at - last >= timing::kStrayQuiet || at < last) links_[port].strayNotice.store(true, std::memory_order_relaxed);
}

void CDeviceComm::AbandonUnsolicited(int port) {
    g_rxState[port].store(kRxIdle, std::memory_order_release);
    g_dataPending[port].store(0, std::memory_order_relaxed);
    // Its bytes were dropped when they came: they belong to the burst they came in.
    DropStray(port, links_[port].lastByteMs.load());
    NotifyIdle();
}

void CDeviceComm::DropPushedBlock(int port) {
    if (!IsValidPort(port)) return;
    DropStray(port, NowMs());
    TellDrops(port);
}

void CDeviceComm::TellDrops(int port) {
    if (!links_[port].strayNotice.load(std::memory_order_relaxed) && !links_[port].duplicateNotice.load(std::memory_order_relaxed))
        return;
    auto* sink = noticeSink.load();
    if (links_[port].strayNotice.exchange(false) && sink) sink->OnStrayBytesDropped(port);
    if (links_[port].duplicateNotice.exchange(false) && sink) sink->OnDuplicateDropped(port);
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
        if (links_[port].request.load(std::memory_order_acquire) != kRequestPending) {
            const int32_t count = g_rxCount[port].load();
            return count >= 1 && count <= kReplySize &&
                   g_rxBuf[port][count - 1].load(std::memory_order_relaxed) == kAck;
        }
        SleepUntilIdle(port, timing::kReplyPoll);
        if (watch.IsExpired() || aborted_ || links_[port].lineDropped) {
            g_rxState[port].store(kRxIdle);
            links_[port].replyTimedOut = true;
            return false;
        }
    }
}

TransferOutcome CDeviceComm::WaitBlock(int port, int timeoutMs, const BlockProgress& progress) {
    __CUnivStopWatch watch;
    watch.Start(static_cast<uint32_t>(timeoutMs));
    const int64_t armed = NowMs();
    // Every failure leaves the armed state for the next command (or DiscardUntilQuiet).
    for (;;) {
        switch (links_[port].request.load(std::memory_order_acquire)) {
            case kRequestDone: return TransferOutcome::Complete;
            case kRequestRefused: return TransferOutcome::Refused;
            case kRequestBadHeader: return TransferOutcome::BadHeader;
            default: break;
        }
        SleepUntilIdle(port, timing::kBlockPoll);
        if (links_[port].request.load(std::memory_order_acquire) != kRequestPending) continue;
        if (progress && g_dataLength[port] >= 3) {
            progress(g_dataLength[port], g_blockLength[port]);
            // The block may have ended while progress was told: what it says goes first.
            if (links_[port].request.load(std::memory_order_acquire) != kRequestPending) continue;
        }
        if (aborted_) return TransferOutcome::Aborted;
        if (links_[port].lineDropped) return TransferOutcome::LineDropped;
        const int64_t lastByte = links_[port].lastByteMs.load();
        if (watch.IsExpired()) return lastByte < armed ? TransferOutcome::NoData : TransferOutcome::TimedOut;
        const int64_t quietFor = NowMs() - std::max(armed, lastByte);
        if (links_[port].refusalFirst && g_dataLength[port] == 1 && quietFor >= timing::kRefusalQuiet)
            return TransferOutcome::Refused;
        if (quietFor >= timing::kBlockGap) return TransferOutcome::NoData;
    }
}

void CDeviceComm::SleepUntilIdle(int port, int ms) {
    std::unique_lock guard(idleLock_);
    idleChanged_.wait_for(guard, std::chrono::milliseconds(ms), [&] {
        return aborted_ || links_[port].lineDropped || links_[port].request.load(std::memory_order_acquire) != kRequestPending;
    });
}

void CDeviceComm::EndRequest(int port, uint8_t how) {
    links_[port].request.store(how, std::memory_order_release);
    NotifyIdle();
}

void CDeviceComm::DropLateReply(int port, bool blockNext) {
    links_[port].discarded = 0;
    // A stray byte would become a block's length header: a longer quiet before a block.
    DiscardUntilQuiet(port, blockNext ? timing::kLateReplyQuietBeforeBlock : timing::kLateReplyQuiet,
                      timing::kShortReply);
    {
        std::lock_guard guard(links_[port].write);
        if (links_[port].readable) transport->Purge(g_portHandle[port]);
    }
    const int32_t dropped = links_[port].discarded.exchange(0);
    if (dropped > 0) {
        if (auto* sink = noticeSink.load()) sink->OnLateBytesDropped(port, dropped);
    }
}

QuietOutcome CDeviceComm::DiscardUntilQuiet(int port, int quietMs, int limitMs) {
    if (!IsValidPort(port)) return QuietOutcome::Ended;
    {
        // Under the port's lock, so no byte is being fed to the machine while its state
        // changes under it.
        std::lock_guard guard(links_[port].io);
        g_rxState[port].store(kRxDiscard);
        g_dataPending[port].store(0);
    }
    const int64_t start = NowMs();
    QuietOutcome how = QuietOutcome::Ended;
    for (;;) {
        const int64_t now = NowMs();
        if (now - std::max(start, links_[port].lastByteMs.load()) >= quietMs) {
            how = QuietOutcome::Quiet;
            break;
        }
        if (aborted_ || links_[port].lineDropped) break;
        if (now - start >= limitMs) {
            how = QuietOutcome::StillSending;
            break;
        }
        std::unique_lock guard(idleLock_);
        idleChanged_.wait_for(guard, std::chrono::milliseconds(std::min(quietMs, 50)),
                              [&] { return aborted_ || links_[port].lineDropped; });
    }
    std::lock_guard guard(links_[port].io);
    uint32_t discarding = kRxDiscard;
    g_rxState[port].compare_exchange_strong(discarding, kRxIdle);
    return how;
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

bool CDeviceComm::DeviceReplaced(int port) {
    if (!IsValidPort(port)) return false;
    std::lock_guard guard(links_[port].io);
    if (!links_[port].readable) return false;  // not open: nothing of it to replace
    const int32_t handle = g_portHandle[port];
    return links_[port].lineDropped || transport->LineDropped(handle) || !transport->StillAt(handle, port);
}

bool CDeviceComm::ClosePort(int port) {
    if (!IsValidPort(port)) return false;
    return CloseDescriptor(port);
}

bool CDeviceComm::CloseDescriptor(int port) {
    // Taking the port's lock waits out a read in progress; once `readable` is clear the
    // receive thread never touches the descriptor again, so its number can be reused by
    // the next open without the receive thread reading someone else's bytes.
    std::lock_guard guard(links_[port].io);
    std::lock_guard writing(links_[port].write);
    if (!links_[port].readable.exchange(false)) {
        // Already closed (Linux releases a descriptor even when close reports an error, so
        // closing the number again could hit another file), or never opened (-1).
        return true;
    }
    const bool closed = transport->Close(g_portHandle[port]) == 1;
    transport->WakeInputWait();  // no longer waited on
    return closed;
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
// Copies the content of an acked reply (the bytes before its terminator) into an entry,
// replacing all of it: a shorter reply leaves nothing of the previous one behind.
void CopyReplyContent(int port, IdentEntry& entry) {
    const int32_t count = g_rxCount[port].load();
    if (count < 2 || count > kReplySize) return;
    uint8_t content[kReplySize];
    for (int32_t i = 0; i < count - 1; ++i) content[i] = g_rxBuf[port][i].load(std::memory_order_relaxed);
    ReplaceIdent(entry, content, static_cast<size_t>(count - 1));
}
}  // namespace

void CDeviceComm::QueryModel(int port) {
    if (SendAndWait(port, "M", timing::kQueryReply)) CopyReplyContent(port, g_modelReply[port]);
}

void CDeviceComm::QueryVersion(int port) {
    if (SendAndWait(port, "IV", timing::kQueryReply)) CopyReplyContent(port, g_versionReply[port]);
}

int32_t CDeviceComm::QueryRecordCount(int port, CountOutcome* outcome) {
    constexpr int32_t kCountBytes = 4;
    CountOutcome how = CountOutcome::NoReply;
    uint32_t value = 0;
    const uint8_t command = 'N';
    if (SendFramed(port, &command, 1, kRxReply, kCountBytes) && WaitReply(port, timing::kQueryReply)) {
        if (g_rxCount[port] == kCountBytes + 1) {
            how = CountOutcome::Counted;
            for (int i = 0; i < kCountBytes; ++i) value = (value << 8) | g_rxBuf[port][i].load(std::memory_order_relaxed);
        } else {
            how = CountOutcome::Malformed;
        }
    } else if (IsValidPort(port) && links_[port].request.load() != kRequestPending) {
        // The reply ended, but not in '@' after four bytes.
        const int32_t count = g_rxCount[port].load();
        const bool refused = count == 1 && g_rxBuf[port][0].load(std::memory_order_relaxed) == kRefusal;
        how = refused ? CountOutcome::Refused : CountOutcome::Malformed;
    }
    if (outcome) *outcome = how;
    return how == CountOutcome::Counted ? static_cast<int32_t>(value) : 0;
}

bool CDeviceComm::FetchRecord(int port, int index) {
    if (!IsValidPort(port)) return false;
    char command[20];
    std::snprintf(command, sizeof command, "p%X#", static_cast<unsigned>(index));
    TransferOutcome how = TransferOutcome::SendFailed;
    if (SendText(port, command, kRxRecordRequested)) how = WaitBlock(port, timing::kRecordBlock);
    links_[port].lastTransfer = how;
    return how == TransferOutcome::Complete;
}

bool CDeviceComm::BurstTransfer(int port) { return BurstTransfer(port, nullptr); }

bool CDeviceComm::BurstTransfer(int port, const BlockProgress& progress) {
    if (!IsValidPort(port)) return false;
    g_dataLength[port] = 0;
    TransferOutcome how = TransferOutcome::SendFailed;
    if (SendText(port, "P", kRxBurstHeader)) how = WaitBlock(port, timing::kBurstBlock, progress);
    links_[port].lastTransfer = how;
    return how == TransferOutcome::Complete;
}

int32_t CDeviceComm::CopyArrivingBurst(int port, int32_t from, int32_t most, uint8_t* out) {
    if (!IsValidPort(port) || from < 0 || most <= 0 || out == nullptr) return 0;
    std::lock_guard guard(links_[port].io);
    // Only the body of a burst still being received is its block: once complete, the
    // buffer may be the spare that the next block goes into.
    if (links_[port].request.load(std::memory_order_acquire) != kRequestPending ||
        g_rxState[port].load(std::memory_order_acquire) != kRxBurstBody)
        return 0;
    const uint8_t* buffer = g_dataBuf[port].load(std::memory_order_acquire);
    const BlockInProgress& block = links_[port].block;
    if (buffer == nullptr || buffer != block.target || block.broken) return 0;
    int32_t stored = g_dataLength[port].load(std::memory_order_relaxed);
    if (stored > kBlockBufferSize) stored = kBlockBufferSize;
    if (from >= stored) return 0;
    const int32_t n = std::min(most, stored - from);
    std::memcpy(out, buffer + from, static_cast<size_t>(n));
    return n;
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
    transport->WakeInputWait();
    receiveThread->Join();
    delete receiveThread;
    receiveThread = nullptr;
}

int CDeviceComm::Connect(int port) {
    if (!IsValidPort(port)) return kConnectOpenFailed;
    const int32_t handle = transport->Open(port, timing::kBaudRate);
    if (handle == -1) return kConnectOpenFailed;
    g_portHandle[port] = handle;
    links_[port].lineDropped = false;
    if (!StartReceiveThreadOnce()) {
        transport->Close(handle);
        g_portHandle[port] = -1;
        return kConnectThreadFailed;
    }
    {
        // Nothing of an earlier connection of the port carries over into its first request.
        std::lock_guard guard(links_[port].io);
        g_rxState[port] = kRxIdle;
        g_dataPending[port] = 0;
        links_[port].block = {};
        links_[port].replyMark = {};
        links_[port].strayed = false;
        links_[port].replyTimedOut = false;
        links_[port].settled = links_[port].settleAsked.load();
        links_[port].readable = true;
    }
    g_portState[port] = kPortOpen;
    transport->WakeInputWait();  // the receive thread waits on this port from now on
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
    BlockInProgress& block = links_[port].block;
    if (index >= 0 && index < 3) block.header[index] = byte;
    uint8_t* buffer = g_dataBuf[port].load(std::memory_order_acquire);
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
        uint8_t* buffer = g_dataBuf[port].load(std::memory_order_acquire);
        BlockInProgress& block = links_[port].block;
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
            EndRequest(port, kRequestDone);
        }
        return false;
    }
    switch (current) {
        case kRxIdle:
            if (byte == kBlockStart) {
                links_[port].strayed.store(true, std::memory_order_relaxed);
                links_[port].replyMark.blockStartMs = links_[port].lastByteMs.load(std::memory_order_relaxed);
                g_dataPending[port].store(1, std::memory_order_relaxed);
                g_dataLength[port].store(0, std::memory_order_relaxed);
                state.store(kRxBlockHeader, std::memory_order_relaxed);
            } else {
                DropStray(port, links_[port].lastByteMs.load(std::memory_order_relaxed));
            }
            return false;
        case kRxRecordRequested:
            if (byte == kBlockStart) {
                g_dataLength[port].store(0, std::memory_order_relaxed);
                state.store(kRxBlockHeader, std::memory_order_relaxed);
            } else if (byte == kRefusal) {
                // A record block always begins with 0x03: a '!' instead is the refusal.
                state.store(kRxIdle, std::memory_order_release);
                EndRequest(port, kRequestRefused);
            }
            return false;
        case kRxBlockHeader:
        case kRxBurstHeader: {
            const int32_t index = g_dataLength[port].load(std::memory_order_relaxed);
            StoreBlockByte(port, index, byte);
            g_dataLength[port].store(index + 1, std::memory_order_relaxed);
            if (index == 0 && current == kRxBurstHeader) links_[port].refusalFirst.store(byte == kRefusal);
            if (index < 2) return false;
            const auto& h = links_[port].block.header;
            const int32_t length = (int32_t(h[0]) << 16) | (int32_t(h[1]) << 8) | int32_t(h[2]);
            g_blockLength[port].store(length, std::memory_order_relaxed);
            if (index != 2 || length < 4 || length > kBlockBufferSize) {
                // No content, more than a buffer holds, or the framing was lost: the block
                // ends here, unstored past this point and without a notification. A block
                // that was asked for fails, and the rest of it is dropped (not read as
                // idle bytes, where a 0x03 would start a pushed block) until the command
                // side has waited for the line to go quiet.
                const bool requested = current == kRxBurstHeader || g_dataPending[port].load() != 1;
                g_dataPending[port].store(0, std::memory_order_relaxed);
                if (requested) {
                    state.store(kRxDiscard, std::memory_order_release);
                    EndRequest(port, kRequestBadHeader);
                } else {
                    state.store(kRxIdle, std::memory_order_release);
                    DropStray(port, links_[port].lastByteMs.load(std::memory_order_relaxed));
                    NotifyIdle();
                }
                return false;
            }
            state.store(current == kRxBlockHeader ? kRxBlockBody : kRxBurstBody, std::memory_order_relaxed);
            return false;
        }
        case kRxBlockEnd: {
            const bool requested = g_dataPending[port].load(std::memory_order_relaxed) != 1;
            const int32_t length = g_dataLength[port].load(std::memory_order_relaxed);
            const BlockInProgress& block = links_[port].block;
            ReplyMark& mark = links_[port].replyMark;
            const int64_t at = links_[port].lastByteMs.load(std::memory_order_relaxed);
            bool pushed = false;
            if (requested) {
                // Marked, so that a copy of it sent again is known for what it is.
                mark.length = block.broken ? -1 : length;
                mark.hash = block.broken ? 0 : HashBytes(block.target, length);
                mark.endedMs = at;
                SetAsideCompletedBlock(port, length);
            } else if (block.broken) {
                DropStray(port, at);  // nowhere to store it
            } else if (length == mark.length && mark.blockStartMs - mark.endedMs <= timing::kDuplicateWindow &&
                       HashBytes(block.target, length) == mark.hash) {
                // The block asked for, sent again after its request had ended: no new record.
                links_[port].strayed.store(true, std::memory_order_relaxed);
                const int64_t last = links_[port].lastDuplicateMs.exchange(at, std::memory_order_relaxed);
                if (at - last >= timing::kStrayQuiet || at < last) links_[port].duplicateNotice.store(true, std::memory_order_relaxed);
            } else {
                pushed = true;
            }
            state.store(kRxIdle, std::memory_order_release);
            g_dataPending[port].store(0, std::memory_order_relaxed);
            if (requested)
                EndRequest(port, kRequestDone);
            else
                NotifyIdle();
            return pushed;
        }
        case kRxReply: {
            const int32_t count = g_rxCount[port].load(std::memory_order_relaxed);
            if (count >= 0 && count < kReplySize) {
                g_rxBuf[port][count].store(byte, std::memory_order_relaxed);
                g_rxCount[port].store(count + 1, std::memory_order_relaxed);
            }
            // A reply with binary content (the record count) is read by its length: its
            // content bytes are data even when they equal '@' or '!', and the byte after
            // them ends it. Only a terminator in place of the first byte ends it early (a
            // refusal; no true count begins with 0x21 or 0x40, which would be over half a
            // billion records).
            const int32_t fixed = links_[port].replyContent.load(std::memory_order_relaxed);
            const bool terminator = byte == kAck || byte == kRefusal;
            const bool ends = fixed > 0 && count > 0 ? count >= fixed : terminator;
            if (ends) {
                state.store(kRxIdle, std::memory_order_release);
                EndRequest(port, kRequestDone);
            }
            return false;
        }
        case kRxDiscard:
            links_[port].discarded.fetch_add(1, std::memory_order_relaxed);
            return false;
        default:
            return false;
    }
}

void CDeviceComm::DrainPort(int port, bool waited) {
    uint8_t chunk[1024];
    int have = 0;
    int next = 0;
    int reads = 0;
    bool shortRead = false;  // the last read took everything the port held
    uint32_t asked = 0;      // the last settle ask made before that read
    for (;;) {
        bool pushed = false;
        {
            std::lock_guard guard(links_[port].io);
            if (!links_[port].readable || g_portState[port] != kPortOpen) break;
            if (next >= have) {
                // A bounded share per sweep: a port that never stops sending cannot keep
                // the other ports (or the thread's stop) waiting. The bytes it still has
                // wait in its input queue for the next sweep, 1 ms later.
                if (reads == kDrainReadsPerSweep || !g_commThreadRun.load(std::memory_order_relaxed)) break;
                ++reads;
                asked = links_[port].settleAsked.load();
                have = waited ? transport->ReadWaiting(g_portHandle[port], chunk, static_cast<int>(sizeof chunk))
                              : ReadPort(g_portHandle[port], chunk, static_cast<int>(sizeof chunk));
                next = 0;
                shortRead = have < static_cast<int>(sizeof chunk);
                if (have > 0) {
                    const int64_t now = NowMs();
                    // A pushed block whose bytes stopped long ago is over: what comes now is
                    // read afresh, not swallowed as the rest of it.
                    if (UnsolicitedInProgress(port) && now - links_[port].lastByteMs.load() >= timing::kStrayQuiet)
                        AbandonUnsolicited(port);
                    links_[port].lastByteMs.store(now, std::memory_order_relaxed);
                }
                if (have <= 0) {
                    AnswerSettle(port, asked);
                    if (!links_[port].lineDropped && transport->LineDropped(g_portHandle[port])) {
                        links_[port].lineDropped = true;
                        NotifyIdle();
                    }
                    break;
                }
            }
            while (next < have && !pushed) pushed = StepReceiveMachine(port, chunk[next++]);
            if (pushed) links_[port].notifying.store(true);
            // Everything the port held at the ask has been read and fed to the machine.
            if (next >= have && shortRead) AnswerSettle(port, asked);
        }
        // Outside the lock: the handling may take long (files, typing, a prompt) and a
        // drop of this very port on another thread must not wait for it.
        if (pushed) {
            NotifyPushedBlock(port);
            links_[port].notifying.store(false);
        }
        TellDrops(port);
    }
    TellDrops(port);
}

void CDeviceComm::AbandonStalledPush(int port) {
    if (!UnsolicitedInProgress(port) || NowMs() - links_[port].lastByteMs.load() < timing::kStrayQuiet) return;
    {
        std::lock_guard guard(links_[port].io);
        const int64_t now = NowMs();
        if (!UnsolicitedInProgress(port) || now - links_[port].lastByteMs.load() < timing::kStrayQuiet) return;
        AbandonUnsolicited(port);
    }
    TellDrops(port);
}

void CDeviceComm::AnswerSettle(int port, uint32_t asked) {
    if (links_[port].settled.exchange(asked) != asked) NotifyIdle();
}

std::string OpenFailureText(const OpenError& error) {
    switch (error.kind) {
        case OpenFailure::None: return "opened";
        case OpenFailure::NoDevice: return "no such device";
        case OpenFailure::PermissionDenied: return "permission denied";
        case OpenFailure::InUse: return "in use by another program";
        case OpenFailure::InUseOrNotAllowed: return "in use by another program or not allowed";
        case OpenFailure::NotATerminal: return "not a serial device (a terminal)";
        case OpenFailure::IoError: return "I/O error";
        case OpenFailure::Other: break;
    }
    if (error.detail.empty()) return "error " + std::to_string(error.code);
    std::string text = error.detail;
    if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}
