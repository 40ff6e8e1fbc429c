#include "app/Workers.h"

#include <chrono>
#include <mutex>
#include <system_error>

#include "app/PendraDlg.h"
#include "device/PortTables.h"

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
    if (thread_.joinable()) thread_.join();
}

bool CWorkerThread::Nap(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !stop_;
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
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
