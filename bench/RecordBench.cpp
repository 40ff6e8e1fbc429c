// Decoding and formatting: a 10,000-record burst block in memory, every record decoded
// and formatted with serial, type, time and delimiters.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>

#include "RecordFile.h"
#include "SimulatedCollector.h"
#include "device/BlockBuffer.h"
#include "settings/SettingsStorage.h"
#include "settings/SettingsTable.h"
#include "settings/SyncData.h"
#include "sync/DecodedRecord.h"
#include "sync/RecordDecoder.h"

namespace {
// Setup runs once before the timed loop, so the figures cover only decoding and formatting, with
// the encoded block staying in memory throughout.
void BM_DecodeAndFormatBurst(benchmark::State& state) {
    const auto folder = std::filesystem::temp_directory_path() / "pendra-bench-records";
    std::filesystem::create_directories(folder);
    // Set before data is constructed, because constructing a CSyncData can write the default
    // common settings file into this folder.
    SetProgramFolder(folder.string());
    CSyncData data;
    const int port = 3;
    const int records = 10000;
    auto block = velsim::EncodeBlock(velsim::GenerateRecords(records, 4), false);
    // The buffer must exist before the copy below, which writes through its pointer.
    AllocateBlockBuffer(port);
    std::memcpy(g_dataBuf[port].load(), block.data(), block.size());
    g_dataLength[port] = int32_t(block.size());
    g_longLength[port] = 0;
    g_setBurst[port] = '1';
    g_setAttachSerial[port] = '1';
    g_setAttachType[port] = '1';
    g_setAttachTime[port] = '1';
    g_setOpt1033[port] = '1';
    g_setDataDelim[port] = '3';
    g_setRecordDelim[port] = '4';
    int64_t bytes = 0;
    for (auto _ : state) {
        // Every iteration restarts at offset 3; the inner loop passes no record index, so readPos
        // alone carries the position from record to record.
        int32_t readPos = 3;
        for (int i = 0; i < records; ++i) {
            if (DecodeRecordAt(port, readPos) == DecodeResult::Decoded) bytes += data.FormatLine(port);
        }
        benchmark::DoNotOptimize(g_outLine[0]);
    }
    // Five iterations, for example, report 50,000 items.
    state.SetItemsProcessed(int64_t(state.iterations()) * records);
    // The total spans all iterations; kIsRate divides it by elapsed time, giving bytes per second.
    state.counters["line_bytes"] = benchmark::Counter(double(bytes), benchmark::Counter::kIsRate);
    ReleaseBlockBuffer(port);
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_DecodeAndFormatBurst)->Unit(benchmark::kMillisecond);
}  // namespace
