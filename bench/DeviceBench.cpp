// Figures of the device link: the receive state machine's throughput, and the receive
// thread's CPU use while it watches idle open ports.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "PtyLink.h"
#include "RecordFile.h"
#include "device/BlockBuffer.h"
#include "device/ComThread.h"
#include "device/DeviceComm.h"
#include "settings/SettingsStorage.h"

namespace {

// Bytes per second through OnReceivedByte, fed a 1 MiB burst block at a time.
void BM_OnReceivedByteBurst(benchmark::State& state) {
    ResetPortTables();
    AllocateBlockBuffer(1);
    const int32_t size = 1 << 20;
    std::vector<uint8_t> block(static_cast<size_t>(size), 0x41);
    // The length goes in high byte first and counts the three header bytes too: 1,048,576 is
    // 0x100000, so the bytes are 0x10, 0x00, 0x00.
    block[0] = uint8_t(size >> 16);
    block[1] = uint8_t(size >> 8);
    block[2] = uint8_t(size);
    for (auto _ : state) {
        // Each pass puts the port back to waiting for a header with nothing received; otherwise
        // the next block's first bytes would not be read as its length.
        g_rxState[1] = kRxBurstHeader;
        g_dataLength[1] = 0;
        for (uint8_t b : block) g_device.OnReceivedByte(1, b);
        benchmark::DoNotOptimize(g_dataLength[1].load());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
    ReleaseBlockBuffer(1);
}
BENCHMARK(BM_OnReceivedByteBurst)->Unit(benchmark::kMillisecond);

// CPU time the thread has used so far, so callers take the difference of two readings. Gives 0
// when the thread's clock cannot be had.
double ThreadCpuSeconds(pthread_t thread) {
    clockid_t clock;
    if (pthread_getcpuclockid(thread, &clock) != 0) return 0;
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The receive thread's share of one core while 8 open ports stay silent for 10 s, over
// real pseudo-terminals and the termios transport.
void BM_ReceiveThreadIdleCpu(benchmark::State& state) {
    const auto folder = std::filesystem::temp_directory_path() / "pendra-bench-idle";
    std::filesystem::create_directories(folder);
    SetProgramFolder(folder.string());
    ResetPortTables();
    std::vector<std::unique_ptr<velsim::SimulatedCollector>> sims;
    std::vector<std::unique_ptr<velsim::PtyLink>> links;
    {
        // The inner block closes the stream, so the whole map is on disk before the first Connect.
        std::ofstream map(folder / "ports.map", std::ios::trunc);
        for (int i = 0; i < 8; ++i) {
            sims.push_back(std::make_unique<velsim::SimulatedCollector>());
            // The link refers to its collector, which stays in place when the vector grows because
            // the vector holds pointers. Links are declared after the collectors and so go first.
            links.push_back(std::make_unique<velsim::PtyLink>(*sims.back()));
            map << "COM" << (20 + i) << " " << links.back()->SlavePath() << "\n";
        }
    }
    for (int i = 0; i < 8; ++i) {
        if (g_device.Connect(20 + i) != kConnectOk) {
            state.SkipWithError("a simulated collector did not connect");
            return;
        }
    }
    const double seconds = double(state.range(0));
    for (auto _ : state) {
        pthread_t thread = g_device.receiveThread->NativeHandle();
        const double cpu0 = ThreadCpuSeconds(thread);
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // For example, 0.05 s of CPU over 10 s of wall time is 0.5 percent.
        state.counters["cpu_percent_of_one_core"] = 100.0 * (ThreadCpuSeconds(thread) - cpu0) / wall;
        state.SetIterationTime(wall);
    }
    for (int i = 0; i < 8; ++i) {
        // The ports are closed while the receive thread still runs; the thread is stopped after
        // the last one.
        g_device.ClosePort(20 + i);
        g_portState[20 + i] = 0;
    }
    g_device.StopReceiveThread();
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ReceiveThreadIdleCpu)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
