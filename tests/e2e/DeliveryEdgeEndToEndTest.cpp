// pendra-sync against vel-sim on pseudo-terminals, at the edges of a delivery: where every
// record is afterwards (on the collector, in the file, in the archive with its fate) and
// how the program exits.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>

#include "archive/SqliteRecordArchive.h"
#include "e2e/EndToEndFixture.h"
#include "support/SmallFileSystem.h"

namespace {
// The fates of an archived download's records: 'd' delivered, 'f' filtered, 'u'
// undecodable, 'n' not delivered.
std::string FatesOf(SqliteRecordArchive& archive, int64_t id) {
    std::vector<StoredRecord> records;
    EXPECT_TRUE(archive.ReadRecords(id, &records));
    std::string fates;
    for (const auto& r : records) fates += "dfun"[static_cast<int>(r.record.fate)];
    return fates;
}

std::vector<StoredDownload> Downloads(const std::string& folder) {
    SqliteRecordArchive archive(folder, 0);
    std::vector<StoredDownload> downloads;
    EXPECT_TRUE(archive.ListDownloads({}, &downloads));
    return downloads;  // newest first
}

std::vector<SimRecord> Generated(const std::string& stem, int count) {
    std::vector<SimRecord> records;
    for (int i = 0; i < count; ++i) records.push_back(Normal(stem + std::to_string(i)));
    return records;
}

class DeliveryEdgeEndToEndTest : public EndToEndTest {};

// A file replaced at each delivery keeps the previous delivery's lines when the next
// download fails: the burst is refused, the collector keeps its records.
TEST_F(DeliveryEdgeEndToEndTest, ARefusedBurstLeavesTheReplacedFileAsItWas) {
    WriteBytes(Out("out.txt"), {'o', 'l', 'd', '\r', '\n'});
    WriteCommonSettings([&](int s) {
        g_setPath.Set(s, Out("out.txt"));
        g_setClearMemory[s] = '1';
    });
    StartSim(5, "QuorVex VEL USB collector", "QVAA000005", "V1.0023", Generated("R", 4), {"--fault", "P:refuse"});
    auto pendra = StartPendra({"--sync-all"});
    EXPECT_EQ(pendra->Wait(30000), 1) << pendra->Output();
    EXPECT_EQ(ReadText(Out("out.txt")), "old\r\n");
    EXPECT_NE(ReportOf(5, 0).find("records 4\n"), std::string::npos);
    EXPECT_NE(ReportOf(5, 0).find("erases 0\n"), std::string::npos);
    const auto downloads = Downloads(config_);
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].outcome, "failed");
    EXPECT_EQ(downloads[0].linesDelivered, 0);
}

// An append that meets a full disk is cut back to the file's old size, so the next run
// never glues a record onto half of one.
TEST_F(DeliveryEdgeEndToEndTest, AnAppendOnAFullDiskLeavesNoHalfLine) {
    SmallFileSystem disk(Out("disk"), "64k");
    if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
    const std::string file = Out("disk/out.txt");
    const std::string old = std::string(8190, 'o') + "\r\n";
    WriteBytes(file, std::vector<uint8_t>(old.begin(), old.end()));
    WriteCommonSettings([&](int s) {
        g_setPath.Set(s, file);
        g_setAppend[s] = '1';
        g_setClearMemory[s] = '1';
    });
    const auto records = Generated("R0", 2000);
    StartSim(5, "QuorVex VEL USB collector", "QVAA000005", "V1.0023", records);
    disk.LeaveFree(1);
    auto pendra = StartPendra({"--sync-all"});
    EXPECT_EQ(pendra->Wait(30000), 1) << pendra->Output();
    EXPECT_EQ(ReadText(file), old);
    EXPECT_NE(ReportOf(5, 0).find("records 2000\n"), std::string::npos);
    EXPECT_NE(pendra->Output().find("ERROR: VEL-Palu[000005]: Failed to write " + file), std::string::npos)
        << pendra->Output();
    EXPECT_EQ(pendra->Output().find("sent more than"), std::string::npos) << "one reason per failure";
    SqliteRecordArchive archive(config_, 0);
    const auto downloads = Downloads(config_);
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(FatesOf(archive, downloads[0].id), std::string(2000, 'n'));

    std::filesystem::remove(Out("disk/filler"));
    auto again = StartPendra({"--sync-all"});
    EXPECT_EQ(again->Wait(30000), 0) << again->Output();
    EXPECT_EQ(ReadText(file), old + DefaultLines(records));
    EXPECT_NE(ReportOf(5, 0).find("erases 1\n"), std::string::npos);
}

// A record pushed while its destination cannot be had (its folder is missing) is in the
// archive, as not delivered, and --resend delivers it later.
TEST_F(DeliveryEdgeEndToEndTest, APushedRecordWhoseFileCannotBeOpenedIsKeptAndCanBeResent) {
    const std::string missing = Out("missing/out.txt");
    WriteCommonSettings([&](int s) { g_setPath.Set(s, missing); });
    const std::string pushFile = Out("push.txt");
    std::ofstream(pushFile) << velsim::FormatRecords({Normal("PUSHED-1")});
    StartSim(5, "Bluetooth serial port", "QVAA000005", "V1.0023", {}, {"--push", pushFile, "--push-every", "1500"});
    auto pendra = StartPendra({"--watch"});
    ASSERT_TRUE(WaitFor([&] { return pendra->Output().find("pushed was not delivered") != std::string::npos; }, 20000))
        << pendra->Output();
    pendra->Signal(SIGTERM);
    EXPECT_EQ(pendra->Wait(10000), 0) << pendra->Output();
    EXPECT_NE(pendra->Output().find("ERROR: VEL-Palu[000005]: Failed to open " + missing), std::string::npos)
        << pendra->Output();
    const auto downloads = Downloads(config_);
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_TRUE(downloads[0].download.pushed);
    SqliteRecordArchive archive(config_, 0);
    EXPECT_EQ(FatesOf(archive, downloads[0].id), "n");

    auto resend = StartPendra({"--resend", std::to_string(downloads[0].id), "--to", Out("later.txt")});
    EXPECT_EQ(resend->Wait(10000), 0) << resend->Output();
    EXPECT_EQ(ReadText(Out("later.txt")), "PUSHED-1\r\n");
}

// Two programs, one collector each, appending to one file at once: every record archived
// as delivered is in the file, each download's lines together.
TEST_F(DeliveryEdgeEndToEndTest, TwoProgramsAppendingToOneFileLoseNothing) {
    const std::string file = Out("shared.txt");
    const std::string second = folder_.path() + "/config2";
    std::filesystem::create_directories(second);
    const std::vector<SimRecord> a = Generated("A", 3000), b = Generated("B", 3000);
    for (const std::string& folder : {config_, second}) {
        SetProgramFolder(folder);
        CSyncData data;
        WriteCommonSettings([&](int s) {
            g_setPath.Set(s, file);
            g_setAppend[s] = '1';
            g_setBurst[s] = '1';
        });
    }
    SetProgramFolder(config_);
    StartSim(5, "QuorVex VEL USB collector", "QVAA000005", "V1.0023", a);
    const std::string recordFile = Out("records-b.txt");
    std::ofstream(recordFile) << velsim::FormatRecords(b);
    ChildProcess simB(VEL_SIM_BIN,
                      {"--identity", "QVAA000006", "--records", recordFile, "--map", second + "/ports.map", "--com",
                       "6", "--name", "QuorVex VEL USB collector"},
                      Out("sim-b.out"));
    ASSERT_FALSE(WaitForFirstLine(simB).empty());
    auto first = StartPendra({"--sync-all"});
    ChildProcess other(PENDRA_SYNC_BIN, {"--folder", second, "--assume-yes", "--sync-all"}, Out("pendra-b.out"),
                       {"HOME=" + home_});
    EXPECT_EQ(first->Wait(60000), 0) << first->Output();
    EXPECT_EQ(other.Wait(60000), 0) << other.Output();
    const std::string text = ReadText(file);
    const std::string linesA = DefaultLines(a), linesB = DefaultLines(b);
    EXPECT_TRUE(text == linesA + linesB || text == linesB + linesA) << "each delivery whole, none lost";
    simB.Signal(SIGTERM);
    simB.Wait(5000);
}
}  // namespace
