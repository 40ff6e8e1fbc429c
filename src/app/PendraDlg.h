// CPendraDlg: the main dialog's logic. It owns the settings-file object, port discovery,
// the application driver, the utilities, the destination file, the device list and the two
// worker threads, and holds every operation of the shell, the synchronisation engine and
// the destinations. It never touches a widget: what only a user interface can do goes
// through its host.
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
#include "settings/CFile.h"
#include "settings/SettingsTable.h"
#include "settings/SyncData.h"
#include "sync/PortSynchronization.h"
#include "sync/QVUtil.h"
#include "sync/RecordArchive.h"
#include "sync/RecordDecoder.h"

// Synchronisation and destination result codes (also event codes of the log).
inline constexpr int kResultOk = 0;
inline constexpr int kResultNotConnected = 3;
inline constexpr int kResultOpenFailed = 4;
inline constexpr int kResultExcelFailed = 6;
inline constexpr int kResultNotepadFailed = 7;
inline constexpr int kResultNoRecords = 8;
inline constexpr int kResultTransferFailed = 12;
// The collector refused the record count or did not answer it (it may hold records).
inline constexpr int kResultCountFailed = 13;
// The collector reported more records than it could send.
inline constexpr int kResultCountImpossible = 14;
// The slot's destination code is none of File, Excel, NotePad.
inline constexpr int kResultUnknownDestination = 15;

// Log-only event codes.
inline constexpr int kEventConnected = 1;
inline constexpr int kEventDisconnected = 2;
inline constexpr int kEventSyncStarted = 10;
inline constexpr int kEventSyncFinished = 11;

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

// The folder a path lies in ("." for a bare name).
std::string ParentFolder(const std::string& path);

// The caption the next opening of the synchronisation settings dialog shows.
extern std::string g_settingsTitle;

// The end-of-job box's text for a job of `collectors` synchronisations, `failed` of them
// failed (no collector at all: nothing was found).
std::string JobOutcomeText(int collectors, int failed);

class CPendraDlg : public IPushedBlockSink, public IPortEventSink, public CDeviceComm::INoticeSink {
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
    void ReportEvent(int code, int port);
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
    void SyncPort(int port);
    // Several ports: all downloaded at once, then delivered one after another in the
    // order given (a single port is SyncPort).
    void SyncPorts(const std::vector<int>& ports);
    int PrepareSync(int port, bool pushed);
    // The two download modes: the blocks go into the synchronisation's memory.
    int SyncBurst(CPortSynchronization& sync);
    int SyncNormal(CPortSynchronization& sync);
    void DeliverLine(int port);
    void OnPushedBlock(int port) override;
    // Bytes of a reply that came after its command had timed out were dropped.
    void OnLateBytesDropped(int port, int32_t bytes) override;
    // A burst of bytes that are no reply and no record began to be dropped; a record block
    // sent again after its request had ended was dropped.
    void OnStrayBytesDropped(int port) override;
    void OnDuplicateDropped(int port) override;
    bool PrepareRecordBuffer(int port);
    // Decodes the record at readPos of the port's block; `why` (optional) tells a
    // pass-over from a record that could not be decoded.
    bool DecodeRecord(int port, DecodeResult* why = nullptr);
    static bool PassesRecordFilter(int port);
    static bool PassesRecordFilter(const SlotSettings& settings);
    // The collector as the log names it: the device column of its row ("VEL-Nori[A1B2C3]").
    std::string CollectorName(int port);

    // --- file destination ---
    void CheckDefaultFolder();
    int OpenDestinationFile(int port);

    // --- application destinations ---
    int PrepareExcel();
    int PrepareNotepad();
    // Each false when the window did not take what was typed (clipboard busy, a key that
    // could not be sent, a paste never fetched, the window gone); the typing stops there and
    // typingError_ tells why.
    bool TypeLine();
    bool PasteText(const std::string& text);
    bool SendPasteKeys();
    // The log line of a typing that failed.
    std::string TypingFailedLine(int port);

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
    DeliveryFile destFile;
    std::string destPath;
    std::string appExe;
    std::string appTitle;
    int32_t readPos = 0;
    std::atomic<int32_t> jobKind{kJobNone};
    DeviceListModel deviceList;

    // The host the dialog talks to.
    CDialogHost* host() const { return host_; }
    // The archive every download and pushed record is written to before the collector may
    // be erased (none: nothing is archived). Set before OnInitDialog; must outlive the dialog.
    void SetArchive(IRecordArchive* archive) { archive_ = archive; }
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
    struct DeferredPush {
        int port;
        std::vector<uint8_t> block;
    };
    // Delivers the pushed blocks queued meanwhile, then lets go of the record path.
    void ReleaseRecordPath(std::unique_lock<std::mutex>& path);
    void HandlePushedRecord(int port);
    // Decodes, filters, formats and delivers the record at readPos; counts a record that
    // could not be read or whose line could not be made.
    DecodeResult HandleOneRecord(int port);
    // Decodes, filters and formats the record at readPos into g_outLine and `archived`;
    // true when it has a line to deliver.
    bool MakeRecordLine(int port, ArchivedRecord& archived, DecodeResult& why);
    // The record `index`'s line did not reach the destination.
    void NoteUndelivered(int32_t index);
    // Logs each record whose barcode data was cut at a zero byte.
    void ReportDataCut(int port);
    // Takes the record path's copy of the port's slot settings and clears the state of
    // the previous user of the path.
    void BeginRecordPath(int port);
    // An error line of the synchronisation in progress, written after its finished line
    // so that it stands on a line of its own.
    void QueueError(const std::string& line);
    void FlushQueuedErrors();
    // A damaged archive moved aside and begun anew (queued as an error line).
    void QueueRepairNotice(const std::string& text);
    // Logs why the port's last transfer failed (`index` of the record in normal mode, -1
    // for a burst) and drops what the port still receives of it.
    void HandleTransferFailure(CPortSynchronization& sync, int index);
    // The handshake and count checks before a download; a result code.
    int CheckCollector(CPortSynchronization& sync);
    // Prepares the record path's destination by its settings copy; a result code.
    int PrepareDestination(int port);
    void Download(CPortSynchronization& sync);
    // Decodes the downloaded blocks and delivers their lines (record path held).
    void DeliverBlocks(CPortSynchronization& sync);
    // Delivery, close, erase rule, status, "GMB0" and the finished line (record path held).
    void FinishSynchronization(CPortSynchronization& sync);
    // The row's status "Synchronizing done/count", and the host's progress.
    void ShowProgress(int port, int32_t done, int32_t count);
    // Asks the count again right before an erase: true when it is still the count that
    // was downloaded.
    bool CountUnchangedBeforeErase(int port);
    int PrepareApplication(const AppDestination& destination, int failure);
    // The archive's transaction of the delivery on the record path.
    void BeginArchive(int port, bool pushed, int64_t startedAt);
    void ArchiveRecord(const ArchivedRecord& record);
    // Commits it; true when it is on the disk (or no archive is kept).
    bool CommitArchive(const std::string& outcome, int32_t lines);
    int OpenTemplatedFile(int port, std::string pathTemplate);
    // Where DecodeRecord reads the port's record: a block set aside or copied aside, or
    // (after DecodeFromLiveBuffer) the port's own buffer.
    void DecodeFrom(int port, const uint8_t* data, int32_t length);
    void DecodeFromLiveBuffer();
    bool WriteLineToFile();
    // Ends the delivery into the destination: kept when `succeeded` and every line was
    // written (the file then on the disk), otherwise put back as it was. True when the
    // delivery succeeded.
    bool CloseDestination(int port, bool succeeded);
    void SetStatus(int port, const char* status);

    CDialogHost* host_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> shutDown_{false};
    std::atomic<bool> logClosed_{false};  // set once Shutdown has stopped every thread
    // The thread writing a synchronisation's line (none: nobody), and the texts of other
    // threads held meanwhile.
    std::mutex logHold_;
    std::thread::id logHolder_;
    std::vector<std::string> heldLog_;
    void HoldLog();
    void ReleaseLog();
    std::atomic<bool> syncFailed_{false};
    // The collectors the running job synchronised, and how many of them failed.
    std::atomic<int> jobCollectors_{0};
    std::atomic<int> jobFailed_{0};
    // A synchronisation of the port failed: counted for the job and the exit status.
    void CountFailure(int port);
    // Runs a job of the rows' ports and shows its end-of-job box.
    void RunJobWithOutcome(const std::vector<int>& list);
    std::atomic<bool> startupDone_{false};
    IHotPlugMonitor* monitor_ = nullptr;

    /// The record path: held from the preparation of a destination to its close by a
    /// download (synchronisation worker) or a pushed record (receive thread, which only
    /// tries it and never waits). Guards readPos, the decoded record, g_outLine, destFile,
    /// destPath, appExe, appTitle and the state below.
    std::mutex recordPath_;
    // Where the record being decoded lies when it is not the port's live buffer: a block
    // set aside for a download, or a pushed block copied aside.
    const uint8_t* decodeData_ = nullptr;
    int32_t decodeLength_ = 0;
    int decodePort_ = -1;
    // The copy of the slot's settings the record path works from.
    SlotSettings pathSettings_;
    // A record of the download could not be decoded or its line did not fit: it was not
    // delivered, so the collector must not be erased.
    bool recordsMissed_ = false;
    int32_t recordsUnread_ = 0;
    // The block held more than the records the collector reported.
    bool extraData_ = false;
    // A line did not reach the file or the window, or the file's close failed: the download
    // stops as a failed transfer.
    bool writeFailed_ = false;
    // The destination path came from the template (so did its month folder, whose entry
    // must be made durable when the file was created).
    bool destTemplated_ = false;
    // The index of each record whose line went into the destination file, in order; and
    // the first record whose line did not reach the destination (-1: none).
    std::vector<int32_t> lineRecords_;
    int32_t firstUndelivered_ = -1;
    // Some record's barcode data held a zero byte, where its line's data was cut.
    std::vector<int32_t> dataCut_;
    // Why the last application destination could not be prepared.
    std::string appError_;
    // Why the last line could not be typed.
    std::string typingError_;
    // Why the last count query failed.
    CountOutcome countFailure_ = CountOutcome::Counted;
    std::vector<std::string> queuedErrors_;
    int queuedRepairs_ = 0;  // of them, archive repairs that failed nothing
    IRecordArchive* archive_ = nullptr;
    bool archiving_ = false;      // a transaction is open for the delivery on the record path
    bool archivePushed_ = false;  // ... for a pushed record
    int32_t archiveIndex_ = 0;
    int32_t linesDelivered_ = 0;
    int repeats_ = 0;             // records of the last archived download delivered before
    std::string archiveError_;

    /// Guards deferred_ and pushThreadStop_: pushed blocks waiting for their delivery.
    std::mutex deferredLock_;
    std::deque<DeferredPush> deferred_;
    std::condition_variable pushArrived_;
    bool pushThreadStop_ = false;
    // Delivers pushed records off the receive thread, one after another.
    void DeliverPushedRecords();
    std::thread pushThread_;

    /// The indivisible step between the two workers (see CSyncThread / CBTThread).
    std::mutex workerHandshake_;

    // The port's own settings file could not be read at its connection: it runs on a copy
    // of the common settings and is never erased.
    std::array<std::atomic<bool>, kPortCount> settingsUnread_{};
};
