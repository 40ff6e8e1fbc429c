// CSyncEngine: the synchronisation engine the main dialog owns. It holds the record path
// (the preparation of a destination, decoding, formatting, delivery and close, through which
// one download or one pushed record goes at a time), the destinations, the archive's
// transaction of a delivery and the thread that delivers pushed records. What it needs of
// the dialog (the log, the rows, the job's counts) it asks through ISyncShell.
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

#include "device/DeviceComm.h"
#include "output/AppDestination.h"
#include "output/Destination.h"
#include "output/DestinationKinds.h"
#include "output/FileDestination.h"
#include "settings/SettingsTable.h"
#include "sync/PortSynchronization.h"
#include "sync/RecordArchive.h"
#include "sync/RecordDecoder.h"
#include "sync/SyncResults.h"

class CDialogHost;
class CQVApp;
class CQVPort;
class CQVUtil;
class CSyncData;

// What the engine asks of the dialog around it.
class ISyncShell {
public:
    virtual void AppendLog(const std::string& text) = 0;
    // While a synchronisation's line is written, what other threads log waits for its end.
    virtual void HoldLog() = 0;
    virtual void ReleaseLog() = 0;
    virtual void ReportEvent(int code, int port) = 0;
    // The collector as the log names it ("VEL-Nori[A1B2C3]").
    virtual std::string CollectorName(int port) = 0;
    // The Status cell of the port's row (no row: nothing).
    virtual void SetStatus(int port, const std::string& status) = 0;
    // A synchronisation of the job began (its row reached); one of them failed.
    virtual void CountSynchronisation() = 0;
    virtual void CountFailure(int port) = 0;
    // A record the port's collector pushed did not reach its destination.
    virtual void PushedRecordNotDelivered(int port) { (void)port; }
    // The port's own settings file could not be read at its connection.
    virtual bool SettingsUnread(int port) = 0;

protected:
    ~ISyncShell() = default;
};

class CSyncEngine {
public:
    CSyncEngine(ISyncShell& shell, CDialogHost* host, CQVPort& ports, CSyncData& syncData, CQVUtil& util,
                CQVApp& app, const std::atomic<bool>& stopping);
    CSyncEngine(const CSyncEngine&) = delete;
    CSyncEngine& operator=(const CSyncEngine&) = delete;

    // The pushed-record thread: started with the dialog; stopped once the receive thread
    // has ended, after it has delivered every record still queued.
    bool StartPushThread();
    void StopPushThread();
    // A delivery the program's end cut short is put back as it was.
    void RollBackOpenDelivery();

    // One port: its checks, its destination, its download and its delivery, in that order.
    void SyncPort(int port);
    // Several ports: all downloaded at once, then delivered one after another in the
    // order given (a single port is SyncPort).
    void SyncPorts(const std::vector<int>& ports);
    int PrepareSync(int port, bool pushed);
    int SyncBurst(CPortSynchronization& sync);
    int SyncNormal(CPortSynchronization& sync);
    void DeliverLine(int port);
    void OnPushedBlock(int port);
    bool PrepareRecordBuffer(int port);
    bool DecodeRecord(int port, DecodeResult* why = nullptr);
    static bool PassesRecordFilter(const SlotSettings& settings);

    // The destinations: the one of a code (nullptr: none has it) and its preparation.
    IDestination* Destination(char code);
    int PrepareDestinationOf(char code, int port);
    int OpenDestinationFile(int port) { return PrepareDestinationOf(kDestFile, port); }
    FileDestination& File() { return *file_; }
    CDesktopTyping& Typing() { return typing_; }
    // The log line of a typing that failed.
    std::string TypingFailedLine(int port);

    // The archive every download and pushed record is written to (none: nothing is).
    void SetArchive(IRecordArchive* archive) { archive_ = archive; }
    IRecordArchive* Archive() const { return archive_; }

    // What the dialog's log lines tell of the record path's last user.
    const SlotSettings& PathSettings() const { return pathSettings_; }
    CountOutcome LastCountFailure() const { return countFailure_; }
    // Of the port's last synchronisation, the records archived before (its finished line).
    int Repeats(int port) const { return IsValidPort(port) ? repeats_[port].load() : 0; }

    int32_t readPos = 0;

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
    void BeginRecordPath(CPortSynchronization& delivery);
    // An error line of the synchronisation on the record path, written after its finished
    // line so that it stands on a line of its own.
    void QueueError(const std::string& line);
    void FlushQueuedErrors(CPortSynchronization& sync);
    // A damaged archive moved aside and begun anew (queued as an error line).
    void QueueRepairNotice(CPortSynchronization& sync, const std::string& text);
    // Logs why the port's last transfer failed (`index` of the record in normal mode, -1
    // for a burst) and drops what the port still receives of it.
    void HandleTransferFailure(CPortSynchronization& sync, int index);
    // The handshake and count checks before a download; a result code.
    int CheckCollector(CPortSynchronization& sync);
    // Prepares the record path's destination by its settings copy; a result code.
    int PrepareDestination(int port);
    // The destination of the record path's settings copy (nullptr: an unknown code).
    IDestination* PathDestination() { return Destination(pathSettings_.dest); }
    void Download(CPortSynchronization& sync);
    // Decodes the downloaded blocks and delivers their lines (record path held).
    void DeliverBlocks(CPortSynchronization& sync);
    // A download's end: its delivery and close, with its records handed to their commit
    // (record path held); then, on any thread and without the record path, the archive's
    // commit, the erase rule, the status and "GMB0"; then its lines in the log. Finish is
    // the three in a row.
    void DeliverSynchronization(CPortSynchronization& sync);
    void CompleteSynchronization(CPortSynchronization& sync);
    void LogSynchronization(CPortSynchronization& sync);
    void FinishSynchronization(CPortSynchronization& sync);
    // A synchronisation that ended before its download (checks, destination): its line, its
    // row's status and whether it counts as failed (an empty collector does not).
    void TellNotSynchronised(int code, int port);
    // The row's status "Synchronizing done/count", and the host's progress.
    void ShowProgress(int port, int32_t done, int32_t count);
    // Asks the count again right before an erase: true when it is still the count that
    // was downloaded (otherwise an error line queued in `sync`).
    bool CountUnchangedBeforeErase(CPortSynchronization& sync);
    // The archive's row of a synchronisation of `port` by `settings` (its destination's
    // path not yet known).
    ArchivedDownload DownloadToArchive(int port, const SlotSettings& settings, bool pushed, int64_t startedAt);
    // The archive's transaction of the delivery on the record path.
    void BeginArchive(int port, bool pushed, int64_t startedAt);
    void ArchiveRecord(const ArchivedRecord& record);
    // Commits it; true when it is on the disk (or no archive is kept).
    bool CommitArchive(const std::string& outcome, int32_t lines);
    // Where DecodeRecord reads the port's record: a block set aside or copied aside, or
    // (after DecodeFromLiveBuffer) the port's own buffer.
    void DecodeFrom(int port, const uint8_t* data, int32_t length);
    void DecodeFromLiveBuffer();
    // Ends the delivery into the destination: kept when `succeeded` and every line was
    // written (the file then on the disk), otherwise put back as it was. True when the
    // delivery succeeded.
    bool CloseDestination(int port, bool succeeded);
    // Delivers pushed records off the receive thread, one after another.
    void DeliverPushedRecords();

    ISyncShell& shell_;
    CDialogHost* host_;
    CQVPort& ports_;
    CSyncData& syncData_;
    const std::atomic<bool>& stopping_;

    // The destinations, one for each of the registry's codes, in its order.
    CDesktopTyping typing_;
    DestinationServices services_;
    std::vector<std::unique_ptr<IDestination>> destinations_;
    FileDestination* file_ = nullptr;

    /// The record path: held from the preparation of a destination to its close by a
    /// download (synchronisation worker) or a pushed record (receive thread, which only
    /// tries it and never waits). Guards readPos, the decoded record, g_outLine, the
    /// destinations and the state below.
    std::mutex recordPath_;
    // Where the record being decoded lies when it is not the port's live buffer: a block
    // set aside for a download, or a pushed block copied aside.
    const uint8_t* decodeData_ = nullptr;
    int32_t decodeLength_ = 0;
    int decodePort_ = -1;
    // The copy of the slot's settings the record path works from.
    SlotSettings pathSettings_;
    // The synchronisation on the record path (a download, or a pushed record's own), whose
    // outcome the steps of the path note; between two users of the path an idle one.
    CPortSynchronization idle_{-1};
    CPortSynchronization* delivery_ = &idle_;
    // Why the last count query failed.
    CountOutcome countFailure_ = CountOutcome::Counted;
    IRecordArchive* archive_ = nullptr;
    std::array<std::atomic<int>, kPortCount> repeats_{};

    /// Guards deferred_ and pushThreadStop_: pushed blocks waiting for their delivery.
    std::mutex deferredLock_;
    std::deque<DeferredPush> deferred_;
    std::condition_variable pushArrived_;
    bool pushThreadStop_ = false;
    std::thread pushThread_;
};
