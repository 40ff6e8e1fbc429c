// A burst's records written into the archive while they are received: whatever was written
// early, the archive ends up holding exactly what the delivery added, as if nothing had been
// written early; rows no commit took over are shown by no reader and go with the
// collector's next download.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "archive/ArchiveFixture.h"
#include "support/TempFolder.h"

namespace {

constexpr int64_t kNow = 1735000000;  // 2024-12-24
constexpr int kRecords = 100;

std::vector<ArchivedRecord> Records() {
    std::vector<ArchivedRecord> records;
    for (int i = 0; i < kRecords; ++i) records.push_back(GeneratedRecord(i, 700000 + i));
    return records;
}

// Writes the first `count` records through `received` as the download's thread does, in
// batches of 32; false when one was refused.
bool WriteEarly(IReceivedRecords& received, const std::vector<ArchivedRecord>& records, int count) {
    for (int from = 0; from < count; from += 32) {
        const std::vector<ArchivedRecord> batch(records.begin() + from, records.begin() + std::min(count, from + 32));
        if (received.Write(batch) != IReceivedRecords::Result::Written) return false;
    }
    return true;
}

// VEL-A's download begun at kNow, its first `count` records written while it is received;
// null when they could not be.
std::shared_ptr<IReceivedRecords> ReceivedEarly(SqliteRecordArchive& archive, const std::vector<ArchivedRecord>& records,
                                                int count) {
    std::shared_ptr<IReceivedRecords> received = archive.BeginReceiving(MakeDownload("VEL-A", kNow));
    return received && WriteEarly(*received, records, count) ? received : nullptr;
}

// VEL-A's delivery of its download begun at kNow, through what was written while it was
// received: every record added, then the commit.
bool DeliverAndCommit(SqliteRecordArchive& archive, const std::shared_ptr<IReceivedRecords>& received,
                      const std::vector<ArchivedRecord>& records, int* repeats = nullptr) {
    if (!archive.Begin(MakeDownload("VEL-A", kNow))) return false;
    archive.TakeReceived(received);
    for (const auto& r : records)
        if (!archive.Add(r)) return false;
    const bool committed = archive.Commit("ok", kNow + 5, static_cast<int32_t>(records.size()), repeats);
    archive.Finished();
    return committed;
}

int64_t Count(const std::string& folder, const char* sql) {
    SqliteDatabase db;
    if (!db.Open(folder + "/" + SqliteRecordArchive::kFileName)) return -1;
    SqliteStatement count(db, sql);
    return count.Step() ? count.Int(0) : -1;
}

std::string Export(SqliteRecordArchive& archive) {
    bool ok = false;
    std::string text = ExportText(archive, &ok);
    EXPECT_TRUE(ok) << archive.LastError();
    return text;
}

// How the delivery went after `written` records were written early.
enum class Delivery {
    AsReceived,        // every record added as it was written
    LineChanged,       // record 5's line differs from the one written
    SettingsChanged,   // the delivery works from other settings
    StoppedEarly,      // only the first 40 records were added (a stop)
    NotDeliveredFrom,  // the lines from record 10 on did not reach the destination
    AfterADownloadNotErased,  // the collector kept the records of an earlier download
};

struct ReceivedCase {
    const char* name;
    int written;
    Delivery delivery;
    bool takenOver;  // the rows written early became the download's
};

class ReceivedRecordsTest : public testing::TestWithParam<ReceivedCase> {};

// The download is archived the same way into a second archive without anything written
// early; both must read back alike, record for record.
TEST_P(ReceivedRecordsTest, TheCommitArchivesWhatTheDeliveryAdded) {
    const ReceivedCase& c = GetParam();
    TempFolder early, plain;
    const std::vector<ArchivedRecord> records = Records();
    SqliteRecordArchive withEarly(early.path(), kNow), without(plain.path(), kNow);
    if (c.delivery == Delivery::AfterADownloadNotErased) {
        for (SqliteRecordArchive* archive : {&withEarly, &without}) {
            ASSERT_TRUE(archive->Begin(MakeDownload("VEL-A", kNow - 60)));
            for (const auto& r : records) ASSERT_TRUE(archive->Add(r));
            ASSERT_TRUE(archive->Commit("ok", kNow - 58, kRecords, nullptr)) << archive->LastError();
        }
    }
    std::shared_ptr<IReceivedRecords> received = withEarly.BeginReceiving(MakeDownload("VEL-A", kNow));
    ASSERT_TRUE(received);
    // An earlier download not erased may hold the same records: which are repeats is the
    // commit's to tell, so nothing is written early.
    EXPECT_EQ(WriteEarly(*received, records, c.written), c.delivery != Delivery::AfterADownloadNotErased);

    ArchivedDownload delivered = MakeDownload("VEL-A", kNow);
    if (c.delivery == Delivery::SettingsChanged) delivered.settingsRecord.back() = 'y';
    std::vector<ArchivedRecord> added = records;
    if (c.delivery == Delivery::LineChanged) added[5].line = "changed\r\n";
    if (c.delivery == Delivery::StoppedEarly) added.resize(40);
    const std::string outcome = c.delivery == Delivery::StoppedEarly ? "interrupted" : "ok";
    int repeats[2] = {-1, -1};
    for (SqliteRecordArchive* archive : {&withEarly, &without}) {
        ASSERT_TRUE(archive->Begin(delivered));
        if (archive == &withEarly) archive->TakeReceived(received);
        for (const auto& r : added) ASSERT_TRUE(archive->Add(r));
        if (c.delivery == Delivery::NotDeliveredFrom) archive->MarkNotDelivered(10);
        auto commit = archive->Detach();
        ASSERT_TRUE(commit);
        ASSERT_TRUE(commit->Commit(outcome, kNow + 5, static_cast<int32_t>(added.size()), &repeats[archive == &without]))
            << commit->LastError();
        commit->MarkErased();
        commit->Finished();
    }
    received.reset();
    EXPECT_EQ(repeats[0], repeats[1]);
    EXPECT_EQ(repeats[0], c.delivery == Delivery::AfterADownloadNotErased ? kRecords : 0);

    std::vector<StoredDownload> listed[2];
    ASSERT_TRUE(withEarly.ListDownloads({}, &listed[0])) << withEarly.LastError();
    ASSERT_TRUE(without.ListDownloads({}, &listed[1])) << without.LastError();
    ASSERT_EQ(listed[0].size(), listed[1].size());
    const StoredDownload& a = listed[0].front();
    const StoredDownload& b = listed[1].front();
    EXPECT_EQ(a.outcome, b.outcome);
    EXPECT_EQ(a.endedAt, b.endedAt);
    EXPECT_EQ(a.linesDelivered, b.linesDelivered);
    EXPECT_EQ(a.repeats, b.repeats);
    EXPECT_EQ(a.recordsArchived, b.recordsArchived);
    EXPECT_EQ(a.erased, b.erased);
    EXPECT_EQ(a.download.destinationPath, b.download.destinationPath);
    EXPECT_EQ(a.download.settingsRecord, b.download.settingsRecord);
    EXPECT_EQ(a.download.recordCount, b.download.recordCount);
    // The row written early keeps its number when taken over; otherwise it went, and the
    // download has a row of its own after it.
    const int64_t earlyRow = c.delivery == Delivery::AfterADownloadNotErased ? 0 : b.id;
    if (earlyRow != 0) {
        EXPECT_EQ(a.id, c.takenOver ? earlyRow : earlyRow + 1);
    }
    std::vector<StoredRecord> kept[2];
    ASSERT_TRUE(withEarly.ReadRecords(a.id, &kept[0]));
    ASSERT_TRUE(without.ReadRecords(b.id, &kept[1]));
    ASSERT_EQ(kept[0].size(), added.size());
    ASSERT_EQ(kept[0].size(), kept[1].size());
    for (size_t i = 0; i < kept[0].size(); ++i) {
        const ArchivedRecord& x = kept[0][i].record;
        const ArchivedRecord& y = kept[1][i].record;
        EXPECT_EQ(x.index, y.index);
        EXPECT_EQ(x.raw, y.raw);
        EXPECT_EQ(x.data, y.data);
        EXPECT_EQ(x.line, y.line);
        EXPECT_EQ(x.fate, y.fate) << "record " << i;
        EXPECT_EQ(kept[0][i].repeat, kept[1][i].repeat) << "record " << i;
    }
    // Nothing else is left in the file: no row receiving, no record of another download.
    EXPECT_EQ(Count(early.path(), "SELECT count(*) FROM downloads WHERE outcome = 'receiving'"), 0);
    EXPECT_EQ(Count(early.path(), "SELECT count(*) FROM records"), Count(plain.path(), "SELECT count(*) FROM records"));
}

INSTANTIATE_TEST_SUITE_P(
    Deliveries, ReceivedRecordsTest,
    testing::Values(ReceivedCase{"all_written_delivered_as_received", kRecords, Delivery::AsReceived, true},
                    ReceivedCase{"the_last_left_to_the_commit", 64, Delivery::AsReceived, true},
                    ReceivedCase{"lines_not_delivered_among_those_written", 64, Delivery::NotDeliveredFrom, true},
                    ReceivedCase{"a_line_not_as_written", 64, Delivery::LineChanged, false},
                    ReceivedCase{"other_settings", 64, Delivery::SettingsChanged, false},
                    ReceivedCase{"stopped_before_the_records_written", 64, Delivery::StoppedEarly, false},
                    ReceivedCase{"after_a_download_not_erased", 64, Delivery::AfterADownloadNotErased, false}),
    [](const testing::TestParamInfo<ReceivedCase>& info) { return std::string(info.param.name); });

// Until its commit, a download being received is in no reading of the archive: the history,
// a download asked for by number, its lines, the export and the central copy.
TEST(ReceivedRecordsVisibilityTest, ADownloadBeingReceivedIsShownByNoReaderUntilItsCommit) {
    TempFolder folder;
    const std::vector<ArchivedRecord> records = Records();
    SqliteRecordArchive archive(folder.path(), kNow);
    std::shared_ptr<IReceivedRecords> received = ReceivedEarly(archive, records, 64);
    ASSERT_TRUE(received);
    ASSERT_EQ(Count(folder.path(), "SELECT count(*) FROM records"), 64) << "written before the commit";

    const auto nothingShown = [&](SqliteRecordArchive& reader) {
        std::vector<StoredDownload> downloads;
        EXPECT_TRUE(reader.ListDownloads({}, &downloads));
        EXPECT_TRUE(downloads.empty());
        StoredDownload found;
        EXPECT_EQ(reader.FindDownload(1, &found), ArchiveLookup::Missing);
        std::vector<StoredRecord> rows;
        EXPECT_TRUE(reader.ReadRecords(1, &rows));
        EXPECT_TRUE(rows.empty());
        std::string lines;
        EXPECT_TRUE(reader.ReadLines(1, &lines));
        EXPECT_TRUE(lines.empty());
        EXPECT_EQ(Export(reader).find("\r\n"), Export(reader).size() - 2) << "the header alone";
    };
    nothingShown(archive);
    SqliteRecordArchive reader(folder.path(), kNow, ArchiveAccess::ReadOnly);
    nothingShown(reader);
    ArchiveCopySource source(folder.path() + "/" + SqliteRecordArchive::kFileName);
    ASSERT_TRUE(source.Open()) << source.LastError();
    std::vector<int64_t> pending;
    int64_t count = -1;
    ASSERT_TRUE(source.Pending(0, 64, &pending));
    ASSERT_TRUE(source.CountPending(&count));
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(count, 0);
    StoredDownload download;
    std::vector<StoredRecord> rows;
    EXPECT_EQ(source.Read(1, &download, &rows), ArchiveLookup::Missing);

    ASSERT_TRUE(DeliverAndCommit(archive, received, records)) << archive.LastError();
    std::vector<StoredDownload> downloads;
    ASSERT_TRUE(archive.ListDownloads({}, &downloads));
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].id, 1);
    EXPECT_EQ(downloads[0].recordsArchived, kRecords);
    ASSERT_TRUE(source.Pending(0, 64, &pending));
    EXPECT_EQ(pending, std::vector<int64_t>{1});
}

// A program that ended while a download was received (killed, the power gone) leaves rows no
// reader shows; they neither count as repeats nor stay once the collector downloads again.
TEST(ReceivedRecordsVisibilityTest, RowsLeftByAProgramThatEndedGoWithTheCollectorsNextDownload) {
    TempFolder folder;
    const std::vector<ArchivedRecord> records = Records();
    {
        SqliteRecordArchive archive(folder.path(), kNow);
        std::shared_ptr<IReceivedRecords> received = ReceivedEarly(archive, records, 64);
        ASSERT_TRUE(received);
    }
    SqliteRecordArchive archive(folder.path(), kNow + 60);
    std::vector<StoredDownload> downloads;
    ASSERT_TRUE(archive.ListDownloads({}, &downloads));
    EXPECT_TRUE(downloads.empty());
    // Another collector's download leaves them: they are VEL-A's.
    ArchiveData(archive, "VEL-B", kNow + 60, {"b1", "b2"});
    EXPECT_EQ(Count(folder.path(), "SELECT count(*) FROM downloads WHERE outcome = 'receiving'"), 1);
    // VEL-A's next download (the same records, still on it: it was never erased).
    ASSERT_TRUE(archive.Begin(MakeDownload("VEL-A", kNow + 120)));
    for (const auto& r : records) ASSERT_TRUE(archive.Add(r));
    int repeats = -1;
    ASSERT_TRUE(archive.Commit("ok", kNow + 125, kRecords, &repeats)) << archive.LastError();
    EXPECT_EQ(repeats, 0) << "what no reader shows is no earlier download";
    EXPECT_EQ(Count(folder.path(), "SELECT count(*) FROM downloads WHERE outcome = 'receiving'"), 0);
    EXPECT_EQ(Count(folder.path(), "SELECT count(*) FROM records"), kRecords + 2);
    ASSERT_TRUE(archive.ListDownloads({}, &downloads));
    EXPECT_EQ(downloads.size(), 2u);
}

// The download's thread never waits for the archive: with another program holding its write
// lock, a write is put off at once (not after the 5 s a commit waits), and the same records
// go in once the lock is free.
TEST(ReceivedRecordsVisibilityTest, AWriteWhileAnotherProgramHoldsTheArchiveIsPutOffAtOnce) {
    TempFolder folder;
    const std::vector<ArchivedRecord> records = Records();
    SqliteRecordArchive archive(folder.path(), kNow);
    std::shared_ptr<IReceivedRecords> received = archive.BeginReceiving(MakeDownload("VEL-A", kNow));
    ASSERT_TRUE(received);
    const std::vector<ArchivedRecord> first(records.begin(), records.begin() + 64);
    {
        SqliteDatabase other;
        ASSERT_TRUE(other.Open(folder.path() + "/" + SqliteRecordArchive::kFileName));
        ASSERT_TRUE(other.Execute("BEGIN IMMEDIATE")) << other.LastMessage();
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(received->Write(first), IReceivedRecords::Result::Busy);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
        ASSERT_TRUE(other.Execute("COMMIT"));
    }
    ASSERT_EQ(received->Write(first), IReceivedRecords::Result::Written);
    ASSERT_TRUE(DeliverAndCommit(archive, received, records)) << archive.LastError();
    std::vector<StoredDownload> downloads;
    ASSERT_TRUE(archive.ListDownloads({}, &downloads));
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].id, 1) << "taken over";
    EXPECT_EQ(downloads[0].recordsArchived, kRecords);
}

// Another download of the same collector identity (a second program, or a second port's
// collector of the same identity) committed while this one is received: the records written
// after it must not take over its repeat check's rows, or the commit, which then archives
// the download whole, no longer sees them as repeats.
TEST(ReceivedRecordsVisibilityTest, ADownloadOfTheCollectorCommittedMeanwhileStillMakesItsRecordsRepeats) {
    TempFolder folder;
    const std::vector<ArchivedRecord> records = Records();
    SqliteRecordArchive archive(folder.path(), kNow);
    std::shared_ptr<IReceivedRecords> received = ReceivedEarly(archive, records, 32);
    ASSERT_TRUE(received);
    ASSERT_TRUE(archive.Begin(MakeDownload("VEL-A", kNow - 30)));
    for (const auto& r : records) ASSERT_TRUE(archive.Add(r));
    int firstRepeats = -1;
    ASSERT_TRUE(archive.Commit("ok", kNow - 20, kRecords, &firstRepeats)) << archive.LastError();
    archive.Finished();
    EXPECT_EQ(firstRepeats, 0);
    // Whether or not these are still taken, the commit must archive the same.
    (void)WriteEarly(*received, std::vector<ArchivedRecord>(records.begin() + 32, records.end()), kRecords - 32);

    int repeats = -1;
    ASSERT_TRUE(DeliverAndCommit(archive, received, records, &repeats)) << archive.LastError();
    received.reset();
    EXPECT_EQ(repeats, kRecords) << "every record was in the download committed meanwhile";
}

}  // namespace
