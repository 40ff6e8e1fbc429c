// The download archive as the synchronisation engine sees it: every download (and every
// pushed record) is written to it as it is decoded, in one transaction per download, and
// that transaction must have committed before the collector may be erased.
//
// The engine calls, per download: Begin, then Add for each record in index order, then
// Detach (or Abandon), and through what Detach handed over: Commit (before any erase),
// after a confirmed erase MarkErased, Finished once nothing more of the download follows.
// A burst's records may be written already while the block arrives (BeginReceiving, then
// Write from the download's thread); TakeReceived right after its Begin tells the archive so.
// A download handed over is committed on its collector's own thread while the next
// download begins, is filled and handed over in turn. A pushed record is committed through
// the archive's own Commit before its delivery is tried, and ConfirmDelivered follows when
// it was delivered. One download at a time is begun per archive object; Begin, Add and
// Detach come from the record path (the synchronisation worker or the pushed-record
// delivery), never from the receive thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct ArchivedDownload {
    std::string collector;     // the collector's identity text (its reply to "M", as received)
    std::string shownName;     // as the log and the device list name it ("VEL-Nori[A1B2C3]")
    int comPort = 0;
    bool pushed = false;       // a record the collector sent on its own
    int64_t startedAt = 0;     // seconds since 1970-01-01 UTC
    std::vector<uint8_t> settingsRecord;  // the slot's settings record as used (the file layout)
    char destination = '0';    // '0' File, '1' Excel, '2' NotePad
    std::string destinationPath;          // the file written, or the program typed into
    int32_t recordCount = 0;   // the count the collector reported (1 for a pushed record)
};

// NotDelivered: a line was made for it but did not reach the destination (a failed write,
// a file put back as it was, a window that did not take it, a pushed record waiting for
// its delivery); --resend can deliver it.
enum class ArchivedFate { Delivered, Filtered, Undecodable, NotDelivered };

struct ArchivedRecord {
    int32_t index = 0;             // position in the download, from 0
    std::vector<uint8_t> raw;      // the record's bytes exactly as received
    int typeCode = -1;             // -1 when it could not be decoded
    std::string data;              // the barcode data bytes
    std::array<uint8_t, 4> stamp{};
    int status = -1;               // the status value of an application record, else -1
    std::string line;              // the output line's bytes as delivered (empty otherwise)
    ArchivedFate fate = ArchivedFate::Delivered;
};

// A download whose records are all added, handed over by IRecordArchive::Detach: it is
// committed, marked erased and finished through this object, on any one thread at a time.
// Let go without Finished, it is finished then.
class IDownloadCommit {
public:
    virtual ~IDownloadCommit() = default;
    // As IRecordArchive::Commit: true only once the download is committed and durable.
    virtual bool Commit(const std::string& outcome, int64_t endedAt, int32_t linesDelivered, int* repeats) = 0;
    // The collector confirmed its erase after the commit.
    virtual void MarkErased() = 0;
    virtual void Finished() = 0;
    virtual std::string LastError() const = 0;
    // What the commit found wrong with the archive and mended (as TakeRepairNotice); taken once.
    virtual std::string TakeRepairNotice() = 0;
};

// A burst's records written into the archive while its block still arrives, so that its
// commit after the delivery has little left to write. Records written this way are nobody's
// to see until the download's commit takes them over: the commit checks that the delivery
// added the very same records (otherwise it archives the download whole, as without this),
// and a download never committed leaves only rows that no reader shows.
class IReceivedRecords {
public:
    virtual ~IReceivedRecords() = default;
    // Written; Busy: not written now, never waited for (the archive is being written or read
    // by another), the same records may be given again; Refused: not written, and nothing
    // more is (the archive cannot be written, or this collector's records may be repeats).
    enum class Result { Written, Busy, Refused };
    // Writes the next records, in index order from the first one not written yet. Returns
    // at once: the download's thread must see its block end.
    virtual Result Write(const std::vector<ArchivedRecord>& records) = 0;
};

class IRecordArchive {
public:
    virtual ~IRecordArchive() = default;
    // Begins the download's transaction. False when the archive cannot be written (full,
    // locked, damaged...): the engine then delivers as usual but erases nothing.
    virtual bool Begin(const ArchivedDownload& download) = 0;
    // False when the record could not be written.
    virtual bool Add(const ArchivedRecord& record) = 0;
    // Ends the transaction with the download's outcome ("ok", "transfer failed", ...), its
    // end time and the lines delivered; true only once it is committed and durable.
    // `repeats` receives how many of its records were already archived from this
    // collector, with the same index and bytes, and no confirmed erase since.
    virtual bool Commit(const std::string& outcome, int64_t endedAt, int32_t linesDelivered, int* repeats) = 0;
    // Rolls the transaction back.
    virtual void Abandon() = 0;
    // For a download about to be received: where its records may be written as they arrive
    // (null: the archive does not take records early). From the download's own thread.
    virtual std::shared_ptr<IReceivedRecords> BeginReceiving(const ArchivedDownload& download) {
        (void)download;
        return nullptr;
    }
    // Right after Begin: the download begun was received through `received`; its commit
    // takes over what was written there once its added records prove the same.
    virtual void TakeReceived(std::shared_ptr<IReceivedRecords> received) { (void)received; }
    // Ends the download begun (every record added, MarkNotDelivered told) and hands it over
    // for its commit; the next Begin may follow at once. Null (with LastError) when none was
    // begun.
    virtual std::unique_ptr<IDownloadCommit> Detach() = 0;
    // The collector of the last committed download confirmed its erase.
    virtual void MarkErased() = 0;
    // The last committed download is complete: no erase mark follows any more.
    virtual void Finished() {}
    // Before Commit: the records of the open download from `index` on whose fate is
    // Delivered did not reach the destination after all.
    virtual void MarkNotDelivered(int32_t index) { (void)index; }
    // After Commit of a pushed record (archived as not delivered before its delivery was
    // tried): it was delivered, to `destinationPath`. False when that could not be noted.
    virtual bool ConfirmDelivered(const std::string& destinationPath, int32_t linesDelivered) {
        (void)destinationPath;
        (void)linesDelivered;
        return true;
    }
    // Why the last call failed, for the log.
    virtual std::string LastError() const = 0;
    // What the last Begin or Commit found wrong with the archive itself and mended (a damaged
    // archive moved aside and a new one begun), one sentence naming the collector, without
    // line end; empty when nothing. Taken once.
    virtual std::string TakeRepairNotice() { return {}; }
    // The program is stopping: from now on no call waits for another program's lock (it
    // fails at once when the lock is held). Safe from any thread, also while a call waits.
    virtual void StopWaiting() {}
};
