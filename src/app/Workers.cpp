#include "app/Workers.h"

#include <chrono>
#include <mutex>
#include <system_error>

#include "app/PendraDlg.h"
#include "device/PortTables.h"

namespace detail {
// Never destroyed: a program ended by exit() while a worker still sleeps on them (a window
// whose display went away) would otherwise wait for ever in their destructors.
std::mutex& WorkerWakeLock() {
    static std::mutex* const lock = new std::mutex;
    return *lock;
}
std::condition_variable& WorkerWake() {
    static std::condition_variable* const wake = new std::condition_variable;
    return *wake;
}
}  // namespace detail

void WakeWorkers() {
    { std::lock_guard guard(detail::WorkerWakeLock()); }
    detail::WorkerWake().notify_all();
}

namespace {
constexpr int kLongestIdleWaitMs = 250;
}  // namespace

CWorkerThread::~CWorkerThread() { Stop(); }

bool CWorkerThread::Start() {
    stop_ = false;
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void CWorkerThread::Stop() {
    stop_ = true;
    WakeWorkers();
    if (thread_.joinable()) thread_.join();
}

bool CWorkerThread::Nap(int ms) {
    std::unique_lock guard(detail::WorkerWakeLock());
    detail::WorkerWake().wait_for(guard, std::chrono::milliseconds(ms), [&] { return stop_.load(); });
    return !stop_;
}

void CWorkerThread::WaitForRequest(const std::function<bool()>& requested) {
    std::unique_lock guard(detail::WorkerWakeLock());
    detail::WorkerWake().wait_for(guard, std::chrono::milliseconds(kLongestIdleWaitMs),
                                  [&] { return stop_.load() || requested(); });
}

void CSyncThread::Run() {
    while (!StopRequested()) {
        if (g_syncRequest) {
            int dots = 0;
            if (g_btCheckRequest) mainDlg->AppendLog("Please wait ");
            g_syncBusy = 1;
            for (;;) {
                {
                    // The last test of the check request and the clearing of g_syncBusy are
                    // one step for the Bluetooth check worker, which tests g_syncBusy under
                    // the same lock.
                    std::lock_guard guard(mainDlg->WorkerHandshakeLock());
                    if (!g_btCheckRequest) {
                        g_syncBusy = 0;
                        break;
                    }
                }
                mainDlg->AppendLog(".");
                ++dots;
                if (!Nap(1000)) {
                    g_syncBusy = 0;
                    return;
                }
            }
            if (dots != 0) mainDlg->AppendLog("\r\n");
            mainDlg->RunSyncJob();
            g_syncRequest = 0;
            WakeWorkers();  // a check waiting for the job goes on at once
        }
        WaitForRequest([] { return g_syncRequest != 0; });
    }
}

void CBTThread::Run() {
    while (!StopRequested()) {
        if (g_btCheckRequest) {
            mainDlg->AppendLog("BT timer happened\r\n");
            if (g_syncRequest) {
                for (;;) {
                    {
                        std::lock_guard guard(mainDlg->WorkerHandshakeLock());
                        if (g_syncBusy) break;
                    }
                    if (!Nap(100)) return;
                    if (!g_syncRequest) break;
                }
            }
            mainDlg->RunBluetoothCheck();
            g_btCheckRequest = 0;
            WakeWorkers();  // a synchronisation waiting for the check goes on at once
        }
        WaitForRequest([] { return g_btCheckRequest != 0; });
    }
}
