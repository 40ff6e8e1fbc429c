// The download archive on its own: what a download keeps, repeats, the CSV export, damaged
// and foreign files, retention, and an archive that cannot be written.
#include <gtest/gtest.h>

#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "archive/ArchiveFixture.h"
#include "archive/ArchiveText.h"
#include "archive/Sqlite.h"
#include "settings/SettingsStorage.h"
#include "support/TempFolder.h"

namespace {

constexpr int64_t kNow = 1735000000;  // 2024-12-24
constexpr int64_t kDay = 86400;

// Bytes of the heap in use (0 where the C library does not tell).
size_t HeapInUse() {
#ifdef __GLIBC__
    return mallinfo2().uordblks;
#else
    return 0;
#endif
}

std::vector<std::string> AsideFiles(const TempFolder& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("archive.db.damaged-", 0) == 0) names.push_back(name);
    }
    return names;
}

// A download of 2,000 records by VEL-A: pages enough that damage can be put inside the file.
bool ArchiveTwoThousandRecords(SqliteRecordArchive& archive, int64_t at) {
    std::vector<std::string> data;
    for (int i = 0; i < 2000; ++i) data.push_back("record-" + std::to_string(i));
    bool ok = false;
    ArchiveData(archive, "VEL-A", at, data, &ok);
    return ok;
}

std::string Export(SqliteRecordArchive& archive) {
    bool ok = false;
    std::string text = ExportText(archive, &ok);
    EXPECT_TRUE(ok) << archive.LastError();
    return text;
}

TEST(ArchiveStoreTest, ADownloadKeepsItsRecordsRawBytesAndLines) {
    TempFolder folder;
    SqliteRecordArchive archive(folder.path(), kNow);
    ASSERT_EQ(archive.TakeNotice(), "");
    // Bytes a text would lose: a zero byte, 0xFF, a byte that is no UTF-8; an application
    // record with its status; a filtered record and one that could not be decoded.
    const std::vector<ArchivedRecord> records = {
        MakeRecord(0,
                   RawRecord(std::string("12\0"
                                         "45",
                                         5)),
                   std::string("12\0"
                               "45",
                               5),
                   "12\x00"
                   "45\r\n"),
        MakeRecord(1, {0x0C, 0x06, '9', '9', '9', '9', '9', 0x60, 0xCB, 0x21, 0xC9, 0xFF, 0x85},
                   "99999", "", ArchivedFate::Filtered, 6, 5),
        MakeRecord(2, {0x02, 0xFF}, "", "", ArchivedFate::Undecodable, -1),
        MakeRecord(3, RawRecord("caf\xE9"), "caf\xE9", "PRE;caf\xE9;SUF\r\n"),
    };
    ArchivedDownload download = MakeDownload("VEL-Nori", kNow - 60);
    download.recordCount = 4;
    ASSERT_TRUE(archive.Begin(download)) << archive.LastError();
    for (const auto& r : records) ASSERT_TRUE(archive.Add(r));
    int repeats = -1;
    ASSERT_TRUE(archive.Commit("ok", kNow - 50, 2, &repeats)) << archive.LastError();
    EXPECT_EQ(repeats, 0);

    std::vector<StoredDownload> list;
    ASSERT_TRUE(archive.ListDownloads({}, &list));
    ASSERT_EQ(list.size(), 1u);
    const StoredDownload& s = list[0];
    EXPECT_EQ(s.download.collector, "VEL-Nori");
    EXPECT_EQ(s.download.shownName, "VEL-Nori[A1B2C3]");
    EXPECT_EQ(s.download.comPort, 5);
    EXPECT_FALSE(s.download.pushed);
    EXPECT_EQ(s.download.startedAt, kNow - 60);
    EXPECT_EQ(s.endedAt, kNow - 50);
    EXPECT_EQ(s.outcome, "ok");
    EXPECT_EQ(s.download.recordCount, 4);
    EXPECT_EQ(s.recordsArchived, 4);
    EXPECT_EQ(s.linesDelivered, 2);
    EXPECT_EQ(s.download.destination, '0');
    EXPECT_EQ(s.download.destinationPath, download.destinationPath);
    EXPECT_EQ(s.download.settingsRecord, download.settingsRecord);
    EXPECT_FALSE(s.erased);

    std::vector<StoredRecord> stored;
    ASSERT_TRUE(archive.ReadRecords(s.id, &stored));
    ASSERT_EQ(stored.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        const ArchivedRecord& a = stored[i].record;
        EXPECT_EQ(a.index, records[i].index);
        EXPECT_EQ(a.raw, records[i].raw);
        EXPECT_EQ(a.typeCode, records[i].typeCode);
        EXPECT_EQ(a.data, records[i].data);
        EXPECT_EQ(a.stamp, records[i].stamp);
        EXPECT_EQ(a.status, records[i].status);
        EXPECT_EQ(a.line, records[i].line);
        EXPECT_EQ(a.fate, records[i].fate);
    }
    // The lines again, as the file received them: the delivered records' lines in order.
    std::string lines;
    ASSERT_TRUE(archive.ReadLines(s.id, &lines));
    EXPECT_EQ(lines, records[0].line + records[3].line);

    StoredDownload found;
    EXPECT_EQ(archive.FindDownload(s.id, &found), ArchiveLookup::Found);
    EXPECT_EQ(found.outcome, "ok");
    EXPECT_EQ(archive.FindDownload(s.id + 1, &found), ArchiveLookup::Missing);
}

// A whole 4 MiB burst's records (233,000) are kept until the commit without the heap
// growing with them, and come back whole and in order, with the fates a late
// MarkNotDelivered gave; a download abandoned after as many leaves nothing behind.
TEST(ArchiveStoreTest, ABurstsRecordsAreKeptOutOfMemoryUntilTheCommit) {
    constexpr int32_t kRecords = 233000;
    constexpr int32_t kNotDeliveredFrom = 200001;
    TempFolder folder;
    SqliteRecordArchive archive(folder.path(), kNow);
    for (bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "committed" : "abandoned");
        ArchivedDownload download = MakeDownload("VEL-Nori", kNow - 60);
        download.recordCount = kRecords;
        ASSERT_TRUE(archive.Begin(download)) << archive.LastError();
        const size_t before = HeapInUse();
        size_t most = before;
        for (int32_t i = 0; i < kRecords; ++i) {
            ArchivedRecord r = GeneratedRecord(i, 1000000 + i);
            if (i % 7 == 3) r.fate = ArchivedFate::Filtered;
            ASSERT_TRUE(archive.Add(r)) << archive.LastError();
            if (i % 4096 == 0) most = std::max(most, HeapInUse());
        }
        most = std::max(most, HeapInUse());
        // About 18 MiB of records: far more than the archive may hold of them at once.
        EXPECT_LT(most - before, size_t{4} << 20) << "bytes of heap in use for the kept records";
        if (!commit) {
            archive.Abandon();
            continue;
        }
        archive.MarkNotDelivered(kNotDeliveredFrom);
        int repeats = -1;
        ASSERT_TRUE(archive.Commit("failed", kNow - 50, kNotDeliveredFrom, &repeats)) << archive.LastError();
        EXPECT_EQ(repeats, 0);
    }
    std::vector<StoredDownload> list;
    ASSERT_TRUE(archive.ListDownloads({}, &list));
    ASSERT_EQ(list.size(), 1u) << "the abandoned download left nothing";
    EXPECT_EQ(list[0].recordsArchived, kRecords);
    std::vector<StoredRecord> stored;
    ASSERT_TRUE(archive.ReadRecords(list[0].id, &stored));
    ASSERT_EQ(stored.size(), static_cast<size_t>(kRecords));
    int32_t wrong = 0;
    for (int32_t i = 0; i < kRecords; ++i) {
        const ArchivedRecord want = GeneratedRecord(i, 1000000 + i);
        const ArchivedRecord& got = stored[static_cast<size_t>(i)].record;
        const ArchivedFate fate = i % 7 == 3 ? ArchivedFate::Filtered
                                  : i >= kNotDeliveredFrom ? ArchivedFate::NotDelivered
                                                           : ArchivedFate::Delivered;
        const bool same = got.index == i && got.raw == want.raw && got.data == want.data && got.line == want.line &&
                          got.stamp == want.stamp && got.typeCode == want.typeCode && got.status == want.status &&
                          got.fate == fate;
        if (!same && wrong++ < 5) ADD_FAILURE() << "record " << i << " came back otherwise";
    }
    EXPECT_EQ(wrong, 0);
}

TEST(ArchiveStoreTest, AnAbandonedOrUnbegunDownloadLeavesNothing) {
    TempFolder folder;
    SqliteRecordArchive archive(folder.path(), kNow);
    EXPECT_FALSE(archive.Add(MakeRecord(0, RawRecord("1"), "1", "1\r\n")));
    EXPECT_NE(archive.LastError(), "");
    EXPECT_FALSE(archive.Commit("ok", kNow, 0, nullptr));
    ASSERT_TRUE(archive.Begin(MakeDownload("VEL-Nori", kNow)));
    ASSERT_TRUE(archive.Add(MakeRecord(0, RawRecord("1"), "1", "1\r\n")));
    archive.Abandon();
    EXPECT_FALSE(archive.Commit("ok", kNow, 1, nullptr));
    std::vector<StoredDownload> list;
    ASSERT_TRUE(archive.ListDownloads({}, &list));
    EXPECT_TRUE(list.empty());
}

TEST(ArchiveStoreTest, RepeatsAreCountedUntilTheCollectorConfirmsAnErase) {
    TempFolder folder;
    SqliteRecordArchive archive(folder.path(), kNow);
    struct Step {
        const char* what;
        std::string collector;
        std::vector<std::string> data;
        bool erasedAfter;
        int repeats;
    };
    const Step steps[] = {
        {"first download", "VEL-A", {"111", "222", "333"}, false, 0},
        {"again without erase, one record changed, one more",
         "VEL-A",
         {"111", "222", "999", "444"},
         false,
         2},
        {"the same bytes from another collector", "VEL-B", {"111", "222", "999", "444"}, false, 0},
        {"the same bytes at other indexes", "VEL-A", {"000", "111", "222"}, false, 0},
        {"again, then erased", "VEL-A", {"111", "222", "999", "444"}, true, 4},
        {"after the erase", "VEL-A", {"111", "222", "999", "444"}, false, 0},
        {"the other collector is still not erased",
         "VEL-B",
         {"111", "222", "999", "444"},
         false,
         4},
        {"again after the erase, repeating the download since", "VEL-A", {"111", "222", "999", "555"}, false, 3},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        bool ok = false;
        EXPECT_EQ(ArchiveData(archive, step.collector, kNow, step.data, &ok), step.repeats);
        ASSERT_TRUE(ok) << archive.LastError();
        if (step.erasedAfter) archive.MarkErased();
    }
    // The flags per record, and the download's own count.
    std::vector<StoredDownload> list;
    ASSERT_TRUE(archive.ListDownloads({}, &list));
    ASSERT_EQ(list.size(), std::size(steps));
    const StoredDownload& second = list[list.size() - 2];
    EXPECT_EQ(second.repeats, 2);
    std::vector<StoredRecord> records;
    ASSERT_TRUE(archive.ReadRecords(second.id, &records));
    ASSERT_EQ(records.size(), 4u);
    EXPECT_TRUE(records[0].repeat);
    EXPECT_TRUE(records[1].repeat);
    EXPECT_FALSE(records[2].repeat);
    EXPECT_FALSE(records[3].repeat);
    EXPECT_TRUE(list[3].erased);  // "again, then erased"
    EXPECT_FALSE(list[2].erased);
}

TEST(ArchiveStoreTest, DownloadsHandedOverCommitFromTheirOwnThreadsWhileTheNextIsFilled) {
    TempFolder folder;
    SqliteRecordArchive archive(folder.path(), kNow);
    // 600 records: nine statements of 64 rows and one of the last 24.
    constexpr int kCollectors = 8, kRecords = 600;
    const auto records = [](int collector) {
        std::vector<ArchivedRecord> all;
        for (int i = 0; i < kRecords; ++i) all.push_back(GeneratedRecord(i, collector * 1000 + i));
        return all;
    };
    // Each collector's download committed on a thread of its own, the even ones erased,
    // while the next download is begun and filled; twice.
    const auto round = [&](std::vector<int>* repeats) {
        std::vector<std::thread> finishes;
        repeats->assign(kCollectors, -1);
        for (int c = 0; c < kCollectors; ++c) {
            ASSERT_TRUE(archive.Begin(MakeDownload("VEL-" + std::to_string(c), kNow))) << archive.LastError();
            for (const ArchivedRecord& r : records(c)) ASSERT_TRUE(archive.Add(r));
            std::unique_ptr<IDownloadCommit> handed = archive.Detach();
            ASSERT_TRUE(handed);
            finishes.emplace_back([c, repeats, handed = std::move(handed)] {
                int n = -1;
                EXPECT_TRUE(handed->Commit("ok", kNow + 2, kRecords, &n)) << handed->LastError();
                (*repeats)[size_t(c)] = n;
                if (c % 2 == 0) handed->MarkErased();
                handed->Finished();
            });
        }
        for (auto& t : finishes) t.join();
    };
    std::vector<int> first, second;
    round(&first);
    EXPECT_EQ(first, std::vector<int>(kCollectors, 0));
    round(&second);
    for (int c = 0; c < kCollectors; ++c) EXPECT_EQ(second[size_t(c)], c % 2 == 0 ? 0 : kRecords) << "VEL-" << c;
    std::vector<StoredDownload> list;
    ASSERT_TRUE(archive.ListDownloads({}, &list));
    ASSERT_EQ(list.size(), size_t(2 * kCollectors));
    for (const StoredDownload& d : list) {
        SCOPED_TRACE(d.download.collector);
        const int c = std::stoi(d.download.collector.substr(4));
        EXPECT_EQ(d.erased, c % 2 == 0);
        std::vector<StoredRecord> kept;
        ASSERT_TRUE(archive.ReadRecords(d.id, &kept));
        ASSERT_EQ(kept.size(), size_t(kRecords));
        const std::vector<ArchivedRecord> sent = records(c);
        for (size_t i = 0; i < kept.size(); ++i) {
            EXPECT_EQ(kept[i].record.raw, sent[i].raw);
            EXPECT_EQ(kept[i].record.line, sent[i].line);
        }
    }
    // Every one settled: a copier may take them all.
    ArchiveCopySource source(archive.Path());
    ASSERT_TRUE(source.Open()) << source.LastError();
    std::vector<int64_t> pending;
    ASSERT_TRUE(source.Pending(0, 100, &pending));
    EXPECT_EQ(pending.size(), size_t(2 * kCollectors));
}

TEST(ArchiveStoreTest, PushedRecordsAreNoRepeatsAndAnEraseAfterAFailedCommitMarksNothing) {
    TempFolder folder;
    SqliteRecordArchive archive(folder.path(), kNow);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(archive.Begin(MakeDownload("VEL-A", kNow, true)));
        ASSERT_TRUE(archive.Add(MakeRecord(0, RawRecord("555"), "555", "555\r\n")));
        int repeats = -1;
        ASSERT_TRUE(archive.Commit("ok", kNow, 1, &repeats));
        EXPECT_EQ(repeats, 0);
    }
    // A download records "555" at index 0, then one begun and abandoned is "erased": the
    // erase belongs to no committed download and marks nothing.
    EXPECT_EQ(ArchiveData(archive, "VEL-A", kNow, {"555"}), 0);
    ASSERT_TRUE(archive.Begin(MakeDownload("VEL-A", kNow)));
    archive.Abandon();
    archive.MarkErased();
    EXPECT_EQ(ArchiveData(archive, "VEL-A", kNow, {"555"}), 1);
}

TEST(ArchiveStoreTest, TheCsvExportReadsBackWithEveryRecordAndItsDownload) {
    TempFolder folder;
    SqliteRecordArchive archive(folder.path(), kNow);
    // Data that needs quoting, a character that is UTF-8 already and a Latin-1 byte.
    const std::vector<std::string> data = {
        "plain", "a,b", "say \"hi\"", "two\r\nlines", "\xC3\xA9t\xC3\xA9", "caf\xE9"};
    ASSERT_EQ(ArchiveData(archive, "VEL-Nori", kNow - 100, data), 0);
    ASSERT_TRUE(archive.Begin(MakeDownload("VEL-\"Q\",x", kNow - 50, true)));
    ASSERT_TRUE(archive.Add(MakeRecord(0, {0x02, 0xFF}, "", "", ArchivedFate::Undecodable, -1)));
    ASSERT_TRUE(archive.Commit("transfer failed", kNow - 40, 0, nullptr));

    std::vector<std::vector<std::string>> rows;
    ASSERT_TRUE(ParseCsv(Export(archive), &rows));
    ASSERT_EQ(rows.size(), 1 + data.size() + 1);
    const std::vector<std::string>& header = rows[0];
    std::map<std::string, size_t> column;
    for (size_t i = 0; i < header.size(); ++i) column[header[i]] = i;
    for (const char* name : {"download",
                             "collector",
                             "shown_name",
                             "com_port",
                             "kind",
                             "started_at",
                             "ended_at",
                             "outcome",
                             "record_count",
                             "lines_delivered",
                             "repeats",
                             "destination",
                             "destination_path",
                             "erased",
                             "index",
                             "raw",
                             "type_code",
                             "data",
                             "timestamp",
                             "status",
                             "line",
                             "fate",
                             "repeat"})
        ASSERT_TRUE(column.count(name)) << name;
    const std::vector<std::string> utf8 = {
        "plain", "a,b", "say \"hi\"", "two\r\nlines", "\xC3\xA9t\xC3\xA9", "caf\xC3\xA9"};
    for (size_t i = 0; i < data.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& row = rows[1 + i];
        ASSERT_EQ(row.size(), header.size());
        EXPECT_EQ(row[column["collector"]], "VEL-Nori");
        EXPECT_EQ(row[column["kind"]], "download");
        EXPECT_EQ(row[column["com_port"]], "COM5");
        EXPECT_EQ(row[column["started_at"]], LocalTimeText(kNow - 100));
        EXPECT_EQ(row[column["index"]], std::to_string(i));
        EXPECT_EQ(row[column["data"]], utf8[i]);
        EXPECT_EQ(row[column["line"]], utf8[i]);  // without its line end
        EXPECT_EQ(row[column["raw"]],
                  HexBytes(RawRecord(data[i]).data(), RawRecord(data[i]).size()));
        EXPECT_EQ(row[column["timestamp"]], "2024/03/05:14:07:09");
        EXPECT_EQ(row[column["destination"]], "File");
        EXPECT_EQ(row[column["fate"]], "delivered");
    }
    const auto& last = rows.back();
    EXPECT_EQ(last[column["collector"]], "VEL-\"Q\",x");
    EXPECT_EQ(last[column["kind"]], "pushed");
    EXPECT_EQ(last[column["outcome"]], "transfer failed");
    EXPECT_EQ(last[column["type_code"]], "");
    EXPECT_EQ(last[column["fate"]], "undecodable");
    EXPECT_EQ(last[column["raw"]], "02FF");
}

// A file that is no archive: moved aside with its bytes, told once, and a new archive works.
TEST(ArchiveStoreTest, ADamagedOrForeignFileIsMovedAsideAndANewArchiveWorks) {
    struct Case {
        const char* what;
        void (*make)(const std::string& path);
    };
    const Case cases[] = {
        {"text",
         [](const std::string& path) { WriteBytes(path, std::vector<uint8_t>(3000, 'x')); }},
        {"another program's database",
         [](const std::string& path) {
             SqliteDatabase db;
             ASSERT_TRUE(db.Open(path));
             ASSERT_TRUE(db.Execute(
                 "CREATE TABLE customers (name TEXT); INSERT INTO customers VALUES ('Ann')"));
         }},
        {"an archive cut short",
         [](const std::string& path) {
             {
                 SqliteRecordArchive archive(std::filesystem::path(path).parent_path().string(),
                                             kNow);
                 ArchiveData(archive, "VEL-A", kNow, {"1", "2"});
             }
             std::vector<uint8_t> bytes = ReadBytes(path);
             bytes.resize(60);
             WriteBytes(path, bytes);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        const std::string path = folder.File("archive.db");
        c.make(path);
        const std::vector<uint8_t> before = ReadBytes(path);
        SqliteRecordArchive archive(folder.path(), kNow);
        const std::string notice = archive.TakeNotice();
        EXPECT_NE(notice.find("could not be used"), std::string::npos) << notice;
        EXPECT_NE(notice.find("moved aside as archive.db.damaged-" + LocalTimeStamp(kNow)),
                  std::string::npos)
            << notice;
        EXPECT_EQ(archive.TakeNotice(), "");
        const auto aside = AsideFiles(folder);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(ReadBytes(folder.File(aside[0])), before);
        bool ok = false;
        ArchiveData(archive, "VEL-A", kNow, {"1", "2"}, &ok);
        EXPECT_TRUE(ok) << archive.LastError();
        std::vector<StoredDownload> list;
        ASSERT_TRUE(archive.ListDownloads({}, &list));
        EXPECT_EQ(list.size(), 1u);
    }
}

// A settings folder whose name is no plain ASCII, as a person's profile folder may be
// ("C:\Users\Müller\..."): the archive is made in that folder, not under another name, and
// a damaged one is moved aside there.
TEST(ArchiveStoreTest, AFolderNamedInThePlatformsOwnEncodingHoldsTheArchive) {
    TempFolder parent;
#ifdef _WIN32
    const std::string name = "M\xFCller";  // the ANSI code page's u-umlaut
#else
    const std::string name = "M\xC3\xBCller";
#endif
    const std::string folder = parent.File(name);
    ASSERT_TRUE(std::filesystem::create_directory(std::filesystem::u8path(platform::Utf8Path(folder))));
    {
        SqliteRecordArchive archive(folder, kNow);
        bool ok = false;
        ArchiveData(archive, "VEL-A", kNow, {"1", "2"}, &ok);
        EXPECT_TRUE(ok) << archive.LastError();
    }
    EXPECT_TRUE(FileExists(JoinPath(folder, "archive.db")));
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(parent.path())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1u) << "the archive went into a folder of another name";

    WriteBytes(JoinPath(folder, "archive.db"), std::vector<uint8_t>(3000, 'x'));
    SqliteRecordArchive archive(folder, kNow);
    const std::string notice = archive.TakeNotice();
    EXPECT_NE(notice.find("moved aside as archive.db.damaged-"), std::string::npos) << notice;
    EXPECT_TRUE(FileExists(JoinPath(folder, "archive.db.damaged-" + LocalTimeStamp(kNow))));
    bool ok = false;
    ArchiveData(archive, "VEL-A", kNow, {"1"}, &ok);
    EXPECT_TRUE(ok) << archive.LastError();
}

// Damage inside the file shows when a page is read: found by the check, the archive is
// moved aside at the next download, which goes to a new archive.
TEST(ArchiveStoreTest, DamageFoundLaterMovesTheArchiveAsideAtTheNextDownload) {
    TempFolder folder;
    const std::string path = folder.File("archive.db");
    {
        SqliteRecordArchive archive(folder.path(), kNow);
        ASSERT_TRUE(ArchiveTwoThousandRecords(archive, kNow)) << archive.LastError();
        ASSERT_TRUE(archive.Maintain()) << archive.LastError();  // checkpointed into archive.db
    }
    // Every page after the first few overwritten with noise.
    std::vector<uint8_t> bytes = ReadBytes(path);
    ASSERT_GT(bytes.size(), 16384u);
    for (size_t i = 8192; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7919 >> 3);
    WriteBytes(path, bytes);

    SqliteRecordArchive archive(folder.path(), kNow);
    std::string notice = archive.TakeNotice();
    if (notice.empty()) {
        // Not seen at opening: the check finds it.
        EXPECT_FALSE(archive.Maintain());
        EXPECT_NE(archive.LastError().find("damaged"), std::string::npos) << archive.LastError();
    }
    bool ok = false;
    ArchiveData(archive, "VEL-A", kNow, {"1"}, &ok);
    EXPECT_TRUE(ok) << archive.LastError();
    if (notice.empty()) notice = archive.TakeNotice();
    EXPECT_NE(notice.find("moved aside"), std::string::npos) << notice;
    EXPECT_EQ(AsideFiles(folder).size(), 1u);
    std::vector<StoredDownload> list;
    ASSERT_TRUE(archive.ListDownloads({}, &list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].recordsArchived, 1);
}

// Damage that neither the opening nor a check saw, found by the commit of a download: the
// archive is moved aside there and then, and the download is committed in a new archive,
// so that it completes and its collector may be erased; told once, naming the collector.
TEST(ArchiveStoreTest, DamageFoundByACommitMovesTheArchiveAsideAndTheDownloadGoesIntoANewOne) {
    struct Case {
        std::vector<std::string> damaged;  // the tables and indexes whose root page is overwritten
        bool pushed = false;               // the commit of a pushed record instead of a download
    };
    const Case cases[] = {
        {{"records"}},
        {{"record_seen"}},
        {{"sqlite_autoindex_records_1"}},
        {{"downloads"}},
        {{"records", "record_seen", "sqlite_autoindex_records_1", "downloads"}},
        {{"records", "downloads"}, true},
    };
    for (const Case& c : cases) {
        const std::vector<std::string>& names = c.damaged;
        SCOPED_TRACE(::testing::PrintToString(names) + (c.pushed ? ", pushed" : ""));
        TempFolder folder;
        const std::string path = folder.File("archive.db");
        {
            SqliteRecordArchive archive(folder.path(), kNow);
            ASSERT_TRUE(ArchiveTwoThousandRecords(archive, kNow - 100)) << archive.LastError();
        }
        ASSERT_TRUE(DamagePagesOf(path, names));
        const std::vector<uint8_t> damagedBytes = ReadBytes(path);

        SqliteRecordArchive archive(folder.path(), kNow);
        ASSERT_EQ(archive.TakeNotice(), "") << "not seen at opening";
        ArchivedDownload download = MakeDownload("VEL-B", kNow, c.pushed);
        ASSERT_TRUE(archive.Begin(download)) << archive.LastError();
        for (int i = 0; i < (c.pushed ? 1 : 3); ++i)
            ASSERT_TRUE(archive.Add(MakeRecord(i, RawRecord("new-" + std::to_string(i)), "new-" + std::to_string(i),
                                               "new-" + std::to_string(i) + "\r\n")));
        int repeats = -1;
        EXPECT_TRUE(archive.Commit("ok", kNow + 2, c.pushed ? 1 : 3, &repeats)) << archive.LastError();
        EXPECT_EQ(repeats, 0);
        if (!c.pushed) {
            archive.MarkErased();
            archive.Finished();
        }

        const std::string repair = archive.TakeRepairNotice();
        EXPECT_NE(repair.find("The download archive " + path + " could not be used (it is damaged: "),
                  std::string::npos)
            << repair;
        EXPECT_NE(repair.find(c.pushed ? "when the record pushed by VEL-B[A1B2C3] was archived"
                                       : "when the download from VEL-B[A1B2C3] was archived"),
                  std::string::npos)
            << repair;
        EXPECT_NE(repair.find("moved aside as archive.db.damaged-"), std::string::npos) << repair;
        EXPECT_EQ(archive.TakeRepairNotice(), "") << "told once";
        EXPECT_EQ(archive.TakeNotice(), "") << "not told twice";
        const auto aside = AsideFiles(folder);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(ReadBytes(folder.File(aside[0])), damagedBytes) << "the damaged file kept as it was";

        std::vector<StoredDownload> list;
        ASSERT_TRUE(archive.ListDownloads({}, &list)) << archive.LastError();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].download.collector, "VEL-B");
        EXPECT_EQ(list[0].download.pushed, c.pushed);
        EXPECT_EQ(list[0].recordsArchived, c.pushed ? 1 : 3);
        EXPECT_EQ(list[0].erased, !c.pushed);
        std::vector<StoredRecord> records;
        ASSERT_TRUE(archive.ReadRecords(list[0].id, &records));
        ASSERT_EQ(records.size(), c.pushed ? 1u : 3u);
        EXPECT_EQ(records.back().record.data, c.pushed ? "new-0" : "new-2");
        // The next download goes on in the new archive, with nothing more to tell.
        bool ok = false;
        ArchiveData(archive, "VEL-B", kNow + 10, {"next"}, &ok);
        EXPECT_TRUE(ok) << archive.LastError();
        EXPECT_EQ(archive.TakeRepairNotice(), "");
        EXPECT_EQ(AsideFiles(folder).size(), 1u);
    }
}

// A pushed record is committed, and while its delivery is tried the commit of another
// collector's download (handed over, on its own thread) finds damage and moves the archive
// aside. The pushed record's row stays in the file moved aside: its delivery and its settling
// are noted nowhere, and never on the row of the new archive that happens to have its id.
TEST(ArchiveStoreTest, APushedRecordsDeliveryIsNotNotedInANewArchiveBegunAfterItsCommit) {
    TempFolder folder;
    const std::string path = folder.File("archive.db");
    {
        SqliteRecordArchive archive(folder.path(), kNow);
        ASSERT_TRUE(ArchiveTwoThousandRecords(archive, kNow - 100)) << archive.LastError();  // id 1
    }
    // Only the repeat check's table: a pushed record's commit does not read it, a download's does.
    ASSERT_TRUE(DamagePagesOf(path, {"record_seen"}));

    SqliteRecordArchive archive(folder.path(), kNow);
    const auto handOver = [&](const std::string& collector) {
        EXPECT_TRUE(archive.Begin(MakeDownload(collector, kNow))) << archive.LastError();
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(archive.Add(MakeRecord(i, RawRecord(collector + std::to_string(i)), collector + std::to_string(i),
                                               collector + std::to_string(i) + "\r\n",
                                               i == 2 ? ArchivedFate::NotDelivered : ArchivedFate::Delivered)));
        return archive.Detach();
    };
    std::unique_ptr<IDownloadCommit> b = handOver("VEL-B");
    std::unique_ptr<IDownloadCommit> c = handOver("VEL-C");
    ASSERT_TRUE(b && c);
    ASSERT_TRUE(archive.Begin(MakeDownload("VEL-P", kNow, true)));
    ASSERT_TRUE(archive.Add(MakeRecord(0, RawRecord("555"), "555", "555\r\n", ArchivedFate::NotDelivered)));
    int repeats = -1;
    ASSERT_TRUE(archive.Commit("failed", kNow + 1, 0, &repeats)) << archive.LastError();  // id 2, in the old file
    EXPECT_EQ(archive.TakeRepairNotice(), "");

    // Meanwhile: VEL-B's commit finds the damage, the archive is moved aside and VEL-B and
    // VEL-C go into a new one as its downloads 1 and 2.
    ASSERT_TRUE(b->Commit("ok", kNow + 2, 2, &repeats)) << b->LastError();
    EXPECT_NE(b->TakeRepairNotice().find("moved aside"), std::string::npos);
    ASSERT_TRUE(c->Commit("failed", kNow + 2, 2, &repeats)) << c->LastError();
    ASSERT_EQ(AsideFiles(folder).size(), 1u);

    // The pushed record was delivered.
    EXPECT_FALSE(archive.ConfirmDelivered("/home/me/pushed.txt", 1)) << "its row is not in this archive";
    EXPECT_NE(archive.LastError().find("moved aside"), std::string::npos) << archive.LastError();
    archive.Finished();

    std::vector<StoredDownload> list;
    ASSERT_TRUE(archive.ListDownloads({}, &list)) << archive.LastError();
    ASSERT_EQ(list.size(), 2u);
    for (const StoredDownload& d : list) {
        SCOPED_TRACE(d.download.collector);
        EXPECT_EQ(d.outcome, d.download.collector == "VEL-B" ? "ok" : "failed");
        EXPECT_EQ(d.linesDelivered, 2);
        EXPECT_EQ(d.download.destinationPath, MakeDownload("", 0).destinationPath);
        std::vector<StoredRecord> records;
        ASSERT_TRUE(archive.ReadRecords(d.id, &records));
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[2].record.fate, ArchivedFate::NotDelivered);
    }
    // Neither is settled before its own Finished: no copier takes one before its erase mark.
    {
        SqliteDatabase db;
        ASSERT_TRUE(db.OpenExisting(path));
        SqliteStatement settled(db, "SELECT count(*) FROM downloads WHERE settled = 1");
        ASSERT_TRUE(settled.Step());
        EXPECT_EQ(settled.Int(0), 0);
    }
    b->MarkErased();
    b->Finished();
    c->Finished();
}

// Another program holding the archive's write lock: a stop (StopWaiting) ends every wait
// for it at once, whether it comes before the call or during its wait; the call fails with
// a reason that says so, and a call that finds the lock free afterwards still succeeds.
TEST(ArchiveStoreTest, AWaitForAnotherProgramsLockIsCutShortByAStop) {
    struct Case {
        const char* what;
        bool stopDuring;  // the stop comes while the call waits, else before the call
        bool commit;      // a download's commit, else the erase mark and settling after one
    };
    const Case cases[] = {
        {"a commit, stopped before", false, true},
        {"a commit, stopped during its wait", true, true},
        {"the erase mark and settling, stopped before", false, false},
        {"the erase mark and settling, stopped during the wait", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        const std::string path = folder.File("archive.db");
        SqliteRecordArchive archive(folder.path(), kNow);
        bool ok = false;
        ArchiveData(archive, "VEL-A", kNow, {"1"}, &ok);
        ASSERT_TRUE(ok) << archive.LastError();
        if (c.commit) archive.Finished();
        auto holder = std::make_unique<SqliteDatabase>();
        ASSERT_TRUE(holder->Open(path));
        ASSERT_TRUE(holder->Execute("BEGIN IMMEDIATE"));

        std::thread stopper;
        if (c.stopDuring) {
            stopper = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                archive.StopWaiting();
            });
        } else {
            archive.StopWaiting();
        }
        const auto started = std::chrono::steady_clock::now();
        if (c.commit) {
            ArchiveData(archive, "VEL-B", kNow, {"2"}, &ok);
        } else {
            archive.MarkErased();
            archive.Finished();
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (stopper.joinable()) stopper.join();
        // The busy time-out is 5 s for each statement; a stop during the wait comes at 0.3 s.
        EXPECT_LT(seconds, 2.0) << "the wait was not cut short";
        if (c.commit) {
            EXPECT_FALSE(ok);
            const std::string why = archive.LastError();
            EXPECT_NE(why.find(path + ": database is locked (another program holds it; not waited for, as the "
                                      "program is stopping)"),
                      std::string::npos)
                << why;
        }

        holder.reset();  // the other program lets go: nothing to wait for, the download is archived
        ArchiveData(archive, "VEL-B", kNow, {"3"}, &ok);
        EXPECT_TRUE(ok) << archive.LastError();
        std::vector<StoredDownload> list;
        ASSERT_TRUE(archive.ListDownloads({}, &list));
        EXPECT_EQ(list.size(), 2u) << "a download that was not archived left nothing";
    }
}

// An archive of an earlier schema is brought up to date when it is opened, keeping its
// downloads: a record downloaded before the update is still a repeat after it, and a record
// whose line was not delivered can be kept.
TEST(ArchiveStoreTest, AnArchiveOfAnEarlierSchemaIsBroughtUpToDateAndKeepsItsRepeats) {
    // What an earlier version left: its schema version, and its repeat index on records.
    const std::pair<int, const char*> versions[] = {
        {2, "DROP TABLE record_seen; DROP TABLE central_refusal; CREATE INDEX records_by_content ON records (idx, raw); "
            "DROP INDEX downloads_receiving;"},
        {3, "DROP TABLE record_seen; DROP TABLE central_refusal; CREATE INDEX records_by_content ON records (idx, raw); "
            "DROP INDEX downloads_receiving;"},
        {4, "DROP TABLE record_seen; CREATE INDEX records_by_content ON records (idx, raw); DROP INDEX downloads_receiving;"},
        {5, "DROP INDEX downloads_receiving;"},
    };
    for (const auto& [version, undo] : versions) {
        SCOPED_TRACE(version);
        TempFolder folder;
        {
            SqliteRecordArchive archive(folder.path(), kNow);
            bool ok = false;
            ArchiveData(archive, "VEL-Nori", kNow - 100, {"111", "222"}, &ok);
            ASSERT_TRUE(ok) << archive.LastError();
        }
        {
            SqliteDatabase db;
            ASSERT_TRUE(db.Open(folder.File("archive.db")));
            ASSERT_TRUE(db.Execute(undo));
            ASSERT_TRUE(db.Execute(("UPDATE schema_version SET version = " + std::to_string(version)).c_str()));
        }
        SqliteRecordArchive archive(folder.path(), kNow);
        bool ok = false;
        EXPECT_EQ(ArchiveData(archive, "VEL-Nori", kNow - 50, {"111", "222", "333"}, &ok), 2);
        EXPECT_TRUE(ok) << archive.LastError();
        EXPECT_EQ(ArchiveData(archive, "VEL-Kiri", kNow - 40, {"111"}, &ok), 0) << "another collector's";
        ASSERT_TRUE(archive.Begin(MakeDownload("VEL-Nori", kNow)));
        ASSERT_TRUE(archive.Add(MakeRecord(0, {0x01}, "9", "9\r\n", ArchivedFate::NotDelivered, 0)));
        EXPECT_TRUE(archive.Commit("failed", kNow, 0, nullptr)) << archive.LastError();
        std::vector<StoredDownload> list;
        ASSERT_TRUE(archive.ListDownloads({}, &list));
        EXPECT_EQ(list.size(), 4u);
    }
}

TEST(ArchiveStoreTest, AnArchiveOfANewerVersionIsLeftAsItIs) {
    TempFolder folder;
    { SqliteRecordArchive archive(folder.path(), kNow); }
    {
        SqliteDatabase db;
        ASSERT_TRUE(db.Open(folder.File("archive.db")));
        ASSERT_TRUE(db.Execute("UPDATE schema_version SET version = 99"));
    }
    SqliteRecordArchive archive(folder.path(), kNow);
    EXPECT_EQ(archive.TakeNotice(), "");
    EXPECT_FALSE(archive.Begin(MakeDownload("VEL-A", kNow)));
    EXPECT_NE(archive.LastError().find("newer Pendra"), std::string::npos) << archive.LastError();
    EXPECT_TRUE(AsideFiles(folder).empty());
}

TEST(ArchiveStoreTest, DownloadsOlderThanTheRetentionAreRemovedAtOpening) {
    struct Case {
        const char* conf;  // archive.conf, or nullptr for none
        int days;
        size_t kept;  // of downloads 400, 100 and 1 day old
        bool noticeOfConf;
    };
    const Case cases[] = {
        {nullptr, 365, 2, false},
        {"retention-days = 30\n", 30, 1, false},
        {"# keep all\nretention-days=0\n", 0, 3, false},
        {"retention-days = soon\n", 365, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conf ? c.conf : "no archive.conf");
        TempFolder folder;
        ASSERT_TRUE(SaveRetentionDays(folder.path(), 0));
        {
            SqliteRecordArchive archive(folder.path(), kNow);
            for (int64_t age : {400, 100, 1})
                ArchiveData(archive, "VEL-A", kNow - age * kDay, {std::to_string(age)});
            // What a program that ended mid-burst 100 days ago left of a collector never seen
            // since: nobody reads or copies it.
            auto received = archive.BeginReceiving(MakeDownload("VEL-B", kNow - 100 * kDay));
            ASSERT_TRUE(received);
            ASSERT_EQ(received->Write({MakeRecord(0, RawRecord("left"), "left", "left\r\n")}),
                      IReceivedRecords::Result::Written);
        }
        if (c.conf) {
            WriteBytes(folder.File("archive.conf"),
                       std::vector<uint8_t>(c.conf, c.conf + std::strlen(c.conf)));
        } else {
            std::filesystem::remove(folder.File("archive.conf"));
        }

        SqliteRecordArchive archive(folder.path(), kNow);
        EXPECT_EQ(archive.RetentionDays(), c.days);
        std::vector<std::string> notices;
        for (std::string n = archive.TakeNotice(); !n.empty(); n = archive.TakeNotice())
            notices.push_back(n);
        std::vector<StoredDownload> list;
        ASSERT_TRUE(archive.ListDownloads({}, &list));
        ASSERT_EQ(list.size(), c.kept);
        EXPECT_EQ(list.back().download.startedAt, kNow - (c.kept == 3   ? 400
                                                          : c.kept == 2 ? 100
                                                                        : 1) *
                                                             kDay);
        // The removed downloads' records went with them.
        std::vector<std::vector<std::string>> rows;
        ASSERT_TRUE(ParseCsv(Export(archive), &rows));
        EXPECT_EQ(rows.size(), 1 + c.kept);
        EXPECT_EQ(notices.size(), (c.kept < 3 ? 1u : 0u) + (c.noticeOfConf ? 1u : 0u));
        if (c.noticeOfConf) {
            ASSERT_FALSE(notices.empty());
            EXPECT_NE(notices[0].find("\"soon\" is not a number of days"), std::string::npos)
                << notices[0];
        }
        if (!c.conf) {
            EXPECT_NE(ReadText(folder.File("archive.conf")).find("retention-days = 365"),
                      std::string::npos);
        }
    }
}

// With a central database set, the retention keeps what has not been copied there yet; a
// copied download, and any download once the central database is no longer set, goes.
TEST(ArchiveStoreTest, DownloadsNotYetCopiedCentrallyOutliveTheRetention) {
    struct Case {
        const char* central;  // central.conf, or nullptr for none
        std::vector<std::string> kept;  // the data of the downloads left, newest first
    };
    const Case cases[] = {
        {"# the office\ncentral = host=db.example dbname=pendra user=station3\n", {"1", "100"}},
        {nullptr, {"1"}},
        {"central =\n", {"1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.central ? c.central : "no central.conf");
        TempFolder folder;
        ASSERT_TRUE(SaveRetentionDays(folder.path(), 30));
        {
            SqliteRecordArchive archive(folder.path(), kNow);
            for (int64_t age : {400, 100, 1})
                ArchiveData(archive, "VEL-A", kNow - age * kDay, {std::to_string(age)});
            // What a program that ended mid-burst 100 days ago left of a collector never seen
            // since: nobody reads or copies it.
            auto received = archive.BeginReceiving(MakeDownload("VEL-B", kNow - 100 * kDay));
            ASSERT_TRUE(received);
            ASSERT_EQ(received->Write({MakeRecord(0, RawRecord("left"), "left", "left\r\n")}),
                      IReceivedRecords::Result::Written);
        }
        {
            ArchiveCopySource source(folder.File(SqliteRecordArchive::kFileName));
            ASSERT_TRUE(source.Open()) << source.LastError();
            ASSERT_TRUE(source.MarkCopied(1)) << source.LastError();  // the 400 days old one
        }
        if (c.central)
            WriteBytes(folder.File("central.conf"), std::vector<uint8_t>(c.central, c.central + std::strlen(c.central)));
        SqliteRecordArchive archive(folder.path(), kNow);
        std::vector<StoredDownload> list;
        ASSERT_TRUE(archive.ListDownloads({}, &list));
        std::vector<std::string> kept;
        for (const StoredDownload& d : list) {
            std::vector<StoredRecord> records;
            ASSERT_TRUE(archive.ReadRecords(d.id, &records));
            ASSERT_EQ(records.size(), 1u);
            kept.push_back(records[0].record.data);
        }
        EXPECT_EQ(kept, c.kept);
        SqliteDatabase db;
        ASSERT_TRUE(db.Open(folder.File(SqliteRecordArchive::kFileName)));
        SqliteStatement left(db, "SELECT count(*) FROM records r JOIN downloads d ON d.id = r.download "
                                 "WHERE d.outcome = 'receiving'");
        ASSERT_TRUE(left.Step());
        EXPECT_EQ(left.Int(0), 0) << "the rows left receiving went with the retention";
    }
}

TEST(ArchiveStoreTest, AReadOnlySettingsFolderFailsTheDownloadWithAReason) {
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "an archive there already" : "no archive yet");
        TempFolder folder;
        if (existing) {
            SqliteRecordArchive archive(folder.path(), kNow);
            ArchiveData(archive, "VEL-A", kNow, {"1"});
        }
        std::filesystem::permissions(
            folder.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        if (::access(folder.path().c_str(), W_OK) == 0)
            GTEST_SKIP() << "this user may write into a read-only folder";
        SqliteRecordArchive archive(folder.path(), kNow);
        bool ok = true;
        ArchiveData(archive, "VEL-A", kNow, {"1"}, &ok);
        EXPECT_FALSE(ok);
        const std::string why = archive.LastError();
        EXPECT_NE(why.find(folder.File("archive.db")), std::string::npos) << why;
        EXPECT_NE(why.find(": "), std::string::npos) << why;  // with SQLite's reason
        EXPECT_TRUE(AsideFiles(folder).empty());
    }
}

}  // namespace
