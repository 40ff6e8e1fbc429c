// End to end: vel-sim processes on pseudo-terminals and pendra-sync, real termios, real
// files. The output files are checked byte for byte against lines built here from the
// records each simulator was given.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

#include "archive/ArchiveFixture.h"
#include "archive/ArchiveText.h"
#include "e2e/EndToEndFixture.h"
#include "support/LineCount.h"

using velsim::SimRecord;


// The two collectors have settings files of their own, so one run must apply different paths and
// modes side by side. The USB one leaves the burst setting as loaded, which the "command P" check
// at the end shows to be burst mode.
TEST_F(EndToEndTest, SynchronisesTwoCollectorsInBurstAndNormalMode) {
    const std::vector<SimRecord> usb = {Normal("4006381333931"), Normal("96385074", 1), Normal("SHELF-A-017", 6)};
    // REFUSED has status 0x02, without the top bit, so bt.txt holds two lines: "9783161484100;1"
    // and "NOTE 7". The log still says finished[3], because it counts the records downloaded and
    // not the lines written.
    const std::vector<SimRecord> bt = {App("9783161484100", 0x81), App("REFUSED", 0x02), Normal("NOTE 7", 49)};
    WriteDeviceSettings("QVBAA1B2C3", [&](int s) { g_setPath.Set(s, Out("usb.txt")); });
    WriteDeviceSettings("QVGB456789", [&](int s) {
        g_setPath.Set(s, Out("bt.txt"));
        g_setBurst[s] = '0';
    });
    auto& usbSim = StartSim(5, "QuorVex VEL USB collector", "QVBAA1B2C3", "V1.0025", usb);
    auto& btSim = StartSim(7, "Bluetooth serial port", "QVGB456789", "V12.035", bt);
    (void)usbSim;
    (void)btSim;
    auto pendra = StartPendra({"--sync-all"});
    EXPECT_EQ(pendra->Wait(30000), 0) << pendra->Output();
    const std::string log = pendra->Output();
    // The name in brackets is the identity without its first four characters: QVBAA1B2C3 is logged
    // as A1B2C3.
    EXPECT_NE(log.find("VEL-Nori[A1B2C3]: Connected to COM5\n"), std::string::npos) << log;
    EXPECT_NE(log.find("VEL-Gesi[456789]: Connected to COM7\n"), std::string::npos) << log;
    EXPECT_NE(log.find("VEL-Nori[A1B2C3]: Synchronization has started on and finished[3]\n"), std::string::npos);
    EXPECT_NE(log.find("VEL-Gesi[456789]: Synchronization has started on and finished[3]\n"), std::string::npos);
    EXPECT_EQ(ReadText(Out("usb.txt")), DefaultLines(usb));
    EXPECT_EQ(ReadText(Out("bt.txt")), DefaultLines(bt));
    // The index is 1 because the COM7 simulator was the second one started in this test.
    EXPECT_NE(ReportOf(7, 1).find("command p2#"), std::string::npos) << "normal mode asked record by record";
    EXPECT_NE(ReportOf(5, 0).find("command P\n"), std::string::npos) << "burst mode asked once";
}

// Erasing and clock setting are switched on together, and the simulator's report shows both: no
// records left, one erase, and a clock command ahead of the count.
TEST_F(EndToEndTest, ErasesAfterADownloadAndSetsTheClockOnConnect) {
    const std::vector<SimRecord> records = {Normal("A1"), Normal("B2")};
    WriteCommonSettings([&](int s) {
        g_setPath.Set(s, Out("erase.txt"));
        g_setClearMemory[s] = '1';
        g_setClock[s] = '1';
    });
    StartSim(9, "QuorVex VEL USB collector", "QVAA000009", "V1.0023", records);
    auto pendra = StartPendra({"--sync-all"});
    EXPECT_EQ(pendra->Wait(30000), 0) << pendra->Output();
    EXPECT_EQ(ReadText(Out("erase.txt")), DefaultLines(records));
    const std::string report = ReportOf(9, 0);
    EXPECT_NE(report.find("records 0\n"), std::string::npos) << report;
    EXPECT_NE(report.find("erases 1\n"), std::string::npos);
    EXPECT_NE(report.find("clock "), std::string::npos) << "the clock was set on connection";
    // The report lists the commands in the order they came, so comparing positions compares times.
    // A missing clock command gives npos, which is not less than anything and fails the check too.
    const size_t clock = report.find("command C");
    const size_t count = report.find("command N");
    EXPECT_LT(clock, count) << "at connection, before the synchronisation";
}

// The counterpart of the erase test: the same erase setting, but a delivery that fails. An erase
// here would lose the records, as the file never received them.
TEST_F(EndToEndTest, AFileThatCannotBeWrittenLeavesTheRecordsOnTheCollector) {
    WriteCommonSettings([&](int s) {
        // On Linux this device can be opened, but a write to it fails as if the disk were full.
        // The failure therefore comes at the write and not at the open.
        g_setPath.Set(s, "/dev/full");
        g_setClearMemory[s] = '1';
    });
    StartSim(9, "QuorVex VEL USB collector", "QVAA000009", "V1.0023", {Normal("KEEP1"), Normal("KEEP2")});
    auto pendra = StartPendra({"--sync-all"});
    EXPECT_EQ(pendra->Wait(30000), 1) << "a failed synchronisation";
    EXPECT_NE(pendra->Output().find("ERROR: VEL-Palu[000009]: Failed to write /dev/full\n"), std::string::npos) << pendra->Output();
    EXPECT_NE(ReportOf(9, 0).find("records 2\n"), std::string::npos);
    EXPECT_NE(ReportOf(9, 0).find("erases 0\n"), std::string::npos);
}

// One file receives two kinds of delivery: the stored records, fetched because automatic
// synchronisation is on, and then a record the collector sends by itself.
TEST_F(EndToEndTest, WatchingSynchronisesOnConnectAndTakesPushedRecords) {
    const std::vector<SimRecord> stored = {Normal("STORED-1"), Normal("STORED-2")};
    const std::vector<SimRecord> pushed = {Normal("PUSHED-1")};
    WriteCommonSettings([&](int s) {
        g_setPath.Set(s, Out("watch.txt"));
        // Without append the pushed record's delivery would replace the stored lines, and the
        // awaited text would not appear.
        g_setAppend[s] = '1';
        g_setAutoSync[s] = '1';
    });
    const std::string pushFile = Out("push.txt");
    std::ofstream(pushFile) << velsim::FormatRecords(pushed);
    // The 2500 ms leave time for the connection and the first synchronisation, so the stored lines
    // come ahead of the pushed one, as the comparison below expects.
    StartSim(4, "QuorVex VEL USB collector", "QVAA000004", "V1.0023", stored,
             {"--push", pushFile, "--push-every", "2500"});
    auto pendra = StartPendra({"--watch"});
    // Waits for the exact final content instead of a fixed time, so a slow machine just takes
    // longer and the text is printed when the wait runs out.
    ASSERT_TRUE(WaitFor([&] { return ReadText(Out("watch.txt")) == DefaultLines(stored) + DefaultLines(pushed); },
                        15000))
        << ReadText(Out("watch.txt")) << pendra->Output();
    EXPECT_NE(pendra->Output().find("Timer happened[2,3]"), std::string::npos);
    pendra->Signal(SIGTERM);
    EXPECT_EQ(pendra->Wait(10000), 0) << "an orderly stop";
}

TEST_F(EndToEndTest, PushesWithinOneSecondEachKeepTheirOwnFile) {
    // Four pushes 40 ms apart: at least two of them fall within one second, and with the
    // template and append off each must still land whole in a file of its own.
    std::vector<SimRecord> pushed;
    // The first and last push are 120 ms apart, which crosses one second boundary at most. Four
    // pushes in at most two different seconds means that two share a time stamp, and so ask for
    // the same file name.
    for (int i = 1; i <= 4; ++i) pushed.push_back(Normal("PUSH-" + std::to_string(i)));
    WriteCommonSettings([&](int s) { g_setPath.Set(s, Out("data/sn_timestamp.txt")); });
    std::filesystem::create_directories(Out("data"));
    const std::string pushFile = Out("push.txt");
    std::ofstream(pushFile) << velsim::FormatRecords(pushed);
    StartSim(4, "QuorVex VEL USB collector", "QVAA000004", "V1.0023", {},
             {"--push", pushFile, "--push-after", "2500", "--push-every", "40"});
    auto pendra = StartPendra({"--watch"});
    // Delivered files lie one level below the data folder, in a folder made at delivery, hence the
    // two loops. The error code makes a folder that cannot be opened count as empty instead of
    // throwing in the middle of a wait.
    auto files = [&] {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& month : std::filesystem::directory_iterator(Out("data"), ec))
            for (const auto& file : std::filesystem::directory_iterator(month.path(), ec))
                names.push_back(file.path().string());
        return names;
    };
    // Counting files is the actual test here: if two pushes shared a name, the count would stay
    // below four and the wait would run out.
    ASSERT_TRUE(WaitFor([&] { return files().size() == pushed.size(); }, 15000)) << pendra->Output();
    pendra->Signal(SIGTERM);
    EXPECT_EQ(pendra->Wait(10000), 0) << pendra->Output();
    std::string all;
    bool numbered = false;
    for (const auto& name : files()) {
        const std::string text = ReadText(name);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << name << ": one whole line";
        all += text;
        // The length check comes first because size() is unsigned: for a name shorter than six
        // characters the subtraction would wrap and compare would throw.
        numbered = numbered || (name.size() > 6 && name.compare(name.size() - 6, 6, "_2.txt") == 0);
    }
    EXPECT_TRUE(numbered) << "two deliveries of one second: the second gets the next free name";
    // Compares the number of lines and not the text, because a directory is listed in no
    // particular order and the files may be joined in another order than they were pushed.
    EXPECT_EQ(CountLines(all), CountLines(DefaultLines(pushed)));
}

// Ending the simulator process stands for pulling the plug, and starting another with the same
// identity and port for plugging it in again. One watching run has to live through both.
TEST_F(EndToEndTest, AnUnpluggedCollectorIsDroppedAndReconnectedWhenItReturns) {
    // The pointer outlives the second StartSim, because sims_ keeps its processes behind pointers
    // of their own.
    auto* first = &StartSim(6, "QuorVex VEL USB collector", "QVAA000006", "V1.0023", {});
    auto pendra = StartPendra({"--watch"});
    ASSERT_TRUE(WaitFor([&] { return pendra->Output().find("Connected to COM6") != std::string::npos; }, 10000));
    first->Signal(SIGTERM);
    // The old process must be gone before its successor takes the same COM number, or two
    // simulators would claim it at once.
    first->Wait(5000);
    ASSERT_TRUE(WaitFor([&] { return pendra->Output().find("Disconnected from COM6") != std::string::npos; }, 10000))
        << pendra->Output();
    StartSim(6, "QuorVex VEL USB collector", "QVAA000006", "V1.0023", {});
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::string log = pendra->Output();
            // The search starts at the disconnection, since the log already holds "Connected to
            // COM6" from the first connection and would match at once.
            return log.find("Connected to COM6", log.find("Disconnected from COM6")) != std::string::npos;
        },
        10000))
        << pendra->Output();
    // Stops with SIGINT where the other watching tests use SIGTERM: both must end the program with
    // status 0.
    pendra->Signal(SIGINT);
    EXPECT_EQ(pendra->Wait(10000), 0);
}

// The simulator's process and port stay alive here and it just stops answering, so the loss can be
// noticed only by asking it, not by a vanished port.
TEST_F(EndToEndTest, TheBluetoothCheckDropsASilentCollectorAndReconnectsIt) {
    WriteCommonSettings([](int s) { g_setBtInterval[s] = '1'; });  // every 10 s
    StartSim(8, "Bluetooth serial port (rfcomm0)", "QVAA000008", "V1.0023", {},
             {"--silent-after", "3000", "--silent-for", "14000"});
    auto pendra = StartPendra({"--watch"});
    ASSERT_TRUE(WaitFor([&] { return pendra->Output().find("Disconnected from COM8") != std::string::npos; }, 20000))
        << pendra->Output();
    // The limit of 25 s covers the rest of the silence and at least one more interval of 10 s
    // after it.
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::string log = pendra->Output();
            return log.find("Connected to COM8", log.find("Disconnected from COM8")) != std::string::npos;
        },
        25000))
        << pendra->Output();
    pendra->Signal(SIGTERM);
    EXPECT_EQ(pendra->Wait(10000), 0);
}

// The two refusals have statuses of their own: 64 when the arguments name no job, 2 when there is
// a job but no collector. Both differ from 1, which a failed synchronisation gives.
TEST_F(EndToEndTest, ACommandLineWithoutAJobIsRefused) {
    auto pendra = StartPendra({});
    EXPECT_EQ(pendra->Wait(5000), 64);
    auto none = StartPendra({"--sync-all"});
    EXPECT_EQ(none->Wait(10000), 2) << "no collector";
}

// The parameter is the character stored in the burst setting, so the same test body runs once in
// each mode.
class ManyCollectorsTest : public EndToEndTest, public testing::WithParamInterface<char> {};

TEST_P(ManyCollectorsTest, ThirtyTwoCollectorsAreEachDeliveredAndErased) {
    const char burst = GetParam();
    WriteCommonSettings([&](int s) {
        // The template names a file per collector, so the 32 deliveries do not replace one another
        // although they share the common settings.
        g_setPath.Set(s, Out("data/sn_timestamp.txt"));
        g_setClearMemory[s] = '1';
        g_setBurst[s] = burst;
    });
    std::filesystem::create_directories(Out("data"));
    std::map<std::string, std::vector<SimRecord>> stored;  // identity -> its records
    for (int i = 0; i < 32; ++i) {
        char identity[16];
        // Gives QVAA000100 to QVAA000131. All have ten characters, which the cut of the file names
        // below relies on.
        std::snprintf(identity, sizeof identity, "QVAA%06d", 100 + i);
        std::vector<SimRecord> records;
        // The identity is part of the data, so a record that ends up in another collector's file
        // shows as a difference.
        for (int r = 0; r < 30; ++r) records.push_back(Normal(std::string(identity) + "-" + std::to_string(r)));
        StartSim(10 + i, "QuorVex VEL USB collector", identity, "V1.0023", records);
        stored[identity] = records;
    }
    auto pendra = StartPendra({"--sync-all"});
    EXPECT_EQ(pendra->Wait(120000), 0) << pendra->Output();
    std::map<std::string, std::string> files;  // identity -> what its file holds
    std::error_code ec;
    for (const auto& month : std::filesystem::directory_iterator(Out("data"), ec))
        for (const auto& file : std::filesystem::directory_iterator(month.path(), ec))
            files[file.path().filename().string().substr(0, 10)] += ReadText(file.path().string());
    for (const auto& [identity, records] : stored) {
        EXPECT_EQ(files[identity], DefaultLines(records)) << identity;
        EXPECT_NE(pendra->Output().find("[" + identity.substr(4) + "]: Synchronization has started on and finished[30]\n"),
                  std::string::npos)
            << identity;
    }
    // Signals all of them before waiting for the first, so they shut down at the same time and not
    // one after another.
    for (auto& sim : sims_) sim->Signal(SIGTERM);
    for (int i = 0; i < 32; ++i) {
        sims_[static_cast<size_t>(i)]->Wait(5000);
        // Collector i was started as number i on COM 10 + i, so its report is tagged "10-0",
        // "11-1" and so on.
        EXPECT_NE(ReportOf(10 + i, i).find("records 0\n"), std::string::npos) << "COM" << 10 + i << " erased";
    }
}

// The function supplies the last part of the test names, Burst or Normal, where the plain index
// would say nothing about the mode.
INSTANTIATE_TEST_SUITE_P(Modes, ManyCollectorsTest, testing::Values('1', '0'),
                         [](const testing::TestParamInfo<char>& info) { return info.param == '1' ? "Burst" : "Normal"; });

// A job that cannot read its settings must not talk to a collector: it would not know where the
// records go or whether to erase them.
TEST_F(EndToEndTest, ASettingsFolderThatIsAFileStopsBeforeAnyCollector) {
    auto& sim = StartSim(5, "QuorVex VEL USB collector", "QVAA000005", "V1.0023", {Normal("KEPT")});
    WriteBytes(Out("not-a-folder"), {'x'});
    // The collector is attached on the command line, since the folder can hold no ports.map.
    const std::string port = "COM5=" + WaitForFirstLine(sim) + ",QuorVex VEL USB collector";
    // Built by hand because StartPendra passes the usable config_ folder, and this run needs the
    // bad one.
    auto pendra = std::make_unique<ChildProcess>(
        PENDRA_SYNC_BIN, std::vector<std::string>{"--folder", Out("not-a-folder"), "--port", port, "--sync-all"},
        Out("pendra.out"), std::vector<std::string>{"HOME=" + home_});
    EXPECT_EQ(pendra->Wait(30000), 2);
    EXPECT_NE(pendra->Output().find("The settings folder " + Out("not-a-folder") + " is not a folder that can be used"),
              std::string::npos)
        << pendra->Output();
    sim.Signal(SIGTERM);
    sim.Wait(5000);
    // The simulator has ended by now, so no command can reach the report after it is read.
    EXPECT_EQ(ReportOf(5, 0).find("command W"), std::string::npos) << "no collector touched";
}

// Runs a full download with erase in both modes and then delivers it a second time from the
// archive. The third record's line is "ARCHIVED-3;5", so the status value has to survive the
// archive as well.
TEST_F(EndToEndTest, EveryDownloadIsArchivedBeforeTheEraseAndCanBeSentAgain) {
    const std::vector<SimRecord> records = {Normal("ARCHIVED-1"), Normal("ARCHIVED-2", 1), App("ARCHIVED-3", 0x85)};
    for (char burst : {'1', '0'}) {
        SCOPED_TRACE(burst == '1' ? "burst" : "normal");
        const std::string out = Out(std::string("archived-") + burst + ".txt");
        std::filesystem::remove(config_ + "/QVAA000005.vel");  // the collector takes the common settings anew
        WriteCommonSettings([&](int s) {
            g_setPath.Set(s, out);
            g_setClearMemory[s] = '1';
            g_setBurst[s] = burst;
        });
        auto& sim = StartSim(5, "QuorVex VEL USB collector", "QVAA000005", "V1.0023", records);
        auto pendra = StartPendra({"--sync-all"});
        ASSERT_EQ(pendra->Wait(30000), 0) << pendra->Output();
        // With the simulator ended and its records erased, the text sent again can come from
        // nowhere but the archive. It also frees COM5 for the second round.
        sim.Signal(SIGTERM);
        sim.Wait(5000);
        // Drops the entry of the ended simulator, so the second round's collector registers on
        // COM5 in a new map.
        std::filesystem::remove(config_ + "/ports.map");
        ASSERT_EQ(ReadText(out), DefaultLines(records)) << pendra->Output();
        // The newest download, sent again byte for byte as it was delivered.
        auto history = StartPendra({"--history"});
        ASSERT_EQ(history->Wait(10000), 0) << history->Output();
        const std::string listing = history->Output();
        // The listing starts with the newest download and a line starts with its id, so the
        // leading digits are the id wanted: "12 ..." gives "12". A listing that starts with
        // something else gives an empty id, caught below.
        const std::string id = listing.substr(0, listing.find_first_not_of("0123456789"));
        ASSERT_FALSE(id.empty()) << listing;
        // Sent to a file of its own, so the first delivery stays untouched for the comparison.
        auto resend = StartPendra({"--resend", id, "--to", out + ".again"});
        ASSERT_EQ(resend->Wait(10000), 0) << resend->Output();
        EXPECT_EQ(ReadText(out + ".again"), ReadText(out));
    }
}

// The erase depends on the archive as well as on the delivery: the file is complete here, yet the
// records stay on the collector and the run ends with 1.
TEST_F(EndToEndTest, AnArchiveThatCannotBeWrittenKeepsTheRecordsOnTheCollector) {
    const std::vector<SimRecord> records = {Normal("KEPT-1"), Normal("KEPT-2")};
    WriteCommonSettings([&](int s) {
        g_setPath.Set(s, Out("kept.txt"));
        g_setClearMemory[s] = '1';
    });
    // A folder of that name makes the database impossible to open without touching the rights of
    // config_, so the settings can still be read and saved.
    std::filesystem::create_directory(config_ + "/archive.db");  // no database can be made there
    auto& sim = StartSim(5, "QuorVex VEL USB collector", "QVAA000005", "V1.0023", records);
    auto pendra = StartPendra({"--sync-all"});
    EXPECT_EQ(pendra->Wait(30000), 1) << pendra->Output();
    EXPECT_NE(pendra->Output().find("ERROR: The download from VEL-Palu[000005] could not be archived ("), std::string::npos)
        << pendra->Output();
    EXPECT_EQ(ReadText(Out("kept.txt")), DefaultLines(records)) << "delivered as usual";
    sim.Signal(SIGTERM);
    sim.Wait(5000);
    EXPECT_NE(ReportOf(5, 0).find("records 2\n"), std::string::npos) << "not erased";
}

// Damage inside archive.db that the start-up check cannot see (it reads the header and the
// schema) is found by the download's commit: the archive is moved aside there and then, the
// download is archived in a new one, and the collector is erased as asked, instead of every
// run failing at its commit and erasing nothing.
TEST_F(EndToEndTest, AnArchiveDamagedInsideIsMovedAsideByTheCommitAndTheDownloadCompletes) {
    const std::vector<SimRecord> records = {Normal("AFTER-DAMAGE-1"), Normal("AFTER-DAMAGE-2", 1)};
    WriteCommonSettings([&](int s) {
        g_setPath.Set(s, Out("damaged.txt"));
        g_setClearMemory[s] = '1';
    });
    const std::string archivePath = config_ + "/archive.db";
    {
        SqliteRecordArchive archive(config_, UnixTimeNow());
        std::vector<std::string> data;
        // Two thousand records make the tables span many pages, so there is content to damage
        // beyond the header and the schema.
        for (int i = 0; i < 2000; ++i) data.push_back("OLD-" + std::to_string(i));
        bool ok = false;
        ArchiveData(archive, "QVAA000005", UnixTimeNow() - 3600, data, &ok);
        ASSERT_TRUE(ok) << archive.LastError();
    }
    ASSERT_TRUE(DamagePagesOf(archivePath, {"records", "record_seen", "sqlite_autoindex_records_1", "downloads"}));
    auto& sim = StartSim(5, "QuorVex VEL USB collector", "QVAA000005", "V1.0023", records);
    auto pendra = StartPendra({"--sync-all"});
    EXPECT_EQ(pendra->Wait(30000), 0) << "the download completed in the new archive; the damage is told in the log\n"
                                      << pendra->Output();
    const std::string log = pendra->Output();
    EXPECT_NE(log.find("VEL-Palu[000005]: Synchronization has started on and finished[2]\n"), std::string::npos) << log;
    const size_t told = log.find("ERROR: The download archive " + archivePath + " could not be used (it is damaged: ");
    ASSERT_NE(told, std::string::npos) << log;
    // Searched from the start of the first message, which ties the reason and the new name to the
    // same report.
    EXPECT_NE(log.find(" when the download from VEL-Palu[000005] was archived; it was moved aside as archive.db.damaged-", told),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("could not be archived"), std::string::npos) << log;
    size_t errors = 0;
    // Counts error lines, because a repair that works must be told once and not again as a failed
    // archiving.
    for (size_t at = log.find("ERROR: "); at != std::string::npos; at = log.find("ERROR: ", at + 1)) ++errors;
    EXPECT_EQ(errors, 1u) << "one error line\n" << log;
    EXPECT_EQ(ReadText(Out("damaged.txt")), DefaultLines(records));
    sim.Signal(SIGTERM);
    sim.Wait(5000);
    EXPECT_NE(ReportOf(5, 0).find("records 0\n"), std::string::npos) << "erased";

    size_t aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(config_))
        aside += entry.path().filename().string().rfind("archive.db.damaged-", 0) == 0 ? 1 : 0;
    EXPECT_EQ(aside, 1u) << "the damaged archive kept aside";
    SqliteRecordArchive archive(config_, UnixTimeNow(), ArchiveAccess::ReadOnly);
    std::vector<StoredDownload> list;
    ASSERT_TRUE(archive.ListDownloads({}, &list)) << archive.LastError();
    // Just one: the 2000 old records left with the file moved aside and were not carried over.
    ASSERT_EQ(list.size(), 1u) << "the new archive holds the download";
    EXPECT_EQ(list[0].download.collector, "QVAA000005");
    EXPECT_EQ(list[0].recordsArchived, 2);
    EXPECT_EQ(list[0].outcome, "ok");
    EXPECT_TRUE(list[0].erased);
}

// Erasing is not switched on, so the second run meets the same three records. The archive of the
// first run lets it tell that they were delivered before, but they are delivered all the same.
TEST_F(EndToEndTest, RecordsDownloadedAgainWithoutAnEraseAreCountedAsRepeats) {
    const std::vector<SimRecord> records = {Normal("AGAIN-1"), Normal("AGAIN-2"), Normal("AGAIN-3")};
    WriteCommonSettings([&](int s) {
        g_setPath.Set(s, Out("again.txt"));
        g_setAppend[s] = '1';
    });
    StartSim(5, "QuorVex VEL USB collector", "QVAA000005", "V1.0023", records);
    auto first = StartPendra({"--sync-all"});
    ASSERT_EQ(first->Wait(30000), 0) << first->Output();
    // The line end right after the bracket shows that the first run reported no repeats.
    EXPECT_NE(first->Output().find("Synchronization has started on and finished[3]\n"), std::string::npos);
    auto second = StartPendra({"--sync-all"});
    ASSERT_EQ(second->Wait(30000), 0) << second->Output();
    EXPECT_NE(second->Output().find("Synchronization has started on and finished[3] (3 delivered before)\n"),
              std::string::npos)
        << second->Output();
    EXPECT_EQ(ReadText(Out("again.txt")), DefaultLines(records) + DefaultLines(records)) << "delivery itself is unchanged";
}

// pendra-sync prints the end-of-job box as the window shows it, and its exit status says
// the same: every collector synchronised (an empty one too), one of three failed, none found.
TEST_F(EndToEndTest, TheEndOfJobBoxAndStatusTellHowTheJobEnded) {
    struct Collector {
        int records;
        std::vector<std::string> fault;  // vel-sim's --fault, or none
    };
    struct Case {
        const char* name;
        std::vector<Collector> collectors;
        std::string box;
        int status;
    };
    // Refusing the count makes a collector fail before it hands over a record, while the two
    // beside it can still finish.
    const std::vector<std::string> refusesCount = {"--fault", "N:refuse"};
    const Case cases[] = {
        {"every collector, an empty one too", {{2, {}}, {0, {}}}, "[Pendra] Synchronization has been finished !!!\n", 0},
        {"one of three failed",
         {{1, {}}, {1, refusesCount}, {1, {}}},
         "[Pendra] Synchronization has finished with errors: 1 of 3 collectors failed. See the log.\n",
         1},
        {"none found", {}, "[Pendra] No collector was found.\n", 2},
    };
    WriteCommonSettings([&](int s) {
        g_setPath.Set(s, Out("box.txt"));
        g_setAppend[s] = '1';
    });
    // Runs on over the cases: 3 and 4, then 5 to 7. A case thus gets identities that the archive
    // and settings have not seen, and the number stays a single digit, as the identity built from
    // it needs.
    int com = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Collector& collector : c.collectors) {
            std::vector<SimRecord> records;
            for (int r = 0; r < collector.records; ++r)
                records.push_back(Normal("R" + std::to_string(com) + "-" + std::to_string(r)));
            StartSim(com, "QuorVex VEL USB collector", "QVAA00000" + std::to_string(com), "V1.0023", records,
                     collector.fault);
            ++com;
        }
        auto pendra = StartPendra({"--sync-all"});
        EXPECT_EQ(pendra->Wait(30000), c.status) << pendra->Output();
        const std::string log = pendra->Output();
        EXPECT_NE(log.find(c.box), std::string::npos) << log;
        size_t boxes = 0;
        // The box must appear once for the whole job, not once for each collector.
        for (size_t at = log.find("[Pendra] "); at != std::string::npos; at = log.find("[Pendra] ", at + 1)) ++boxes;
        EXPECT_EQ(boxes, 1u) << "one box for the job\n" << log;
        for (auto& sim : sims_) sim->Signal(SIGTERM);
        for (auto& sim : sims_) sim->Wait(5000);
        // Ends the processes' entries too, so the next case does not signal them again and the
        // last one has no collector at all.
        sims_.clear();
        // The run gave the system's own serial ports numbers of their own: the next case's
        // collectors take theirs afresh.
        std::filesystem::remove(config_ + "/ports.map");
    }
}
