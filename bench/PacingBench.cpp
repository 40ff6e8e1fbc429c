// What a byte-at-a-time line costs, measured on whole processes: vel-sim collectors pacing
// their bytes at 115200 baud on pseudo-terminals of their own.
//   - one vel-sim sending a burst block of 10,000 records to a plain reader: the burst's time
//     against its bytes at line rate, and vel-sim's CPU meanwhile;
//   - 8 and 64 vel-sims sending a 2,000-record burst each at once: their CPU as a share of the
//     machine, and the slowest burst against its line rate;
//   each a byte at a time (--pace) and batched once a millisecond (--pace-batch 1000);
//   - pendra-sync --sync-all downloading a 10,000-record burst from one vel-sim, paced a byte
//     at a time, batched, and not paced: the CPU of the whole pendra-sync process (every
//     thread, start to exit).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RecordFile.h"
#include "SimulatedCollector.h"
#include "device/PortTables.h"
#include "settings/SettingsStorage.h"
#include "settings/SettingsTable.h"
#include "settings/SyncData.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr double kByteSeconds = 10.0 / 115200.0;  // start bit, 8 data bits, stop bit
constexpr const char* kVersion = "V1.0023";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// CPU seconds of every thread of a running process so far (the scheduler's nanosecond
// account of each thread).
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

// Per thread of a running process: its CPU seconds so far and how often it was switched out
// (voluntarily: it waited), by thread id.
struct ThreadSample {
    double cpu = 0;
    double switches = 0;
};
std::vector<std::pair<int, ThreadSample>> ThreadSamples(pid_t pid) {
    std::vector<std::pair<int, ThreadSample>> samples;
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        ThreadSample sample;
        std::ifstream stat(task.path() / "schedstat");
        unsigned long long runNs = 0;
        if (stat >> runNs) sample.cpu = double(runNs) / 1e9;
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sample.switches = std::stod(line.substr(24));
        samples.emplace_back(std::stoi(task.path().filename().string()), sample);
    }
    return samples;
}

// A child process; its standard output goes to a file, or (for vel-sim) through a pipe
// whose first line is read.
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args, const std::string& outputFile = {},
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

        int fds[2] = {-1, -1};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (outputFile.empty()) {
            if (::pipe2(fds, O_CLOEXEC) != 0) return;
            posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        }
        started_ = Clock::now();
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (fds[1] >= 0) ::close(fds[1]);
        out_ = fds[0];
    }
    ~Child() {
        if (Running()) {
            ::kill(pid_, SIGKILL);
            Wait(std::chrono::seconds(5));
        }
        if (out_ >= 0) ::close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return pid_; }
    Clock::time_point Started() const { return started_; }

    // The first line of its output (through the pipe), waiting up to `timeout`.
    std::string FirstLine(Clock::duration timeout) {
        std::string line;
        const auto end = Clock::now() + timeout;
        while (out_ >= 0 && Clock::now() < end) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char c = 0;
            if (::read(out_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return {};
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
            ended_ = Clock::now();
            usage_ = usage;
            return false;
        }
        return true;
    }
    // The exit status, or -1 when the process did not end within `timeout` (it is then killed).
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
    Clock::time_point Ended() const { return ended_; }
    // CPU seconds of the ended process, all its threads.
    double CpuSeconds() const {
        auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
        return s(usage_.ru_utime) + s(usage_.ru_stime);
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    Clock::time_point started_, ended_;
    int status_ = -1;
    struct rusage usage_ {};
};

std::string Identity(int com) {
    char text[16];
    std::snprintf(text, sizeof text, "QV1A%06d", com);
    return text;
}

// Paced vel-sim collectors, each on a pseudo-terminal of its own.
struct Collectors {
    std::vector<std::unique_ptr<Child>> processes;
    std::vector<std::string> devices;

    // batchUs 0: each byte written when it is due (--pace); above 0: --pace-batch; below 0:
    // not paced (the bytes as fast as the pseudo-terminal takes them).
    Collectors(int firstCom, int count, int records, int batchUs = 0) {
        for (int i = 0; i < count; ++i) {
            std::vector<std::string> args = {"--identity", Identity(firstCom + i), "--version", kVersion, "--generate",
                                             std::to_string(records)};
            if (batchUs >= 0) args.push_back("--pace");
            if (batchUs > 0) args.insert(args.end(), {"--pace-batch", std::to_string(batchUs)});
            processes.push_back(std::make_unique<Child>(VEL_SIM_BIN, args));
        }
        for (auto& p : processes) devices.push_back(p->FirstLine(std::chrono::seconds(20)));
    }
    ~Collectors() {
        for (auto& p : processes) p->Signal(SIGTERM);
        for (auto& p : processes) p->Wait(std::chrono::seconds(5));
    }
    bool Ready() const {
        return std::all_of(devices.begin(), devices.end(), [](const std::string& d) { return d.rfind("/dev/", 0) == 0; });
    }
    double CpuSeconds() const {
        double total = 0;
        for (const auto& p : processes) total += ProcessCpuSeconds(p->Pid());
        return total;
    }
};

// Asks each collector for its burst block ("P") at once and reads every block whole. The
// reader takes what has arrived every 2 ms, so it costs little beside the collectors; a
// block's end is seen within those 2 ms. The seconds from the request to each block's last
// byte, or an empty list when a block did not arrive whole within `timeout`.
std::vector<double> ReadBursts(const std::vector<std::string>& devices, size_t blockBytes, Clock::duration timeout) {
    std::vector<int> fds;
    for (const auto& d : devices) {
        const int fd = ::open(d.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) break;
        termios tio{};
        ::tcgetattr(fd, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(fd, TCSANOW, &tio);
        fds.push_back(fd);
    }
    std::vector<double> seconds;
    if (fds.size() == devices.size()) {
        std::vector<size_t> got(fds.size(), 0);
        std::vector<Clock::time_point> last(fds.size());
        const auto start = Clock::now();
        for (int fd : fds) {
            const char p = 'P';
            if (::write(fd, &p, 1) != 1) break;
        }
        size_t done = 0;
        char buffer[65536];
        while (done < fds.size() && Clock::now() - start < timeout) {
            std::this_thread::sleep_for(milliseconds(2));
            const auto now = Clock::now();
            for (size_t i = 0; i < fds.size(); ++i) {
                if (got[i] >= blockBytes) continue;
                for (;;) {
                    const ssize_t n = ::read(fds[i], buffer, sizeof buffer);
                    if (n <= 0) break;
                    got[i] += size_t(n);
                    last[i] = now;
                }
                if (got[i] >= blockBytes) ++done;
            }
        }
        if (done == fds.size())
            for (const auto& t : last) seconds.push_back(Seconds(t - start));
    }
    for (int fd : fds) ::close(fd);
    return seconds;
}

void PacedBursts(benchmark::State& state, int collectors, int records, int batchUs) {
    const size_t blockBytes = velsim::EncodeBlock(velsim::GenerateRecords(records, 0), false).size();
    const double bound = double(blockBytes) * kByteSeconds;
    for (auto _ : state) {
        Collectors sims(10, collectors, records, batchUs);
        if (!sims.Ready()) {
            state.SkipWithError("vel-sim did not start");
            return;
        }
        std::this_thread::sleep_for(milliseconds(200));
        const double cpu0 = sims.CpuSeconds();
        const auto t0 = Clock::now();
        const auto seconds = ReadBursts(sims.devices, blockBytes, std::chrono::seconds(120));
        const double wall = Seconds(Clock::now() - t0);
        const double cpu = sims.CpuSeconds() - cpu0;
        if (seconds.empty()) {
            state.SkipWithError("a burst did not arrive whole");
            return;
        }
        const double slowest = *std::max_element(seconds.begin(), seconds.end());
        const double fastest = *std::min_element(seconds.begin(), seconds.end());
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        state.SetIterationTime(slowest);
        state.counters["collectors"] = collectors;
        state.counters["batch_us"] = batchUs;
        state.counters["block_bytes"] = double(blockBytes);
        state.counters["line_rate_bound_s"] = bound;
        state.counters["fastest_vs_bound"] = fastest / bound;
        state.counters["slowest_vs_bound"] = slowest / bound;
        state.counters["velsim_cpu_s"] = cpu;
        state.counters["cpu_percent_of_core_each"] = 100.0 * cpu / wall / collectors;
        state.counters["cpu_percent_of_machine"] = 100.0 * cpu / wall / cores;
        state.counters["cores"] = cores;
    }
}

void BM_VelSimPacedBurst10000(benchmark::State& state) { PacedBursts(state, 1, 10000, int(state.range(0))); }
BENCHMARK(BM_VelSimPacedBurst10000)->Arg(0)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Arguments: the number of collectors, the batch time (0: a byte at a time).
void BM_VelSimManyPacedBursts2000(benchmark::State& state) {
    PacedBursts(state, int(state.range(0)), 2000, int(state.range(1)));
}
BENCHMARK(BM_VelSimManyPacedBursts2000)
    ->Args({8, 0})
    ->Args({64, 0})
    ->Args({8, 1000})
    ->Args({64, 1000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// pendra-sync --sync-all against one collector in burst mode: CPU of the whole process. The
// argument is the collector's pacing as for Collectors: 0 a byte at a time, 1000 batched once
// a millisecond, -1 not paced (what the download costs beside the line's wake-ups).
void BM_PendraSyncCpuBurst10000(benchmark::State& state) {
    constexpr int kRecords = 10000, kCom = 5;
    const auto folder = std::filesystem::temp_directory_path() / ("pendra-bench-pacing-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder / "config");
    std::filesystem::create_directories(folder / "home");
    std::filesystem::create_directories(folder / "out");
    const auto outputFile = folder / "out" / "COM5.txt";
    for (auto _ : state) {
        const int batchUs = int(state.range(0));
        Collectors sims(kCom, 1, kRecords, batchUs);
        if (!sims.Ready()) {
            state.SkipWithError("vel-sim did not start");
            break;
        }
        // The collector's settings: burst mode, its lines into a file of its own.
        SetProgramFolder((folder / "config").string());
        {
            CSyncData data;
            const int slot = 200;
            for (auto& byte : g_modelReply[slot]) byte = 0;
            const std::string identity = Identity(kCom);
            StoreIdent(g_modelReply[slot], reinterpret_cast<const uint8_t*>(identity.data()), identity.size());
            data.LoadSettings(slot);
            g_setPath.Set(slot, outputFile.string());
            g_setBurst[slot] = '1';
            g_settingsSlot = slot;
            data.SaveSettings();
        }
        std::ofstream(folder / "config" / "ports.map")
            << "COM" << kCom << " " << sims.devices[0] << " QuorVex VEL USB collector\n";
        std::filesystem::remove(outputFile);
        const double velsim0 = sims.CpuSeconds();
        Child pendra(PENDRA_SYNC_BIN, {"--folder", (folder / "config").string(), "--assume-yes", "--sync-all"},
                     (folder / "pendra-sync.log").string(), {"HOME=" + (folder / "home").string()});
        // Each thread as last seen while the process ran (every 20 ms): the thread that
        // waited most often is the receive thread.
        std::map<int, ThreadSample> last;
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        while (pendra.Running() && Clock::now() < deadline) {
            for (const auto& [tid, sample] : ThreadSamples(pendra.Pid())) last[tid] = sample;
            std::this_thread::sleep_for(milliseconds(20));
        }
        const int status = pendra.Wait(std::chrono::seconds(5));
        ThreadSample busiest;
        double switches = 0, threadCpu = 0;
        for (const auto& [tid, sample] : last) {
            switches += sample.switches;
            threadCpu += sample.cpu;
            if (sample.switches > busiest.switches) busiest = sample;
        }
        const double velsimCpu = sims.CpuSeconds() - velsim0;
        std::string expected;
        for (const auto& r : velsim::GenerateRecords(kRecords, 0)) {
            expected.append(r.data.begin(), r.data.end());
            expected += "\r\n";
        }
        if (status != 0 || ReadText(outputFile) != expected) {
            state.SkipWithError(("pendra-sync exit " + std::to_string(status) + ":\n" +
                                 ReadText(folder / "pendra-sync.log")).c_str());
            break;
        }
        const double wall = Seconds(pendra.Ended() - pendra.Started());
        state.SetIterationTime(wall);
        state.counters["pendra_sync_cpu_s"] = pendra.CpuSeconds();
        state.counters["pendra_sync_wall_s"] = wall;
        state.counters["cpu_us_per_block_byte"] =
            pendra.CpuSeconds() * 1e6 / double(velsim::EncodeBlock(velsim::GenerateRecords(kRecords, 0), false).size());
        state.counters["velsim_cpu_s"] = velsimCpu;
        state.counters["batch_us"] = batchUs;
        // As last sampled, up to 20 ms before the exit.
        state.counters["waits_all_threads"] = switches;
        state.counters["receive_thread_waits"] = busiest.switches;
        state.counters["receive_thread_cpu_s"] = busiest.cpu;
        state.counters["other_threads_cpu_s"] = threadCpu - busiest.cpu;
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_PendraSyncCpuBurst10000)->Arg(0)->Arg(1000)->Arg(-1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
