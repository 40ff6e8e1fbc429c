// Where every record is after a delivery that fails at its edges: a file replaced at each
// delivery, an append that meets a full disk, a pushed record whose destination cannot be
// had, a zero byte in barcode data. Each case reads the destination, the collector and the
// download archive back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "RecordFile.h"
#include "archive/SqliteRecordArchive.h"
#include "device/PortTables.h"
#include "output/DeliveryFile.h"
#include "settings/CFile.h"
#include "settings/SettingsStorage.h"
#include "support/AppFixture.h"
#include "support/SimRecords.h"
#include "support/SmallFileSystem.h"
#include "archive/ArchiveText.h"
#include "settings/SyncData.h"
#include "sync/LocalClock.h"

namespace {
namespace fs = std::filesystem;
using velsim::SimRecord;

SimRecord Normal(const std::string& data) { return NormalRecord(data); }
std::vector<SimRecord> Numbered(const std::string& stem, int count) { return NumberedRecords(stem, count); }

// The files a folder holds besides the archive's, by name.
std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name != "filler")
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class DeliveryEdgeTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        fs::create_directories(folder_.File("out"));
        archive_ = std::make_unique<SqliteRecordArchive>(folder_.path(), 0);
        dlg_->SetArchive(archive_.get());
    }
    void TearDown() override {
        AppTest::TearDown();
        archive_.reset();
    }
    // A collector on COM5 (and a silent row on COM7 for a job of several), with its lines
    // going to `path`.
    velsim::SimulatedCollector& Connect(std::vector<SimRecord> records, const std::string& path, char burst = '1',
                                        char append = '0') {
        auto& sim = AddCollector(5, "QuorVex VEL USB (COM5)", "QVAA1234");
        sim.SetRecords(std::move(records));
        StartWithCommonSettings([&] {
            g_setBurst[kCommonSlot] = burst;
            g_setAppend[kCommonSlot] = append;
            g_setClearMemory[kCommonSlot] = '1';
            g_setPath.Set(kCommonSlot, path);
        });
        EXPECT_EQ(g_portState[5], kPortOpen);
        return sim;
    }
    std::string Out(const std::string& name = "out.txt") const { return folder_.File(JoinPath("out", name)); }
    StoredDownload LastDownload() {
        std::vector<StoredDownload> downloads;
        EXPECT_TRUE(archive_->ListDownloads({}, &downloads));
        return downloads.empty() ? StoredDownload{} : downloads.front();  // newest first
    }
    // The fates of the last download's records, in index order: 'd' delivered, 'n' not
    // delivered, 'f' filtered, 'u' undecodable.
    std::string Fates() {
        std::vector<StoredRecord> records;
        EXPECT_TRUE(archive_->ReadRecords(LastDownload().id, &records));
        std::string fates;
        for (const auto& r : records)
            fates += "dfun"[static_cast<int>(r.record.fate)];
        return fates;
    }

    std::unique_ptr<SqliteRecordArchive> archive_;
};

struct ReplaceCase {
    const char* name;
    const char* fault;  // the collector's fault during the download
    char burst;
    bool severalPorts;  // "Synchronize all" with a second row, instead of one port
    const char* fates;  // of the download's archived records
};

class ReplacedFileTest : public DeliveryEdgeTest, public testing::WithParamInterface<ReplaceCase> {};

// A file replaced at each delivery keeps its old lines until a download succeeds: its
// previous collector may be erased already, so a failed download must not empty it.
TEST_P(ReplacedFileTest, KeepsItsOldLinesWhenTheDownloadFails) {
    const ReplaceCase& c = GetParam();
    auto& sim = Connect(Numbered("R", 6), Out(), c.burst);
    WriteBytes(Out(), {'o', 'l', 'd', '\r', '\n'});
    fs::permissions(Out(), fs::perms::owner_read | fs::perms::owner_write);
    sim.AddFault(*velsim::ParseFault(c.fault, nullptr));
    if (c.severalPorts)
        dlg_->SyncPorts({5, 7});
    else
        dlg_->SyncPort(5);
    EXPECT_EQ(ReadText(Out()), "old\r\n");
    EXPECT_EQ(FilesIn(folder_.File("out")), std::vector<std::string>{"out.txt"}) << "no temporary file is left";
    EXPECT_EQ(sim.Records().size(), 6u);
    EXPECT_EQ(Fates(), c.fates);
    EXPECT_EQ(LastDownload().linesDelivered, 0);

    // The next download that succeeds replaces the file whole, keeping its permissions.
    host_->ClearLogText();
    dlg_->SyncPort(5);
    EXPECT_EQ(ReadText(Out()), "R0\r\nR1\r\nR2\r\nR3\r\nR4\r\nR5\r\n");
    EXPECT_EQ(fs::status(Out()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(Fates(), "dddddd");
    EXPECT_TRUE(sim.Records().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ReplacedFileTest,
    testing::Values(ReplaceCase{"refused_burst_one_port", "P:refuse:times=1", '1', false, ""},
                    ReplaceCase{"refused_burst_job_of_several", "P:refuse:times=1", '1', true, ""},
                    ReplaceCase{"normal_stops_at_record_4", "p:silence:skip=3:times=1", '0', false, "nnn"},
                    ReplaceCase{"normal_stops_at_record_4_job_of_several", "p:silence:skip=3:times=1", '0', true, "nnn"}),
    [](const testing::TestParamInfo<ReplaceCase>& info) { return std::string(info.param.name); });

// A full disk in the middle of an append: the file is cut back to what it held, so no half
// record is left for the next delivery to glue a line onto.
TEST_F(DeliveryEdgeTest, AnAppendThatMeetsAFullDiskLeavesTheFileAsItWas) {
    SmallFileSystem disk(folder_.File("out"), "64k");
    if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
    auto& sim = Connect(Numbered("R0", 2000), Out(), '1', '1');
    const std::string old(8192, 'o');
    WriteBytes(Out(), std::vector<uint8_t>(old.begin(), old.end()));
    disk.LeaveFree(1);  // room for a part of the lines only
    dlg_->SyncPort(5);
    EXPECT_EQ(ReadText(Out()), old);
    EXPECT_EQ(sim.Records().size(), 2000u);
    EXPECT_EQ(LastDownload().outcome, "failed");
    EXPECT_EQ(LastDownload().linesDelivered, 0);
    EXPECT_EQ(Fates().find('d'), std::string::npos) << "no record counts as delivered";
    EXPECT_EQ(Log(), "VEL-Palu[1234]: Synchronization has started on and finished[2000]\r\n"
                     "ERROR: VEL-Palu[1234]: Failed to write " + Out() + "\r\n")
        << "one reason: the write, not also records beyond the count";

    std::filesystem::remove(folder_.File(JoinPath("out", "filler")));
    dlg_->SyncPort(5);
    std::string expected = old;
    for (int i = 0; i < 2000; ++i) expected += "R0" + std::to_string(i) + "\r\n";
    EXPECT_EQ(ReadText(Out()), expected);
    EXPECT_TRUE(sim.Records().empty());
}

// A new file of the template that meets a full disk keeps its whole lines only; the records
// whose lines are not whole in it are archived as not delivered.
TEST_F(DeliveryEdgeTest, ANewFileThatMeetsAFullDiskEndsWithItsLastWholeLine) {
    SmallFileSystem disk(folder_.File("out"), "64k");
    if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
    SetLocalTimeProvider([] { return LocalDateTime{2024, 3, 5, 9, 1, 2}; });
    auto& sim = Connect(Numbered("LINE", 2000), Out("sn_timestamp.txt"), '1');
    fs::create_directories(Out("2024_03"));
    disk.LeaveFree(1);
    const std::string file = Out(JoinPath("2024_03", "QVAA1234_202403 5_090102.txt"));
    dlg_->SyncPort(5);
    SetLocalTimeProvider(nullptr);
    const std::string text = ReadText(file);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    std::string expected;
    for (size_t i = 0; i < lines; ++i) expected += "LINE" + std::to_string(i) + "\r\n";
    EXPECT_EQ(text, expected);
    const std::string fates = Fates();
    EXPECT_EQ(fates.substr(0, lines), std::string(lines, 'd'));
    EXPECT_EQ(fates.find('d', lines), std::string::npos);
    EXPECT_EQ(LastDownload().linesDelivered, static_cast<int32_t>(lines));
    EXPECT_EQ(sim.Records().size(), 2000u);
}

struct PushCase {
    const char* name;
    const char* path;   // the destination, in the output folder ("" for a missing folder)
    char destination;   // the destination code
    bool fullDisk;
};

class PushedRecordTest : public DeliveryEdgeTest, public testing::WithParamInterface<PushCase> {};

// A pushed record is archived before its destination is tried: when the destination
// fails it is there as not delivered, and can be sent again from the archive.
TEST_P(PushedRecordTest, IsKeptInTheArchiveWhenItsDeliveryFails) {
    const PushCase& c = GetParam();
    const std::string path = *c.path ? Out(c.path) : folder_.File(JoinPath("missing", "out.txt"));
    auto& sim = Connect({}, path);
    g_setDest[5] = c.destination;
    if (c.destination == '2') desktop_.installed.clear();
    std::unique_ptr<SmallFileSystem> disk;
    if (c.fullDisk) {
        disk = std::make_unique<SmallFileSystem>(folder_.File("out"), "64k");
        if (!disk->Mounted()) GTEST_SKIP() << disk->WhyNot();
        WriteBytes(path, std::vector<uint8_t>(4096, 'o'));
        disk->LeaveFree(0);
        g_setAppend[5] = '1';
    }
    sim.PushRecord(Normal("PUSHED"));
    ASSERT_TRUE(WaitFor([&] { return Log().find("pushed was not delivered") != std::string::npos; })) << Log();
    EXPECT_NE(Log().find("ERROR: VEL-Palu[1234]: the record it pushed was not delivered; it is in the download "
                         "archive as not delivered\r\n"),
              std::string::npos)
        << Log();
    const StoredDownload d = LastDownload();
    EXPECT_TRUE(d.download.pushed);
    EXPECT_EQ(d.outcome, "failed");
    EXPECT_EQ(Fates(), "n");
    std::string lines;
    ASSERT_TRUE(archive_->ReadLines(d.id, &lines));
    EXPECT_EQ(lines, "PUSHED\r\n") << "--resend delivers it later";
    if (c.fullDisk) {
        EXPECT_EQ(ReadText(path), std::string(4096, 'o')) << "no half line";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, PushedRecordTest,
    testing::Values(PushCase{"missing_folder", "", '0', false}, PushCase{"unknown_destination", "out.txt", '7', false},
                    PushCase{"no_program_to_type_into", "out.txt", '2', false},
                    PushCase{"full_disk", "out.txt", '0', true}),
    [](const testing::TestParamInfo<PushCase>& info) { return std::string(info.param.name); });

// An archive that cannot take a pushed record: the record is delivered all the same, and
// the log says that it is not archived and why.
struct ArchiveFaultCase {
    const char* name;
    enum class Fault { AFolderInItsPlace, ReadOnly, FullDisk } fault;
};

class PushedRecordArchiveFaultTest : public DeliveryEdgeTest, public testing::WithParamInterface<ArchiveFaultCase> {};

TEST_P(PushedRecordArchiveFaultTest, IsDeliveredAndTheLogSaysItIsNotArchived) {
    using Fault = ArchiveFaultCase::Fault;
    const ArchiveFaultCase& c = GetParam();
    const std::string folder = folder_.File("archive-folder");
    std::unique_ptr<SmallFileSystem> disk;
    if (c.fault == Fault::AFolderInItsPlace) {
        fs::create_directories(folder + "/" + SqliteRecordArchive::kFileName);
    } else {
        disk = std::make_unique<SmallFileSystem>(folder, "1m");
        if (!disk->Mounted()) GTEST_SKIP() << disk->WhyNot();
    }
    // An archive there already, of this version (read-only: as the folder was before).
    { SqliteRecordArchive made(folder, 0); }
    if (c.fault == Fault::ReadOnly) {
        ASSERT_TRUE(disk->MakeReadOnly()) << std::strerror(errno);
    }
    SqliteRecordArchive archive(folder, 0);
    if (c.fault == Fault::FullDisk) {
        ASSERT_TRUE(disk->Fill());
    }
    dlg_->SetArchive(&archive);
    auto& sim = Connect({}, Out(), '1', '1');
    sim.PushRecord(Normal("PUSHED"));
    const std::string told = "ERROR: A record pushed by VEL-Palu[1234] could not be archived (";
    ASSERT_TRUE(WaitFor([&] { return Log().find("it was delivered all the same") != std::string::npos; })) << Log();
    EXPECT_EQ(ReadText(Out()), "PUSHED\r\n");
    const std::string log = Log();
    EXPECT_EQ(log.substr(0, told.size()), told) << log;
    EXPECT_EQ(log.size() - log.find("); it was delivered all the same\r\n"), std::string("); it was delivered all the same\r\n").size())
        << "one line\n" << log;
    dlg_->Shutdown();  // every thread done with this archive before it goes
}

INSTANTIATE_TEST_SUITE_P(
    Archives, PushedRecordArchiveFaultTest,
    testing::Values(ArchiveFaultCase{"a_folder_in_its_place", ArchiveFaultCase::Fault::AFolderInItsPlace},
                    ArchiveFaultCase{"read_only", ArchiveFaultCase::Fault::ReadOnly},
                    ArchiveFaultCase{"full_disk", ArchiveFaultCase::Fault::FullDisk}),
    [](const testing::TestParamInfo<ArchiveFaultCase>& info) { return std::string(info.param.name); });

TEST_F(DeliveryEdgeTest, APushedRecordDeliveredIsArchivedAsDelivered) {
    auto& sim = Connect({}, Out());
    g_setAppend[5] = '1';
    sim.PushRecord(Normal("PUSHED"));
    ASSERT_TRUE(WaitFor([&] { return ReadText(Out()) == "PUSHED\r\n" && LastDownload().outcome == "ok"; }));
    EXPECT_EQ(Fates(), "d");
    EXPECT_EQ(LastDownload().download.destinationPath, Out());
    EXPECT_EQ(LastDownload().linesDelivered, 1);
    EXPECT_EQ(Log(), "");
}

// A record whose bytes are read as the program stops (in the receive thread's last read,
// after the stop has been asked) is still archived and delivered before the program ends.
TEST_F(DeliveryEdgeTest, APushedRecordReadAsTheProgramStopsIsArchivedAndDelivered) {
    Connect({}, Out(), '1', '1');
    transport_.HoldNextRead(5, [] { return g_commThreadRun.load() == 0; }, 10000);
    transport_.At(5)->PushRecord(Normal("PUSHED-AT-THE-END"));
    ASSERT_TRUE(WaitFor([&] { return transport_.ReadHeld(); }));
    dlg_->Shutdown();
    EXPECT_FALSE(transport_.ReadHeld());
    EXPECT_EQ(ReadText(Out()), "PUSHED-AT-THE-END\r\n");
    const StoredDownload d = LastDownload();
    EXPECT_TRUE(d.download.pushed);
    EXPECT_EQ(d.outcome, "ok");
    EXPECT_EQ(Fates(), "d");
}

// A zero byte ends the barcode data's text, and the rest of its line still follows it: two
// records stay two lines.
TEST_F(DeliveryEdgeTest, AZeroByteInBarcodeDataKeepsEveryRecordOneLine) {
    auto& sim = Connect({Normal(std::string("AB\0CD", 5)), Normal("NEXT1")}, Out());
    dlg_->SyncPort(5);
    EXPECT_EQ(ReadText(Out()), "AB\r\nNEXT1\r\n");
    EXPECT_EQ(Log(), "VEL-Palu[1234]: Synchronization has started on and finished[2]\r\n"
                     "ERROR: VEL-Palu[1234]: the barcode data of record 1 holds a zero byte; its line holds the data "
                     "up to that byte\r\n");
    EXPECT_TRUE(sim.Records().empty()) << "the record was delivered as its text reads";
    // Told, but no failure: the row, the box and the exit status follow the synchronisation,
    // which delivered every record and erased them.
    EXPECT_EQ(dlg_->deviceList.Cell(0, kColumnStatus), "Connected");
    EXPECT_FALSE(dlg_->AnySyncFailed());
}

// Appends from two programs to one file: each delivery holds the file's lock to its end,
// so their lines never interleave and none is lost.
TEST(DeliveryFileTest, TwoAppendingDeliveriesTakeTurnsAndLoseNoLine) {
    TempFolder folder;
    const std::string path = folder.File("shared.txt");
    std::atomic<bool> firstHolds{false};
    auto deliver = [&](const std::string& stem, bool first) {
        DeliveryFile file;
        ASSERT_TRUE(file.Open(path, DeliveryFile::How::Append));
        if (first) firstHolds = true;
        for (int i = 0; i < 200; ++i) {
            const std::string line = stem + std::to_string(i) + "\r\n";
            ASSERT_TRUE(file.WriteLine(line.data(), line.size()));
            if (first && i == 100) std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the other waits
        }
        ASSERT_TRUE(file.Commit());
    };
    std::thread a(deliver, "A", true);
    while (!firstHolds) std::this_thread::yield();
    std::thread b(deliver, "B", false);
    a.join();
    b.join();
    std::string expected;
    for (const char* stem : {"A", "B"})
        for (int i = 0; i < 200; ++i) expected += stem + std::to_string(i) + "\r\n";
    EXPECT_EQ(ReadText(path), expected);
}

// The file a delivery makes for its appends may get another program's lines first (that one
// opened the new file and took its lock before this one did): this delivery's lines follow
// them instead of overwriting them from the file's start.
TEST(DeliveryFileTest, ANewFileKeepsTheLinesAnotherProgramAppendedFirst) {
    TempFolder folder;
    const std::string path = folder.File("shared.txt");
    CFile made, other;
    ASSERT_TRUE(made.OpenDestination(path, CFile::Mode::CreateNewAppend)) << made.Error();
    ASSERT_TRUE(other.OpenDestination(path, CFile::Mode::AppendExisting)) << other.Error();
    ASSERT_TRUE(other.Write("B1\r\nB2\r\n", 8));
    ASSERT_TRUE(other.Close());
    ASSERT_TRUE(made.Write("A1\r\n", 4));
    ASSERT_TRUE(made.Close());
    EXPECT_EQ(ReadText(path), "B1\r\nB2\r\nA1\r\n");
}
}  // namespace

namespace {
// The archive keeps a download as it ran: the settings it was made with (not those a dialog
// saved during it) and when it began (not when its delivery did, after every download of
// the job).
// A job stopped before its deliveries names no file in the archive: the destination still
// names the file of the delivery before (another collector's, here), where none of these
// records went.
TEST_F(DeliveryEdgeTest, AJobStoppedBeforeItsDeliveriesArchivesThemWithoutAnotherDeliverysFile) {
    auto& fast = AddCollector(6, "QuorVex VEL USB (COM6)", "QVAA0006");
    fast.SetRecords(Numbered("F", 2));
    auto& slow = Connect(Numbered("S", 200), Out("sn_timestamp.txt"), '0');
    ASSERT_EQ(g_portState[6], kPortOpen);
    dlg_->SyncPort(6);
    std::vector<StoredDownload> downloads;
    ASSERT_TRUE(archive_->ListDownloads({}, &downloads));
    ASSERT_EQ(downloads.size(), 1u);
    const std::string earlierFile = downloads.front().download.destinationPath;
    ASSERT_NE(earlierFile.find("QVAA0006"), std::string::npos) << earlierFile;

    fast.SetRecords(Numbered("G", 2));
    RunOnUi([&] { dlg_->OnSyncAll(); });
    ASSERT_TRUE(WaitFor([&] { return slow.Commands().size() > 10; }, 30000));
    dlg_->Shutdown();  // COM5 is still downloading; COM6 waits for its turn to be delivered
    downloads.clear();
    ASSERT_TRUE(archive_->ListDownloads({}, &downloads));
    ASSERT_EQ(downloads.size(), 3u);
    for (const StoredDownload& d : downloads) {
        if (d.download.destinationPath == earlierFile && d.outcome == "ok") continue;  // the first job's
        SCOPED_TRACE(d.download.shownName);
        EXPECT_EQ(d.outcome, "interrupted");
        EXPECT_EQ(d.download.destinationPath, "") << "nothing of it was delivered anywhere";
        EXPECT_EQ(d.linesDelivered, 0);
    }
    EXPECT_EQ(slow.Records().size(), 200u);
    EXPECT_EQ(fast.Records().size(), 2u);
}

TEST_F(DeliveryEdgeTest, TheArchiveKeepsTheSettingsAndTheStartOfTheDownload) {
    auto& fast = AddCollector(6, "QuorVex VEL USB (COM6)", "QVAA0006");
    fast.SetRecords(Numbered("F", 2));
    auto& slow = Connect(Numbered("S", 60), Out(), '0');
    ASSERT_EQ(g_portState[6], kPortOpen);
    const auto used = BuildSettingsRecord(SlotSettings::Capture(5));
    ASSERT_TRUE(used.has_value());
    std::thread dialog([&] {
        WaitFor([&] { return slow.Commands().size() > 10; });
        std::lock_guard rows(SettingsRowsLock());  // what a Save in a dialog does
        g_setPrefix.Set(5, "NEW-");
        g_setPrefix.Set(6, "NEW-");
    });
    const int64_t began = UnixTimeNow();
    dlg_->SyncPorts({5, 6});
    dialog.join();
    std::vector<StoredDownload> downloads;
    ASSERT_TRUE(archive_->ListDownloads({}, &downloads));
    ASSERT_EQ(downloads.size(), 2u);
    for (const StoredDownload& d : downloads) {
        SCOPED_TRACE(d.download.shownName);
        EXPECT_EQ(d.download.settingsRecord, d.download.comPort == 5 ? *used : *BuildSettingsRecord([] {
            SlotSettings s = SlotSettings::Capture(6);
            s.prefix.clear();
            return s;
        }()));
        EXPECT_LE(d.download.startedAt, began + 1) << "when the job's downloads began";
    }
    EXPECT_GE(downloads.front().endedAt, began + 2) << "the slow download took over two seconds";
}
}  // namespace
