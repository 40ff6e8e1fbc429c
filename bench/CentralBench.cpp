// The central database's copy: 100,000 archived records copied to a PostgreSQL server of the
// benchmark's own on this machine (a Unix socket), as its superuser and as a station's role
// (whose rows pass the row-level security check); and a 10,000-record burst synchronisation
// at line rate over a pseudo-terminal with the central option against the same without it,
// the copier meanwhile copying a backlog of 50,000 records.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "PtyLink.h"
#include "RecordFile.h"
#include "app/ConsoleHost.h"
#include "app/PendraDlg.h"
#include "archive/ArchiveText.h"
#include "archive/ArchiveFixture.h"
#include "archive/SqliteRecordArchive.h"
#include "central/CentralCopier.h"
#include "central/PostgresServer.h"
#include "device/DeviceComm.h"
#include "settings/SettingsStorage.h"
#include "settings/SettingsTable.h"

namespace {

// The process id in the folder name keeps two benchmark processes apart. Whatever an earlier run
// left under the same name is removed first, so the caller starts with an empty folder, which it
// removes itself at the end.
std::filesystem::path FreshFolder(const std::string& name) {
    const auto folder = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

// Downloads of `perDownload` records as a burst of the simulator's generated records.
void FillArchive(SqliteRecordArchive& archive, int downloads, int perDownload) {
    for (int d = 0; d < downloads; ++d) {
        ArchivedDownload download;
        download.collector = "VEL-Nori";
        download.shownName = "VEL-Nori[A1B2C3]";
        download.comPort = 5;
        download.startedAt = UnixTimeNow();
        download.settingsRecord.assign(812, '0');
        download.destinationPath = "/home/me/myData/2024_03/A1B2C3_20240305140709.txt";
        download.recordCount = perDownload;
        // One download goes through Begin, its Adds, Commit and Finished before the next one
        // begins.
        archive.Begin(download);
        // The second argument runs on across downloads, so no two records of the archive share it:
        // with 1,000 per download, record 5 of download 2 gets 400002005. The first argument
        // starts again at 0 in each download.
        for (int i = 0; i < perDownload; ++i) archive.Add(GeneratedRecord(i, 400000000 + d * perDownload + i));
        archive.Commit("ok", UnixTimeNow(), perDownload, nullptr);
        archive.Finished();
    }
}

// Polls on the caller's thread, about once a millisecond. The condition is tested before the
// clock, so one that already holds gives true even with a timeout of 0, and one that comes true
// during the last sleep still counts.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Arg 0: as the superuser; 1: as a station's role.
void BM_CentralCopy100000(benchmark::State& state) {
    // Declared first and so destroyed last: the server outlives the archive and the copier that
    // use it.
    PostgresServer server;
    if (!server.ok()) {
        state.SkipWithError(server.Problem().c_str());
        return;
    }
    std::string conninfo = server.Conninfo();
    const std::string passfile = (FreshFolder("pendra-bench-pgpass") / "pgpass").string();
    if (state.range(0) == 1) {
        std::string why;
        // Done over the superuser's connection and before the GRANTs, which fail unless the tables
        // they name exist.
        CentralCopier::PrepareDatabase(conninfo, &why);
        server.Sql("CREATE ROLE station1 LOGIN PASSWORD 'p'; GRANT SELECT ON pendra_schema TO station1; "
                   "GRANT INSERT ON stations, downloads, records TO station1");
        // The fields are host, port, database, user and password; the stars match any server and
        // database. The temporary stream closes at the end of the statement, so the file is
        // complete before its permissions change.
        std::ofstream(passfile) << "*:*:*:station1:p\n";
        // libpq ignores a password file that group or others can access.
        std::filesystem::permissions(passfile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        conninfo = server.Conninfo("station1") + " passfile=" + passfile;
    }
    const auto folder = FreshFolder("pendra-bench-central");
    SaveRetentionDays(folder.string(), 0);
    SqliteRecordArchive archive(folder.string(), UnixTimeNow());
    // 100 downloads of 1,000 make the 100,000 records that the wait and the rate below count on;
    // change them together.
    FillArchive(archive, 100, 1000);
    for (auto _ : state) {
        CentralCopierSettings settings;
        settings.options = {conninfo, "bench"};
        settings.archivePath = archive.Path();
        CentralCopier copier(settings, [](const std::string& text) { std::fputs(text.c_str(), stderr); });
        // The clock starts before Start, so what the copier does before its first record counts
        // too. A wall time of 4 s would give 25,000 records per second.
        const auto start = std::chrono::steady_clock::now();
        copier.Start(&archive);
        if (!WaitFor([&] { return copier.Copied().records >= 100000; }, 600000))
            state.SkipWithError("not everything was copied");
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(wall);
        state.counters["records_per_s"] = 100000 / wall;
        state.counters["downloads"] = double(copier.Copied().downloads);
    }
    std::filesystem::remove_all(folder);
    // The password file's folder is created for both arguments, so it is removed for both.
    std::filesystem::remove_all(std::filesystem::path(passfile).parent_path());
}
BENCHMARK(BM_CentralCopy100000)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Answers with an empty list instead of nullopt, so the machine's own devices stay out of the run;
// COM5 comes from ports.map instead.
class NoPorts : public IDeviceEnumerator {
public:
    std::optional<std::vector<DeviceSetEntry>> PresentDevices() override { return std::vector<DeviceSetEntry>{}; }
};

// Arg 0: the archive only; 1: with the central option, the copier copying a backlog meanwhile.
void BM_BurstSync10000WithCentral(benchmark::State& state) {
    const bool central = state.range(0) == 1;
    // Stays null for Arg 0, which needs no PostgreSQL at all.
    std::unique_ptr<PostgresServer> server;
    if (central) {
        server = std::make_unique<PostgresServer>();
        if (!server->ok()) {
            state.SkipWithError(server->Problem().c_str());
            return;
        }
    }
    const auto folder = FreshFolder("pendra-bench-central-sync");
    setenv("HOME", folder.c_str(), 1);
    std::filesystem::create_directories(folder / "myData");
    SetProgramFolder(folder.string());
    SaveRetentionDays(folder.string(), 0);
    SqliteRecordArchive archive(folder.string(), UnixTimeNow());
    // 50 downloads of 1,000 records, filled in for both arguments so that both synchronise into an
    // archive of the same size.
    FillArchive(archive, 50, 1000);  // not yet copied
    velsim::CollectorConfig config;
    config.paceAtLineRate = true;
    velsim::SimulatedCollector sim(config);
    sim.SetRecords(velsim::GenerateRecords(10000, 0));
    velsim::PtyLink link(sim);
    // Has to be written before Connect(5), which needs the pseudo-terminal's path for COM5.
    std::ofstream(folder / "ports.map") << "COM5 " << link.SlavePath() << " QuorVex VEL\n";
    NoPorts devices;
    ConsoleHost host;
    CPendraDlg dlg(&host, &devices);
    dlg.SetArchive(&archive);
    host.SetDialog(&dlg);
    host.Start();
    g_device.ResumeCommands();
    // The device gets its dialog before the port is opened, and the dialog hears of the port only
    // once Connect has succeeded.
    g_device.mainDlg = &dlg;
    if (g_device.Connect(5) == kConnectOk) dlg.OnPortConnected(5);
    g_setBurst[5] = '1';
    g_setPath.Set(5, (folder / "out.txt").string());
    std::unique_ptr<CentralCopier> copier;
    if (central) {
        CentralCopierSettings settings;
        settings.options = {server->Conninfo(), "bench"};
        settings.archivePath = archive.Path();
        copier = std::make_unique<CentralCopier>(settings, [](const std::string& text) { std::fputs(text.c_str(), stderr); });
        // Started last, just before the timed loop, so that the backlog is still being copied when
        // the synchronisation begins.
        copier->Start(&archive);
    }
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // Only this call lies between the two clock readings; connecting and filling the archive
        // stay out of the time.
        dlg.SyncPort(5);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(wall);
        state.counters["wall_s"] = wall;
        if (copier) {
            // What the copier did while the synchronisation ran, then the download itself.
            state.counters["records_copied_during"] = double(copier->Copied().records);
            // 60,000 is the backlog of 50,000 plus the 10,000 records just downloaded. The
            // iteration time is already set, so this wait does not enter it; after 120 s the
            // counter shows how far the copier got.
            WaitFor([&] { return copier->Copied().records >= 60000; }, 120000);
            state.counters["records_copied_after"] = double(copier->Copied().records);
        }
    }
    // The copier stops while the archive, the dialog and the server are all still there.
    if (copier) copier->Stop();
    dlg.Shutdown();
    host.Stop();
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_BurstSync10000WithCentral)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
