/*
 * Starts programs with posix_spawn, gathers their output in files, and builds a private X server
 * from such children. Running() polls for a child's end without blocking and stores its status,
 * and Wait() repeats that poll until a deadline. Output() rereads the whole file at each call, so
 * a caller can follow a program that is still running; WaitForFirstLine() and the X server's start
 * both depend on this.
 */
#include "e2e/Processes.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& outputFile, const std::vector<std::string>& environment,
                           const std::string& input)
    : outputFile_(outputFile) {
    // posix_spawn takes bare pointers into these strings, so the list must be complete before the
    // first pointer is taken: a vector that grows moves its strings.
    std::vector<std::string> argvText = {program};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    // An entry given here takes the place of the test's own of that name.
    const auto given = [&](const std::string& entry) {
        // The name keeps its "=", so a given "HOME=/tmp/x" replaces "HOME=/root" but leaves
        // "HOMEPAGE=y" alone.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        for (const std::string& e : environment)
            if (e.compare(0, name.size(), name) == 0) return true;
        return false;
    };
    for (char** e = environ; *e; ++e)
        if (!given(*e)) envText.emplace_back(*e);
    envText.insert(envText.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The actions run in order: standard error becomes a duplicate of the file just opened,
    // sharing its write position, so neither stream overwrites the other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // O_NOCTTY keeps a pseudo-terminal given as input from becoming the child's controlling
    // terminal.
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDWR | O_NOCTTY, 0);
    // With -1 here Signal() does nothing, Running() is false and Wait() returns -1 at once.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
    if (Running()) {
        Signal(SIGKILL);
        Wait(2000);
    }
}

void ChildProcess::Signal(int signal) {
    // The guard matters: kill() with -1 would signal every process the user may reach.
    if (pid_ > 0) ::kill(pid_, signal);
}

bool ChildProcess::Running() {
    if (pid_ <= 0 || status_ != -1) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        // A child ended by a signal reports 128 plus its number, as shells do: SIGKILL (9) gives
        // 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return r == 0;
}

int ChildProcess::Wait(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Running()) {
        if (std::chrono::steady_clock::now() > end) {
            Signal(SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            // The child is already reaped, and any value but -1 stops Running() from asking for it
            // again. This call returns -1, a later Wait() returns -2.
            status_ = -2;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

std::string ChildProcess::Output() const {
    std::ifstream in(outputFile_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string WaitForFirstLine(const ChildProcess& process, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        std::string out = process.Output();
        size_t newline = out.find('\n');
        // Only a finished line counts, as the file may be read in the middle of a write.
        if (newline != std::string::npos) return out.substr(0, newline);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

std::string FindProgram(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const std::string candidate = folder + "/" + program;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// Each early return leaves display_ empty, which is how a failed start shows.
XServer::XServer(const std::string& folder) : folder_(folder) {
    const std::string xvfb = FindProgram("Xvfb"), xauth = FindProgram("xauth");
    if (xvfb.empty() || xauth.empty()) return;
    std::filesystem::create_directories(folder_);
    std::random_device random;
    std::string cookie;
    for (int i = 0; i < 16; ++i) {
        char hex[3];
        // Two digits per byte keep leading zeros (10 becomes "0a"), so 16 bytes give 32 digits.
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(random() & 0xFF));
        cookie += hex;
    }
    // The server reads every cookie of its file whatever display the entry names.
    ChildProcess serverAuth(xauth, {"-q", "-f", folder_ + "/server-auth", "add", ":0", ".", cookie},
                            folder_ + "/xauth.out");
    if (serverAuth.Wait(10000) != 0) return;
    // -displayfd 1: the display number is written to standard output once connections
    // are accepted.
    server_ = std::make_unique<ChildProcess>(
        xvfb, std::vector<std::string>{"-displayfd", "1", "-auth", folder_ + "/server-auth", "-nolisten", "tcp",
                                       "-screen", "0", "1024x768x24"},
        folder_ + "/xvfb.out");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string number;
    while (number.empty() && std::chrono::steady_clock::now() < end && server_->Running()) {
        std::stringstream lines(server_->Output());
        // Standard error lands in the same file, so lines that are not purely digits are passed
        // over.
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) number = line;
        if (number.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (number.empty()) return;
    // The clients' entry must name the real display, so it can be written only once the number is
    // known; the cookie is the server's.
    ChildProcess clientAuth(xauth, {"-q", "-f", folder_ + "/Xauthority", "add", ":" + number, ".", cookie},
                            folder_ + "/xauth.out");
    if (clientAuth.Wait(10000) != 0) return;
    display_ = ":" + number;
}

std::vector<std::string> XServer::ClientEnvironment() const {
    return {"DISPLAY=" + display_, "XAUTHORITY=" + folder_ + "/Xauthority"};
}

// The server gets ten seconds to end by itself before Wait() kills it. display_ stays set, so
// Started() remains true afterwards.
void XServer::Kill() {
    if (!server_) return;
    server_->Signal(SIGTERM);
    server_->Wait(10000);
}
