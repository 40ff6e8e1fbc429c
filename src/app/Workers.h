// The two worker threads of the main dialog. Each polls its request flag every 1 ms and
// runs its job; they never run their jobs at the same time (the flag hand-shake). Each has
// a stop flag and is joined when the dialog shuts down.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class CPendraDlg;

// Wakes both workers: a job request (g_syncRequest, g_btCheckRequest) was just set. The
// workers sleep until then instead of polling the flags.
void WakeWorkers();

class CWorkerThread {
public:
    virtual ~CWorkerThread();
    // Starts the loop; false when no thread can be had.
    bool Start();
    // Asks the loop to end after its current step and waits for it.
    void Stop();

    CPendraDlg* mainDlg = nullptr;

protected:
    virtual void Run() = 0;
    bool StopRequested() const { return stop_; }
    // Sleeps `ms`; false as soon as a stop was requested.
    bool Nap(int ms);
    // Sleeps until `requested` holds (after a WakeWorkers), a stop is requested or, at the
    // latest, a quarter of a second has passed; the flags are tested again then.
    void WaitForRequest(const std::function<bool()>& requested);

private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

namespace detail {
/// Guards nothing but the workers' sleeps; the flags themselves are atomics.
std::mutex& WorkerWakeLock();
std::condition_variable& WorkerWake();
}  // namespace detail

// The synchronisation worker: takes g_syncRequest, waits for a running Bluetooth check
// ("Please wait " and a dot a second), runs the job and clears the request.
class CSyncThread : public CWorkerThread {
protected:
    void Run() override;
};

// The Bluetooth check worker: takes g_btCheckRequest, waits while a synchronisation job
// runs, runs the check and clears the request.
class CBTThread : public CWorkerThread {
protected:
    void Run() override;
};
