// Commands and connection against simulated collectors, through the receive thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#ifndef _WIN32
#include "PtyLink.h"
#endif
#include "RecordFile.h"
#include "device/ComThread.h"
#include "settings/SyncData.h"
#include "support/DeviceFixture.h"

namespace {
using Clock = std::chrono::steady_clock;
double MsSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

velsim::CollectorConfig Collector(const std::string& identity, const std::string& version) {
    velsim::CollectorConfig c;
    c.identity = identity;
    c.version = version;
    return c;
}

// The parser's own message goes into the test failure, so a mistyped fault text shows what was
// wrong with it.
velsim::Fault FaultOf(const std::string& text) {
    std::string error;
    auto f = velsim::ParseFault(text, &error);
    EXPECT_TRUE(f) << error;
    return *f;
}
}  // namespace

using DeviceCommTest = DeviceTest;

TEST_F(DeviceCommTest, ConnectShakesHandsAndIdentifiesTheCollector) {
    auto& sim = transport_.Attach(3, Collector("QVBAA1B2C3", "V1.0042"));
    EXPECT_EQ(g_device.Connect(3), kConnectOk);
    EXPECT_EQ(g_portState[3], kPortOpen);
    EXPECT_GE(g_portHandle[3], 0);
    // The whole list is compared, so the order counts: handshake first, then model, version and
    // the closing w1#. A repeated handshake would fail here as well.
    EXPECT_EQ(sim.Commands(), (std::vector<std::string>{"W", "M", "IV", "w1#"}));
    EXPECT_EQ(ModelText(3), "QVBAA1B2C3");
    EXPECT_EQ(IdentText(g_versionReply[3]), "V1.0042");
    EXPECT_NE(g_device.receiveThread, nullptr);
}

TEST_F(DeviceCommTest, ACollectorThatRefusesTheHandshakeIsRetriedForTwoSeconds) {
    auto& sim = transport_.Attach(4);
    sim.AddFault(FaultOf("W:refuse"));
    const auto start = Clock::now();
    EXPECT_EQ(g_device.Connect(4), kConnectNoHandshake);
    const double ms = MsSince(start);
    // The stopwatch counts whole milliseconds, so the window may close up to 1 ms before
    // 2 s of real time. The end follows the window's close within the last try (at most
    // its 200 ms reply wait); the rest of the bound is room for a loaded machine, and a
    // window twice as long still fails.
    EXPECT_GE(ms, 1999.0);
    EXPECT_LT(ms, 4000.0);
    // A port that opened but gave no handshake is marked as tried, and its handle goes back to -1.
    // A port that could not be opened at all keeps state 0.
    EXPECT_EQ(g_portState[4], kPortTried);
    EXPECT_EQ(g_portHandle[4], -1);
    EXPECT_NE(transport_.Open(4, 115200), -1) << "the port was closed again";
    const auto commands = sim.Commands();
    // Tries that each waited out the 200 ms reply time-out would number at most ms / 200,
    // however slow the machine.
    EXPECT_GT(static_cast<double>(commands.size()), ms / timing::kShortReply + 1)
        << "a refusal ends each try early, so tries follow quickly";
    for (const auto& c : commands) EXPECT_EQ(c, "W");
}

// Silence makes each handshake wait out its full 200 ms reply time-out, so the 2 s window has room
// for about 2000 / 200 = 10 tries at the most. A refusal, by contrast, ends a try early and lets
// many more fit in.
TEST_F(DeviceCommTest, ASilentCollectorGetsAboutNineHandshakes) {
    auto& sim = transport_.Attach(4);
    sim.SetSilent(true);
    EXPECT_EQ(g_device.Connect(4), kConnectNoHandshake);
    const size_t tries = sim.Commands().size();
    EXPECT_GE(tries, 8u);
    EXPECT_LE(tries, 10u);
}

// The port tables are globals that a settings object could reset by mistake. The extra object is
// both made and destroyed before the checks, so its constructor and destructor are covered alike.
TEST_F(DeviceCommTest, ASettingsObjectMadeWhileThePortsRunDisturbsNothing) {
    auto& sim = transport_.Attach(5, Collector("ABCDEFGH", "V1.0023"));
    sim.SetRecords({velsim::SimRecord{}, velsim::SimRecord{}});
    ASSERT_EQ(g_device.Connect(5), kConnectOk);
    { CSyncData another; }
    EXPECT_EQ(g_commThreadRun, 1) << "the receive thread keeps running";
    EXPECT_EQ(g_portState[5], kPortOpen);
    EXPECT_EQ(ModelText(5), "ABCDEFGH");
    // The count matches the two records set above, and it can only come back if the receive thread
    // still feeds the reply to the waiting command.
    EXPECT_EQ(g_device.QueryRecordCount(5), 2) << "replies are still completed";
}

TEST_F(DeviceCommTest, NoCommandByteReachesAPortOnceItIsClosed) {
    auto& sim = transport_.Attach(5);
    ASSERT_EQ(g_device.Connect(5), kConnectOk);
    // Taken after the connect commands, so the comparison below sees only what is written once the
    // port is closed. Both commands have to notice the closed port by themselves, because the
    // table entries have not been reset at that point.
    const std::string before = sim.ReceivedText();
    ASSERT_TRUE(g_device.ClosePort(5));  // the disconnected handling has not run yet
    EXPECT_FALSE(g_device.SendGS(5, true));
    EXPECT_FALSE(g_device.Handshake(5));
    EXPECT_EQ(sim.ReceivedText(), before) << "the closed (perhaps reused) descriptor is not written";
}

namespace {
// Keeps what the device layer reports. Each late-byte notice is appended as port, colon, bytes and
// a space, so one string comparison checks the port, the byte count and the number of notices
// together. The counters are atomic because a notice may be raised on a different thread from the
// one that reads them.
class RecordingNotices : public CDeviceComm::INoticeSink {
public:
    void OnLateBytesDropped(int port, int32_t bytes) override { dropped += std::to_string(port) + ":" + std::to_string(bytes) + " "; }
    void OnStrayBytesDropped(int) override { ++strays; }
    void OnDuplicateDropped(int) override { ++duplicates; }
    std::string dropped;
    std::atomic<int> strays{0}, duplicates{0};
};
}  // namespace

TEST_F(DeviceCommTest, ALateReplyNeverBecomesTheNextBlocksHeader) {
    auto& sim = transport_.Attach(5, Collector("ABCDEFGH", "V1.0023"));
    std::vector<velsim::SimRecord> records(3);
    for (auto& r : records) r.data = {'R'};
    sim.SetRecords(records);
    ASSERT_EQ(g_device.Connect(5), kConnectOk);
    ASSERT_TRUE(AllocateBlockBuffer(5));
    RecordingNotices notices;
    g_device.noticeSink = &notices;
    // "GS1" is answered 50 ms after its 200 ms time-out: the '@' would be the first byte of
    // the burst's length header (0x40.... = 4 MiB) and the transfer would wait 10 minutes.
    sim.AddFault(FaultOf("GS:stall-after=0:stall-ms=250:times=1"));
    EXPECT_FALSE(g_device.SendGS(5, true));
    ASSERT_TRUE(g_device.BurstTransfer(5));
    // The length equals that of the three encoded records, which shows that the header was taken
    // from the burst's own bytes and not shifted by one.
    EXPECT_EQ(g_dataLength[5], static_cast<int32_t>(velsim::EncodeBlock(records, false).size()));
    EXPECT_EQ(notices.dropped, "5:1 ") << "the late byte is dropped and told";
    // g_device outlives this test while notices is a local, so the pointer has to be cleared
    // before the object goes out of scope.
    g_device.noticeSink = nullptr;
}

TEST_F(DeviceCommTest, BytesSentOutsideARequestNeverBecomePartOfTheNextOne) {
    struct Case {
        const char* name;
        const char* fault;
        bool paced;
        bool strays;      // bytes that make no record are told
        bool duplicates;  // record blocks sent again are told
    };
    // The two flags are expectations in both directions: a notice that comes where the flag is
    // false fails the case just as a missing one does. Copies of record blocks count as
    // duplicates, while copies of short answers are stray bytes, so the "twice" cases expect both.
    const Case cases[] = {
        {"a stray block end after every answer", "*:stray-end", false, true, false},
        {"every answer sent twice", "*:twice", false, true, true},
        {"every answer sent twice, at line rate", "*:twice", true, true, true},
        {"line noise after every answer", "*:noise=48", false, true, false},
    };
    int port = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a port of its own, 31 to 34, so table entries and simulated collectors
        // left by one case cannot influence the next.
        ++port;
        velsim::CollectorConfig config = Collector("QVAB123456", "V1.0023");
        config.paceAtLineRate = c.paced;
        auto& sim = transport_.Attach(port, config);
        std::vector<velsim::SimRecord> records = velsim::GenerateRecords(3, 2);
        sim.SetRecords(records);
        // The fault is in place before Connect, so even the handshake, model and version answers
        // are followed by unwanted bytes.
        sim.AddFault(FaultOf(c.fault));
        RecordingNotices notices;
        g_device.noticeSink = &notices;
        ASSERT_EQ(g_device.Connect(port), kConnectOk);
        ASSERT_TRUE(AllocateBlockBuffer(port));
        EXPECT_EQ(ModelText(port), "QVAB123456") << "nothing before the answer is part of the identity";
        EXPECT_EQ(IdentText(g_versionReply[port]), "V1.0023");
        EXPECT_EQ(g_device.QueryRecordCount(port), 3);
        for (int i = 0; i < 3; ++i) {
            // The buffer goes round in a cycle: a spare is provided before the request, the
            // finished block is taken out with its memory, and that memory is handed back by move
            // once it has been compared. After ReturnSpareBuffer the local block no longer owns
            // anything.
            ProvideSpareBuffer(port);
            ASSERT_TRUE(g_device.FetchRecord(port, i)) << "record " << i << " is its request's reply";
            CompletedBlock block = TakeCompletedBlock(port);
            ASSERT_TRUE(block.data);
            const auto expected = velsim::EncodeBlock({records[i]}, false);
            // The complete block is compared, header included, so a leftover byte in front or a
            // copy of the previous record would show up even if the length happened to match.
            EXPECT_EQ(std::vector<uint8_t>(block.data.get(), block.data.get() + block.length), expected) << i;
            ReturnSpareBuffer(port, std::move(block.data));
        }
        ProvideSpareBuffer(port);
        ASSERT_TRUE(g_device.BurstTransfer(port));
        CompletedBlock burst = TakeCompletedBlock(port);
        ASSERT_TRUE(burst.data);
        EXPECT_EQ(std::vector<uint8_t>(burst.data.get(), burst.data.get() + burst.length),
                  velsim::EncodeBlock(records, false));
        EXPECT_TRUE(g_device.SendGMB(port, false));
        DropSpareBuffer(port);
        EXPECT_TRUE(sink_.Ports().empty()) << "no copy and no noise was handed on as a pushed record";
        EXPECT_EQ(notices.strays > 0, c.strays);
        EXPECT_EQ(notices.duplicates > 0, c.duplicates);
        // The case makes at least ten requests: four in Connect, one count, three records, one
        // burst and one GMB. Four notices over all of them means that unwanted bytes are grouped
        // before they are reported.
        EXPECT_LE(notices.strays + notices.duplicates, 4) << "told once per burst, not once per byte";
        g_device.noticeSink = nullptr;
    }
}

TEST_F(DeviceCommTest, APortThatNeverGoesQuietIsNoCollectorAndIsLetGo) {
    auto& sim = transport_.Attach(5, Collector("QVAB123456", "V1.0023"));
    sim.SetRecords(velsim::GenerateRecords(3, 0));
    ASSERT_EQ(g_device.Connect(5), kConnectOk);
    ASSERT_TRUE(AllocateBlockBuffer(5));
    // Only the answer to "P" never ends, so the connect above succeeds normally and the trouble
    // starts with the burst.
    sim.AddFault(FaultOf("P:endless"));
    EXPECT_FALSE(g_device.BurstTransfer(5));
    EXPECT_EQ(g_device.LastTransfer(5), TransferOutcome::BadHeader);
    const auto start = Clock::now();
    // The second argument is the silence that would count as quiet, the third the limit in
    // milliseconds. This stream never pauses, so the call has to run to its limit and say that the
    // port is still sending.
    EXPECT_EQ(g_device.DiscardUntilQuiet(5, timing::kDiscardQuiet, 1500), QuietOutcome::StillSending);
    EXPECT_GE(MsSince(start), 1500.0);
    EXPECT_LT(MsSince(start), 5000.0) << "bounded, however long the stream";
    // A command on the streaming port fails at once instead of reading the stream as its reply.
    EXPECT_FALSE(g_device.Handshake(5));
    EXPECT_TRUE(g_device.ClosePort(5));
    // ClosePort leaves the state and handle entries to the disconnected handling. The test resets
    // them itself so that the next Connect starts from an idle port.
    g_portState[5] = kPortIdle;
    g_portHandle[5] = -1;
    EXPECT_EQ(g_device.Connect(5), kConnectNoHandshake) << "still streaming: not connected again";
    EXPECT_TRUE(sink_.Ports().empty());
}

TEST_F(DeviceCommTest, SixtyFourIdlePortsDoNotSlowAReply) {
    // Each idle port used to hold the receive sweep for its 10 ms read limit: with 64 ports
    // a sweep took 640 ms, longer than a short reply's 200 ms time-out.
    for (int port = 1; port <= 64; ++port) transport_.Attach(port);
    const auto start = std::chrono::steady_clock::now();
    // Ports stay open as the loop goes on, so the last connect runs with 63 others in the receive
    // sweep. The bound below allows half a second for each port, 32 s in total.
    for (int port = 1; port <= 64; ++port) ASSERT_EQ(g_device.Connect(port), kConnectOk) << port;
    const double connectSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(connectSeconds, 64 * 0.5) << "connecting does not slow down with the ports already open";
    // First, middle and last port are asked, so a delay that depends on the place in the sweep
    // would be seen.
    for (int port : {1, 32, 64}) {
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_TRUE(g_device.SendGS(port, true)) << port;
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
        EXPECT_LT(ms, timing::kShortReply) << "port " << port << ": well inside the reply time-out";
    }
}

// Nothing is attached at port 9, so the open itself fails. State and handle keep their resting
// values, and no receive thread is started for a connection that never came about.
TEST_F(DeviceCommTest, APortThatDoesNotOpenChangesNoTable) {
    EXPECT_EQ(g_device.Connect(9), kConnectOpenFailed);
    EXPECT_EQ(g_portState[9], 0);
    EXPECT_EQ(g_portHandle[9], -1);
    EXPECT_EQ(g_device.receiveThread, nullptr);
}

TEST_F(DeviceCommTest, RepliesAreReadAsTheProtocolSays) {
    auto& sim = transport_.Attach(5, Collector("ABCDEFGH", "V1.0023"));
    ASSERT_EQ(g_device.Connect(5), kConnectOk);

    // The count is four binary bytes read by their number: bytes equal to '@' or '!' are
    // count bytes, and only the fifth byte ends the reply.
    struct CountCase {
        const char* reply;  // vel-sim fault, hex bytes or a kind
        int32_t count;
        CountOutcome outcome;
    };
    // The four bytes are read with the highest first: 00 00 01 2C is 1 * 256 + 44 = 300, and the
    // fifth byte, 40 ('@'), accepts it. In 00 00 01 21 40 the 21 is data, giving 289, but as the
    // fifth byte in 00 00 01 2C 21 it makes the reply malformed. A lone 40 is too short to be a
    // count. All failures return 0, so only the outcome tells them from a collector with no
    // records.
    const CountCase counts[] = {
        {"replace=0000012C40", 300, CountOutcome::Counted},
        {"replace=0000000040", 0, CountOutcome::Counted},
        {"replace=0000004040", 64, CountOutcome::Counted},
        {"replace=0000002140", 33, CountOutcome::Counted},
        {"replace=00001F4040", 8000, CountOutcome::Counted},
        {"replace=0000012140", 289, CountOutcome::Counted},
        {"replace=0040214040", 0x402140, CountOutcome::Counted},
        {"replace=0000012C21", 0, CountOutcome::Malformed},
        {"replace=40", 0, CountOutcome::Malformed},
        {"refuse", 0, CountOutcome::Refused},
        {"silence", 0, CountOutcome::NoReply},
    };
    for (const auto& c : counts) {
        SCOPED_TRACE(c.reply);
        sim.AddFault(FaultOf(std::string("N:") + c.reply + ":times=1"));
        // Starting from Counted means that a failing query which forgets to set the outcome is
        // caught by the comparison below.
        CountOutcome outcome = CountOutcome::Counted;
        EXPECT_EQ(g_device.QueryRecordCount(5, &outcome), c.count);
        EXPECT_EQ(outcome, c.outcome);
        // The receive state has to be idle after a time-out or refusal too, or the next row's
        // bytes would be taken as the rest of this reply.
        EXPECT_EQ(g_rxState[5], kRxIdle);
    }

    // Hex 40 is just the terminator '@', so the reply is accepted but carries no text.
    sim.AddFault(FaultOf("M:replace=40:times=1"));
    g_device.QueryModel(5);
    EXPECT_EQ(ModelText(5), "ABCDEFGH") << "an empty acked reply leaves the entry";
    // 58 59 5A is "XYZ", followed by the terminator. The eight letters stored before must not show
    // through behind it, although StoreIdent by itself leaves the bytes past a shorter text in
    // place.
    sim.AddFault(FaultOf("M:replace=58595A40:times=1"));
    g_device.QueryModel(5);
    EXPECT_EQ(ModelText(5), "XYZ") << "a shorter reply replaces the whole entry";
    // Forty digits '5' are twenty bytes of hex 55, the letter 'U'. Eleven of them fit the entry,
    // and the empty text for port 6 shows that the other nine did not run into the neighbour.
    sim.AddFault(FaultOf("M:replace=" + std::string(40, '5') + "40:times=1"));
    g_device.QueryModel(5);
    EXPECT_EQ(ModelText(5), std::string(11, 'U')) << "a long reply fills only the 11-byte entry";
    EXPECT_EQ(ModelText(6), "");

    sim.AddFault(FaultOf("E:refuse:times=1"));
    EXPECT_FALSE(g_device.EraseMemory(5));
    // 600 digits make 300 bytes, more than the 256 a reply buffer keeps. The terminator still has
    // to be recognised after the buffer is full, so that the port is free for the next command.
    sim.AddFault(FaultOf("GS:replace=" + std::string(600, '7') + "40:times=1"));
    EXPECT_FALSE(g_device.SendGS(5, true)) << "a 300-byte reply ends at its terminator but is refused";
    EXPECT_TRUE(g_device.SendGS(5, false)) << "and the next command works";
    EXPECT_TRUE(g_device.SendGMB(5, false));
}

TEST_F(DeviceCommTest, CommandsAreFramedAsWritten) {
    auto& sim = transport_.Attach(5);
    // 256 records make index 255 valid, the highest that two hexadecimal digits can express.
    std::vector<velsim::SimRecord> records(256);
    for (auto& r : records) r.data = {'X'};
    sim.SetRecords(records);
    ASSERT_EQ(g_device.Connect(5), kConnectOk);
    ASSERT_TRUE(AllocateBlockBuffer(5));
    // The index is sent as two upper-case hexadecimal digits between 'p' and '#': 26 becomes 1A
    // and 255 becomes FF.
    EXPECT_TRUE(g_device.FetchRecord(5, 26));
    EXPECT_TRUE(g_device.FetchRecord(5, 255));
    const uint8_t clock[6] = {0x18, 0x03, 0x05, 0x00, 0x07, 0x00};
    EXPECT_TRUE(g_device.SetClock(5, clock));
    auto commands = sim.Commands();
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands[commands.size() - 3], "p1A#");
    EXPECT_EQ(commands[commands.size() - 2], "pFF#");
    // The clock command is the letter C and six raw bytes. The length 7 is given explicitly
    // because the bytes include zeros, at which a plain C string would end.
    EXPECT_EQ(commands.back(), std::string("C\x18\x03\x05\x00\x07\x00", 7));
    // The raw stream is checked as well as the parsed command: the last seven bytes are the
    // command itself, so no '#' or other end mark follows it.
    EXPECT_EQ(sim.ReceivedText().substr(sim.ReceivedText().size() - 7), std::string("C\x18\x03\x05\x00\x07\x00", 7));

    const auto start = Clock::now();
    // Index 300 lies past the 256 records. The lower bound shows that the request waits out its
    // whole 3 s time-out, the upper one that it is not tried a second time.
    EXPECT_FALSE(g_device.FetchRecord(5, 300)) << "no such record: the request times out";
    EXPECT_GE(MsSince(start), 3000.0);
    EXPECT_LT(MsSince(start), 3500.0);
}

TEST_F(DeviceCommTest, ABurstArrivesWholeAndAnUnpluggedCollectorFailsAtOnce) {
    auto& sim = transport_.Attach(6);
    sim.SetRecords(velsim::GenerateRecords(500, 3));
    ASSERT_EQ(g_device.Connect(6), kConnectOk);
    ASSERT_TRUE(AllocateBlockBuffer(6));
    ASSERT_TRUE(g_device.BurstTransfer(6));
    // The expected bytes are encoded from the simulator's own records, so a lost, doubled or
    // swapped byte anywhere in the 500 records is found.
    const auto expected = velsim::EncodeBlock(sim.Records(), false);
    ASSERT_EQ(g_dataLength[6], static_cast<int32_t>(expected.size()));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), g_dataBuf[6].load()));

    // Both commands have to fail within 50 ms together, while waiting for a single handshake reply
    // would already take 200 ms.
    sim.Unplug();
    const auto start = Clock::now();
    EXPECT_FALSE(g_device.Handshake(6));
    EXPECT_FALSE(g_device.BurstTransfer(6));
    EXPECT_LT(MsSince(start), 50.0) << "a failed write ends the command at once";
}

// Eight first connections race to create the receive thread. There is no counter of threads, so
// the proof is indirect: all eight get their answers, and a ninth connect leaves the stored
// pointer as it was.
TEST_F(DeviceCommTest, ManyThreadsConnectingAtOnceStartOneReceiveThread) {
    for (int port = 10; port < 18; ++port) transport_.Attach(port);
    std::vector<std::thread> threads;
    std::atomic<int> connected{0};
    for (int port = 10; port < 18; ++port)
        threads.emplace_back([&, port] { connected += g_device.Connect(port) == kConnectOk; });
    CComThread* first = nullptr;
    for (auto& t : threads) t.join();
    // Read only after the joins, when no connecting thread can still change the pointer.
    first = g_device.receiveThread;
    EXPECT_EQ(connected, 8);
    EXPECT_NE(first, nullptr);
    transport_.Attach(18);
    EXPECT_EQ(g_device.Connect(18), kConnectOk);
    EXPECT_EQ(g_device.receiveThread, first);
}

TEST_F(DeviceCommTest, ClosingAPortWhileBytesPourInNeverReadsAClosedHandle) {
    for (int round = 0; round < 20; ++round) {
        auto& sim = transport_.Attach(7);
        ASSERT_EQ(g_device.Connect(7), kConnectOk);
        ASSERT_TRUE(AllocateBlockBuffer(7));
        std::atomic<bool> stop{false};
        // Blocks are pushed without a request about every 200 us, so the receive thread is busy
        // with this port at the moment it is closed.
        std::thread pusher([&] {
            velsim::SimRecord r;
            r.data.assign(200, 'P');
            while (!stop) {
                sim.PushRecord(r);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        // The wait runs from 5 to 11 ms over the rounds, so the close falls at different points of
        // a block and of the receive sweep.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + round % 7));
        // The order matters: the port is closed first, then its buffer is released, and only then
        // are state and handle reset. The pusher is stopped last, so bytes keep coming through all
        // of these steps.
        EXPECT_TRUE(g_device.ClosePort(7));
        ReleaseBlockBuffer(7);  // as the disconnected handling does, while state is still 2
        g_portState[7] = 0;
        g_portHandle[7] = -1;
        stop = true;
        pusher.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    EXPECT_EQ(transport_.StrayReads(), 0);
    // Without this check the test could pass with no pushed block ever having arrived, and then
    // the race would not have been exercised.
    EXPECT_FALSE(sink_.Ports().empty()) << "pushed blocks were being handled while the port closed";
}

TEST_F(DeviceCommTest, ClosingTwiceClosesTheDescriptorOnce) {
    transport_.Attach(8);
    ASSERT_EQ(g_device.Connect(8), kConnectOk);
    const int before = transport_.CloseCount();
    EXPECT_TRUE(g_device.ClosePort(8));
    // The second call reports success but must not reach the transport again, since the system may
    // by then have given the same descriptor number to another file.
    EXPECT_TRUE(g_device.ClosePort(8));
    EXPECT_EQ(transport_.CloseCount(), before + 1);
    EXPECT_TRUE(g_device.ClosePort(9)) << "a port never opened counts as closed";
}

#ifndef _WIN32
// The connect path over a real pseudo-terminal with the termios transport. (On Windows the
// same path runs over a Wine COM port in tests/windows/SerialWindowsTest.cpp.)
TEST_F(DeviceCommTest, ConnectsOverAPseudoTerminal) {
    // Puts the saved transport back in place of the simulated one, so opening goes through
    // ports.map to a real device node.
    g_device.transport = savedTransport_;
    velsim::SimulatedCollector sim(Collector("QVAB123456", "V1.0023"));
    velsim::PtyLink link(sim);
    ASSERT_FALSE(link.SlavePath().empty()) << link.Error();
    // Has to be written before Connect, which finds the terminal's path by looking up COM21 in
    // this file. The path is new for each pseudo-terminal and so cannot be fixed in advance.
    std::ofstream(SettingsFile("ports.map")) << "COM21 " << link.SlavePath() << "\n";
    EXPECT_EQ(g_device.Connect(21), kConnectOk);
    EXPECT_EQ(ModelText(21), "QVAB123456");
    EXPECT_EQ(sim.Commands(), (std::vector<std::string>{"W", "M", "IV", "w1#"}));
    EXPECT_EQ(g_device.QueryRecordCount(21), 0);
    EXPECT_TRUE(g_device.ClosePort(21));
    g_portState[21] = 0;
}

namespace {
// The termios transport, counting the receive thread's reads that found bytes.
class CountingSerial : public CSerial {
public:
    // Only calls that returned bytes are counted. Polls of a silent line depend on timing and
    // would make the number useless for judging how well bytes are gathered.
    int ReadWaiting(int32_t handle, uint8_t* buffer, int count) override {
        const int n = CSerial::ReadWaiting(handle, buffer, count);
        if (n > 0) ++reads;
        return n;
    }
    // Atomic because the receive thread counts while the test thread reads the value.
    std::atomic<int> reads{0};
};
}  // namespace

// A collector whose bytes come one at a time, 87 us apart, over a pseudo-terminal: every
// kind of reply still completes well within its time-out and a block's end is seen when its
// last byte arrives, while the receive thread reads a block a few dozen bytes at a time
// instead of once a byte.
TEST_F(DeviceCommTest, RepliesArrivingAByteAtATimeAreGatheredAndEndInTime) {
    // Declared before the collector and the link, so it is destroyed after them. The receive
    // thread would still outlive it, which is why that thread is stopped explicitly at the end.
    CountingSerial serial;
    g_device.transport = &serial;
    velsim::CollectorConfig config = Collector("QVAB123456", "V1.0023");
    config.paceAtLineRate = true;
    velsim::SimulatedCollector sim(config);
    sim.SetRecords(velsim::GenerateRecords(200, 0));
    velsim::PtyLink link(sim);
    ASSERT_FALSE(link.SlavePath().empty()) << link.Error();
    std::ofstream(SettingsFile("ports.map")) << "COM22 " << link.SlavePath() << "\n";
    ASSERT_EQ(g_device.Connect(22), kConnectOk);
    ASSERT_TRUE(AllocateBlockBuffer(22));

    auto start = Clock::now();
    EXPECT_EQ(g_device.QueryRecordCount(22), 200);
    EXPECT_LT(MsSince(start), timing::kQueryReply);

    start = Clock::now();
    ASSERT_TRUE(g_device.FetchRecord(22, 7));
    EXPECT_LT(MsSince(start), timing::kRecordBlock);
    const auto record = velsim::EncodeBlock({sim.Records()[7]}, false);
    ASSERT_EQ(g_dataLength[22], static_cast<int32_t>(record.size()));
    EXPECT_TRUE(std::equal(record.begin(), record.end(), g_dataBuf[22].load()));

    const auto block = velsim::EncodeBlock(sim.Records(), false);  // 3,603 bytes: 313 ms
    // A byte takes ten bits on the line, one start, eight data and one stop, so 3,603 bytes at
    // 115200 baud need 3603 * 10 * 1000 / 115200 = about 313 ms.
    const double lineMs = double(block.size()) * 10.0 * 1000.0 / 115200.0;
    // The connect, count and record reads are already in the counter, so only the difference
    // belongs to the burst.
    const int readsBefore = serial.reads;
    start = Clock::now();
    ASSERT_TRUE(g_device.BurstTransfer(22));
    const double burstMs = MsSince(start);
    const int reads = serial.reads - readsBefore;
    ASSERT_EQ(g_dataLength[22], static_cast<int32_t>(block.size()));
    EXPECT_TRUE(std::equal(block.begin(), block.end(), g_dataBuf[22].load()));
    // The block, the pause after "P" and some room for a busy machine.
    EXPECT_LT(burstMs, lineMs + timing::kByteGap + 80.0);
    // For 3,603 bytes the limit is 450 reads, so a read has to bring more than eight bytes on
    // average. Reading once a byte would need 3,603.
    EXPECT_LT(reads, static_cast<int>(block.size()) / 8) << reads << " reads for " << block.size() << " bytes";

    EXPECT_TRUE(g_device.ClosePort(22));
    g_portState[22] = 0;
    g_device.StopReceiveThread();  // before the transport goes
}
#endif
