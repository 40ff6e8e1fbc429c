// Many collectors at once, measured on whole processes: vel-sim collectors on
// pseudo-terminals pacing their bytes at 115200 baud, and pendra-sync runs whose every
// output line is time-stamped as it arrives through a pipe. Each figure is a ratio taken in
// one run:
//   - start-up to "Initialization has finished.." with 64 connected ports against one port
//     plus the protocol's own pauses of the 63 others; "Synchronize all" of 64 collectors
//     with 100 records each, every line delivered;
//   - "Synchronize all" of N collectors with 2,000 records each against the slowest of them
//     alone, in burst mode (N = 8 to 64, the collectors' records alike or each its own, and
//     with 1,000,000 records archived before) and in normal mode (N = 8 and 64), with the
//     peak memory of each run;
//   - the CPU of an idle pendra-sync --watch with 32 connected silent ports over 20 s;
//   - the memory of an idle pendra-sync --watch with no port;
//   - the peak memory of pendra-sync synchronising one 233,000-record (4 MiB) burst.
// The collectors pace with --pace-batch 1000 (the bytes due written once a millisecond), so
// many of them cost the machine little and the figures measure Pendra, not the simulator.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RecordFile.h"
#include "SimulatedCollector.h"
#include "archive/SqliteRecordArchive.h"
#include "archive/ArchiveText.h"
#include "device/PortTables.h"
#include "settings/SettingsStorage.h"
#include "settings/SettingsTable.h"
#include "settings/SyncData.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr double kByteSeconds = 10.0 / 115200.0;  // start bit, 8 data bits, stop bit
constexpr double kByteGapSeconds = 0.010;         // the pause after every command byte
constexpr const char* kVersion = "V1.0023";
constexpr const char* kFriendlyName = "QuorVex VEL USB collector";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A child process whose standard output and error come through one pipe; every line is
// kept with the moment it was read.
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::string>& environment = {}) {
        std::vector<std::string> argvText = {program};
        argvText.insert(argvText.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argvText) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envText;
        for (char** e = environ; *e; ++e) envText.emplace_back(*e);
        envText.insert(envText.end(), environment.begin(), environment.end());
        std::vector<char*> envp;
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);

        int fds[2];
        // Close-on-exec, so that no other child holds this pipe open after this one ends.
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        started_ = Clock::now();
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        reader_ = std::thread([this, fd = fds[0]] { Read(fd); });
    }
    ~Child() {
        if (Running()) {
            ::kill(pid_, SIGKILL);
            Wait(milliseconds(5000));
        }
        if (reader_.joinable()) reader_.join();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return pid_; }
    Clock::time_point Started() const { return started_; }

    // The moment the first line holding `text` arrived, waiting for it up to `timeout`.
    std::optional<Clock::time_point> WaitForLine(const std::string& text, Clock::duration timeout) {
        std::unique_lock guard(lock_);
        std::optional<Clock::time_point> found;
        changed_.wait_for(guard, timeout, [&] {
            for (const auto& [when, line] : lines_)
                if (line.find(text) != std::string::npos) {
                    found = when;
                    return true;
                }
            return ended_;
        });
        return found;
    }
    std::string FirstLine(Clock::duration timeout) {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, timeout, [&] { return !lines_.empty() || ended_; });
        return lines_.empty() ? std::string() : lines_.front().second;
    }
    std::string TimedOutput(Clock::time_point from) {
        std::lock_guard guard(lock_);
        std::string text;
        for (const auto& entry : lines_) text += std::to_string(Seconds(entry.first - from)) + " " + entry.second + "\n";
        return text;
    }
    std::string Output() {
        std::lock_guard guard(lock_);
        std::string text;
        for (const auto& entry : lines_) text += entry.second + "\n";
        return text + partial_;
    }

    void Signal(int signal) {
        if (Running()) ::kill(pid_, signal);
    }
    bool Running() {
        if (pid_ <= 0 || status_ != -1) return false;
        int status = 0;
        struct rusage usage {};
        if (::wait4(pid_, &status, WNOHANG, &usage) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            usage_ = usage;
            return false;
        }
        SampleHighWater();
        return true;
    }
    // The exit status, or -1 when the process did not end within `timeout` (it is then
    // killed).
    int Wait(Clock::duration timeout) {
        const auto end = Clock::now() + timeout;
        while (Running()) {
            if (Clock::now() > end) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                status_ = -2;
                return -1;
            }
            std::this_thread::sleep_for(milliseconds(5));
        }
        return status_;
    }
    // Reads the process's own high-water mark of resident memory while it runs.
    void SampleHighWater() {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0) highWaterKiB_ = std::max(highWaterKiB_, std::atol(line.c_str() + 6));
    }
    // The peak resident memory of the ended process, MiB: its own high-water mark as last
    // read while it ran (Wait reads it every 5 ms). Its ru_maxrss is no figure of its own: a
    // child spawned by posix_spawn shares this process's memory until its exec, and the
    // kernel keeps that memory's peak as the child's.
    double PeakMiB() const { return highWaterKiB_ > 0 ? double(highWaterKiB_) / 1024.0 : double(usage_.ru_maxrss) / 1024.0; }
    // CPU seconds of the ended process, all its threads.
    double CpuSeconds() const {
        auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
        return s(usage_.ru_utime) + s(usage_.ru_stime);
    }

private:
    void Read(int fd) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            const auto now = Clock::now();
            std::lock_guard guard(lock_);
            partial_.append(buffer, size_t(n));
            size_t newline;
            while ((newline = partial_.find('\n')) != std::string::npos) {
                std::string line = partial_.substr(0, newline);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                lines_.emplace_back(now, std::move(line));
                partial_.erase(0, newline + 1);
            }
            changed_.notify_all();
        }
        ::close(fd);
        std::lock_guard guard(lock_);
        ended_ = true;
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    Clock::time_point started_;
    int status_ = -1;
    struct rusage usage_ {};
    long highWaterKiB_ = 0;  // VmHWM, KiB
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::pair<Clock::time_point, std::string>> lines_;
    std::string partial_;
    bool ended_ = false;
};

// Generated records whose data (of the same length) also names the collector: no two
// collectors have a record alike.
std::vector<velsim::SimRecord> DistinctRecords(int com, int records) {
    std::vector<velsim::SimRecord> all = velsim::GenerateRecords(records, 0);
    for (size_t i = 0; i < all.size(); ++i) {
        char data[32];
        std::snprintf(data, sizeof data, "%03d%09lld", com % 1000, (400000000LL + static_cast<long long>(i) * 7919) % 1000000000LL);
        all[i].data.assign(data, data + std::char_traits<char>::length(data));
    }
    return all;
}

std::string Lines(const std::vector<velsim::SimRecord>& records) {
    std::string out;
    for (const auto& r : records) {
        out.append(r.data.begin(), r.data.end());
        out += "\r\n";
    }
    return out;
}

std::string Identity(int com) {
    char text[16];
    std::snprintf(text, sizeof text, "QV1A%06d", com);
    return text;
}

// The lines of generated records under the default settings: the data and CR+LF.
std::string ExpectedLines(int records) {
    std::string out;
    for (const auto& r : velsim::GenerateRecords(records, 0)) {
        out.append(r.data.begin(), r.data.end());
        out += "\r\n";
    }
    return out;
}

std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Simulated collectors, each on a pseudo-terminal of its own, paced at the line rate (or,
// not `paced`, as fast as the pseudo-terminal takes the bytes).
struct Collectors {
    struct One {
        int com;
        std::unique_ptr<Child> process;
        std::string device;
    };
    std::vector<One> all;

    // `recordFolder`: each collector's records are its own (DistinctRecords), written there;
    // otherwise every collector has the same generated records.
    Collectors(int firstCom, int count, int records, bool paced = true, const std::filesystem::path& recordFolder = {}) {
        for (int i = 0; i < count; ++i) {
            const int com = firstCom + i;
            std::vector<std::string> args{"--identity", Identity(com), "--version", kVersion};
            if (recordFolder.empty()) {
                args.insert(args.end(), {"--generate", std::to_string(records)});
            } else {
                const auto file = recordFolder / ("COM" + std::to_string(com) + ".records");
                std::ofstream(file, std::ios::binary) << velsim::FormatRecords(DistinctRecords(com, records));
                args.insert(args.end(), {"--records", file.string()});
            }
            if (paced) args.insert(args.end(), {"--pace-batch", "1000"});
            all.push_back({com, std::make_unique<Child>(VEL_SIM_BIN, args), ""});
        }
        for (auto& c : all) c.device = c.process->FirstLine(std::chrono::seconds(20));
    }
    ~Collectors() {
        for (auto& c : all) c.process->Signal(SIGTERM);
        for (auto& c : all) c.process->Wait(std::chrono::seconds(5));
    }
    bool Ready() const {
        return std::all_of(all.begin(), all.end(), [](const One& c) { return c.device.rfind("/dev/", 0) == 0; });
    }
};

// A settings folder for one pendra-sync run: the ports it is to see, and for each of their
// collectors a settings file with its own output file.
class Setup {
public:
    Setup(const std::filesystem::path& root, const std::string& name) : folder_(root / name) {
        std::filesystem::create_directories(folder_ / "config");
        std::filesystem::create_directories(folder_ / "home");
        std::filesystem::create_directories(folder_ / "out");
        std::ofstream(folder_ / "config" / "ports.map");
    }

    void AddCollector(const Collectors::One& c, char burst) {
        SetProgramFolder((folder_ / "config").string());
        CSyncData data;  // writes the default common file the first time
        const int slot = 200;
        for (auto& byte : g_modelReply[slot]) byte = 0;
        const std::string identity = Identity(c.com);
        StoreIdent(g_modelReply[slot], reinterpret_cast<const uint8_t*>(identity.data()), identity.size());
        data.LoadSettings(slot);
        g_setPath.Set(slot, OutputFile(c.com).string());
        g_setBurst[slot] = burst;
        g_settingsSlot = slot;
        data.SaveSettings();
        std::ofstream(folder_ / "config" / "ports.map", std::ios::app)
            << "COM" << c.com << " " << c.device << " " << kFriendlyName << "\n";
        coms_.push_back(c.com);
    }

    std::filesystem::path OutputFile(int com) const { return folder_ / "out" / ("COM" + std::to_string(com) + ".txt"); }

    std::unique_ptr<Child> Start(const std::string& mode) {
        for (int com : coms_) std::filesystem::remove(OutputFile(com));
        return std::make_unique<Child>(
            PENDRA_SYNC_BIN,
            std::vector<std::string>{"--folder", (folder_ / "config").string(), "--assume-yes", mode},
            std::vector<std::string>{"HOME=" + (folder_ / "home").string()});
    }

    // How many of the collectors' files hold exactly the lines of their records.
    int FilesComplete(int records) const {
        const std::string expected = ExpectedLines(records);
        int complete = 0;
        for (int com : coms_)
            if (ReadText(OutputFile(com)) == (distinct_ ? Lines(DistinctRecords(com, records)) : expected)) ++complete;
        return complete;
    }
    // The collectors' records are their own (DistinctRecords).
    void SetDistinct() { distinct_ = true; }
    std::filesystem::path ConfigFolder() const { return folder_ / "config"; }

private:
    std::filesystem::path folder_;
    std::vector<int> coms_;
    bool distinct_ = false;
};

// One pendra-sync --sync-all run, timed from its start to "Initialization has finished.."
// and from the synchronisation timer to the "finished" box.
struct SyncRun {
    bool ok = false;
    double startupSeconds = 0;
    double syncSeconds = 0;
    int filesComplete = 0;
    std::string failure;
};

SyncRun RunSyncAll(Setup& setup, int records, Clock::duration timeout, double* peakMiB = nullptr) {
    SyncRun run;
    auto pendra = setup.Start("--sync-all");
    const auto initialised = pendra->WaitForLine("Initialization has finished..", timeout);
    const auto syncStart = pendra->WaitForLine("Timer happened[2,", timeout);
    const auto finished = pendra->WaitForLine("Synchronization has been finished !!!", timeout);
    pendra->SampleHighWater();  // past its peak: every commit is done
    const int status = pendra->Wait(std::chrono::seconds(30));
    if (!initialised || !syncStart || !finished || status != 0) {
        run.failure = "pendra-sync exit " + std::to_string(status) + ":\n" + pendra->Output();
        return run;
    }
    if (peakMiB) *peakMiB = pendra->PeakMiB();
    if (std::getenv("PENDRA_BENCH_TRACE")) std::fprintf(stderr, "%s", pendra->TimedOutput(*syncStart).c_str());
    run.startupSeconds = Seconds(*initialised - pendra->Started());
    run.syncSeconds = Seconds(*finished - *syncStart);
    run.filesComplete = setup.FilesComplete(records);
    run.ok = true;
    return run;
}

std::filesystem::path BenchFolder(const std::string& name) {
    auto folder =
        std::filesystem::temp_directory_path() / ("pendra-bench-scale-" + std::to_string(getpid()) + "-" + name);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

struct FolderGuard {
    std::filesystem::path path;
    ~FolderGuard() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// The protocol's own pauses of connecting one port: the command bytes of the connection (W,
// M, IV, w1#), each followed by its 10 ms pause. The replies arrive within the pause after
// their command's last byte.
constexpr double kConnectPauseSeconds = (1 + 1 + 2 + 3) * kByteGapSeconds;

void BM_Startup64AndSyncAll64x100(benchmark::State& state) {
    constexpr int kPorts = 64, kRecords = 100;
    FolderGuard folder{BenchFolder("64")};
    for (auto _ : state) {
        Collectors collectors(10, kPorts, kRecords);
        if (!collectors.Ready()) {
            state.SkipWithError("vel-sim did not start");
            return;
        }
        Setup one(folder.path, "one"), many(folder.path, "many");
        one.AddCollector(collectors.all[0], '1');
        for (const auto& c : collectors.all) many.AddCollector(c, '1');

        const SyncRun single = RunSyncAll(one, kRecords, std::chrono::seconds(60));
        const SyncRun all = RunSyncAll(many, kRecords, std::chrono::seconds(180));
        if (!single.ok || !all.ok) {
            state.SkipWithError((single.ok ? all.failure : single.failure).c_str());
            return;
        }
        const double perPort = kConnectPauseSeconds;
        const double startupBound = single.startupSeconds + (kPorts - 1) * perPort;
        state.SetIterationTime(all.syncSeconds);
        state.counters["startup_1_s"] = single.startupSeconds;
        state.counters["startup_64_s"] = all.startupSeconds;
        state.counters["pauses_per_port_ms"] = perPort * 1000.0;
        state.counters["startup_bound_s"] = startupBound;
        state.counters["startup_ratio"] = all.startupSeconds / startupBound;
        state.counters["extra_per_port_ms"] =
            ((all.startupSeconds - single.startupSeconds) / (kPorts - 1) - perPort) * 1000.0;
        state.counters["sync_1_s"] = single.syncSeconds;
        state.counters["sync_64_s"] = all.syncSeconds;
        state.counters["sync_ratio"] = all.syncSeconds / single.syncSeconds;
        state.counters["files_complete"] = all.filesComplete;
        state.counters["files"] = kPorts;
        if (all.filesComplete != kPorts) state.SkipWithError("not every line was delivered");
    }
}
BENCHMARK(BM_Startup64AndSyncAll64x100)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The peak resident memory (its own VmHWM) of pendra-sync synchronising one burst of 233,000
// records, a full 4 MiB block, with the archive kept: goal the block plus 16 MiB.
void BM_BurstPeakMemory233000(benchmark::State& state) {
    constexpr int kRecords = 233000;
    FolderGuard folder{BenchFolder("peak")};
    for (auto _ : state) {
        Collectors collectors(30, 1, kRecords, false);
        if (!collectors.Ready()) {
            state.SkipWithError("vel-sim did not start");
            return;
        }
        Setup alone(folder.path, "alone");
        alone.AddCollector(collectors.all[0], '1');
        double peak = 0;
        const SyncRun run = RunSyncAll(alone, kRecords, std::chrono::seconds(600), &peak);
        if (!run.ok || run.filesComplete != 1) {
            state.SkipWithError(run.ok ? "the collector's file is not complete" : run.failure.c_str());
            return;
        }
        state.SetIterationTime(run.syncSeconds);
        state.counters["records"] = kRecords;
        state.counters["peak_rss_mib"] = peak;
        state.counters["goal_mib"] = 4 + 16;
    }
}
BENCHMARK(BM_BurstPeakMemory233000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// "Synchronize all" of N collectors against the slowest of `singles` of them alone. In burst
// mode each collector is synchronised alone; in normal mode (about 100 s a collector) one is.
// The collectors have the same generated records, or (`distinct`) each its own; the archive
// of the "Synchronize all" run may hold `archivedBefore` records already (downloads of
// 2,000 records alike by 64 other collectors, never erased).
struct SyncAllCase {
    char burst = '1';
    int singles = 2;
    int ports = 8;
    bool distinct = false;
    int archivedBefore = 0;
};

void FillArchive(const std::filesystem::path& folder, int records) {
    SqliteRecordArchive archive(folder.string(), UnixTimeNow());
    std::vector<ArchivedRecord> kept;
    for (const auto& r : velsim::GenerateRecords(2000, 0)) {
        ArchivedRecord a;
        a.index = static_cast<int32_t>(kept.size());
        a.raw = velsim::EncodeRecord(r, false);
        a.typeCode = r.type & 0x3F;
        a.data.assign(r.data.begin(), r.data.end());
        a.stamp = r.stamp;
        a.line = a.data + "\r\n";
        kept.push_back(std::move(a));
    }
    for (int i = 0; i < records / 2000; ++i) {
        ArchivedDownload d;
        d.collector = "QV9Z" + std::to_string(i % 64);
        d.shownName = "VEL-Palu[" + d.collector + "]";
        d.comPort = 1 + i % 64;
        d.startedAt = UnixTimeNow();
        d.destinationPath = "/nowhere/" + d.collector + ".txt";
        d.recordCount = 2000;
        archive.Begin(d);
        for (const ArchivedRecord& r : kept) archive.Add(r);
        int repeats = 0;
        archive.Commit("ok", UnixTimeNow(), 2000, &repeats);
        archive.Finished();
    }
}

void SyncAllAgainstSlowest(benchmark::State& state, const SyncAllCase& c) {
    constexpr int kRecords = 2000;
    FolderGuard folder{BenchFolder(c.burst == '1' ? "burst" : "normal")};
    for (auto _ : state) {
        Collectors collectors(20, c.ports, kRecords, true, c.distinct ? folder.path : std::filesystem::path());
        if (!collectors.Ready()) {
            state.SkipWithError("vel-sim did not start");
            return;
        }
        double slowest = 0, fastest = 1e9;
        for (int i = 0; i < c.singles; ++i) {
            Setup alone(folder.path, "alone-" + std::to_string(i));
            if (c.distinct) alone.SetDistinct();
            alone.AddCollector(collectors.all[size_t(i)], c.burst);
            const SyncRun run = RunSyncAll(alone, kRecords, std::chrono::seconds(300));
            if (!run.ok || run.filesComplete != 1) {
                state.SkipWithError(run.ok ? "a single collector's file is not complete" : run.failure.c_str());
                return;
            }
            slowest = std::max(slowest, run.syncSeconds);
            fastest = std::min(fastest, run.syncSeconds);
        }
        Setup many(folder.path, "many");
        if (c.distinct) many.SetDistinct();
        for (const auto& one : collectors.all) many.AddCollector(one, c.burst);
        if (c.archivedBefore > 0) FillArchive(many.ConfigFolder(), c.archivedBefore);
        double peak = 0;
        const SyncRun all = RunSyncAll(many, kRecords, std::chrono::seconds(900), &peak);
        if (!all.ok) {
            state.SkipWithError(all.failure.c_str());
            return;
        }
        state.SetIterationTime(all.syncSeconds);
        state.counters["single_slowest_s"] = slowest;
        state.counters["single_fastest_s"] = fastest;
        state.counters["singles_timed"] = c.singles;
        state.counters["ports"] = c.ports;
        state.counters["sync_all_s"] = all.syncSeconds;
        state.counters["ratio"] = all.syncSeconds / slowest;
        state.counters["files_complete"] = all.filesComplete;
        state.counters["peak_rss_mib"] = peak;
        if (c.burst == '1') {
            // W, N, GS1, P, GS0, GMB0: 13 command bytes with their pauses, and the block.
            const double block = double(velsim::EncodeBlock(velsim::GenerateRecords(kRecords, 0), false).size());
            const double bound = block * kByteSeconds + 13 * kByteGapSeconds;
            state.counters["single_line_rate_bound_s"] = bound;
            state.counters["single_slowest_vs_bound"] = slowest / bound;
        } else {
            // W, N, GS1, GS0, GMB0 (12 bytes) and every request "p<hex>#", each byte with its
            // pause; a record's block arrives within the pause after its request.
            int bytes = 12;
            for (int i = 0; i < kRecords; ++i) bytes += std::snprintf(nullptr, 0, "p%X#", unsigned(i));
            const double bound = bytes * kByteGapSeconds;
            state.counters["single_pause_bound_s"] = bound;
            state.counters["single_slowest_vs_bound"] = slowest / bound;
        }
        if (all.filesComplete != c.ports) state.SkipWithError("not every line was delivered");
    }
}

void BM_SyncAll8x2000Burst(benchmark::State& state) { SyncAllAgainstSlowest(state, {'1', 8, 8}); }
BENCHMARK(BM_SyncAll8x2000Burst)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The curve: N collectors with 2,000 records each, burst mode, against the slowest of two of
// them alone; their records alike (the same generated records), and each collector's own.
void BM_SyncAllNx2000Burst(benchmark::State& state) {
    SyncAllAgainstSlowest(state, {'1', 2, static_cast<int>(state.range(0))});
}
BENCHMARK(BM_SyncAllNx2000Burst)->Arg(8)->Arg(16)->Arg(32)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
void BM_SyncAllNx2000BurstDistinct(benchmark::State& state) {
    SyncAllAgainstSlowest(state, {'1', 2, static_cast<int>(state.range(0)), true});
}
BENCHMARK(BM_SyncAllNx2000BurstDistinct)->Arg(8)->Arg(16)->Arg(32)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The same with 1,000,000 records archived before the run (records alike, and distinct).
void BM_SyncAll8x2000BurstArchived1M(benchmark::State& state) {
    SyncAllAgainstSlowest(state, {'1', 2, 8, state.range(0) != 0, 1000000});
}
BENCHMARK(BM_SyncAll8x2000BurstArchived1M)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Normal mode: one collector timed alone (about 100 s), then N at once.
void BM_SyncAllNx2000Normal(benchmark::State& state) {
    SyncAllAgainstSlowest(state, {'0', 1, static_cast<int>(state.range(0))});
}
BENCHMARK(BM_SyncAllNx2000Normal)->Arg(8)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// CPU seconds of every thread of a running process so far, from the scheduler's own
// nanosecond account of each thread.
double ProcessCpuSeconds(pid_t pid) {
    double total = 0;
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        std::ifstream in(task.path() / "schedstat");
        unsigned long long runNs = 0;
        if (in >> runNs) total += double(runNs) / 1e9;
    }
    return total;
}

// utime + stime of /proc/<pid>/stat, in seconds (clock-tick resolution).
double ProcessStatCpuSeconds(pid_t pid) {
    std::string text = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields from the third on: state, ppid, ..., utime is the 14th field, stime the 15th.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Context switches of every thread so far: how often the process woke.
double ProcessSwitches(pid_t pid) {
    double total = 0;
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        std::ifstream in(task.path() / "status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stod(line.substr(line.find(':') + 1));
    }
    return total;
}

// A "Name:   N kB" entry of /proc/<pid>/status (VmRSS, RssAnon, RssFile), -1 when absent.
long StatusKiB(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    return -1;
}
long ResidentKiB(pid_t pid) { return StatusKiB(pid, "VmRSS"); }

int ThreadCount(pid_t pid) {
    int n = 0;
    std::error_code ignored;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored);
         it != std::filesystem::directory_iterator(); ++it)
        ++n;
    return n;
}

void BM_Idle32PortsWatch20s(benchmark::State& state) {
    constexpr int kPorts = 32;
    constexpr double kIdleSeconds = 20.0;
    FolderGuard folder{BenchFolder("idle")};
    for (auto _ : state) {
        Collectors collectors(100, kPorts, 0);
        if (!collectors.Ready()) {
            state.SkipWithError("vel-sim did not start");
            return;
        }
        Setup idle(folder.path, "idle");
        for (const auto& c : collectors.all) idle.AddCollector(c, '1');
        auto pendra = idle.Start("--watch");
        if (!pendra->WaitForLine("Initialization has finished..", std::chrono::seconds(60))) {
            state.SkipWithError(("no start-up:\n" + pendra->Output()).c_str());
            return;
        }
        // The timers of the start-up have fired once the Bluetooth timer has.
        pendra->WaitForLine("Timer happened[3,", std::chrono::seconds(5));
        std::this_thread::sleep_for(milliseconds(500));
        const pid_t pid = pendra->Pid();
        const double cpu0 = ProcessCpuSeconds(pid), stat0 = ProcessStatCpuSeconds(pid), switches0 = ProcessSwitches(pid);
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(kIdleSeconds));
        const double cpu1 = ProcessCpuSeconds(pid), stat1 = ProcessStatCpuSeconds(pid), switches1 = ProcessSwitches(pid);
        const double wall = Seconds(Clock::now() - t0);
        const long resident = ResidentKiB(pid);
        const int threads = ThreadCount(pid);
        pendra->Signal(SIGTERM);
        const int status = pendra->Wait(std::chrono::seconds(10));
        state.SetIterationTime(wall);
        state.counters["cpu_percent_of_core"] = 100.0 * (cpu1 - cpu0) / wall;
        state.counters["cpu_percent_stat"] = 100.0 * (stat1 - stat0) / wall;
        state.counters["wakeups_per_s"] = (switches1 - switches0) / wall;
        state.counters["threads"] = threads;
        state.counters["resident_KiB"] = double(resident);
        state.counters["exit"] = status;
        const std::string log = pendra->Output();
        int connectedPorts = 0;
        for (size_t at = log.find(": Connected to COM"); at != std::string::npos;
             at = log.find(": Connected to COM", at + 1))
            ++connectedPorts;
        state.counters["ports_connected"] = connectedPorts;
        if (connectedPorts != kPorts) state.SkipWithError(("not every port connected:\n" + log).c_str());
    }
}
BENCHMARK(BM_Idle32PortsWatch20s)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_MemoryAtRestWatchNoPort(benchmark::State& state) {
    FolderGuard folder{BenchFolder("rest")};
    for (auto _ : state) {
        Setup rest(folder.path, "rest");
        auto pendra = rest.Start("--watch");
        if (!pendra->WaitForLine("Initialization has finished..", std::chrono::seconds(30))) {
            state.SkipWithError(("no start-up:\n" + pendra->Output()).c_str());
            return;
        }
        pendra->WaitForLine("Timer happened[3,", std::chrono::seconds(5));
        std::this_thread::sleep_for(milliseconds(1000));
        const long resident = ResidentKiB(pendra->Pid());
        // Its own memory, and the pages of the program and its shared libraries.
        const long anonymous = StatusKiB(pendra->Pid(), "RssAnon");
        const long fileBacked = StatusKiB(pendra->Pid(), "RssFile");
        pendra->Signal(SIGTERM);
        pendra->Wait(std::chrono::seconds(10));
        state.counters["resident_KiB"] = double(resident);
        state.counters["resident_MiB"] = double(resident) / 1024.0;
        state.counters["anonymous_KiB"] = double(anonymous);
        state.counters["file_backed_KiB"] = double(fileBacked);
    }
}
BENCHMARK(BM_MemoryAtRestWatchNoPort)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
