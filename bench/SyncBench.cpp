// End-to-end timing over a pseudo-terminal, the simulator pacing its bytes at 115200 baud:
// a burst synchronisation of 10,000 records against the line-rate bound, and a normal-mode
// synchronisation of 200 records per record. Also the benchmark process's memory before and
// with one connected port (the memory of pendra-sync itself at rest is in ScaleBench.cpp).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "PtyLink.h"
#include "RecordFile.h"
#include "app/ConsoleHost.h"
#include "app/PendraDlg.h"
#include "device/DeviceComm.h"
#include "settings/SettingsStorage.h"
#include "settings/SettingsTable.h"

namespace {

constexpr double kByteSeconds = 10.0 / 115200.0;  // start bit, 8 data bits, stop bit

long ResidentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

class NoPorts : public IDeviceEnumerator {
public:
    std::optional<std::vector<DeviceSetEntry>> PresentDevices() override { return std::vector<DeviceSetEntry>{}; }
};

struct Bench {
    std::filesystem::path folder;
    std::unique_ptr<velsim::SimulatedCollector> sim;
    std::unique_ptr<velsim::PtyLink> link;
    NoPorts devices;
    std::unique_ptr<ConsoleHost> host;
    std::unique_ptr<CPendraDlg> dlg;

    Bench(int records, char burst) {
        folder = std::filesystem::temp_directory_path() / ("pendra-bench-sync-" + std::to_string(getpid()));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        setenv("HOME", folder.c_str(), 1);
        std::filesystem::create_directories(folder / "myData");
        SetProgramFolder(folder.string());
        velsim::CollectorConfig config;
        config.paceAtLineRate = true;
        sim = std::make_unique<velsim::SimulatedCollector>(config);
        sim->SetRecords(velsim::GenerateRecords(records, 0));
        link = std::make_unique<velsim::PtyLink>(*sim);
        std::ofstream(folder / "ports.map") << "COM5 " << link->SlavePath() << " QuorVex VEL\n";
        host = std::make_unique<ConsoleHost>();
        dlg = std::make_unique<CPendraDlg>(host.get(), &devices);
        host->SetDialog(dlg.get());
        host->Start();
        g_device.ResumeCommands();
        g_device.mainDlg = dlg.get();
        if (g_device.Connect(5) == kConnectOk) dlg->OnPortConnected(5);
        g_setBurst[5] = burst;
        g_setPath.Set(5, (folder / "out.txt").string());
    }
    ~Bench() {
        dlg->Shutdown();
        host->Stop();
        std::filesystem::remove_all(folder);
    }
};

void BM_BurstSync10000(benchmark::State& state) {
    Bench bench(10000, '1');
    const double blockBytes = double(velsim::EncodeBlock(bench.sim->Records(), false).size());
    // Command bytes are written 10 ms apart: W, N, GS1, P, GS0, GMB0.
    const double fixedSeconds = 13 * 0.010;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        bench.dlg->SyncPort(5);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double bound = blockBytes * kByteSeconds + fixedSeconds;
        state.SetIterationTime(wall);
        state.counters["wall_s"] = wall;
        state.counters["line_rate_bound_s"] = bound;
        state.counters["ratio"] = wall / bound;
        state.counters["block_bytes"] = blockBytes;
    }
    state.counters["resident_KiB_after"] = double(ResidentKiB());
}
BENCHMARK(BM_BurstSync10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_NormalSync200(benchmark::State& state) {
    Bench bench(200, '0');
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        bench.dlg->SyncPort(5);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(wall);
        state.counters["ms_per_record"] = wall * 1000.0 / 200.0;
        // Each request "p<hex>#" is written a byte at a time, each byte followed by its 10 ms
        // pause: records 0-15 take 3 bytes, records 16-199 take 4.
        int requestBytes = 0;
        for (int i = 0; i < 200; ++i) requestBytes += std::snprintf(nullptr, 0, "p%X#", unsigned(i));
        state.counters["request_pause_ms_per_record"] = requestBytes * 10.0 / 200.0;
    }
}
BENCHMARK(BM_NormalSync200)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_MemoryAtRestAndPerPort(benchmark::State& state) {
    for (auto _ : state) {
        const long before = ResidentKiB();
        Bench bench(0, '1');
        state.counters["resident_KiB_with_one_port"] = double(ResidentKiB());
        state.counters["resident_KiB_at_start"] = double(before);
        state.counters["block_buffer_KiB_per_port_reserved"] = double(kBlockBufferSize / 1024);
    }
}
BENCHMARK(BM_MemoryAtRestAndPerPort)->Iterations(1);

}  // namespace
