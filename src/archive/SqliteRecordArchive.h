// The download archive on SQLite: archive.db in the settings folder, with every download
// and every pushed record, kept for the retention days of archive.conf.
//
// Writing (IRecordArchive): Begin opens the download, Add keeps each record as it comes,
// and Commit writes the download row and all its record rows in one transaction, marks the
// repeats and returns once the transaction is on the disk (WAL journal, synchronous=FULL).
// The records kept until the commit are packed into batches; every full batch goes into a
// private temporary database of the archive's own (the spool, deleted when closed), so a
// download's memory does not grow with its records.
// The write lock is therefore held for the commit only, never for a whole download, so two
// Pendra processes on one settings folder download side by side; each commit waits up to
// the busy time-out for the other's. Every wait for a lock is cut short by StopWaiting or
// by a stop request to the program (platform::StopRequested): the call then fails at once
// with LastError saying so.
//
// The archive is opened by the constructor: a damaged file or one that is no archive of
// Pendra's is moved aside as "archive.db.damaged-<local time>" (with its -wal and -shm) and
// a new one made; downloads older than the retention are removed. Neither stops the
// program: what happened is told by TakeNotice, and an archive that cannot be opened
// (read-only or full folder, locked) is tried again by the next Begin. Damage found later,
// when a statement reads a damaged page, moves the archive aside the same way; a download
// whose commit found it is then committed in the new archive (told by TakeRepairNotice).
//
// Opened with ArchiveAccess::ReadOnly, the archive is only read: nothing is created, moved,
// removed or written, so reading works in a full or read-only settings folder; a folder
// without archive.db reads as an archive without downloads.
//
// Every operation may be called from any thread except the user-interface thread (they
// may wait for the disk or for another process's lock); one lock serialises them.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sync/RecordArchive.h"

class SqliteDatabase;

// One download as the archive holds it.
struct StoredDownload {
    int64_t id = 0;
    ArchivedDownload download;
    int64_t endedAt = 0;
    std::string outcome;
    int32_t linesDelivered = 0;
    int32_t repeats = 0;
    int32_t recordsArchived = 0;  // the record rows it holds
    bool erased = false;          // the collector confirmed its erase after this download
    bool copied = false;          // copied to the central database
};

struct StoredRecord {
    ArchivedRecord record;
    bool repeat =
        false;  // archived before from this collector, same index and bytes, no erase since
};

// Which downloads ListDownloads returns.
struct DownloadFilter {
    std::string collector;  // a part of the identity or the shown name (ASCII letters in either
                            // case); empty: all
    int64_t since = 0;      // started at or after (seconds since 1970 UTC); 0: all
};

enum class ArchiveLookup { Found, Missing, Failed };

// What the archive tells a copier on another thread (the central database's): a download
// is ready to be copied. Its fields are guarded by `lock`; `changed` is notified whenever
// one of them changes.
struct ArchiveCopyFeed {
    std::mutex lock;
    std::condition_variable changed;
    bool news = false;      // a committed download is ready to be copied
    bool stop = false;      // set by the copier's owner: stop waiting
};

// A connection of its own to an archive file, for a copier on another thread: it reads the
// downloads not yet copied and marks those copied without the archive's lock, so a copy never
// waits for a synchronisation nor holds one up (the journal lets one write and many read).
// It never creates a file nor changes a schema.
class ArchiveCopySource {
public:
    explicit ArchiveCopySource(std::string path);
    ~ArchiveCopySource();
    ArchiveCopySource(const ArchiveCopySource&) = delete;
    ArchiveCopySource& operator=(const ArchiveCopySource&) = delete;

    // False with LastError when there is no archive of this program's schema at the path.
    bool Open();
    // The archive's station id: 16 random bytes made once with the archive.
    const std::array<uint8_t, 16>& StationId() const { return station_; }
    // The ids of at most `limit` settled downloads not yet copied, after `after`, oldest
    // first.
    bool Pending(int64_t after, int limit, std::vector<int64_t>* ids);
    bool CountPending(int64_t* count);
    ArchiveLookup Read(int64_t id, StoredDownload* download, std::vector<StoredRecord>* records);
    bool MarkCopied(int64_t id);
    // The central database refuses this archive's downloads for good (until someone changes
    // it): noted with `reason`, for the history and the retention; cleared by a copy made.
    bool NoteRefusal(const std::string& reason, int64_t now);
    bool ClearRefusal();
    // A refusal was noted when the source was opened or since.
    bool Refused() const { return refused_; }
    const std::string& LastError() const { return lastError_; }

private:
    bool Fail(const std::string& what);

    std::string path_;
    std::unique_ptr<SqliteDatabase> db_;
    std::array<uint8_t, 16> station_{};
    bool refused_ = false;
    std::string lastError_;
};

enum class ArchiveAccess { ReadWrite, ReadOnly };

class SqliteRecordArchive : public IRecordArchive {
public:
    inline static constexpr const char* kFileName = "archive.db";
    // How long a write waits for another process's lock before it fails.
    inline static constexpr int kBusyTimeoutMs = 5000;
    // A download is settled once Finished follows its erase mark; one left unsettled (its
    // program ended between the two) is taken as settled this long after its end, since an
    // erase follows its commit within seconds.
    inline static constexpr int64_t kSettledAfterSeconds = 600;
    // The longest a write of records still being received waits for the archive's lock.
    inline static constexpr int kReceivedWriteWaitMs = 250;

    // Opens (creating when missing) archive.db in `folder`, normally GetProgramFolder().
    // `now` (seconds since 1970 UTC) dates the retention and a moved-aside file's name.
    explicit SqliteRecordArchive(std::string folder, int64_t now,
                                 ArchiveAccess access = ArchiveAccess::ReadWrite);
    // The same in GetProgramFolder(), now.
    explicit SqliteRecordArchive(ArchiveAccess access = ArchiveAccess::ReadWrite);
    ~SqliteRecordArchive() override;
    SqliteRecordArchive(const SqliteRecordArchive&) = delete;
    SqliteRecordArchive& operator=(const SqliteRecordArchive&) = delete;

    bool Begin(const ArchivedDownload& download) override;
    bool Add(const ArchivedRecord& record) override;
    bool Commit(const std::string& outcome, int64_t endedAt, int32_t linesDelivered,
                int* repeats) override;
    void Abandon() override;
    // Records of a burst written as they arrive, into a row no reader shows until the
    // download's commit takes it over (see IReceivedRecords).
    std::shared_ptr<IReceivedRecords> BeginReceiving(const ArchivedDownload& download) override;
    void TakeReceived(std::shared_ptr<IReceivedRecords> received) override;
    // The download begun, handed over for its commit (on any thread) while the next begins.
    std::unique_ptr<IDownloadCommit> Detach() override;
    void MarkErased() override;
    void Finished() override;
    void MarkNotDelivered(int32_t index) override;
    bool ConfirmDelivered(const std::string& destinationPath, int32_t linesDelivered) override;
    std::string LastError() const override;
    std::string TakeRepairNotice() override;
    void StopWaiting() override;

    // The copier told of every download committed from now on (none: nobody is told).
    void SetCopyFeed(std::shared_ptr<ArchiveCopyFeed> feed);

    // The oldest notice not yet taken, one sentence without line end for the log (a
    // damaged archive moved aside when it was opened, old downloads removed, an unreadable
    // archive.conf); empty when there is none. What Begin and Commit mend is told by
    // TakeRepairNotice instead.
    std::string TakeNotice();
    // Upkeep for a worker thread, never the user-interface thread: checks the file's
    // integrity (a damaged archive is moved aside at the next Begin), gives free pages back
    // to the file system and checkpoints the journal. False with LastError when it failed.
    bool Maintain();

    // The reading side; false (Failed) with LastError when the archive cannot be read.
    // Downloads newest first.
    bool ListDownloads(const DownloadFilter& filter, std::vector<StoredDownload>* downloads);
    ArchiveLookup FindDownload(int64_t id, StoredDownload* download);
    // The download's records in index order.
    bool ReadRecords(int64_t id, std::vector<StoredRecord>* records);
    // The lines of the download's delivered records, in index order, byte for byte as
    // delivered (line ends included).
    bool ReadLines(int64_t id, std::string* lines);
    // Every record with its download's fields as CSV (RFC 4180, UTF-8, a header row, CRLF
    // after every row), oldest download first.
    bool ExportCsv(std::FILE* out);

    // True (with the copier's `reason`) while the central database refuses this archive's
    // downloads for good: those not yet copied are kept twice the retention only.
    bool CentralRefusal(std::string* reason);

    // The retention in days (archive.conf; 0 keeps everything).
    int RetentionDays() const;
    const std::string& Path() const { return path_; }

private:
    bool EnsureOpenLocked();
    bool OpenLocked();
    bool OpenForReadingLocked();
    bool OpenEmptyLocked();
    bool ReadyToReadLocked();
    // A download and the records kept for it until its commit: packed into `batch`, full
    // batches set aside in the spool (a private temporary database of the download's own, so
    // that an archive moved aside keeps them), and the first record marked not delivered
    // (-1: none).
    class ReceivedDownload;
    struct GroupedWrite;
    struct KeptDownload {
        ArchivedDownload download;
        // Written while it was received (null: none): the first `receivedWritten` records
        // added are checked against it as they come (`digest` of the `digested` first).
        std::shared_ptr<ReceivedDownload> received;
        int32_t receivedWritten = 0;
        int32_t digested = 0;
        uint64_t digest = 0;
        std::vector<uint8_t> batch;
        std::unique_ptr<SqliteDatabase> spool;
        int64_t spooledBatches = 0;
        int64_t records = 0;  // kept so far
        std::string spoolFailure;  // why its records could not be set aside
        int32_t notDeliveredFrom = -1;
    };
    class DownloadCommit;
    bool WriteDownloadLocked(const KeptDownload& kept, const std::string& outcome, int64_t endedAt,
                             int32_t linesDelivered, int64_t* id, int* repeated);
    // The repeat check's bounds of a download of `d`'s collector: its last confirmed erase,
    // and whether any download of it (but `except`) came after that erase.
    bool RepeatBoundsLocked(const ArchivedDownload& d, int64_t except, int64_t* lastErased, bool* mayRepeat);
    // Writes `count` record rows of download `id` and their repeat check's rows, the records
    // given one after another by `walk`; `readBack` tells a walk that failed on its own.
    using RecordWalk = std::function<bool(const std::function<bool(const ArchivedRecord&)>&)>;
    bool WriteRecordRowsLocked(const ArchivedDownload& d, int64_t id, bool mayRepeat, int64_t lastErased, int64_t count,
                               const RecordWalk& walk, int* repeated, bool* readBack);
    // The commit of a download written while it was received: true with `*done` when it took
    // those rows over; `*done` false when they are of no use (they are then removed).
    bool TakeOverReceivedLocked(const KeptDownload& kept, const std::string& outcome, int64_t endedAt,
                                int32_t linesDelivered, int64_t* id, bool* done);
    // Inserts the row of download `d` (not yet settled); its number in `id`.
    bool InsertDownloadRowLocked(const ArchivedDownload& d, const std::string& outcome, int64_t endedAt,
                                 int32_t linesDelivered, int64_t* id);
    // Removes the rows of downloads of `collector` left receiving by a program that ended
    // before their commit (none of this archive's own still being received).
    bool RemoveLeftReceivingLocked(const std::string& collector);
    // Writes records received ahead of their commit, now or never: Busy when the archive is
    // being written or read by another.
    IReceivedRecords::Result WriteReceived(ReceivedDownload& received, const std::vector<ArchivedRecord>& records,
                                           uint64_t digest);
    bool WriteReceivedLocked(ReceivedDownload& received, const std::vector<ArchivedRecord>& records, int64_t* madeId,
                             int64_t* madeLastErased);
    void ForgetReceiving(int64_t id);
    // Each record of `kept` in index order goes to `visit` (its fate as marked by
    // MarkNotDelivered); false when the spool could not be read or `visit` said stop.
    bool SpoolFullBatch(KeptDownload& kept);
    static bool ForEachKeptRecord(const KeptDownload& kept, const std::function<bool(const ArchivedRecord&)>& visit);
    static void DropKept(KeptDownload& kept);
    // Writes a download handed over and commits it (the archive's lock held for that only);
    // false with `error`. `repair`: what the commit mended.
    // `generation`: of the archive file it went into.
    bool CommitKept(const KeptDownload& kept, const std::string& outcome, int64_t endedAt, int32_t linesDelivered,
                    int64_t* id, uint64_t* generation, int* repeats, std::string* error, std::string* repair);
    // A download handed over is complete: its erase mark (when `erased`) and its settling,
    // written with the next group (nobody waits for it).
    void SettleCommitted(int64_t id, uint64_t generation, bool erased);
    // Group commit: the commits and settlings of several threads written in one transaction.
    // Queues `write` and, when no group is being written, writes the groups until none
    // waits; `wait`: returns once `write` is written.
    void WriteInGroup(const std::shared_ptr<GroupedWrite>& write, bool wait);
    void WriteGroupLocked(std::vector<std::shared_ptr<GroupedWrite>>& group);
    bool StopAsked() const;
    bool PrepareSchemaLocked();
    void RemoveOldLocked();
    void RemoveCopiedLocked(int64_t cutoff);
    void RemoveRefusedLocked();
    bool CentralRefusalLocked(std::string* reason);
    bool MoveAsideLocked(const std::string& why, int64_t now);
    bool FailLocked(const std::string& what);
    bool DamageCode() const;
    void Notice(std::string text);
    void TellFeedLocked();
    // The download committed last is settled: no erase mark can follow (noted in the file,
    // for every copier of every process), and the copier is told.
    void SettleLocked();

    /// Guards every member below and every use of `db_`.
    mutable std::mutex lock_;
    std::string folder_;
    std::string path_;
    int64_t openedAt_ = 0;
    ArchiveAccess access_ = ArchiveAccess::ReadWrite;
    std::atomic<bool> stopWaiting_{false};  // read without the lock, by a waiting statement
    int retentionDays_ = 0;
    bool keepUncopied_ = false;  // a central database is set: its copies are not yet all made
    std::unique_ptr<SqliteDatabase> db_;
    bool readable_ = false;      // open and of a schema we read
    bool writable_ = false;      // and of our schema version, writable
    bool damaged_ = false;       // found damaged after opening: moved aside at the next Begin
                                 // or by the Commit that found it
    std::string damage_;         // SQLite's text of the damage found
    // Open and found undamaged by the last call: Begin need not wait for the lock.
    std::atomic<bool> ready_{false};
    int64_t unsettled_ = 0;  // committed through Commit, its erase mark may still follow (0: none)
    std::atomic<bool> unsettledPending_{false};  // unsettled_ is not 0
    // The id of the last download committed through Commit, for MarkErased and ConfirmDelivered.
    std::atomic<int64_t> lastCommitted_{0};
    uint64_t committedGeneration_ = 0;  // the archive file that download went into
    std::shared_ptr<ArchiveCopyFeed> feed_;
    std::string lastError_;
    std::deque<std::string> notices_;
    std::string repairFor_;  // the download whose Begin or Commit runs, while one does
    std::string repair_;     // what that call mended

    /// Guards the download begun (between Begin and Commit, Detach or Abandon), which Add
    /// fills without the archive's lock, so that a delivery never waits for another
    /// download's commit. Taken after lock_ when both are held.
    mutable std::mutex openLock_;
    uint64_t generation_ = 0;  // archive files moved aside so far (guarded by lock_)
    /// Guards the writes waiting for their group and whether one is being written. Never
    /// taken with lock_ held.
    std::mutex groupLock_;
    std::condition_variable groupWritten_;
    std::vector<std::shared_ptr<GroupedWrite>> grouped_;
    bool grouping_ = false;
    /// Guards receivingIds_, the rows of downloads this archive is receiving. A leaf lock.
    std::mutex receivingLock_;
    std::vector<int64_t> receivingIds_;
    bool begun_ = false;
    KeptDownload open_;
    std::string openError_;   // why Begin, Add or Commit failed (empty: the archive's lastError_)
    std::string openRepair_;  // what Begin or Commit mended, for TakeRepairNotice
};
