// Real processes for end-to-end tests: simulated collectors (vel-sim) on pseudo-terminals
// and the command-line program, each with its output in a file.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class ChildProcess {
public:
    // Starts `program` with `args`; standard output and error go to `outputFile`. Extra
    // environment entries ("NAME=value") are added to the test's own.
    ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::string& outputFile,
                 const std::vector<std::string>& environment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    void Signal(int signal);
    // Waits for the process to end; its exit status, or -1 when it did not end in time
    // (it is then killed).
    int Wait(int timeoutMs);
    bool Running();
    std::string Output() const;

private:
    pid_t pid_ = -1;
    std::string outputFile_;
    int status_ = -1;
};

// The first line a freshly started vel-sim printed (its device path), waiting for it.
std::string WaitForFirstLine(const ChildProcess& process, int timeoutMs = 5000);
