// CDeviceComm: the one device object, g_device. It speaks the collector's command protocol
// over open ports: a command arms the port's receive state, writes its bytes one at a time
// and polls the state until the receive thread has completed the reply or block, or the
// time-out passes. It owns the serial transport shared by all ports and, once the first
// port is open, the receive thread.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "device/PortTables.h"
#include "device/Serial.h"

class CComThread;
class IPushedBlockSink;

// Connect result codes.
inline constexpr int kConnectOk = 0;
inline constexpr int kConnectOpenFailed = 1;
inline constexpr int kConnectThreadFailed = 2;
inline constexpr int kConnectNoHandshake = 3;

// Timing constants of the protocol, in milliseconds.
namespace timing {
inline constexpr int kByteGap = 10;
inline constexpr int kReplyPoll = 50;
inline constexpr int kBlockPoll = 100;
inline constexpr int kShortReply = 200;
inline constexpr int kQueryReply = 1000;
inline constexpr int kHandshakeTotal = 2000;
inline constexpr int kRecordBlock = 3000;
inline constexpr int kBurstBlock = 600000;
inline constexpr int kBaudRate = 115200;
// A block during which no byte arrives for this long has stopped: the transfer fails
// without waiting out the whole block time-out.
inline constexpr int kBlockGap = 10000;
// A lone '!' where a burst block should begin, followed by this much quiet, is a refusal
// (a real block header goes on at line speed).
inline constexpr int kRefusalQuiet = 200;
// After a failed transfer, the port is read and dropped until it has been quiet this long,
// for at most kDiscardLimit: a port still sending then is let go (closed and connected again).
inline constexpr int kDiscardQuiet = 500;
inline constexpr int kDiscardLimit = 10000;
// Before the command after a reply that timed out, the port is read and dropped until it
// has been quiet this long (at most a short reply's time-out), then purged.
inline constexpr int kLateReplyQuiet = 30;
inline constexpr int kLateReplyQuietBeforeBlock = 100;
// Before a reply is armed, the port must have been quiet this long (bytes of the last reply
// still on the line, a copy of it, belong to no request) ...
inline constexpr int kArmQuiet = 5;
// ... or, when it sent bytes of its own since the last request, this long (kLateReplyQuiet);
// a port that has not settled within kSettleLimit keeps sending, and the command fails.
inline constexpr int kSettleLimit = 200;
// Bytes the collector sends outside any request and that make no record are dropped; one
// log line tells of each burst of them, a burst ending after this much quiet. An unsolicited
// block whose bytes stop for this long is abandoned.
inline constexpr int kStrayQuiet = 500;
// A pushed block equal to the record block that completed less than this long before its
// start is that block sent again.
inline constexpr int kDuplicateWindow = 1000;
}  // namespace timing

// How DiscardUntilQuiet ended.
enum class QuietOutcome : uint8_t {
    Quiet,         // the port was quiet for the time asked
    StillSending,  // the limit passed while bytes kept coming
    Ended,         // the line dropped or the program is stopping
};

// How the last record or burst transfer of a port ended.
enum class TransferOutcome : uint8_t {
    Complete,     // the block asked for is complete
    Refused,      // the collector answered '!' instead of a block
    BadHeader,    // the block's length header announced fewer than 4 or more bytes than a buffer holds
    NoData,       // no byte arrived for timing::kBlockGap (or none at all within the time-out)
    TimedOut,     // the block time-out passed while bytes were still coming
    LineDropped,  // the line went away
    Aborted,      // the program is stopping
    SendFailed,   // the request could not be written
};

// How a record-count query ended.
enum class CountOutcome : uint8_t {
    Counted,    // four count bytes and '@'
    Refused,    // '!'
    NoReply,    // nothing (or not all of the reply) within the time-out
    Malformed,  // a reply of the wrong length or without its '@'
};

class CDeviceComm {
public:
    CDeviceComm();
    // Stops the receive thread (if any) and waits for it; closes no port.
    ~CDeviceComm();
    CDeviceComm(const CDeviceComm&) = delete;
    CDeviceComm& operator=(const CDeviceComm&) = delete;

    // --- basic operations ---
    // Arms the port's receive state with `replyMode`, clears its reply count and writes the
    // bytes one at a time, 10 ms apart. False as soon as a write fails.
    bool SendCommand(int port, const uint8_t* bytes, int count, uint32_t replyMode);
    // Waits for the reply armed by SendCommand; true when it ended in '@'.
    bool WaitReply(int port, int timeoutMs);
    // True when the port is open but its handle no longer reaches the device that its COM
    // number stands for now: the line dropped (the device went), or the number names
    // another device (it went and came back, or was replaced).
    bool DeviceReplaced(int port);
    // Closes the port's handle once the receive thread is guaranteed not to be reading it.
    // Changes no table. True when the close succeeded (or the handle was already closed).
    bool ClosePort(int port);

    // --- commands ---
    bool Handshake(int port);
    void QueryModel(int port);
    void QueryVersion(int port);
    // The count of an acked reply of exactly four bytes and '@'; 0 otherwise. The four
    // count bytes are read by their number, so a count byte equal to '@' or '!' is data.
    // `outcome` (optional) tells a true 0 from a refusal or silence.
    int32_t QueryRecordCount(int port, CountOutcome* outcome = nullptr);
    bool FetchRecord(int port, int index);
    bool BurstTransfer(int port);
    // The same, telling `progress` (bytes received, the block's length from its header)
    // about every 100 ms while the block arrives.
    using BlockProgress = std::function<void(int32_t received, int32_t blockLength)>;
    bool BurstTransfer(int port, const BlockProgress& progress);
    // While a burst arrives (from its progress): copies into `out` up to `most` of the
    // block's bytes stored so far from index `from` on, and returns how many. Taken under
    // the port's I/O lock, so every byte copied was stored whole; 0 once the burst is no
    // longer arriving (its block complete and set aside, failed, or the port closed).
    int32_t CopyArrivingBurst(int port, int32_t from, int32_t most, uint8_t* out);
    // How the port's last FetchRecord or BurstTransfer ended.
    TransferOutcome LastTransfer(int port) const { return links_[port].lastTransfer.load(); }
    // After a failed transfer: every byte the port receives is dropped until it has been
    // quiet for `quietMs` (or `limitMs` passed, the line dropped or commands were aborted);
    // then the port is idle again.
    QuietOutcome DiscardUntilQuiet(int port, int quietMs, int limitMs);
    bool EraseMemory(int port);
    bool SendGS(int port, bool on);
    bool SendGMB(int port, bool on);
    bool SetClock(int port, const uint8_t timeBytes[6]);

    // Opens the port, starts the receive thread once, shakes hands and identifies the
    // collector. One of the kConnect codes.
    int Connect(int port);

    // --- receive side (receive thread only) ---
    int ReadPort(int32_t handle, uint8_t* buffer, int count);
    // One step of the port's receive state machine; notifies mainDlg when a pushed block
    // completes.
    void OnReceivedByte(int port, uint8_t byte);
    // The same step without the notification: true when the byte completed a pushed block
    // that should be handed on. Pure table work, no I/O.
    bool StepReceiveMachine(int port, uint8_t byte);

    // Reads the bytes waiting on the port, at most kDrainReadsPerSweep reads of up to 1 KiB,
    // and feeds them to the machine, handing completed pushed blocks to mainDlg outside the
    // port's lock. Returns early when the receive thread is told to stop. Used by the
    // receive thread.
    // `waited`: the receive thread has seen input waiting on the port (WaitForInput), so
    // the reads take what is there and never wait for more.
    void DrainPort(int port, bool waited = false);
    static constexpr int kDrainReadsPerSweep = 16;
    // Receive thread, between sweeps: a pushed block whose bytes stopped timing::kStrayQuiet
    // ago is abandoned (noise that began with 0x03), so the next pushed record is read
    // from its own start.
    void AbandonStalledPush(int port);
    // True while the receive thread should wait on the port's input: open, and its line
    // not known to have dropped (a dropped line stays "readable" for ever).
    bool WaitsOnInput(int port) const { return links_[port].readable.load() && !links_[port].lineDropped.load(); }
    // True while the command side waits for the receive thread to take in what the port
    // holds (the port is then read even when nothing is known to be waiting).
    bool SettleAsked(int port) const { return links_[port].settleAsked.load() != links_[port].settled.load(); }
    // Hands a completed pushed block of the port to mainDlg, keeping its buffer alive.
    void NotifyPushedBlock(int port);
    // The receiver of a pushed block found it to be no whole record: its bytes are dropped
    // like any others that make no record (and told once per burst).
    void DropPushedBlock(int port);

    // Stops and joins the receive thread (program exit). Safe to call more than once.
    void StopReceiveThread();
    // Program exit: every command from now on fails at once and every wait in progress
    // ends, so the threads that issue commands can be joined without waiting for their
    // time-outs (up to ten minutes for a burst).
    void AbortCommands();
    void ResumeCommands();

    // The lock that separates reading a port (receive thread) from closing it and from
    // releasing its block buffer.
    std::mutex& PortIoLock(int port) { return links_[port].io; }

    // The transport all ports go through: the platform's serial ports unless a test has
    // put its own in place (before the first port is opened).
    CSerial* transport;
    CComThread* receiveThread = nullptr;
    std::atomic<IPushedBlockSink*> mainDlg{nullptr};
    // Told when bytes of a late reply were dropped (for the log), when a burst of bytes that
    // are no reply and no record begins to be dropped, and when a record block sent again
    // after its request had ended was dropped. Called outside the port's lock, from the
    // command side or the receive thread.
    class INoticeSink {
    public:
        virtual void OnLateBytesDropped(int port, int32_t bytes) = 0;
        virtual void OnStrayBytesDropped(int port) { (void)port; }
        virtual void OnDuplicateDropped(int port) { (void)port; }

    protected:
        ~INoticeSink() = default;
    };
    std::atomic<INoticeSink*> noticeSink{nullptr};

private:
    bool StartReceiveThreadOnce();
    bool CloseDescriptor(int port);
    // Sleeps up to `ms`, waking early when the port's receive state has returned to 0.
    void SleepUntilIdle(int port, int ms);
    void NotifyIdle();
    // SendCommand for a reply whose first `fixedContent` bytes are binary data (0: a text
    // reply that ends at its first '@' or '!').
    bool SendFramed(int port, const uint8_t* bytes, int count, uint32_t replyMode, int32_t fixedContent);
    bool SendText(int port, const char* text, uint32_t replyMode);
    bool SendAndWait(int port, const char* text, int timeoutMs);
    TransferOutcome WaitBlock(int port, int timeoutMs, const BlockProgress& progress = nullptr);
    // The steps of sending a command (SendFramed). Asks the receive thread to take in what
    // the port holds now; returns the ask's number.
    uint32_t AskToSettle(int port);
    // Waits (at most timing::kSettleLimit) until the receive thread has taken in what the
    // port held at the ask and the port has been quiet long enough; false when it sent
    // bytes of its own and kept sending (or commands were aborted).
    bool WaitSettled(int port, uint32_t ask);
    // Under the port's lock: a request the command side gave up on is over (its remaining
    // bytes are no longer stored as its reply or block); a pushed block in progress goes on.
    void EndStaleRequest(int port);
    // Under the port's lock: every per-request field is reset and the reply mode armed.
    void ArmRequest(int port, uint32_t replyMode, int32_t fixedContent);
    // Receive side: bytes that are no reply and no record were dropped (`at`: when they
    // arrived); a new burst of them is told.
    void DropStray(int port, int64_t at);
    // Under the port's lock: a pushed block in progress is abandoned, its bytes dropped.
    void AbandonUnsolicited(int port);
    bool UnsolicitedInProgress(int port) const;
    // Tells the notice sink what the receive side found since the last call (outside the
    // port's lock).
    void TellDrops(int port);
    // Receive thread: the port held nothing more than it has read and fed to the machine
    // since the settle ask `asked`.
    void AnswerSettle(int port, uint32_t asked);
    // Marks the request armed on the port as ended (receive thread) and wakes its waiter.
    void EndRequest(int port, uint8_t how);

    CSerial systemTransport_;
    std::atomic<bool> aborted_{false};

    /// Guards the single creation of the receive thread.
    std::mutex threadStartLock_;

    // How the request armed on a port ended (PortLink::request).
    static constexpr uint8_t kRequestPending = 0;
    static constexpr uint8_t kRequestDone = 1;
    static constexpr uint8_t kRequestRefused = 2;
    static constexpr uint8_t kRequestBadHeader = 3;

    // Receive-thread bookkeeping of the block being stored on a port: its header bytes
    // (kept even when the port has no buffer, so the framing stays right while the bytes
    // are dropped), the buffer it goes into, and whether any of its bytes could not be
    // stored. Only the receive thread touches it.
    struct BlockInProgress {
        std::array<uint8_t, 3> header{};
        uint8_t* target = nullptr;
        bool broken = false;
    };
    // Receive-thread marks of the last requested record block of a port (its length, a
    // hash of its bytes, when it completed) and of when the block in progress began, to
    // know a copy of it sent again.
    struct ReplyMark {
        int32_t length = -1;
        uint64_t hash = 0;
        int64_t endedMs = 0;
        int64_t blockStartMs = 0;
    };
    // The link's own state of one port, beside the port tables.
    struct PortLink {
        /// Held by the receive thread while it reads the port and feeds the bytes to the
        /// machine, and by ClosePort / ReleaseBlockBuffer while they close the descriptor
        /// or take the buffer away. Never held while a notification runs.
        std::mutex io;
        /// Held while a command byte is written, and by ClosePort (after `io`) while it
        /// closes the descriptor, so a write never reaches a closed (and perhaps reused)
        /// descriptor number. Never held while `io` is taken.
        std::mutex write;
        // True from a successful open until the descriptor is closed; the receive thread
        // reads a port only while it is set (checked under `io`).
        std::atomic<bool> readable{false};
        // Set by the receive thread when the port's line has dropped: no reply or block can
        // complete any more, so the waits on the port end at once. Cleared by the next open.
        std::atomic<bool> lineDropped{false};
        BlockInProgress block;
        // The request armed by the last command, and how it ended: set to kRequestPending
        // by SendCommand before the state is armed, and by the receive thread when the
        // reply or block asked for ends. Waits look at this, not at the idle state, so a
        // byte that follows the block (a stray byte, a pushed block) cannot hide its end.
        std::atomic<uint8_t> request{kRequestPending};
        // The number of binary content bytes the armed reply starts with (0: none).
        std::atomic<int32_t> replyContent{0};
        // The armed burst block began with '!': a refusal if nothing follows.
        std::atomic<bool> refusalFirst{false};
        // When the receive thread last read a byte from the port (steady clock, ms).
        std::atomic<int64_t> lastByteMs{0};
        std::atomic<TransferOutcome> lastTransfer{TransferOutcome::Complete};
        // The last reply wait timed out: its reply may still be on its way.
        std::atomic<bool> replyTimedOut{false};
        // Bytes the machine dropped in the discard state since the count was cleared.
        std::atomic<int32_t> discarded{0};
        // Settling before a reply is armed: asks of the command side and the last ask the
        // receive thread answered (it had taken in everything the port held at that ask).
        std::atomic<uint32_t> settleAsked{0};
        std::atomic<uint32_t> settled{0};
        // The port sent bytes of its own (outside any request) since its last request was
        // armed.
        std::atomic<bool> strayed{false};
        // When bytes that make no record were last dropped (a burst goes on while they
        // follow each other within timing::kStrayQuiet), and the notices waiting to be told.
        std::atomic<int64_t> lastStrayMs{0};
        std::atomic<int64_t> lastDuplicateMs{0};
        std::atomic<bool> strayNotice{false};
        std::atomic<bool> duplicateNotice{false};
        // True while the receive thread hands a pushed block on outside the port's lock: the
        // block's length and bytes are not to be reset under it.
        std::atomic<bool> notifying{false};
        ReplyMark replyMark;
    };
    std::array<PortLink, kPortCount> links_{};

    // Drops what the port still receives of a reply that timed out, then purges it.
    void DropLateReply(int port, bool blockNext);
    // Stores byte `index` of the port's block, unless the port has no buffer or its buffer
    // changed since the block began; either marks the block broken.
    void StoreBlockByte(int port, int32_t index, uint8_t byte);

    /// Guards nothing but the wake-ups of command waits; idleChanged_ is notified whenever
    /// the receive thread returns a port to state 0.
    std::mutex idleLock_;
    std::condition_variable idleChanged_;
};

extern CDeviceComm g_device;
