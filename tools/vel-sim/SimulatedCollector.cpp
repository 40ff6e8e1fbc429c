/*
 * Plays the device end of a serial line in memory. Bytes given to HostWrite are gathered into
 * commands by OnByteLocked, answered by HandleCommandLocked, altered by any active fault in
 * ReplyLocked and queued by QueueLocked with a delivery time each; HostRead hands them out once
 * that time has come. Pushed records, noise and endless streams share the same queue and the same
 * line timing. One mutex guards the changing state, and the methods ending in Locked rely on their
 * caller holding it.
 */
#include "SimulatedCollector.h"

#include <algorithm>
#include <cstdlib>

namespace velsim {

namespace {

// 10 bits (start, 8 data, stop) at 115200 baud: 86.806 us (86,805.6 ns) a byte.
constexpr auto kByteTimeAtLineRate = std::chrono::nanoseconds(86806);
constexpr uint8_t kBlockStart = 0x03;
constexpr uint8_t kTrailingByte = 0x7E;

std::vector<uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }

// The fault family a command belongs to ("p1A#" -> "p", "GS1" -> "GS").
std::string CommandKey(const std::string& command) {
    if (command.empty()) return {};
    switch (command[0]) {
        case 'p': return "p";
        case 'C': return "C";
        // GMB has to be tested first, since everything else starting with G falls into the GS
        // family.
        case 'G': return command.rfind("GMB", 0) == 0 ? "GMB" : "GS";
        default: return command;
    }
}

bool ParseInt(const std::string& s, int* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 0);
    if (*end != 0) return false;
    *out = static_cast<int>(v);
    return true;
}

// Two digits make one byte, so an odd count fails. An empty string succeeds with no bytes, which
// means a replace fault without a value sends nothing at all.
bool ParseHexBytes(const std::string& s, std::vector<uint8_t>* out) {
    if (s.size() % 2 != 0) return false;
    out->clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        char* end = nullptr;
        std::string pair = s.substr(i, 2);
        long v = std::strtol(pair.c_str(), &end, 16);
        if (*end != 0) return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

}  // namespace

std::vector<uint8_t> EncodeRecord(const SimRecord& r, bool longLength) {
    const size_t trailer = r.application ? 2 : 0;
    // The two forms count differently: the long length includes its own two bytes, the short one
    // leaves out its single byte. For 12 data bytes and no trailer the long form stores 2 + 1 + 12
    // + 4 = 19 (00 13) and the short form 18 - 1 = 17 (11).
    const size_t length = (longLength ? 2 : 1) + 1 + r.data.size() + 4 + trailer;
    std::vector<uint8_t> out;
    if (longLength) {
        out.push_back(static_cast<uint8_t>(length >> 8));
        out.push_back(static_cast<uint8_t>(length));
    } else {
        out.push_back(static_cast<uint8_t>(length - 1));  // bytes after the length byte
    }
    out.push_back(r.type);
    out.insert(out.end(), r.data.begin(), r.data.end());
    out.insert(out.end(), r.stamp.begin(), r.stamp.end());
    if (r.application) {
        out.push_back(0xFF);
        out.push_back(r.status);
    }
    return out;
}

std::vector<uint8_t> EncodeBlock(const std::vector<SimRecord>& records, bool longLength) {
    std::vector<uint8_t> body;
    for (const auto& r : records) {
        auto bytes = EncodeRecord(r, longLength);
        body.insert(body.end(), bytes.begin(), bytes.end());
    }
    // The 3 is the header counting itself: no records give 00 00 03, and one record of 19 bytes
    // gives 00 00 16.
    const size_t total = body.size() + 3;
    std::vector<uint8_t> block = {static_cast<uint8_t>(total >> 16), static_cast<uint8_t>(total >> 8),
                                  static_cast<uint8_t>(total)};
    block.insert(block.end(), body.begin(), body.end());
    return block;
}

// Packs two big-endian 16-bit words: year since 2000 (6 bits), month (4), day (5) and the
// afternoon flag, then hour within the half day (4), minute (6) and second (6). 2024-03-05
// 14:07:10 becomes 60CB and 21CA. Noon is stored as hour 0 with the flag set. Values too large for
// their field are masked, so years repeat after 2063.
std::array<uint8_t, 4> PackStamp(int year, int month, int day, int hour, int minute, int second) {
    const bool afternoon = hour >= 12;
    const unsigned hi = ((unsigned(year - 2000) & 0x3F) << 10) | ((unsigned(month) & 0x0F) << 6) |
                        ((unsigned(day) & 0x1F) << 1) | (afternoon ? 1u : 0u);
    const unsigned lo = ((unsigned(afternoon ? hour - 12 : hour) & 0x0F) << 12) |
                        ((unsigned(minute) & 0x3F) << 6) | (unsigned(second) & 0x3F);
    return {static_cast<uint8_t>(hi >> 8), static_cast<uint8_t>(hi), static_cast<uint8_t>(lo >> 8),
            static_cast<uint8_t>(lo)};
}

bool VersionUsesLongLength(const std::string& v) {
    // Reading past the end yields NUL, so a short version text simply matches none of the
    // patterns. Positions count from 0: "V1.0023" has '2' at position 5 and therefore means
    // one-byte lengths.
    auto at = [&](size_t i) { return i < v.size() ? v[i] : '\0'; };
    return (at(5) == '0' && at(6) == '3') || (at(5) == '3' && (at(2) == '0' || at(2) == '2')) ||
           (at(5) == '4' && (at(6) == '2' || at(6) == '5'));
}

// Splits the text at colons: the first part is the command, the second the kind, and the rest are
// options with integer values. "N:zero-count:times=2" gives N, zero-count and times=2.
std::optional<Fault> ParseFault(const std::string& text, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<Fault> {
        if (error) *error = "bad fault \"" + text + "\": " + why;
        return std::nullopt;
    };
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t colon = text.find(':', start);
        // For the last part `colon` is npos, and the huge count makes substr take the whole tail.
        parts.push_back(text.substr(start, colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (parts.size() < 2 || parts[0].empty()) return fail("expected COMMAND:KIND");
    Fault f;
    f.command = parts[0];
    // These are the keys CommandKey produces, plus the wildcard. A name missing here cannot be
    // given a fault from text, even if CommandKey returns it.
    static const char* kCommands[] = {"W", "M", "IV", "w1#", "N", "P", "p", "E", "GS", "GMB", "C", "*"};
    if (std::none_of(std::begin(kCommands), std::end(kCommands), [&](const char* c) { return f.command == c; }))
        return fail("unknown command " + f.command);
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string& p = parts[i];
        size_t eq = p.find('=');
        std::string key = p.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : p.substr(eq + 1);
        int number = 0;
        // The value is parsed inside each condition, so a known kind with an unreadable value
        // matches nothing and ends in the error at the bottom of the chain.
        if (i == 1) {
            if (key == "silence") f.kind = FaultKind::Silence;
            else if (key == "refuse") f.kind = FaultKind::Refuse;
            else if (key == "zero-count") f.kind = FaultKind::ZeroCount;
            else if (key == "garbage" && ParseHexBytes(value, &f.bytes)) f.kind = FaultKind::Garbage;
            else if (key == "replace" && ParseHexBytes(value, &f.bytes)) f.kind = FaultKind::ReplaceReply;
            else if (key == "stall-after" && ParseInt(value, &f.position)) f.kind = FaultKind::StallAfter;
            else if (key == "hang-up-after" && ParseInt(value, &f.position)) f.kind = FaultKind::HangUpAfter;
            else if (key == "header-delta" && ParseInt(value, &f.delta)) f.kind = FaultKind::HeaderDelta;
            else if (key == "add-record") f.kind = FaultKind::AddRecord;
            else if (key == "append" && ParseHexBytes(value, &f.bytes)) f.kind = FaultKind::Append;
            else if (key == "twice") f.kind = FaultKind::Twice;
            else if (key == "stray-end") f.kind = FaultKind::StrayEnd;
            else if (key == "noise" && ParseInt(value, &f.position) && f.position > 0) f.kind = FaultKind::Noise;
            else if (key == "endless" && (value.empty() || (ParseInt(value, &f.position) && f.position >= 0)))
                f.kind = FaultKind::Endless;
            else return fail("unknown or incomplete kind " + p);
            continue;
        }
        // ParseInt rejects an empty value, so an option without "=number" fails here before its
        // name is looked at.
        if (!ParseInt(value, &number)) return fail("bad value in " + p);
        if (key == "skip") f.skip = number;
        else if (key == "times") f.times = number;
        else if (key == "stall-ms") f.stallMs = number;
        else return fail("unknown option " + key);
    }
    return f;
}

// longLength_ reads config_.version, which works because config_ is declared first in the class
// and so is initialised first. The form is fixed for the collector's lifetime.
SimulatedCollector::SimulatedCollector(CollectorConfig config)
    : config_(std::move(config)), longLength_(VersionUsesLongLength(config_.version)) {}

bool SimulatedCollector::HostWrite(const uint8_t* bytes, size_t count) {
    std::lock_guard guard(lock_);
    if (unplugged_) return false;
    // A push has many bytes in the queue, but its number is to be listed once.
    auto cross = [&](int push) {
        if (std::find(crossed_.begin(), crossed_.end(), push) == crossed_.end()) crossed_.push_back(push);
    };
    for (const auto& queued : output_)
        if (queued.push >= 0) cross(queued.push);
    const auto now = Clock::now();
    // Entries are appended in time order, so expired ones can only be at the front.
    while (!recentPushes_.empty() && now - recentPushes_.front().second > std::chrono::milliseconds(20))
        recentPushes_.pop_front();
    for (const auto& [push, at] : recentPushes_) cross(push);
    for (size_t i = 0; i < count; ++i) OnByteLocked(bytes[i]);
    // The bytes may have completed a command; a reader asleep in HostRead must look at the queue
    // again.
    arrived_.notify_all();
    return true;
}

// Returns as soon as at least one byte is due and does not wait to fill the buffer. A zero `wait`
// polls: bytes already due are still handed over, because the deadline is tested after the queue.
size_t SimulatedCollector::HostRead(uint8_t* buffer, size_t count, std::chrono::milliseconds wait) {
    std::unique_lock guard(lock_);
    const auto deadline = Clock::now() + wait;
    for (;;) {
        if (unplugged_) return 0;
        size_t got = 0;
        const auto now = Clock::now();
        TopUpStreamLocked(now);
        while (got < count && !output_.empty() && output_.front().at <= now) {
            const QueuedByte byte = output_.front();
            output_.pop_front();
            buffer[got++] = byte.value;
            // The push is complete when the next queued byte belongs to something else or nothing
            // is left. HostWrite measures its 20 ms from this moment.
            if (byte.push >= 0 && (output_.empty() || output_.front().push != byte.push))
                recentPushes_.emplace_back(byte.push, now);
            // This byte still reaches the PC; whatever was queued behind it is lost, and the next
            // call returns 0.
            if (byte.hangUpAfter) {
                unplugged_ = true;
                output_.clear();
                break;
            }
        }
        if (got > 0) return got;
        if (now >= deadline) return 0;
        auto until = deadline;
        // Sleeps until the next byte is due or the deadline, whichever is earlier. New output
        // wakes it sooner, and the loop then checks everything afresh.
        if (!output_.empty() && output_.front().at < until) until = output_.front().at;
        arrived_.wait_until(guard, until);
    }
}

// Topping up first gives a running stream a next byte to report. The time returned can lie in the
// past when a byte is due but unread.
std::optional<Clock::time_point> SimulatedCollector::NextArrival() {
    std::lock_guard guard(lock_);
    TopUpStreamLocked(Clock::now());
    if (output_.empty() || unplugged_) return std::nullopt;
    return output_.front().at;
}

void SimulatedCollector::SetRecords(std::vector<SimRecord> records) {
    std::lock_guard guard(lock_);
    records_ = std::move(records);
}

std::vector<SimRecord> SimulatedCollector::Records() {
    std::lock_guard guard(lock_);
    return records_;
}

void SimulatedCollector::AddFault(const Fault& fault) {
    std::lock_guard guard(lock_);
    faults_.push_back(fault);
    // faultSeen_ runs parallel to faults_ by index, so the two must grow and be cleared together.
    // A fault starts counting from the moment it is added.
    faultSeen_.push_back(0);
}

void SimulatedCollector::ClearFaults() {
    std::lock_guard guard(lock_);
    faults_.clear();
    faultSeen_.clear();
}

int SimulatedCollector::PushRecord(const SimRecord& record) {
    std::lock_guard guard(lock_);
    const int number = pushes_++;
    // The number is used up even with the line down, so the numbering follows the calls rather
    // than the deliveries.
    if (unplugged_) return number;
    std::vector<uint8_t> bytes = {kBlockStart};
    auto block = EncodeBlock({record}, longLength_);
    bytes.insert(bytes.end(), block.begin(), block.end());
    bytes.push_back(kTrailingByte);
    const size_t first = output_.size();
    QueueLocked(bytes, Clock::now());
    // QueueLocked only appends, so everything from `first` on belongs to this push. The mark lets
    // HostWrite and HostRead tell it from replies.
    for (size_t i = first; i < output_.size(); ++i) output_[i].push = number;
    arrived_.notify_all();
    return number;
}

std::vector<int> SimulatedCollector::CrossedPushes() {
    std::lock_guard guard(lock_);
    return crossed_;
}

void SimulatedCollector::Unplug() {
    std::lock_guard guard(lock_);
    unplugged_ = true;
    output_.clear();
    // Wakes a waiting HostRead so that it returns 0 at once instead of sleeping until its
    // deadline.
    arrived_.notify_all();
}

void SimulatedCollector::Replug() {
    std::lock_guard guard(lock_);
    unplugged_ = false;
    // Half a command from before the line dropped must not join up with the first bytes written
    // afterwards. Records, faults and the clock are kept.
    pending_.clear();
}

bool SimulatedCollector::Unplugged() {
    std::lock_guard guard(lock_);
    return unplugged_;
}

void SimulatedCollector::SetSilent(bool silent) {
    std::lock_guard guard(lock_);
    silent_ = silent;
}

// The generator's state carries over between calls, so the bytes drawn depend on how many were
// drawn before. The state must not be zero, since xorshift would then yield zeros for ever.
std::vector<uint8_t> SimulatedCollector::NoiseLocked(size_t count) {
    std::vector<uint8_t> bytes(count);
    for (auto& b : bytes) {
        // xorshift32: cheap, and the same bytes on every run.
        noiseState_ ^= noiseState_ << 13;
        noiseState_ ^= noiseState_ >> 17;
        noiseState_ ^= noiseState_ << 5;
        b = static_cast<uint8_t>(noiseState_ >> 24);
    }
    return bytes;
}

void SimulatedCollector::SendNoise(size_t count) {
    std::lock_guard guard(lock_);
    if (unplugged_) return;
    QueueLocked(NoiseLocked(count), Clock::now());
    arrived_.notify_all();
}

void SimulatedCollector::SendBytes(const std::vector<uint8_t>& bytes) {
    std::lock_guard guard(lock_);
    if (unplugged_) return;
    QueueLocked(bytes, Clock::now());
    arrived_.notify_all();
}

bool SimulatedCollector::Streaming() {
    std::lock_guard guard(lock_);
    // Only topping up clears streaming_, so without this call a stream whose time has run out
    // would still be reported as running.
    TopUpStreamLocked(Clock::now());
    return streaming_;
}

void SimulatedCollector::TopUpStreamLocked(Clock::time_point now) {
    // A line carries a byte every 86.8 us and no more; the stream never gets far ahead of
    // the reader, so a reader that stops for a while is not flooded afterwards.
    while (streaming_ && !unplugged_) {
        // Continues after the last queued byte, but from no earlier than 1 ms ago. After a
        // one-second pause the reader finds about 11 overdue bytes rather than some 11,500. The
        // spacing applies even when paceAtLineRate is off.
        const auto at = std::max(lineFreeAt_, now - std::chrono::milliseconds(1)) + kByteTimeAtLineRate;
        if (at >= streamEnd_) {
            streaming_ = false;
            break;
        }
        // Keeps at most 5 ms queued ahead, about 57 bytes; a later call adds more.
        if (at > now + std::chrono::milliseconds(5)) break;
        output_.push_back({NoiseLocked(1)[0], at});
        lineFreeAt_ = at;
    }
}

std::string SimulatedCollector::ReceivedText() {
    std::lock_guard guard(lock_);
    return received_;
}

std::vector<std::string> SimulatedCollector::Commands() {
    std::lock_guard guard(lock_);
    return commands_;
}

size_t SimulatedCollector::CommandCount() {
    std::lock_guard guard(lock_);
    return commands_.size();
}

std::optional<std::array<uint8_t, 6>> SimulatedCollector::ClockBytes() {
    std::lock_guard guard(lock_);
    return clock_;
}

int SimulatedCollector::EraseCount() {
    std::lock_guard guard(lock_);
    return eraseCount_;
}

// Adds one byte to pending_ and acts as soon as it forms a whole command, each family having its
// own way to end. A byte that breaks a match is dropped along with what was gathered, so "IW"
// yields no command.
void SimulatedCollector::OnByteLocked(uint8_t byte) {
    received_.push_back(static_cast<char>(byte));
    pending_.push_back(static_cast<char>(byte));
    const std::string& p = pending_;
    auto complete = [&] {
        std::string command = pending_;
        // Emptied before the command is handled, so the next byte starts a new one.
        pending_.clear();
        commands_.push_back(command);
        HandleCommandLocked(command);
    };
    auto prefixOf = [&](const char* full) { return std::string(full).rfind(p, 0) == 0; };
    switch (p[0]) {
        case 'W': case 'M': case 'N': case 'P': case 'E':
            complete();
            return;
        case 'I':
            if (p == "IV") complete();
            else if (!prefixOf("IV")) pending_.clear();
            return;
        case 'w':
            if (p == "w1#") complete();
            else if (!prefixOf("w1#")) pending_.clear();
            return;
        case 'G':
            if (p == "GS0" || p == "GS1" || p == "GMB0" || p == "GMB1") complete();
            else if (!prefixOf("GS0") && !prefixOf("GS1") && !prefixOf("GMB0") && !prefixOf("GMB1"))
                pending_.clear();
            return;
        case 'C':
            // Six raw bytes follow the C and may have any value, so only the length can mark the
            // end; a 'W' or '#' among them is data.
            if (p.size() == 7) complete();
            return;
        case 'p':
            // The length varies, so '#' ends it. The check on the size gives up at the eleventh
            // character if that is not '#', which keeps a lost terminator from swallowing later
            // commands without limit.
            if (byte == '#') complete();
            else if (p.size() > 10) pending_.clear();
            return;
        default:
            pending_.clear();  // not the start of any command
    }
}

// Counts this occurrence for the matching faults and returns the first one added that applies, or
// null. The pointer leads into faults_, so it holds only while the lock is kept and the list is
// unchanged.
Fault* SimulatedCollector::ActiveFaultLocked(const std::string& command) {
    const std::string key = CommandKey(command);
    Fault* active = nullptr;
    for (size_t i = 0; i < faults_.size(); ++i) {
        Fault& f = faults_[i];
        if (f.command != key && f.command != "*") continue;
        int seen = ++faultSeen_[i];
        // With skip=1 and times=2 the first occurrence passes, the second and third are affected,
        // and the fourth passes again.
        bool applies = seen > f.skip && (f.times < 0 || seen <= f.skip + f.times);
        // The loop runs on after a hit, because later faults must count this occurrence too.
        if (applies && !active) active = &f;
    }
    return active;
}

void SimulatedCollector::HandleCommandLocked(const std::string& command) {
    // The command has already been listed in commands_, but faults do not count it: their skip and
    // times stand still during silence.
    if (silent_) return;
    const auto ack = Text("@");
    if (command == "W" || command == "w1#" || command.rfind("GS", 0) == 0 || command.rfind("GMB", 0) == 0) {
        ReplyLocked(command, ack, false);
    } else if (command == "M") {
        auto reply = Text(config_.identity + "@");
        ReplyLocked(command, reply, false);
    } else if (command == "IV") {
        ReplyLocked(command, Text(config_.version + "@"), false);
    } else if (command == "N") {
        const auto n = static_cast<uint32_t>(records_.size());
        // Four bytes, most significant first: 300 records give 00 00 01 2C and then '@'.
        ReplyLocked(command, {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), '@'}, false);
    } else if (command == "P") {
        // The bare block, without the start and trailing bytes that a single record gets below.
        // ReplyLocked depends on this difference to find the length header.
        ReplyLocked(command, EncodeBlock(records_, longLength_), true);
    } else if (command[0] == 'p') {
        // Strips the 'p' and the '#': "p1A#" leaves "1A", the record at index 26 counted from 0.
        const std::string hex = command.substr(1, command.size() - 2);
        char* end = nullptr;
        unsigned long index = std::strtoul(hex.c_str(), &end, 16);
        // Returning here also bypasses ReplyLocked, so faults do not count this request.
        if (hex.empty() || *end != 0 || index >= records_.size()) return;  // no such record: no answer
        std::vector<uint8_t> reply = {kBlockStart};
        auto block = EncodeBlock({records_[index]}, longLength_);
        reply.insert(reply.end(), block.begin(), block.end());
        reply.push_back(kTrailingByte);
        ReplyLocked(command, reply, true);
    } else if (command == "E") {
        ReplyLocked(command, Text(config_.refuseErase ? "!" : "@"), false);
    } else if (command[0] == 'C') {
        ReplyLocked(command, ack, false);
    }
}

// Applies the active fault to the finished reply, queues it and then carries out the command's
// effect. Cases that only change the bytes fall through to the end; cases that return early leave
// out the effect, so an erase that stalls keeps its records.
void SimulatedCollector::ReplyLocked(const std::string& command, std::vector<uint8_t> reply, bool isBlock) {
    Fault* fault = ActiveFaultLocked(command);
    auto now = Clock::now();
    // Cleared by the faults that withhold or replace the answer. An E or C command then changes
    // nothing, just as the PC is led to believe.
    bool answered = true;
    if (fault) {
        switch (fault->kind) {
            case FaultKind::Silence:
                reply.clear();
                answered = false;
                break;
            case FaultKind::Refuse:
                reply = {'!'};
                answered = false;
                break;
            case FaultKind::ZeroCount:
                if (command == "N") reply = {0, 0, 0, 0, '@'};
                break;
            case FaultKind::Garbage:
                reply.insert(reply.begin(), fault->bytes.begin(), fault->bytes.end());
                break;
            case FaultKind::ReplaceReply:
                reply = fault->bytes;
                answered = false;
                break;
            case FaultKind::AddRecord: {
                SimRecord scanned;
                scanned.type = 1;
                const std::string data = "SCANNED-" + std::to_string(records_.size() + 1);
                scanned.data.assign(data.begin(), data.end());
                scanned.stamp = PackStamp(2024, 3, 5, 14, 7, 10);
                // The reply was built before the record is stored, so a faulted N reports the old
                // count and the next N one more.
                QueueLocked(reply, now);
                records_.push_back(scanned);
                return;
            }
            case FaultKind::Append:
                reply.insert(reply.end(), fault->bytes.begin(), fault->bytes.end());
                break;
            case FaultKind::StrayEnd:
                reply.push_back(kBlockStart);
                break;
            case FaultKind::Noise: {
                const auto noise = NoiseLocked(static_cast<size_t>(fault->position));
                reply.insert(reply.end(), noise.begin(), noise.end());
                break;
            }
            case FaultKind::Endless:
                if (isBlock) {
                    // P replies begin with the length header; p replies have the 0x03 start byte
                    // in front of it.
                    const size_t at = (command == "P") ? 0 : 1;
                    // Cuts the reply down to its header; the stream supplies everything after it.
                    reply.resize(at + 3);
                    reply[at] = reply[at + 1] = reply[at + 2] = 0xFF;
                    QueueLocked(reply, now);
                    streaming_ = true;
                    // Once the header is queued, lineFreeAt_ is the time of its last byte, so the
                    // duration counts from there. A position of 30000 gives 30 seconds of stream.
                    streamEnd_ = fault->position > 0 ? std::max(now, lineFreeAt_) + std::chrono::milliseconds(fault->position)
                                                     : Clock::time_point::max();
                    arrived_.notify_all();
                    return;  // the block never ends: the command is not carried out
                }
                break;
            case FaultKind::Twice: {
                // A vector must not be given its own range to insert, since growing may move the
                // elements; hence the copy.
                const std::vector<uint8_t> once = reply;
                reply.insert(reply.end(), once.begin(), once.end());
                break;
            }
            case FaultKind::HeaderDelta:
                if (isBlock) {
                    size_t at = (command == "P") ? 0 : 1;
                    if (reply.size() >= at + 3) {
                        // Only the header changes, not the data behind it. A block of 22 bytes
                        // with delta -5 announces 17 (00 00 11); a negative result is held at 0.
                        long n = (long(reply[at]) << 16 | long(reply[at + 1]) << 8 | long(reply[at + 2])) + fault->delta;
                        if (n < 0) n = 0;
                        reply[at] = uint8_t(n >> 16);
                        reply[at + 1] = uint8_t(n >> 8);
                        reply[at + 2] = uint8_t(n);
                    }
                }
                break;
            case FaultKind::StallAfter: {
                // Limits the cut to the reply's length: a negative position sends nothing first,
                // and one past the end sends everything.
                size_t cut = std::min(reply.size(), static_cast<size_t>(std::max(0, fault->position)));
                std::vector<uint8_t> rest(reply.begin() + static_cast<long>(cut), reply.end());
                reply.resize(cut);
                QueueLocked(reply, now);
                // The silence is measured from the last byte sent, not from the command. With a
                // negative stallMs the rest is dropped for good.
                if (fault->stallMs >= 0)
                    QueueLocked(rest, std::max(now, lineFreeAt_) + std::chrono::milliseconds(fault->stallMs));
                return;  // a stalled command has not been carried out
            }
            case FaultKind::HangUpAfter: {
                size_t cut = std::min(reply.size(), static_cast<size_t>(std::max(0, fault->position)));
                reply.resize(cut);
                // With no byte to carry the hang-up mark, the line has to drop here; otherwise
                // HostRead drops it on delivering the marked last byte.
                if (reply.empty()) {
                    unplugged_ = true;
                    output_.clear();
                } else {
                    QueueLocked(reply, now, true);
                }
                return;
            }
        }
    }
    if (answered) {
        // The '@' is already in `reply`, so the records can go before it is queued.
        if (command == "E" && !config_.refuseErase) {
            records_.clear();
            ++eraseCount_;
        }
        if (command[0] == 'C' && command.size() == 7) {
            std::array<uint8_t, 6> bytes{};
            for (int i = 0; i < 6; ++i) bytes[i] = static_cast<uint8_t>(command[1 + i]);
            clock_ = bytes;
        }
    }
    QueueLocked(reply, now);
}

void SimulatedCollector::QueueLocked(const std::vector<uint8_t>& bytes, Clock::time_point notBefore,
                                     bool hangUpAfterLast) {
    // Starting no earlier than lineFreeAt_ keeps output_ sorted by time. HostRead relies on that,
    // as it looks only at the front byte, and a later reply cannot overtake an earlier one.
    auto at = std::max(notBefore, lineFreeAt_);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // With pacing 100 bytes take about 8.7 ms; without it they all fall due at the same
        // moment.
        if (config_.paceAtLineRate) at += kByteTimeAtLineRate;
        output_.push_back({bytes[i], at, hangUpAfterLast && i + 1 == bytes.size()});
    }
    lineFreeAt_ = at;
}

}  // namespace velsim
