// The two worker threads of the main dialog. Each polls its request flag every 1 ms and
// runs its job; they never run their jobs at the same time (the flag hand-shake). Each has
// a stop flag and is joined when the dialog shuts down.
#pragma once

#include <atomic>
#include <thread>

class CPendraDlg;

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
    // Sleeps `ms` in 1 ms slices; false as soon as a stop was requested.
    bool Nap(int ms);

private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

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
