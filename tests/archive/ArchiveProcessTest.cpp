// The archive shared by two processes, and an archive that runs out of room.
#include <gtest/gtest.h>

#include <map>

#include "archive/ArchiveFixture.h"
#include "archive/ArchiveText.h"
#include "e2e/Processes.h"
#include "support/TempFolder.h"

namespace {

// Both also when they start on a damaged archive.db: whichever moves it aside, both write
// into the one new archive.
class ArchiveProcessTest : public ::testing::TestWithParam<bool> {};

TEST_P(ArchiveProcessTest, TwoProcessesArchiveAtOnceWithNothingLostOrDoubled) {
    TempFolder folder;
    if (GetParam()) WriteBytes(folder.File("archive.db"), std::vector<uint8_t>(5000, 'x'));
    constexpr int kDownloads = 40, kRecords = 50;
    ChildProcess a(ARCHIVE_WRITER_BIN,
                   {folder.path(), "VEL-A", std::to_string(kDownloads), std::to_string(kRecords)},
                   folder.File("a.out"));
    ChildProcess b(ARCHIVE_WRITER_BIN,
                   {folder.path(), "VEL-B", std::to_string(kDownloads), std::to_string(kRecords)},
                   folder.File("b.out"));
    ASSERT_TRUE(a.Started());
    ASSERT_TRUE(b.Started());
    EXPECT_EQ(a.Wait(120000), 0) << a.Output();
    EXPECT_EQ(b.Wait(120000), 0) << b.Output();

    SqliteRecordArchive archive(folder.path(), UnixTimeNow());
    std::vector<StoredDownload> list;
    ASSERT_TRUE(archive.ListDownloads({}, &list)) << archive.LastError();
    ASSERT_EQ(list.size(), 2u * kDownloads);
    std::map<std::string, int> downloads, repeats;
    std::map<int64_t, int> ids;
    for (const StoredDownload& d : list) {
        ++downloads[d.download.collector];
        repeats[d.download.collector] += d.repeats;
        ++ids[d.id];
        EXPECT_EQ(d.recordsArchived, kRecords) << d.id;
    }
    EXPECT_EQ(ids.size(), list.size());
    EXPECT_EQ(downloads["VEL-A"], kDownloads);
    EXPECT_EQ(downloads["VEL-B"], kDownloads);
    // Every download after a collector's first repeats all of its records.
    EXPECT_EQ(repeats["VEL-A"], (kDownloads - 1) * kRecords);
    EXPECT_EQ(repeats["VEL-B"], (kDownloads - 1) * kRecords);
    std::vector<std::vector<std::string>> rows;
    std::FILE* file = std::tmpfile();
    ASSERT_TRUE(archive.ExportCsv(file));
    std::string text;
    std::rewind(file);
    for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
    std::fclose(file);
    ASSERT_TRUE(ParseCsv(text, &rows));
    EXPECT_EQ(rows.size(), 1u + 2u * kDownloads * kRecords);
}

INSTANTIATE_TEST_SUITE_P(FromAnEmptyFolderAndFromADamagedArchive, ArchiveProcessTest,
                         ::testing::Bool());

// As on a full disk: the commit fails with the reason, nothing of that download stays, and
// the archive takes the next download once there is room.
TEST(ArchiveRoomTest, ACommitThatFindsNoRoomFailsWithItsReasonAndLeavesNothing) {
    TempFolder folder;
    {
        SqliteRecordArchive archive(folder.path(), UnixTimeNow());
        bool ok = false;
        ArchiveData(archive, "VEL-A", UnixTimeNow(), {"first"}, &ok);
        ASSERT_TRUE(ok) << archive.LastError();
    }
    ChildProcess full(ARCHIVE_WRITER_BIN, {folder.path(), "VEL-B", "1", "20000", "300000"},
                      folder.File("full.out"));
    ASSERT_TRUE(full.Started());
    EXPECT_EQ(full.Wait(120000), 3) << full.Output();
    const std::string output = full.Output();
    EXPECT_NE(output.find("commit: the download could not be archived in " +
                          folder.File("archive.db") + ": "),
              std::string::npos)
        << output;

    SqliteRecordArchive archive(folder.path(), UnixTimeNow());
    std::vector<StoredDownload> list;
    ASSERT_TRUE(archive.ListDownloads({}, &list)) << archive.LastError();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].download.collector, "VEL-A");
    bool ok = false;
    ArchiveData(archive, "VEL-B", UnixTimeNow(), {"after"}, &ok);
    EXPECT_TRUE(ok) << archive.LastError();
    EXPECT_TRUE(archive.Maintain()) << archive.LastError();
}

}  // namespace
