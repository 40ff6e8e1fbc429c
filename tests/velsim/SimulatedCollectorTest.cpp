/*
 * Drives a simulated collector from the host's side of its line and compares the answers byte for
 * byte with the protocol's encodings. Requests go through Exchange, which writes a command and
 * gathers the reply until the line falls quiet. Expected replies are either spelled out or built
 * with the same encoder, whose output the first test pins to fixed bytes. Later cases inject
 * faults, time the paced output in memory and over a pseudo-terminal, and take records through
 * their text form and back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "RecordFile.h"
#include "SimulatedCollector.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include "PtyLink.h"
#endif

using velsim::CollectorConfig;
using velsim::Fault;
using velsim::FaultKind;
using velsim::SimRecord;
using velsim::SimulatedCollector;
using Bytes = std::vector<uint8_t>;

namespace {

// Goes by the string's own length, so a zero byte inside it survives. A plain literal still ends
// at its first zero, so replies such as a record count are written as byte lists instead.
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Sends a command and collects what comes back until the line has been quiet for 30 ms.
Bytes Exchange(SimulatedCollector& sim, const Bytes& command) {
    // An empty command writes no bytes and merely listens, which is how the push test uses it.
    sim.HostWrite(command.data(), command.size());
    Bytes out;
    uint8_t buf[4096];
    for (;;) {
        // The 30 ms start afresh with each read: a shorter pause, such as the 5 ms stall below,
        // stays inside one reply, and a longer one ends it.
        size_t n = sim.HostRead(buf, sizeof buf, std::chrono::milliseconds(30));
        if (n == 0) return out;
        out.insert(out.end(), buf, buf + n);
    }
}

// The default stamp is 2024-03-05 14:07:09 in packed form, the same bytes the PackStamp check
// expects, so encodings can be written as constants.
SimRecord Record(uint8_t type, const std::string& data, std::array<uint8_t, 4> stamp = {0x60, 0xCB, 0x21, 0xC9}) {
    SimRecord r;
    r.type = type;
    r.data = B(data);
    r.stamp = stamp;
    return r;
}

SimRecord AppRecord(uint8_t type, const std::string& data, uint8_t status) {
    SimRecord r = Record(type, data);
    // With this flag set the encoder puts 0xFF and the status after the stamp; a normal record
    // ends with the stamp.
    r.application = true;
    r.status = status;
    return r;
}

const char* kShortForm = "V1.0023";  // version byte 5 '2', 6 '3': one-byte lengths
const char* kLongForm = "V1.0033";   // byte 5 '3', byte 2 '.': checked below
}  // namespace

TEST(SimRecordTest, RecordsEncodeInBothLengthForms) {
    // The one-byte length leaves itself out: 1 type + 5 data + 4 stamp = 10 (0x0A). The
    // application record's two extra bytes make it 12 (0x0C).
    EXPECT_EQ(velsim::EncodeRecord(Record(6, "12345"), false),
              (Bytes{0x0A, 0x06, '1', '2', '3', '4', '5', 0x60, 0xCB, 0x21, 0xC9}));
    EXPECT_EQ(velsim::EncodeRecord(AppRecord(6, "12345", 0x85), false),
              (Bytes{0x0C, 0x06, '1', '2', '3', '4', '5', 0x60, 0xCB, 0x21, 0xC9, 0xFF, 0x85}));
    // The two-byte length does count itself: 2 + 1 + 5 + 4 = 12 (0x0C). The two forms thus differ
    // in meaning as well as in width.
    EXPECT_EQ(velsim::EncodeRecord(Record(6, "12345"), true),
              (Bytes{0x00, 0x0C, 0x06, '1', '2', '3', '4', '5', 0x60, 0xCB, 0x21, 0xC9}));
    auto block = velsim::EncodeBlock({Record(1, "A"), Record(2, "BC")}, false);
    // A 3-byte header, then records of 1 + 1 + 1 + 4 = 7 and 1 + 1 + 2 + 4 = 8 bytes.
    ASSERT_EQ(block.size(), 3u + 7u + 8u);
    EXPECT_EQ((Bytes{block[0], block[1], block[2]}), (Bytes{0, 0, 18})) << "the length counts itself";
    // From the top bit: 6 bits of year since 2000 (24), 4 of month (3), 5 of day (5), 1 for
    // afternoon, 4 of hour on a 12-hour clock (14 - 12 = 2), 6 of minute (7) and 6 of second (9).
    EXPECT_EQ(velsim::PackStamp(2024, 3, 5, 14, 7, 9), (std::array<uint8_t, 4>{0x60, 0xCB, 0x21, 0xC9}));
    EXPECT_EQ(velsim::PackStamp(2023, 12, 31, 23, 59, 58), (std::array<uint8_t, 4>{0x5F, 0x3F, 0xBE, 0xFA}));
}

TEST(SimRecordTest, LengthFormFollowsTheVersionBytes) {
    struct Case {
        const char* version;
        bool longLength;
    };
    // Bytes count from 0. With '3' in byte 5, byte 2 decides: '0' and '2' give the long form, '1'
    // does not. With '0' or '4' in byte 5, byte 6 decides. The empty version checks that a string
    // too short for these bytes means the short form.
    const Case cases[] = {{"xx2xx35", true},  {"xx0xx3x", true},  {"xx1xx35", false}, {"xxxxx03", true},
                          {"xxxxx02", false}, {"xxxxx42", true},  {"xxxxx45", true},  {"xxxxx41", false},
                          {"", false}};
    for (const auto& c : cases) EXPECT_EQ(velsim::VersionUsesLongLength(c.version), c.longLength) << c.version;
    EXPECT_FALSE(velsim::VersionUsesLongLength(kShortForm));
}

TEST(SimulatedCollectorTest, AnswersEveryCommandOfTheContract) {
    CollectorConfig config;
    config.identity = "QVBAA1B2C3";
    config.version = kShortForm;
    SimulatedCollector sim(config);
    sim.SetRecords({Record(6, "12345"), AppRecord(0x54, "X", 0x85)});

    EXPECT_EQ(Exchange(sim, B("W")), B("@"));
    EXPECT_EQ(Exchange(sim, B("M")), B("QVBAA1B2C3@"));
    EXPECT_EQ(Exchange(sim, B("IV")), B(std::string(kShortForm) + "@"));
    EXPECT_EQ(Exchange(sim, B("w1#")), B("@"));
    // The count is four bytes, high byte first, and then the '@' that ends the answer.
    EXPECT_EQ(Exchange(sim, B("N")), (Bytes{0, 0, 0, 2, '@'}));
    for (const char* c : {"GS1", "GS0", "GMB1", "GMB0"}) EXPECT_EQ(Exchange(sim, B(c)), B("@")) << c;

    Bytes burst = Exchange(sim, B("P"));
    EXPECT_EQ(burst, velsim::EncodeBlock(sim.Records(), false)) << "a burst block has no 0x03 and no trailer";

    // Indexes start at 0, so this asks for the second record. It comes as a block of one between
    // 0x03 and 0x7E, and neither of those is in the block's length.
    Bytes one = Exchange(sim, B("p1#"));
    Bytes expected = {0x03};
    auto block = velsim::EncodeBlock({AppRecord(0x54, "X", 0x85)}, false);
    expected.insert(expected.end(), block.begin(), block.end());
    expected.push_back(0x7E);
    EXPECT_EQ(one, expected);
    EXPECT_TRUE(Exchange(sim, B("p2#")).empty()) << "no record 2: no answer";

    // The six clock bytes are raw values, zeros among them, so they have to be taken by count and
    // not up to a terminator.
    EXPECT_EQ(Exchange(sim, Bytes{'C', 0x18, 0x03, 0x05, 0x00, 0x07, 0x00}), B("@"));
    ASSERT_TRUE(sim.ClockBytes().has_value());
    EXPECT_EQ(*sim.ClockBytes(), (std::array<uint8_t, 6>{0x18, 0x03, 0x05, 0x00, 0x07, 0x00}));

    EXPECT_EQ(Exchange(sim, B("E")), B("@"));
    EXPECT_TRUE(sim.Records().empty());
    EXPECT_EQ(Exchange(sim, B("N")), (Bytes{0, 0, 0, 0, '@'}));

    EXPECT_EQ(Exchange(sim, B("xxW")), B("@")) << "bytes that start no command are ignored";
    // The log holds "W" and not "xxW" for the last exchange: skipped bytes do not become part of
    // the command.
    auto commands = sim.Commands();
    EXPECT_EQ(commands.front(), "W");
    EXPECT_EQ(commands.back(), "W");
}

TEST(SimulatedCollectorTest, RecordRequestsUseUpperCaseHexIndexes) {
    SimulatedCollector sim(CollectorConfig{"ID", kLongForm, false, false});
    std::vector<SimRecord> records;
    for (int i = 0; i < 30; ++i) records.push_back(Record(1, "R" + std::to_string(i)));
    sim.SetRecords(records);
    // 1A is 16 + 10 = 26, hence 30 records, so that this index exists.
    Bytes reply = Exchange(sim, B("p1A#"));
    ASSERT_GT(reply.size(), 4u);
    auto block = velsim::EncodeBlock({records[26]}, sim.LongLength());
    // Drops the 0x03 and the 0x7E around the block. The size check above keeps this range valid
    // when the answer is missing.
    EXPECT_EQ(Bytes(reply.begin() + 1, reply.end() - 1), block);
}

TEST(SimulatedCollectorTest, PushesARecordFramedLikeARecordBlock) {
    SimulatedCollector sim;
    sim.PushRecord(Record(6, "12345"));
    Bytes got = Exchange(sim, {});
    // 0x03, the header, an 11-byte record in the short form, and the trailer. The header says 3 +
    // 11 = 14, without the two framing bytes.
    ASSERT_EQ(got.size(), 1u + 3u + 11u + 1u);
    EXPECT_EQ(got.front(), 0x03);
    EXPECT_EQ((Bytes{got[1], got[2], got[3]}), (Bytes{0, 0, 14}));
}

TEST(SimulatedCollectorTest, InjectedFaultsChangeTheAnswer) {
    struct Case {
        const char* name;
        std::string fault;
        Bytes command;
        Bytes expected;
    };
    const Bytes count3 = {0, 0, 0, 3, '@'};
    // A fault reads as command, kind with an optional value, then options, parted by colons.
    // Replacement and garbage bytes are in hex, so 600 digits '4' make 300 bytes of 0x44. A
    // replacement is sent as it stands, with no '@' added.
    const std::vector<Case> cases = {
        {"silence", "W:silence", B("W"), {}},
        {"refusal", "W:refuse", B("W"), B("!")},
        {"zero count", "N:zero-count", B("N"), {0, 0, 0, 0, '@'}},
        {"garbage first", "W:garbage=aa55", B("W"), {0xAA, 0x55, '@'}},
        {"reply with '@' inside", "M:replace=41404243", B("M"), B("A@BC")},
        {"over-long reply", "M:replace=" + std::string(600, '4'), B("M"), Bytes(300, 0x44)},
        {"stall for good", "N:stall-after=2", B("N"), {0, 0}},
        {"stall then the rest", "N:stall-after=2:stall-ms=5", B("N"), count3},
        {"header too long", "P:header-delta=100", B("P"), {}},
        {"skip leaves the first alone", "N:zero-count:skip=1", B("N"), count3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new collector for each case, so that neither an earlier fault nor its count of
        // occurrences reaches the next one.
        SimulatedCollector sim;
        sim.SetRecords({Record(1, "A"), Record(2, "B"), Record(3, "C")});
        std::string error;
        auto fault = velsim::ParseFault(c.fault, &error);
        ASSERT_TRUE(fault) << error;
        sim.AddFault(*fault);
        Bytes got = Exchange(sim, c.command);
        if (std::string(c.name) == "header too long") {
            ASSERT_GE(got.size(), 3u);
            auto block = velsim::EncodeBlock(sim.Records(), false);
            EXPECT_EQ(got.size(), block.size());
            // Only the announced length grows; the bytes sent stay the same. Three 7-byte records
            // and the header give 24, so 124 still fits the lowest length byte.
            EXPECT_EQ(got[2], block[2] + 100);
        } else {
            EXPECT_EQ(got, c.expected);
        }
    }
}

TEST(SimulatedCollectorTest, FaultsCountOccurrencesAndHangUpsDropTheLine) {
    SimulatedCollector sim;
    sim.SetRecords({Record(1, "A")});
    // The fault is spent after two answers, so the third N gives the true count.
    sim.AddFault(*velsim::ParseFault("N:zero-count:times=2", nullptr));
    EXPECT_EQ(Exchange(sim, B("N")), (Bytes{0, 0, 0, 0, '@'}));
    EXPECT_EQ(Exchange(sim, B("N")), (Bytes{0, 0, 0, 0, '@'}));
    EXPECT_EQ(Exchange(sim, B("N")), (Bytes{0, 0, 0, 1, '@'}));

    sim.AddFault(*velsim::ParseFault("P:hang-up-after=4", nullptr));
    Bytes got = Exchange(sim, B("P"));
    EXPECT_EQ(got.size(), 4u);
    EXPECT_TRUE(sim.Unplugged());
    const uint8_t w = 'W';
    // After the hang-up, writing fails at once instead of merely going unanswered.
    EXPECT_FALSE(sim.HostWrite(&w, 1));

    // An unknown command, an unknown kind and a count that is no number are each rejected, here
    // without an error string to fill.
    EXPECT_FALSE(velsim::ParseFault("Q:silence", nullptr));
    EXPECT_FALSE(velsim::ParseFault("W:explode", nullptr));
    EXPECT_FALSE(velsim::ParseFault("W:silence:times=x", nullptr));
}

TEST(SimulatedCollectorTest, ErasingCanBeRefusedAndSilenceStopsAnswers) {
    CollectorConfig config;
    config.refuseErase = true;
    SimulatedCollector sim(config);
    sim.SetRecords({Record(1, "A")});
    EXPECT_EQ(Exchange(sim, B("E")), B("!"));
    EXPECT_EQ(sim.Records().size(), 1u);
    sim.SetSilent(true);
    EXPECT_TRUE(Exchange(sim, B("W")).empty());
    sim.SetSilent(false);
    // A single '@' comes back: the W sent during the silence was not kept to be answered later.
    EXPECT_EQ(Exchange(sim, B("W")), B("@"));
}

TEST(SimulatedCollectorTest, PacingDeliversAtLineRate) {
    CollectorConfig config;
    config.paceAtLineRate = true;
    SimulatedCollector sim(config);
    sim.SetRecords(velsim::GenerateRecords(40, 0));  // about 1 KB in the burst block
    const auto start = std::chrono::steady_clock::now();
    Bytes got = Exchange(sim, B("P"));
    // Takes off the 30 ms of quiet that Exchange waits for after the last byte.
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() - 30;
    EXPECT_EQ(got.size(), velsim::EncodeBlock(sim.Records(), false).size());
    // Ten bits at 115200 baud take about 0.087 ms a byte. There is a lower bound only, with 10%
    // leeway, so a busy machine cannot fail the test.
    EXPECT_GE(ms, got.size() * 0.087 * 0.9);
}

#ifndef _WIN32
namespace {
// CPU time used by that one thread, not the process, so the test's own polling does not count.
// Gives -1 when the clock cannot be read.
double ThreadCpuSeconds(pthread_t thread) {
    clockid_t clock{};
    timespec t{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &t) != 0) return -1;
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}
}  // namespace

// On a pseudo-terminal, as the vel-sim program runs: the burst block arrives at the line
// rate (10 bits a byte at 115200 baud) over the whole block, and the pump sleeps between
// bytes instead of spinning, so many simulated collectors can run on one machine. Written a
// byte at a time it wakes once a byte (on a virtual machine some 15-20 us of CPU each);
// batched once a millisecond, it wakes once for about 11 bytes.
TEST(PtyLinkTest, APacedBurstTakesItsLineRateTimeAndLittleCpu) {
    struct Case {
        int batchUs;
        double cpuShare;  // the pump's CPU at most, as a share of the burst's time
        size_t largestReadAtLeast;
    } cases[] = {
        {0, 0.5, 1},
        {1000, 0.1, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("batch " + std::to_string(c.batchUs) + " us");
        CollectorConfig config;
        config.paceAtLineRate = true;
        SimulatedCollector sim(config);
        sim.SetRecords(velsim::GenerateRecords(500, 0));
        const size_t blockBytes = velsim::EncodeBlock(sim.Records(), false).size();  // 9,003: 0.78 s
        velsim::PtyLink link(sim, std::chrono::microseconds(c.batchUs));
        ASSERT_FALSE(link.SlavePath().empty()) << link.Error();
        // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal.
        const int fd = ::open(link.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const double cpuBefore = ThreadCpuSeconds(link.PumpHandle());
        ASSERT_GE(cpuBefore, 0);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(::write(fd, "P", 1), 1);
        size_t got = 0, largestRead = 0;
        uint8_t buffer[4096];
        auto last = start;
        // The 20 s limit ends the loop when bytes go missing; the size check below then fails
        // instead of the test hanging.
        while (got < blockBytes && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) continue;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
            largestRead = std::max(largestRead, static_cast<size_t>(n));
            // Taken after each read, so the measured time ends with the last bytes that arrived.
            last = std::chrono::steady_clock::now();
        }
        const double cpu = ThreadCpuSeconds(link.PumpHandle()) - cpuBefore;
        ::close(fd);
        ASSERT_EQ(got, blockBytes);
        const double seconds = std::chrono::duration<double>(last - start).count();
        const double lineRate = double(blockBytes) * 10.0 / 115200.0;
        // For 9,003 bytes the line rate gives 0.78 s, so about 0.774 to 0.813 s passes.
        EXPECT_GE(seconds, lineRate * 0.99) << "faster than the line";
        EXPECT_LE(seconds, lineRate * 1.04) << "slower than the line";
        EXPECT_LT(cpu, seconds * c.cpuShare) << "the pump used " << cpu << " s of CPU in " << seconds << " s";
        EXPECT_GE(largestRead, c.largestReadAtLeast) << "the bytes due were not written together";
    }
}
#endif

TEST(RecordFileTest, RecordsSurviveTheTextForm) {
    // The backslash and the 0x01 byte are there because a text form of one record a line has to
    // escape them to give the same data back.
    std::vector<SimRecord> records = {Record(6, "12345"), AppRecord(0x54, std::string("a\\b\x01", 4), 0x85)};
    std::vector<SimRecord> back;
    std::string error;
    ASSERT_TRUE(velsim::ParseRecords(velsim::FormatRecords(records), &back, &error)) << error;
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].data, records[1].data);
    EXPECT_EQ(back[1].status, 0x85);
    EXPECT_TRUE(back[1].application);
    EXPECT_EQ(back[0].stamp, records[0].stamp);
    // The stamp has two bytes instead of four. The next bad input ends in an escape with one hex
    // digit instead of two.
    EXPECT_FALSE(velsim::ParseRecords("normal 6 60CB 12345\n", &back, &error));
    EXPECT_NE(error.find("line 1"), std::string::npos);
    EXPECT_FALSE(velsim::ParseRecords("normal 6 60CB21C9 bad\\x4\n", &back, &error));
}
