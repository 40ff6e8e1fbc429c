// Synchronisation of a port against simulated collectors, with the file destination.
#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <filesystem>
#include <functional>

#include "RecordFile.h"
#include "settings/SettingsStorage.h"
#include "support/AppFixture.h"
#include "sync/DecodedRecord.h"

namespace {
using Clock = std::chrono::steady_clock;
using velsim::SimRecord;

// Every record made here carries the same stamp and, unless told otherwise, type 1, so tests
// differ only in the data they name.
SimRecord Normal(const std::string& data, uint8_t type = 1) {
    SimRecord r;
    r.type = type;
    r.data.assign(data.begin(), data.end());
    r.stamp = velsim::PackStamp(2024, 3, 5, 14, 7, 9);
    return r;
}
// A normal record turned into an application record with a status byte. The filter test shows its
// two uses: 0x85 prints as 5 and passes as compliant, 0x06 prints as 6 and counts as
// non-compliant.
SimRecord App(const std::string& data, uint8_t status) {
    SimRecord r = Normal(data);
    r.application = true;
    r.status = status;
    return r;
}
// Reports a text that does not parse through EXPECT and falls back to a default fault, since a
// function with a result cannot use ASSERT.
velsim::Fault FaultOf(const std::string& text) {
    std::string error;
    auto f = velsim::ParseFault(text, &error);
    EXPECT_TRUE(f) << error;
    return f ? *f : velsim::Fault{};
}
// Returns the received commands that begin with the prefix, in order and with their arguments.
// Case counts: "P" finds burst requests, "p" requests for single records, and "GS" finds both GS1
// and GS0.
std::vector<std::string> Commands(velsim::SimulatedCollector& sim, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& c : sim.Commands())
        if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
}

class PortSyncTest : public AppTest {
protected:
    // A connected collector on COM5 whose lines go to `out.txt` ("data CR LF" each).
    velsim::SimulatedCollector& Connect(std::vector<SimRecord> records, char burst = '1', char clear = '0') {
        auto& sim = AddCollector(5, "QuorVex VEL USB (COM5)", "QVAA1234");
        sim.SetRecords(std::move(records));
        // The settings are written to the common slot before the scan connects the port. Later
        // changes to row 5 affect only this collector and take effect at the next synchronisation.
        StartWithCommonSettings([&] {
            g_setBurst[kCommonSlot] = burst;
            g_setClearMemory[kCommonSlot] = clear;
            g_setPath.Set(kCommonSlot, Out());
        });
        // The function returns a reference, so ASSERT is not possible here. A port that failed to
        // open is reported and the test goes on.
        EXPECT_EQ(g_portState[5], kPortOpen);
        return sim;
    }
    std::string Out() const { return folder_.File("out.txt"); }
    void Sync() {
        // Calls the port's synchronisation directly, without the job that runs several collectors.
        // It has ended when the call returns, so tests look at file and log without waiting; only
        // pushed records need WaitFor.
        dlg_->SyncPort(5);
    }
};
}  // namespace

TEST_F(PortSyncTest, AnEmptyCollectorIsAskedThreeTimesAndLeftAlone) {
    auto& sim = Connect({});
    const auto start = Clock::now();
    Sync();
    // Three requests must take at least 600 ms together: the count is asked again after pauses,
    // not in a quick loop, before the collector is taken as empty.
    EXPECT_GE((std::chrono::duration<double, std::milli>(Clock::now() - start).count()), 600.0);
    EXPECT_EQ(Log(), "ERROR: No barcode stored in VEL-Palu[1234]\r\n");
    EXPECT_EQ(Commands(sim, "N").size(), 3u);
    // No session was opened, so there is none to close, and neither GS nor GMB is sent.
    EXPECT_TRUE(Commands(sim, "GS").empty());
    EXPECT_TRUE(Commands(sim, "GMB").empty());
    EXPECT_EQ(dlg_->deviceList.Cell(0, kColumnStatus), "Connected");
    // The output file is not created for an empty collector, so in replace mode an existing one
    // would have no reason to be emptied.
    EXPECT_FALSE(FileExists(Out()));
}

TEST_F(PortSyncTest, ACountOfZeroThenFiveGoesOnAfterOnePause) {
    std::vector<SimRecord> records;
    for (int i = 0; i < 5; ++i) records.push_back(Normal("R" + std::to_string(i)));
    auto& sim = Connect(records);
    // Only the first count is falsified. The second request gets the true 5, so two "N" commands
    // are expected and not the three of an empty collector.
    sim.AddFault(*velsim::ParseFault("N:zero-count:times=1", nullptr));
    Sync();
    EXPECT_EQ(Commands(sim, "N").size(), 2u);
    EXPECT_EQ(ReadText(Out()), "R0\r\nR1\r\nR2\r\nR3\r\nR4\r\n");
    EXPECT_EQ(Log(), "VEL-Palu[1234]: Synchronization has started on and finished[5]\r\n");
}

TEST_F(PortSyncTest, BurstModePassesOverFfRecordsAndCountsThemAll) {
    // The record of type 0xFF sits in the middle, so the test also shows that the decoder finds
    // the start of the record after it.
    std::vector<SimRecord> records = {Normal("A"), Normal("B"), Normal("skip", 0xFF), Normal("C"), Normal("D")};
    auto& sim = Connect(records, '1', '1');
    Sync();
    EXPECT_EQ(ReadText(Out()), "A\r\nB\r\nC\r\nD\r\n");
    // The log counts five although the file has four lines: 4 delivered and 1 passed over equal
    // the 5 reported. Only because this sum is complete may the memory be erased.
    EXPECT_EQ(Log(), "VEL-Palu[1234]: Synchronization has started on and finished[5]\r\n");
    EXPECT_EQ(Commands(sim, "GS"), (std::vector<std::string>{"GS1", "GS0"}));
    EXPECT_EQ(Commands(sim, "GMB"), (std::vector<std::string>{"GMB0"}));
    EXPECT_EQ(sim.EraseCount(), 1) << "a passed-over record counts as handled";
    EXPECT_TRUE(sim.Records().empty());
}

TEST_F(PortSyncTest, ANormalDownloadThatStopsKeepsTheCollectorsMemory) {
    std::vector<SimRecord> records;
    for (int i = 0; i < 10; ++i) records.push_back(Normal("N" + std::to_string(i)));
    auto& sim = Connect(records, '0', '1');
    // The first three requests are answered and the fourth gets silence. Requests count from 0 and
    // the message from 1, so "p3#" is record 4 of 10.
    sim.AddFault(*velsim::ParseFault("p:silence:skip=3:times=1", nullptr));
    g_setAppend[kCommonSlot] = '1';  // an appended file keeps the whole lines of a download cut short
    g_setAppend[5] = '1';
    Sync();
    EXPECT_EQ(ReadText(Out()), "N0\r\nN1\r\nN2\r\n");
    // The silent request is not repeated and no further one follows: the first missing answer ends
    // the download.
    EXPECT_EQ(Commands(sim, "p"), (std::vector<std::string>{"p0#", "p1#", "p2#", "p3#"}));
    // A failed download still ends its session with GS0 and GMB0, as a good one does.
    EXPECT_EQ(Commands(sim, "GS"), (std::vector<std::string>{"GS1", "GS0"}));
    EXPECT_EQ(Commands(sim, "GMB"), (std::vector<std::string>{"GMB0"}));
    EXPECT_EQ(sim.EraseCount(), 0);
    EXPECT_EQ(sim.Records().size(), 10u);
    EXPECT_EQ(dlg_->deviceList.Cell(0, kColumnStatus), "Failed");
    EXPECT_EQ(Log(), "VEL-Palu[1234]: Synchronization has started on and finished[10]\r\n"
                     "ERROR: Transfer from VEL-Palu[1234] failed at record 4 of 10: the collector stopped sending; "
                     "it was not erased\r\n");
    EXPECT_TRUE(dlg_->AnySyncFailed());
}

TEST_F(PortSyncTest, TheRecordFilterFollowsTheSettings) {
    struct Case {
        char normal, app, nonCompliant;
        std::string lines;
    };
    // The third switch matters only for application records: with application data off, the
    // non-compliant "x" is dropped even when the switch is on. With 1, 1, 0 the status 0x85 passes
    // and 0x06 does not.
    const Case cases[] = {
        {'1', '1', '0', "n\r\nc;5\r\n"},     {'1', '1', '1', "n\r\nc;5\r\nx;6\r\n"},
        {'0', '1', '0', "c;5\r\n"},          {'1', '0', '1', "n\r\n"},
        {0, 0, 0, "n\r\nc;5\r\nx;6\r\n"},  // never loaded: every test counts as on
    };
    // The collector keeps its records because clearing is off by default in Connect, so every case
    // downloads the same three again into a file that is replaced.
    auto& sim = Connect({Normal("n"), App("c", 0x85), App("x", 0x06)});
    (void)sim;
    for (const auto& c : cases) {
        // The codes are written straight into row 5, without a save or a new connection; the next
        // synchronisation picks them up.
        g_setNormalData[5] = c.normal;
        g_setAppData[5] = c.app;
        g_setNonCompliant[5] = c.nonCompliant;
        g_setOpt1033[5] = '1';
        Sync();
        EXPECT_EQ(ReadText(Out()), c.lines) << c.normal << c.app << c.nonCompliant;
    }
}

TEST_F(PortSyncTest, ErasingNeedsAnAcknowledgement) {
    auto& sim = Connect({Normal("A")}, '1', '1');
    Sync();
    EXPECT_EQ(sim.EraseCount(), 1);
    EXPECT_FALSE(dlg_->AnySyncFailed());

    sim.SetRecords({Normal("B")});
    // The download and the delivery succeed and only the erase is refused. The log therefore has
    // the finished line first and the error after it, and the port counts as failed although its
    // data arrived.
    sim.AddFault(*velsim::ParseFault("E:refuse", nullptr));
    host_->ClearLogText();
    Sync();
    EXPECT_EQ(sim.Records().size(), 1u);
    EXPECT_EQ(Log(), "VEL-Palu[1234]: Synchronization has started on and finished[1]\r\n"
                     "ERROR: VEL-Palu[1234] did not confirm the erase; its records may still be on it\r\n");
    EXPECT_TRUE(dlg_->AnySyncFailed());
}

TEST_F(PortSyncTest, AppendAddsAndReplaceEmpties) {
    Connect({Normal("A")});
    // The old text ends in a bare LF, so the comparison also shows that append leaves the existing
    // bytes as they are.
    WriteBytes(Out(), {'o', 'l', 'd', '\n'});
    g_setAppend[5] = '1';
    Sync();
    EXPECT_EQ(ReadText(Out()), "old\nA\r\n");
    // Back to replace: the old text and the line appended before are both gone, leaving only the
    // new delivery.
    g_setAppend[5] = '0';
    Sync();
    EXPECT_EQ(ReadText(Out()), "A\r\n");
    std::filesystem::remove(Out());
    g_setAppend[5] = '1';
    Sync();
    EXPECT_EQ(ReadText(Out()), "A\r\n") << "append to a missing file creates it";
}

TEST_F(PortSyncTest, AMissingFolderStopsBeforeTheDownload) {
    auto& sim = Connect({Normal("A")});
    // The file is opened before the collector is asked for data, so a wrong path costs no
    // download; neither GS nor P is sent and no finished line is logged.
    g_setPath.Set(5, folder_.File("missing/deeper/out.txt"));
    Sync();
    EXPECT_EQ(Log(), "ERROR: VEL-Palu[1234]: Failed to open " + folder_.File("missing/deeper/out.txt") + "\r\n");
    EXPECT_TRUE(Commands(sim, "GS").empty());
    EXPECT_TRUE(Commands(sim, "P").empty());
}

TEST_F(PortSyncTest, ALineThatCannotBeWrittenStopsTheDownloadAndErasesNothing) {
    auto& sim = Connect({Normal("A"), Normal("B"), Normal("C")}, '0', '1');
    // On Linux this device can be opened but fails every write as if the disk were full. That gets
    // the test past the check at opening and into the failure during the download.
    g_setPath.Set(5, "/dev/full");
    Sync();
    EXPECT_EQ(sim.EraseCount(), 0);
    EXPECT_EQ(sim.Records().size(), 3u);
    EXPECT_EQ(Log(), "VEL-Palu[1234]: Synchronization has started on and finished[3]\r\n"
                     "ERROR: VEL-Palu[1234]: Failed to write /dev/full\r\n")
        << "an error line of the download stands on a line of its own, after the finished line";
    EXPECT_EQ(Commands(sim, "GMB"), (std::vector<std::string>{"GMB0"}));
    EXPECT_EQ(dlg_->deviceList.Cell(0, kColumnStatus), "Failed");
}

TEST_F(PortSyncTest, RecordsThatCannotBeDecodedAreNotErased) {
    auto& sim = Connect({Normal("A"), Normal("B")}, '1', '1');
    // The reply holds the four count bytes 00 00 00 03 and the closing 0x40 ('@').
    sim.AddFault(*velsim::ParseFault("N:replace=0000000340", nullptr));  // three reported, two sent
    Sync();
    // The two readable records are delivered all the same. Because 2 of 3 is not the whole count,
    // the erase is withheld and the port is marked as failed.
    EXPECT_EQ(ReadText(Out()), "A\r\nB\r\n");
    EXPECT_EQ(Log(), "VEL-Palu[1234]: Synchronization has started on and finished[3]\r\n"
                     "ERROR: 1 of 3 records from VEL-Palu[1234] could not be read; it was not erased\r\n");
    EXPECT_EQ(sim.EraseCount(), 0);
    EXPECT_TRUE(dlg_->AnySyncFailed());
}

TEST_F(PortSyncTest, TemplatePathsNameAFilePerSynchronisation) {
    struct Case {
        LocalDateTime time;
        const char* folder;
        const char* file;
    };
    // A one-digit day is padded with a space, not a zero: 5 March gives "202403 5" and 25 November
    // "20241125". The folder name has year and month only.
    const Case cases[] = {
        {{2024, 3, 5, 14, 7, 9}, "2024_03", "QVAA1234_202403 5_140709.txt"},
        {{2024, 11, 25, 14, 7, 9}, "2024_11", "QVAA1234_20241125_140709.txt"},
    };
    Connect({Normal("T")});
    g_setPath.Set(5, folder_.File("sn_timestamp.txt"));
    for (const auto& c : cases) {
        // The provider outlives this turn of the loop, so it captures a copy of the time.
        const LocalDateTime t = c.time;
        SetLocalTimeProvider([t] { return t; });
        Sync();
        EXPECT_EQ(ReadText(folder_.File(JoinPath(c.folder, c.file))), "T\r\n") << c.file;
    }
    // The time provider is global, so it is reset here to keep the fixed time out of later tests.
    SetLocalTimeProvider(nullptr);
}

TEST_F(PortSyncTest, AModelReplyCannotMoveTheFileElsewhere) {
    auto& sim = AddCollector(5, "QuorVex VEL USB (COM5)", "../../x");
    (void)sim;
    // The scan has to run first: it stores the collector's reply for port 5, from which
    // BuildFileName takes the name.
    StartAndWaitForScan();
    SetLocalTimeProvider([] { return LocalDateTime{2024, 3, 5, 14, 7, 9}; });
    CQVUtil util;
    const std::string name = util.BuildFileName(folder_.File("sn_timestamp.txt"), 5);
    // Each slash of the reply becomes an underscore while the dots stay. Without a separator the
    // dots are ordinary characters of one file name and no longer lead to a parent folder.
    EXPECT_EQ(name, folder_.File(JoinPath("2024_03", ".._.._x_202403 5_140709.txt")));
    SetLocalTimeProvider(nullptr);
}

TEST_F(PortSyncTest, APushedRecordGoesToItsOwnFileWithoutALogLine) {
    auto& sim = Connect({});
    g_setPath.Set(5, folder_.File("sn_timestamp.txt"));
    SetLocalTimeProvider([] { return LocalDateTime{2024, 3, 5, 9, 1, 2}; });
    sim.PushRecord(Normal("PUSHED"));
    const std::string file = folder_.File(JoinPath("2024_03", "QVAA1234_202403 5_090102.txt"));
    // Pushed records are handled on arrival, not by a call of the test, so the file has to be
    // waited for.
    ASSERT_TRUE(WaitFor([&] { return ReadText(file) == "PUSHED\r\n"; }));
    EXPECT_EQ(Log(), "");
    EXPECT_TRUE(Commands(sim, "GS").empty()) << "nothing is sent for a pushed record";
    SetLocalTimeProvider(nullptr);
}

TEST_F(PortSyncTest, APushedRecordDuringADownloadFollowsIt) {
    std::vector<SimRecord> records;
    for (int i = 0; i < 6; ++i) records.push_back(Normal("D" + std::to_string(i)));
    auto& sim = Connect(records, '0');
    // The pushed record is a delivery of its own. In replace mode it would empty the file and the
    // six downloaded lines would be lost.
    g_setAppend[5] = '1';
    std::thread pusher([&] {
        // Two requests already received put the push in the middle of the download, between the
        // answers to single records.
        WaitFor([&] { return Commands(sim, "p").size() >= 2; });
        sim.PushRecord(Normal("PUSH"));
    });
    Sync();
    pusher.join();
    ASSERT_TRUE(WaitFor([&] { return ReadText(Out()).find("PUSH") != std::string::npos; }));
    EXPECT_EQ(ReadText(Out()), "D0\r\nD1\r\nD2\r\nD3\r\nD4\r\nD5\r\nPUSH\r\n");
}

TEST_F(PortSyncTest, ABlockArrivingDuringABurstDecodeNeverOverwritesIt) {
    // A large burst makes the decoding last long enough for further blocks to arrive while it
    // runs.
    auto records = velsim::GenerateRecords(3000, 0);
    auto& sim = Connect(records, '1');
    g_setAppend[5] = '1';
    std::atomic<bool> stop{false};
    std::thread pusher([&] {
        // GS0 is sent once the burst has been received, so from here on the pushes compete with
        // the decoding and not with the transfer.
        WaitFor([&] { return !Commands(sim, "GS0").empty(); });
        for (int i = 0; i < 5 && !stop; ++i) sim.PushRecord(Normal("PUSH" + std::to_string(i)));
    });
    Sync();
    stop = true;
    pusher.join();
    ASSERT_TRUE(WaitFor([&] { return ReadText(Out()).find("PUSH4") != std::string::npos; }));
    std::string expected;
    for (const auto& r : records) expected += std::string(r.data.begin(), r.data.end()) + "\r\n";
    // All five pushes are expected behind the 3000 downloaded records and in their own order: a
    // block that arrives during the decoding is kept until the download has been delivered.
    for (int i = 0; i < 5; ++i) expected += "PUSH" + std::to_string(i) + "\r\n";
    EXPECT_EQ(ReadText(Out()), expected);
}

TEST_F(PortSyncTest, ACountThatIsNoCountIsAFailureNotAnEmptyCollector) {
    struct Case {
        std::vector<std::string> faults;
        std::string line;
    };
    // The replies are four count bytes and an end byte. In 0000012C21 the end byte is 0x21 where a
    // good reply has 0x40, so the number is not used at all. 7FFFFFFF is 2147483647, and FFFFFFFF
    // is read as signed and gives -1.
    const Case cases[] = {
        {{"N:refuse"}, "ERROR: VEL-Palu[1234] refused to report its record count; nothing was downloaded\r\n"},
        {{"N:zero-count:times=1", "N:refuse"},
         "ERROR: VEL-Palu[1234] refused to report its record count; nothing was downloaded\r\n"},
        {{"N:replace=0000012C21"}, "ERROR: VEL-Palu[1234] sent a record count that cannot be read; nothing was downloaded\r\n"},
        {{"N:replace=7FFFFFFF40"},
         "ERROR: VEL-Palu[1234] reported 2147483647 records, more than it can hold; nothing was downloaded\r\n"},
        {{"N:replace=FFFFFFFF40"}, "ERROR: VEL-Palu[1234] reported -1 records, more than it can hold; nothing was downloaded\r\n"},
    };
    auto& sim = Connect({Normal("A")}, '1', '1');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        sim.ClearFaults();
        for (const auto& f : c.faults) sim.AddFault(*velsim::ParseFault(f, nullptr));
        host_->ClearLogText();
        const auto start = Clock::now();
        Sync();
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 5.0) << "no spinning through a count";
        EXPECT_EQ(Log(), c.line);
        // No burst is requested and the record stays on the collector, although erasing is
        // switched on.
        EXPECT_TRUE(Commands(sim, "P").empty());
        EXPECT_EQ(sim.Records().size(), 1u);
    }
    EXPECT_TRUE(dlg_->AnySyncFailed());
}

// The most records a collector can report are those one block holds at the smallest record
// of its record form: 6 bytes in the one-byte length form, 7 in the two-byte one.
TEST_F(PortSyncTest, TheMostRecordsACollectorCanReportFollowItsRecordForm) {
    auto& shortForm = AddCollector(5, "QuorVex VEL USB (COM5)", "QVAA1234", "V1.0023");
    // The two collectors differ in their version: V1.0023 uses the one-byte length form and
    // V1.0003 the two-byte one.
    auto& longForm = AddCollector(6, "QuorVex VEL USB (COM6)", "QVAB5678", "V1.0003");
    StartWithCommonSettings([&] { g_setPath.Set(kCommonSlot, Out()); });
    ASSERT_EQ(g_portState[5], kPortOpen);
    ASSERT_EQ(g_portState[6], kPortOpen);
    struct Case {
        const char* name;
        int port;
        velsim::SimulatedCollector& sim;
        const char* countReply;  // the four count bytes and '@'
        int32_t count;
        bool impossible;
    };
    // Both pairs meet the same limit. 699050 records of 6 bytes are 4194300 bytes and fit, 599186
    // of 7 bytes are 4194302 and do not. One limit divided by the record size gives a different
    // highest count for each form.
    const Case cases[] = {
        {"one-byte form at its most", 5, shortForm, "000AAAAA40", 699050, false},
        {"one-byte form one more", 5, shortForm, "000AAAAB40", 699051, true},
        {"two-byte form at its most", 6, longForm, "0009249140", 599185, false},
        {"two-byte form one more", 6, longForm, "0009249240", 599186, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One real record is enough: the test looks only at whether the count is refused and
        // whether a burst is requested, not at how the transfer ends.
        c.sim.SetRecords({Normal("A")});
        c.sim.ClearFaults();
        c.sim.AddFault(FaultOf(std::string("N:replace=") + c.countReply));
        host_->ClearLogText();
        // The simulator's command list carries over between cases on the same port, so a new
        // request shows only as growth.
        const size_t downloadsBefore = Commands(c.sim, "P").size();
        dlg_->SyncPort(c.port);
        const std::string refused = "reported " + std::to_string(c.count) + " records, more than it can hold";
        EXPECT_EQ(Log().find(refused) != std::string::npos, c.impossible) << Log();
        EXPECT_EQ(Commands(c.sim, "P").size() > downloadsBefore, !c.impossible) << "a count within the block is downloaded";
    }
}

TEST_F(PortSyncTest, ASettingsSaveDuringADownloadAppliesFromTheNextOne) {
    std::vector<SimRecord> records;
    for (int i = 0; i < 6; ++i) records.push_back(Normal("S" + std::to_string(i)));
    auto& sim = Connect(records, '0', '1');
    std::thread dialog([&] {
        // Two requests received mean that the download is running and has already taken its
        // settings.
        WaitFor([&] { return Commands(sim, "p").size() >= 2; });
        // What a Save in the dialog does to the rows of this collector's slot.
        std::lock_guard rows(SettingsRowsLock());
        // Each of the four changes would leave its own trace if it were used too early: typed
        // text, a second file, a missing erase, or lines without their CR LF.
        g_setDest[5] = kDestNotepad;
        g_setPath.Set(5, folder_.File("elsewhere.txt"));
        g_setClearMemory[5] = '0';
        g_setRecordDelim[5] = '0';
    });
    Sync();
    dialog.join();
    EXPECT_EQ(ReadText(Out()), "S0\r\nS1\r\nS2\r\nS3\r\nS4\r\nS5\r\n") << "every line where the download began";
    EXPECT_FALSE(FileExists(folder_.File("elsewhere.txt")));
    EXPECT_TRUE(desktop_.Trace().empty()) << "nothing typed";
    EXPECT_EQ(sim.EraseCount(), 1) << "erased as the settings said when it began";
}

TEST_F(PortSyncTest, AnUnknownDestinationDeliversNothingAndErasesNothing) {
    auto& sim = Connect({Normal("A")}, '1', '1');
    struct Case {
        char code;
        const char* shown;
    };
    // A zero byte is refused here like any other unknown code. That differs from the on/off
    // settings, where zero counts as on.
    for (const Case& c : {Case{'9', "0x39"}, Case{'X', "0x58"}, Case{0, "0x00"}}) {
        SCOPED_TRACE(c.shown);
        g_setDest[5] = c.code;
        host_->ClearLogText();
        Sync();
        EXPECT_EQ(Log(), std::string("ERROR: The settings of VEL-Palu[1234] name an unknown destination (") + c.shown +
                             "); nothing was delivered\r\n");
    }
    // Checked after all three cases, so no burst was requested in any of them.
    EXPECT_TRUE(Commands(sim, "P").empty()) << "no download";
    EXPECT_EQ(sim.EraseCount(), 0);
    EXPECT_TRUE(dlg_->AnySyncFailed());
}

TEST_F(PortSyncTest, AnApplicationThatCannotBePreparedIsNamedInTheLog) {
    auto& sim = Connect({Normal("A")}, '1', '1');
    // The programs come from the platform's tables (Calc and the editors here, Excel and
    // Notepad on Windows).
    auto looked = [](const AppDestination& destination) {
        std::string list;
        for (const char* program : destination.programs) list += (list.empty() ? "" : ", ") + std::string(program);
        return list;
    };
    const std::string calc = ExcelDestination().programs[0];
    struct Case {
        char dest;
        std::function<void()> arrange;
        std::string line;
    };
    const Case cases[] = {
        {kDestExcel, [&] { desktop_.installed = {}; },
         "ERROR: Cannot type the lines of VEL-Palu[1234] into Excel: no program for it is installed (looked for " +
             looked(ExcelDestination()) + ")\r\n"},
        {kDestNotepad, [&] { desktop_.installed = {}; },
         "ERROR: Cannot type the lines of VEL-Palu[1234] into NotePad: no program for it is installed (looked for " +
             looked(NotepadDestination()) + ")\r\n"},
        {kDestNotepad, [&] { desktop_.available = false; },
         "ERROR: Cannot type the lines of VEL-Palu[1234] into NotePad: there is no desktop to type into (no display)\r\n"},
        {kDestExcel, [&] { desktop_.startFails = true; },
         "ERROR: Cannot type the lines of VEL-Palu[1234] into Excel: " + calc + " could not be started\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The desktop is put back into working order before every case, and arrange then breaks
        // one thing. Without this reset the empty program list of the first case would hide the
        // later causes.
        desktop_.installed = {NotepadDestination().programs[0], calc};
        desktop_.available = true;
        desktop_.startFails = false;
        desktop_.windows.clear();
        c.arrange();
        g_setDest[5] = c.dest;
        host_->ClearLogText();
        Sync();
        EXPECT_EQ(Log(), c.line);
    }
    // The application is prepared before the download, so when it cannot be, nothing is fetched
    // and nothing is erased.
    EXPECT_TRUE(Commands(sim, "P").empty());
    EXPECT_EQ(sim.EraseCount(), 0);
}

namespace {
// The sync function is passed as a plain function pointer and cannot capture, so the collector it
// looks at is reached through a global.
velsim::SimulatedCollector* g_syncedSim = nullptr;
// -1 means that the sync function has not run; the test expects 0, so a flush that was skipped
// fails it as well.
std::atomic<int> g_erasesAtSync{-1};
// Notes how many erases the collector has seen at the moment of the flush, then does the real
// flush so that the synchronisation goes on as usual.
bool RecordErasesAtSync(std::FILE* file) {
    g_erasesAtSync = g_syncedSim->EraseCount();
    return platform::FlushFileToDisk(file);
}
bool FailSync(std::FILE*) { return false; }
}  // namespace

TEST_F(PortSyncTest, TheFileIsOnTheDiskBeforeTheEraseAndAFailedFlushErasesNothing) {
    auto& sim = Connect({Normal("A"), Normal("B")}, '1', '1');
    g_syncedSim = &sim;
    SetFileSyncFunction(&RecordErasesAtSync);
    Sync();
    EXPECT_EQ(g_erasesAtSync, 0) << "made durable before the erase command";
    EXPECT_EQ(sim.EraseCount(), 1);

    sim.SetRecords({Normal("C")});
    // The second run writes its line but cannot make it durable. That is treated like a failed
    // write: the erase count stays at 1 from the first run and the new record remains on the
    // collector.
    SetFileSyncFunction(&FailSync);
    host_->ClearLogText();
    Sync();
    SetFileSyncFunction(nullptr);
    EXPECT_EQ(Log(), "VEL-Palu[1234]: Synchronization has started on and finished[1]\r\nERROR: VEL-Palu[1234]: Failed to write " + Out() +
                         "\r\n");
    EXPECT_EQ(sim.EraseCount(), 1) << "no second erase";
    EXPECT_EQ(sim.Records().size(), 1u);
    EXPECT_TRUE(dlg_->AnySyncFailed());
}

TEST_F(PortSyncTest, DeliveriesWithinOneSecondGetFilesOfTheirOwn) {
    auto& sim = Connect({Normal("DOWNLOADED")}, '1', '0');
    g_setPath.Set(5, folder_.File("sn_timestamp.txt"));
    // The clock stands still, so every delivery in this test asks for the same file name.
    SetLocalTimeProvider([] { return LocalDateTime{2024, 3, 5, 9, 1, 2}; });
    const std::string first = folder_.File(JoinPath("2024_03", "QVAA1234_202403 5_090102"));
    // The month folder has to exist before the test can place its own file in it.
    std::filesystem::create_directory(folder_.File("2024_03"));
    WriteBytes(first + ".txt", {'o', 'l', 'd', '\r', '\n'});  // another delivery of that second
    // The base name is taken by the old file, so the deliveries get the suffixes _2, _3 and _4 in
    // turn. Pushed and downloaded records share this numbering.
    sim.PushRecord(Normal("PUSH1"));
    ASSERT_TRUE(WaitFor([&] { return ReadText(first + "_2.txt") == "PUSH1\r\n"; })) << Log();
    sim.PushRecord(Normal("PUSH2"));
    ASSERT_TRUE(WaitFor([&] { return ReadText(first + "_3.txt") == "PUSH2\r\n"; }));
    Sync();
    EXPECT_EQ(ReadText(first + "_4.txt"), "DOWNLOADED\r\n");
    EXPECT_EQ(ReadText(first + ".txt"), "old\r\n") << "never emptied";

    // With append the existing name is wanted, so no new suffix is looked for and the line goes to
    // the file without one.
    g_setAppend[5] = '1';
    Sync();
    EXPECT_EQ(ReadText(first + ".txt"), "old\r\nDOWNLOADED\r\n") << "append adds to the second's file";
    SetLocalTimeProvider(nullptr);
}

TEST_F(PortSyncTest, ACollectorWhoseSettingsFileCannotBeReadRunsOnTheCommonSettingsAndIsNotErased) {
    auto& sim = AddCollector(5, "QuorVex VEL USB (COM5)", "QVAA1234");
    sim.SetRecords({Normal("A"), Normal("B")});
    {
        // The common settings have clearing switched on. If no erase follows later, the reason can
        // only be the collector's own unreadable file.
        CSyncData data;
        g_setClearMemory[kCommonSlot] = '1';
        g_setPath.Set(kCommonSlot, Out());
        g_settingsSlot = kCommonSlot;
        ASSERT_TRUE(data.SaveSettings());
    }
    // A directory with the name of the settings file exists but cannot be read as a file. That
    // differs from a missing file, which is normal for a new collector.
    std::filesystem::create_directory(folder_.File("QVAA1234.vel"));  // not a readable file
    StartAndWaitForScan();
    ASSERT_EQ(g_portState[5], kPortOpen);
    EXPECT_NE(Log().find("ERROR: Cannot read the settings file " + folder_.File("QVAA1234.vel") +
                         " of VEL-Palu[1234]; it uses the common settings and will not be erased\r\n"),
              std::string::npos)
        << Log();
    EXPECT_EQ(SettingCode(g_setDest, 5), kDestFile) << "the common destination, not an all-zero row";
    host_->ClearLogText();
    Sync();
    // The download runs on the common settings and delivers everything. Only the erase is held
    // back, since the collector's own file might have forbidden it, and the port counts as failed.
    EXPECT_EQ(ReadText(Out()), "A\r\nB\r\n");
    EXPECT_EQ(sim.EraseCount(), 0);
    EXPECT_EQ(Log(), "VEL-Palu[1234]: Synchronization has started on and finished[2]\r\n"
                     "ERROR: VEL-Palu[1234] was not erased: its own settings file could not be read\r\n");
    EXPECT_TRUE(dlg_->AnySyncFailed());
}

TEST_F(PortSyncTest, ACollectorsIdentityIsShownEscapedAndItsFileNameStaysSafe) {
    // Byte 2 'A', serial from byte 4: a tab and a terminal's clear-screen sequence.
    AddCollector(5, "QuorVex VEL USB (COM5)", "QVAA\t\x1b[2J");
    StartAndWaitForScan();
    ASSERT_EQ(g_listCount, 1);
    // Control bytes appear as \x and two hex digits in the list and in the log. The file name
    // below replaces each of them with an underscore instead, hence the two in "QVAA__[2J.vel".
    EXPECT_EQ(dlg_->deviceList.Cell(0, kColumnVel), "VEL-Palu[\\x09\\x1b[2J]");
    EXPECT_NE(Log().find("VEL-Palu[\\x09\\x1b[2J]: Connected to COM5\r\n"), std::string::npos) << Log();
    EXPECT_EQ(Log().find('\x1b'), std::string::npos) << "no escape byte reaches the log";
    EXPECT_TRUE(FileExists(folder_.File("QVAA__[2J.vel"))) << "the settings file keeps its safe name";
}

TEST_F(PortSyncTest, RecordsSentAgainAndStrayBytesAreDeliveredOnce) {
    struct Case {
        const char* name;
        const char* fault;
        char burst;
    };
    const Case cases[] = {
        {"normal mode, every record block sent twice", "p:twice", '0'},
        {"burst mode, every answer sent twice", "*:twice", '1'},
        {"normal mode, every answer sent twice", "*:twice", '0'},
        {"normal mode, a stray block end after every handshake", "W:stray-end", '0'},
        {"normal mode, line noise after every answer", "*:noise=48", '0'},
    };
    std::vector<SimRecord> records;
    for (int i = 0; i < 4; ++i) records.push_back(Normal("ONCE-" + std::to_string(i)));
    auto& sim = Connect(records);
    g_setAppend[5] = '1';  // a record delivered as a pushed one would show in the same file
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is in append mode, so it has to go before each case, or the lines of earlier
        // cases would be counted again.
        std::filesystem::remove(Out());
        host_->ClearLogText();
        sim.ClearFaults();
        sim.AddFault(FaultOf(c.fault));
        g_setBurst[5] = c.burst;
        Sync();
        // Anything handed on as a pushed record would reach the file shortly after the sync.
        EXPECT_FALSE(WaitFor([&] { return ReadText(Out()).size() > std::string("ONCE-0\r\n").size() * 4; }, 500));
        EXPECT_EQ(ReadText(Out()), "ONCE-0\r\nONCE-1\r\nONCE-2\r\nONCE-3\r\n") << Log();
        EXPECT_EQ(Log().find("ERROR: Transfer"), std::string::npos) << Log();
        // The line is searched for and not compared with the whole log, so other entries about the
        // stray bytes do not matter.
        EXPECT_NE(Log().find("VEL-Palu[1234]: Synchronization has started on and finished[4]\r\n"), std::string::npos)
            << Log();
    }
}

TEST_F(PortSyncTest, LineNoiseIsNoRecordAndThePushAfterItIsDelivered) {
    auto& sim = Connect({});
    g_setAppend[5] = '1';
    sim.SendNoise(300000);
    // The noise is over, and the port has let go of whatever block it seemed to begin.
    ASSERT_TRUE(WaitFor([&] { return !sim.NextArrival() && g_rxState[5] == kRxIdle; }, 10000));
    // Blocks framed as pushed ones that are no single whole record are noise too.
    const auto one = velsim::EncodeRecord(Normal("HALF"), false);
    // Two bodies are made from one good record: the record twice, and the record without its last
    // byte. The header is computed from the size of the body, so it is the content and not the
    // frame that has to be rejected.
    std::vector<uint8_t> two = one;
    two.insert(two.end(), one.begin(), one.end());
    for (const auto& body : {two, std::vector<uint8_t>(one.begin(), one.end() - 1)}) {
        std::vector<uint8_t> framed = {0x03, 0x00, 0x00, static_cast<uint8_t>(body.size() + 3)};
        framed.insert(framed.end(), body.begin(), body.end());
        framed.push_back(0x7E);
        sim.SendBytes(framed);
    }
    // Waiting until the port is idle again keeps the pushed record apart from the framed blocks,
    // so it is received as a block of its own.
    ASSERT_TRUE(WaitFor([&] { return !sim.NextArrival() && g_rxState[5] == kRxIdle; }, 10000));
    sim.PushRecord(Normal("AFTER-NOISE"));
    ASSERT_TRUE(WaitFor([&] { return !ReadText(Out()).empty(); }, 5000)) << Log();
    // The file may only ever hold the real record; the 300 ms give a late phantom record time to
    // show up.
    EXPECT_FALSE(WaitFor([&] { return ReadText(Out()) != "AFTER-NOISE\r\n"; }, 300));
    EXPECT_EQ(ReadText(Out()), "AFTER-NOISE\r\n") << "no phantom record from the noise";
    const std::string line = "ERROR: VEL-Palu[1234] sent bytes that are no reply and no record; they were dropped\r\n";
    // Reporting is per burst, not per block: the two framed blocks share one line. The idle wait
    // between noise and blocks is what makes them two bursts.
    EXPECT_EQ(Log(), line + line) << "one line for each burst: the noise, then the framed blocks";
}

TEST(LineRecordsTest, EachLineNamesItsRecordAcrossGapsInTheRecords) {
    // Records 0-4 delivered, 5 and 6 filtered out, 7-8 delivered, 9 filtered, 10 delivered:
    // what a file cut back to N lines leaves undelivered starts at the record of line N.
    const std::vector<int32_t> delivered = {0, 1, 2, 3, 4, 7, 8, 10};
    LineRecords lines;
    for (int32_t record : delivered) lines.push_back(record);
    ASSERT_EQ(lines.size(), delivered.size());
    for (size_t line = 0; line < delivered.size(); ++line) EXPECT_EQ(lines[line], delivered[line]) << "line " << line;
    lines.clear();
    EXPECT_EQ(lines.size(), 0u);
    lines.push_back(5);
    EXPECT_EQ(lines[0], 5);
}
