// CPendraDlg: the main dialog's logic. It owns the settings-file object, port discovery,
// the application driver, the utilities, the synchronisation engine (with the destinations),
// the device list and the two worker threads, and holds every operation of the shell; the
// operations of the synchronisation and the destinations forward to the engine. It never
// touches a widget: what only a user interface can do goes through its host.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/DesktopNotifier.h"
#include "app/DeviceList.h"
#include "app/DialogHost.h"
#include "app/Workers.h"
#include "device/DeviceComm.h"
#include "device/PushedBlockSink.h"
#include "output/QVApp.h"
#include "ports/HotPlug.h"
#include "ports/PortEvents.h"
#include "ports/QVPort.h"
#include "output/DeliveryFile.h"
#include "output/FileDestination.h"
#include "settings/CFile.h"
#include "settings/SettingsTable.h"
#include "settings/SyncData.h"
#include "sync/DecodedRecord.h"
#include "sync/PortSynchronization.h"
#include "sync/QVUtil.h"
#include "sync/RecordArchive.h"
#include "sync/RecordDecoder.h"
#include "sync/SyncEngine.h"
#include "sync/SyncResults.h"

// Timers.
inline constexpr int kStartupTimer = 1;
inline constexpr int kSyncTimer = 2;
inline constexpr int kBtTimer = 3;
inline constexpr int kStartupTimerMs = 100;
inline constexpr int kSyncTimerMs = 500;

// Job kinds.
inline constexpr int kJobNone = 0;
inline constexpr int kJobSelected = 1;
inline constexpr int kJobAll = 2;
inline constexpr int kJobAutoSync = 3;

// The caption the next opening of the synchronisation settings dialog shows.
extern std::string g_settingsTitle;

// The end-of-job box's text for a job of `collectors` synchronisations, `failed` of them
// failed (no collector at all: nothing was found).
std::string JobOutcomeText(int collectors, int failed);

class CPendraDlg : public IPushedBlockSink,
                   public IPortEventSink,
                   public CDeviceComm::INoticeSink,
                   public ISyncShell {
public:
    // `host` must outlive the dialog. Constructing the dialog runs the settings start-up
    // (job flags, port tables, common settings).
    explicit CPendraDlg(CDialogHost* host, IDeviceEnumerator* enumerator = nullptr,
                        IDesktopAutomation* automation = nullptr);
    // Stops everything that still runs (see Shutdown).
    ~CPendraDlg();
    CPendraDlg(const CPendraDlg&) = delete;
    CPendraDlg& operator=(const CPendraDlg&) = delete;

    // --- start-up and exit ---
    // Hands out the dialog pointer, arms timer 1 and starts both workers. With `monitor`,
    // device changes from the platform are delivered to OnDeviceChange on the
    // user-interface thread.
    bool OnInitDialog(IHotPlugMonitor* monitor = nullptr);
    // The orderly stop: hot-plug off, workers stopped (a running synchronisation stops at
    // its next record boundary and closes its file), the receive thread stopped and joined,
    // every open port closed. Nothing touches the host afterwards.
    void Shutdown();

    // --- log ---
    void AppendLog(const std::string& text) override;
    void ReportEvent(int code, int port) override;
    void OnClearLog();

    // --- device list and port events ---
    void OnPortConnected(int port) override;
    void OnPortDisconnected(int port) override;
    void AddDeviceRow(int port);
    int FindRowByPort(int port);
    int PortOfRow(int row);
    int FirstSelectedRow();
    int NextAutoSyncRow();
    void SetDestinationCell(int row, char code);
    void RefreshDestinations();
    static std::string ModelName(int port);
    static std::string DestinationText(char code);

    // --- commands, timers, workers ---
    void OnSyncSelected();
    void OnSyncAll();
    void OnRefreshConnection();
    int OnDeviceChange(uint32_t event, uintptr_t data);
    void OnTimer(int timerId);
    void SetJobTimer(int timerId, int intervalMs, int jobKind, bool start) override;
    void RunSyncJob();
    void SyncSelectedRows();
    void SyncAllRows();
    void RunBluetoothCheck();

    // --- settings dialogs ---
    void OnSettingAll();
    void OnDeviceDoubleClick();
    void EditSyncSettings(int slot);
    void OnProgramSettings();

    // --- synchronisation ---
    // One port: its checks, its destination, its download and its delivery, in that order.
    void SyncPort(int port) { engine_.SyncPort(port); }
    // Several ports: all downloaded at once, then delivered one after another in the
    // order given (a single port is SyncPort).
    void SyncPorts(const std::vector<int>& ports) { engine_.SyncPorts(ports); }
    int PrepareSync(int port, bool pushed) { return engine_.PrepareSync(port, pushed); }
    // The two download modes: the blocks go into the synchronisation's memory.
    int SyncBurst(CPortSynchronization& sync) { return engine_.SyncBurst(sync); }
    int SyncNormal(CPortSynchronization& sync) { return engine_.SyncNormal(sync); }
    void DeliverLine(int port) { engine_.DeliverLine(port); }
    void OnPushedBlock(int port) override { engine_.OnPushedBlock(port); }
    // Bytes of a reply that came after its command had timed out were dropped.
    void OnLateBytesDropped(int port, int32_t bytes) override;
    // A burst of bytes that are no reply and no record began to be dropped; a record block
    // sent again after its request had ended was dropped.
    void OnStrayBytesDropped(int port) override;
    void OnDuplicateDropped(int port) override;
    bool PrepareRecordBuffer(int port) { return engine_.PrepareRecordBuffer(port); }
    // Decodes the record at readPos of the port's block; `why` (optional) tells a
    // pass-over from a record that could not be decoded.
    bool DecodeRecord(int port, DecodeResult* why = nullptr) { return engine_.DecodeRecord(port, why); }
    static bool PassesRecordFilter(int port) { return PassesRecordFilter(SlotSettings::Capture(port)); }
    static bool PassesRecordFilter(const SlotSettings& settings) { return CSyncEngine::PassesRecordFilter(settings); }
    // The collector as the log names it: the device column of its row ("VEL-Nori[A1B2C3]").
    std::string CollectorName(int port) override;

    // --- file destination ---
    void CheckDefaultFolder() { ::CheckDefaultFolder(*host_); }
    int OpenDestinationFile(int port) { return engine_.OpenDestinationFile(port); }

    // --- application destinations ---
    int PrepareExcel() { return engine_.PrepareDestinationOf(kDestExcel, 0); }
    int PrepareNotepad() { return engine_.PrepareDestinationOf(kDestNotepad, 0); }
    // Each false when the window did not take what was typed (clipboard busy, a key that
    // could not be sent, a paste never fetched, the window gone); the typing stops there and
    // the typing's error tells why.
    bool TypeLine() { return engine_.Typing().TypeLine(g_outLine); }
    bool PasteText(const std::string& text) { return engine_.Typing().PasteText(text); }
    bool SendPasteKeys() { return engine_.Typing().SendPasteKeys(); }
    // The log line of a typing that failed.
    std::string TypingFailedLine(int port) { return engine_.TypingFailedLine(port); }

    // --- IPortEventSink ---
    void BeginWaitCursor() override;
    void EndWaitCursor() override;
    // True while the synchronisation worker is using the port.
    bool IsPortSyncing(int port);

    // Members, in the order of the main dialog.
    std::unique_ptr<CBTThread> btThread;
    std::unique_ptr<CSyncThread> syncThread;
    CSyncData syncData;
    CQVPort ports;
    CQVApp app;
    CQVUtil util;

private:
    // The synchronisation engine: the record path, the destinations and the archive's
    // transactions. The members below of the file and application destinations and the
    // read position are its own, named here as the main dialog names them.
    CSyncEngine engine_;

public:
    DeliveryFile& destFile;
    std::string& destPath;
    std::string& appExe;
    std::string& appTitle;
    int32_t& readPos;
    std::atomic<int32_t> jobKind{kJobNone};
    DeviceListModel deviceList;

    // The host the dialog talks to.
    CDialogHost* host() const { return host_; }
    // The archive every download and pushed record is written to before the collector may
    // be erased (none: nothing is archived). Set before OnInitDialog; must outlive the dialog.
    void SetArchive(IRecordArchive* archive) { engine_.SetArchive(archive); }
    // Where the end of each job and each pushed record that was not delivered are told to
    // the desktop (none: nowhere). Set before OnInitDialog; must outlive the dialog.
    void SetNotifier(IDesktopNotifier* notifier) { notifier_ = notifier; }
    // Set when a synchronisation failed (for the command-line exit status).
    bool AnySyncFailed() const { return syncFailed_; }
    // Ends the worker's handshake with the Bluetooth check worker: the lock of the
    // indivisible step of the two workers.
    std::mutex& WorkerHandshakeLock() { return workerHandshake_; }
    bool Stopping() const { return stopping_; }
    // How many synchronisations the last job began (its rows reached).
    int JobSynchronisations() const { return jobCollectors_; }
    // True once the start-up scan (timer 1) has ended.
    bool StartupDone() const { return startupDone_; }

private:
    // --- ISyncShell ---
    void SetStatus(int port, const std::string& status) override;
    void CountSynchronisation() override { ++jobCollectors_; }
    bool SettingsUnread(int port) override { return settingsUnread_[port]; }

    CDialogHost* host_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> shutDown_{false};
    std::atomic<bool> logClosed_{false};  // set once Shutdown has stopped every thread
    // The thread writing a synchronisation's line (none: nobody), and the texts of other
    // threads held meanwhile.
    std::mutex logHold_;
    std::thread::id logHolder_;
    std::vector<std::string> heldLog_;
    void HoldLog() override;
    void ReleaseLog() override;
    std::atomic<bool> syncFailed_{false};
    // The collectors the running job synchronised, and how many of them failed.
    std::atomic<int> jobCollectors_{0};
    std::atomic<int> jobFailed_{0};
    // A synchronisation of the port failed: counted for the job and the exit status.
    void CountFailure(int port) override;
    void PushedRecordNotDelivered(int port) override;
    // The desktop's notification of a job of `collectors` synchronisations that has ended
    // (none for a job that reached no collector), from the failed names noted since the
    // job began.
    void NotifyJobEnd(int collectors);
    IDesktopNotifier* notifier_ = nullptr;
    std::mutex jobNamesLock_;
    std::vector<std::string> jobFailedNames_;
    // Runs a job of the rows' ports and shows its end-of-job box.
    void RunJobWithOutcome(const std::vector<int>& list);
    std::atomic<bool> startupDone_{false};
    IHotPlugMonitor* monitor_ = nullptr;

    /// The indivisible step between the two workers (see CSyncThread / CBTThread).
    std::mutex workerHandshake_;

    // The port's own settings file could not be read at its connection: it runs on a copy
    // of the common settings and is never erased.
    std::array<std::atomic<bool>, kPortCount> settingsUnread_{};
};
