// A simulated VEL collector: the collector's side of the serial protocol. It takes the
// bytes the PC writes, one at a time, answers each command, stores records and can send a
// record on its own. Faults can be injected per command. The object is thread-safe: the
// PC side writes and reads from its threads while a test or the runner pushes records.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velsim {

using Clock = std::chrono::steady_clock;

struct SimRecord {
    uint8_t type = 0;                  // the whole type byte (code in bits 0-5)
    std::vector<uint8_t> data;         // barcode bytes
    std::array<uint8_t, 4> stamp{};    // packed date and time
    bool application = false;          // carries the 0xFF status trailer
    uint8_t status = 0;                // status byte of an application record
};

// The record as stored in a block, in the given length form.
std::vector<uint8_t> EncodeRecord(const SimRecord& record, bool longLength);
// A block: the 3-byte big-endian length (counting itself) and the records back to back.
std::vector<uint8_t> EncodeBlock(const std::vector<SimRecord>& records, bool longLength);
// The packed timestamp of a date and time (hour 12-23 sets the afternoon flag).
std::array<uint8_t, 4> PackStamp(int year, int month, int day, int hour, int minute, int second);
// Whether a collector with this version text stores two-byte lengths.
bool VersionUsesLongLength(const std::string& version);

enum class FaultKind {
    Silence,       // no reply at all
    Refuse,        // reply '!' instead of the answer
    ZeroCount,     // "N" answers a count of 0
    Garbage,       // `bytes` are sent before the reply
    ReplaceReply,  // `bytes` are sent instead of the reply
    StallAfter,    // only the first `position` bytes of the reply are sent (then `stallMs`
                   // of silence and the rest, or nothing more when stallMs is negative)
    HangUpAfter,   // the first `position` bytes of the reply are sent, then the line drops
    HeaderDelta,   // the block's length header is off by `delta`
    AddRecord,     // right after the reply a new record is stored (scanned meanwhile)
    Append,        // `bytes` are sent right after the reply
    Twice,         // the reply is sent twice
    StrayEnd,      // a stray block start/end byte (0x03) is sent right after the reply
    Noise,         // `position` pseudo-random bytes are sent right after the reply
    Endless,       // a block's length header is 0xFFFFFF and an endless stream of
                   // pseudo-random bytes follows at line rate (for `position` ms; 0: for ever)
};

struct Fault {
    std::string command;  // "W", "M", "IV", "w1#", "N", "P", "p", "E", "GS", "GMB", "C" or "*"
    FaultKind kind = FaultKind::Silence;
    int skip = 0;         // occurrences of the command left alone first
    int times = -1;       // occurrences affected after that; -1 for all
    int position = 0;
    int stallMs = -1;
    int delta = 0;
    std::vector<uint8_t> bytes;
};

// Parses "COMMAND:KIND[:key=value...]", e.g. "N:zero-count:times=2", "P:stall-after=100",
// "W:refuse:skip=1", "M:replace=41424021", "P:header-delta=-5", "*:garbage=ff00",
// "N:add-record", "P:append=03", "P:twice", "W:stray-end", "w1#:noise=5000", "P:endless=30000".
std::optional<Fault> ParseFault(const std::string& text, std::string* error);

struct CollectorConfig {
    std::string identity = "QV1A0001";   // reply to "M"
    std::string version = "V1.0023";     // reply to "IV"
    bool paceAtLineRate = false;          // 115200 baud: about 87 us a byte
    bool refuseErase = false;
};

class SimulatedCollector {
public:
    explicit SimulatedCollector(CollectorConfig config = {});

    // --- the PC's side of the line ---
    // Takes bytes written by the PC. False when the line is down (unplugged).
    bool HostWrite(const uint8_t* bytes, size_t count);
    // Gives the PC up to `count` bytes that have reached it; waits at most `wait` for the
    // first one. 0 when nothing arrived.
    size_t HostRead(uint8_t* buffer, size_t count, std::chrono::milliseconds wait);
    // When the next queued byte reaches the PC (nothing when none is queued).
    std::optional<Clock::time_point> NextArrival();

    // --- the collector's side ---
    void SetRecords(std::vector<SimRecord> records);
    std::vector<SimRecord> Records();
    void AddFault(const Fault& fault);
    void ClearFaults();
    // Sends a record on its own: 0x03, the one-record block, a trailing byte. Returns the
    // push's number (from 0).
    int PushRecord(const SimRecord& record);
    // Pushes the PC wrote a command into while their bytes were still on the line (or had
    // reached the PC less than 20 ms before, still on their way through its receive side):
    // such a record meets the command's reply and cannot be told apart from it.
    std::vector<int> CrossedPushes();
    // Drops the line: writes fail and reads find nothing from now on.
    void Unplug();
    void Replug();
    bool Unplugged();
    // Stops answering anything (the collector switched off or out of range) or resumes.
    void SetSilent(bool silent);
    // Sends `count` pseudo-random bytes on its own (line noise), paced like any reply.
    void SendNoise(size_t count);
    // Sends these bytes on its own, paced like any reply.
    void SendBytes(const std::vector<uint8_t>& bytes);
    // True while an endless stream is being sent.
    bool Streaming();

    // --- what tests observe ---
    std::string ReceivedText();                  // every byte the PC wrote, in order
    std::vector<std::string> Commands();         // every complete command, in order
    size_t CommandCount();
    std::optional<std::array<uint8_t, 6>> ClockBytes();
    bool LongLength() const { return longLength_; }
    const CollectorConfig& Config() const { return config_; }
    int EraseCount();

private:
    void OnByteLocked(uint8_t byte);
    void HandleCommandLocked(const std::string& command);
    void ReplyLocked(const std::string& command, std::vector<uint8_t> reply, bool isBlock);
    void QueueLocked(const std::vector<uint8_t>& bytes, Clock::time_point notBefore,
                     bool hangUpAfterLast = false);
    Fault* ActiveFaultLocked(const std::string& command);
    std::vector<uint8_t> NoiseLocked(size_t count);
    // Queues the next bytes of an endless stream, at line rate, up to a little ahead of now.
    void TopUpStreamLocked(Clock::time_point now);

    const CollectorConfig config_;
    const bool longLength_;

    /// Guards everything below; `arrived_` signals new output for HostRead.
    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<SimRecord> records_;
    std::vector<Fault> faults_;
    std::vector<int> faultSeen_;  // occurrences of each fault's command so far
    struct QueuedByte {
        uint8_t value;
        Clock::time_point at;
        bool hangUpAfter = false;  // the line drops once this byte has been delivered
        int push = -1;             // the push this byte belongs to, -1 for a reply
    };
    std::vector<int> crossed_;
    std::deque<std::pair<int, Clock::time_point>> recentPushes_;  // pushes fully read, and when
    int pushes_ = 0;
    std::deque<QueuedByte> output_;
    Clock::time_point lineFreeAt_{};
    std::string pending_;  // the command being assembled
    std::string received_;
    std::vector<std::string> commands_;
    std::optional<std::array<uint8_t, 6>> clock_;
    bool unplugged_ = false;
    bool silent_ = false;
    int eraseCount_ = 0;
    uint32_t noiseState_ = 0x9E3779B9u;  // the same noise on every run
    bool streaming_ = false;
    Clock::time_point streamEnd_{};
};

}  // namespace velsim
