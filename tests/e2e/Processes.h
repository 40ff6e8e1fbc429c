// Real processes for end-to-end tests: simulated collectors (vel-sim) on pseudo-terminals
// and the command-line program, each with its output in a file.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

class ChildProcess {
public:
    // Starts `program` with `args`; standard output and error go to `outputFile`, standard
    // input comes from `input`. Extra environment entries ("NAME=value") are added to the
    // test's own.
    ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::string& outputFile,
                 const std::vector<std::string>& environment = {}, const std::string& input = "/dev/null");
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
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

// The full path of `program` found on PATH; empty when it is not installed.
std::string FindProgram(const std::string& program);

// A private X server (Xvfb) for one test: it picks a free display number itself, so tests
// side by side never race for one, and admits only clients holding its own cookie.
class XServer {
public:
    // Starts it with its files in `folder`; Started() is false when Xvfb or xauth is not
    // installed or the server did not come up.
    explicit XServer(const std::string& folder);
    bool Started() const { return !display_.empty(); }
    // The environment entries of a client: DISPLAY and XAUTHORITY.
    std::vector<std::string> ClientEnvironment() const;
    // Ends the server (by its process id) and waits for it; its clients lose their display.
    void Kill();
    std::string Log() const { return server_ ? server_->Output() : std::string(); }

private:
    std::string folder_, display_;
    std::unique_ptr<ChildProcess> server_;
};
