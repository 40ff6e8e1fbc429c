// The download archive's cost: a 10,000-record burst download (each Add, then the one
// commit with its repeat checks and fsync), and one pushed record (Begin, Add, Commit).
// The archive lives in a folder of the temporary directory, on that disk.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "archive/ArchiveText.h"
#include "archive/ArchiveFixture.h"
#include "archive/SqliteRecordArchive.h"

namespace {

std::string FreshFolder(const char* name) {
    const auto folder = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder.string();
}

// Records as a burst of the simulator's generated records: 12 data bytes, a line of about 40.
std::vector<ArchivedRecord> MakeRecords(int count) {
    std::vector<ArchivedRecord> records;
    records.reserve(count);
    for (int i = 0; i < count; ++i) records.push_back(GeneratedRecord(i, 400000000 + i));
    return records;
}

ArchivedDownload MakeDownload(bool pushed) {
    ArchivedDownload d;
    d.collector = "VEL-Nori";
    d.shownName = "VEL-Nori[A1B2C3]";
    d.comPort = 5;
    d.pushed = pushed;
    d.startedAt = UnixTimeNow();
    d.settingsRecord.assign(812, '0');
    d.destinationPath = "/home/me/myData/2024_03/A1B2C3_20240305140709.txt";
    d.recordCount = 10000;
    return d;
}

// Arg: downloads of the same records already archived without an erase (each record of the
// timed download is then a repeat to look up).
void BM_ArchiveBurstDownload(benchmark::State& state) {
    const std::string folder = FreshFolder("pendra-bench-archive");
    SqliteRecordArchive archive(folder, UnixTimeNow());
    const std::vector<ArchivedRecord> records = MakeRecords(10000);
    const auto download = [&](double* addSeconds, double* commitSeconds) {
        const auto start = std::chrono::steady_clock::now();
        archive.Begin(MakeDownload(false));
        for (const ArchivedRecord& r : records) archive.Add(r);
        const auto added = std::chrono::steady_clock::now();
        int repeats = 0;
        if (!archive.Commit("ok", UnixTimeNow(), 10000, &repeats))
            state.SkipWithError(archive.LastError().c_str());
        const auto end = std::chrono::steady_clock::now();
        if (addSeconds) *addSeconds += std::chrono::duration<double>(added - start).count();
        if (commitSeconds) *commitSeconds += std::chrono::duration<double>(end - added).count();
    };
    for (int64_t i = 0; i < state.range(0); ++i) download(nullptr, nullptr);
    double add = 0, commit = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        download(&add, &commit);
        ++runs;
        archive.MarkErased();  // the next run repeats no more than the warm-up's
        state.PauseTiming();
        for (int64_t i = 0; i < state.range(0); ++i) download(nullptr, nullptr);
        state.ResumeTiming();
    }
    state.counters["add_us_per_record"] = add / runs / 10000 * 1e6;
    state.counters["commit_ms"] = commit / runs * 1e3;
    state.counters["us_per_record"] = (add + commit) / runs / 10000 * 1e6;
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ArchiveBurstDownload)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(5);

// A 2,000-record download's commit (Begin, Add, Commit with its repeat checks and fsync) on
// an empty archive and on one that holds 1,000,000 records already: 500 downloads of the same
// 2,000 records by 64 collectors alike (no erase), so that every record of the timed download
// has alike rows in the archive. Arg: records archived before.
void BM_ArchiveCommitWithFullArchive(benchmark::State& state) {
    const std::string folder = FreshFolder("pendra-bench-archive-full");
    SqliteRecordArchive archive(folder, UnixTimeNow());
    std::vector<ArchivedRecord> records = MakeRecords(2000);
    const auto commit = [&](const std::string& collector) {
        ArchivedDownload d = MakeDownload(false);
        d.collector = collector;
        d.recordCount = 2000;
        archive.Begin(d);
        for (const ArchivedRecord& r : records) archive.Add(r);
        int repeats = 0;
        if (!archive.Commit("ok", UnixTimeNow(), 2000, &repeats)) state.SkipWithError(archive.LastError().c_str());
        archive.Finished();
    };
    for (int64_t i = 0; i < state.range(0) / 2000; ++i) commit("VEL-" + std::to_string(i % 64));
    for (auto _ : state) commit("VEL-timed");
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ArchiveCommitWithFullArchive)->Arg(0)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(10);

// The archive's part of a "Synchronize all" of N collectors with 2,000 records each, their
// records alike: the deliveries one after another (Begin, Add, Detach), each download's
// commit on a thread of its own as soon as it is handed over, as the collectors' threads do;
// timed from the first Begin to the last commit. Arg: collectors.
void BM_ArchiveCommitManyCollectors(benchmark::State& state) {
    const int collectors = static_cast<int>(state.range(0));
    const std::vector<ArchivedRecord> records = MakeRecords(2000);
    for (auto _ : state) {
        state.PauseTiming();
        const std::string folder = FreshFolder("pendra-bench-archive-many");
        {
            SqliteRecordArchive archive(folder, UnixTimeNow());
            std::vector<std::thread> commits;
            commits.reserve(size_t(collectors));
            std::vector<int> failed(size_t(collectors), 0);
            state.ResumeTiming();
            for (int c = 0; c < collectors; ++c) {
                ArchivedDownload d = MakeDownload(false);
                d.collector = "VEL-" + std::to_string(c);
                d.recordCount = 2000;
                archive.Begin(d);
                for (const ArchivedRecord& r : records) archive.Add(r);
                std::shared_ptr<IDownloadCommit> commit = archive.Detach();
                commits.emplace_back([commit, &failed, c] {
                    int repeats = 0;
                    failed[size_t(c)] = commit && commit->Commit("ok", UnixTimeNow(), 2000, &repeats) ? 0 : 1;
                    if (commit) commit->Finished();
                });
            }
            for (auto& t : commits) t.join();
            state.PauseTiming();
            for (int f : failed)
                if (f) state.SkipWithError("a commit failed");
        }
        std::filesystem::remove_all(folder);
        state.ResumeTiming();
    }
    state.counters["us_per_record"] =
        benchmark::Counter(double(collectors) * 2000 * double(state.iterations()) * 1e-6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ArchiveCommitManyCollectors)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_ArchivePushedRecord(benchmark::State& state) {
    const std::string folder = FreshFolder("pendra-bench-archive-pushed");
    SqliteRecordArchive archive(folder, UnixTimeNow());
    const ArchivedRecord record = MakeRecords(1)[0];
    for (auto _ : state) {
        archive.Begin(MakeDownload(true));
        archive.Add(record);
        if (!archive.Commit("ok", UnixTimeNow(), 1, nullptr))
            state.SkipWithError(archive.LastError().c_str());
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ArchivePushedRecord)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
