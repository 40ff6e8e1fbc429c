#include "archive/SqliteRecordArchive.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "archive/ArchiveText.h"
#include "archive/Sqlite.h"
#include "output/DestinationKinds.h"
#include "platform/StopRequests.h"
#include "settings/SettingsStorage.h"
#include "sync/LineFormat.h"

namespace {

// "PNDA" in the database header: the file is an archive of Pendra's, not some other
// program's database that happens to carry the name.
constexpr int64_t kApplicationId = 0x504E4441;

// Each step brings the schema from its position to the next version: step 0 makes version
// 1 from an empty file. A later version appends its step; an archive is brought up to date
// by every step after the version it holds, in one transaction.
const char* const kMigrations[] = {
    R"(
CREATE TABLE schema_version (version INTEGER NOT NULL);
INSERT INTO schema_version (version) VALUES (0);
CREATE TABLE downloads (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    collector TEXT NOT NULL,
    shown_name TEXT NOT NULL,
    com_port INTEGER NOT NULL,
    kind TEXT NOT NULL CHECK (kind IN ('download', 'pushed')),
    started_at INTEGER NOT NULL,
    ended_at INTEGER NOT NULL,
    outcome TEXT NOT NULL,
    record_count INTEGER NOT NULL,
    lines_delivered INTEGER NOT NULL,
    repeats INTEGER NOT NULL,
    destination TEXT NOT NULL,
    destination_path TEXT NOT NULL,
    settings_record BLOB NOT NULL,
    erased INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX downloads_by_collector ON downloads (collector, erased, id);
CREATE INDEX downloads_by_start ON downloads (started_at);
CREATE TABLE records (
    download INTEGER NOT NULL REFERENCES downloads (id) ON DELETE CASCADE,
    idx INTEGER NOT NULL,
    raw BLOB NOT NULL,
    type_code INTEGER,
    data BLOB NOT NULL,
    stamp BLOB NOT NULL,
    status INTEGER,
    line BLOB NOT NULL,
    fate TEXT NOT NULL CHECK (fate IN ('delivered', 'filtered', 'undecodable')),
    repeat INTEGER NOT NULL,
    UNIQUE (download, idx)
);
CREATE INDEX records_by_content ON records (idx, raw);
)",
    // The station id (16 random bytes, made once with the archive, so that the central
    // database never mixes the rows of two archives), the mark of a download copied there,
    // and the mark of a download whose erase mark can no longer follow (settled): only a
    // settled download is copied, since its central row is never changed afterwards.
    R"(
CREATE TABLE station (id BLOB NOT NULL CHECK (length(id) = 16));
INSERT INTO station (id) VALUES (randomblob(16));
ALTER TABLE downloads ADD COLUMN copied INTEGER NOT NULL DEFAULT 0;
ALTER TABLE downloads ADD COLUMN settled INTEGER NOT NULL DEFAULT 1;
CREATE INDEX downloads_not_copied ON downloads (id) WHERE copied = 0;
)",
    // A record whose line did not reach its destination is kept as 'not delivered'. The
    // fate's check is part of the table, so the table is made anew with its rows.
    R"(
CREATE TABLE records_new (
    download INTEGER NOT NULL REFERENCES downloads (id) ON DELETE CASCADE,
    idx INTEGER NOT NULL,
    raw BLOB NOT NULL,
    type_code INTEGER,
    data BLOB NOT NULL,
    stamp BLOB NOT NULL,
    status INTEGER,
    line BLOB NOT NULL,
    fate TEXT NOT NULL CHECK (fate IN ('delivered', 'filtered', 'undecodable', 'not delivered')),
    repeat INTEGER NOT NULL,
    UNIQUE (download, idx)
);
INSERT INTO records_new SELECT download, idx, raw, type_code, data, stamp, status, line, fate, repeat FROM records;
DROP TABLE records;
ALTER TABLE records_new RENAME TO records;
CREATE INDEX records_by_content ON records (idx, raw);
)",
    // The central database's lasting refusal of this archive's downloads (a right missing, a
    // row-level security check failed, a newer central schema), noted by the copier when it
    // is refused and cleared by its next copy: the history tells those downloads apart and
    // the retention waits for them twice its days only.
    R"(
CREATE TABLE central_refusal (since INTEGER NOT NULL, reason TEXT NOT NULL);
)",
    // The repeat check looks a record up by its collector, index and bytes, and finds the
    // last download of that collector that held it: one row, however many downloads and
    // collectors hold alike records (the index on index and bytes alone made it walk every
    // alike row, so a commit grew with the archive).
    R"(
CREATE TABLE record_seen (
    collector TEXT NOT NULL,
    idx INTEGER NOT NULL,
    raw BLOB NOT NULL,
    download INTEGER NOT NULL,
    PRIMARY KEY (collector, idx, raw)
) WITHOUT ROWID;
INSERT INTO record_seen (collector, idx, raw, download)
    SELECT p.collector, r.idx, r.raw, max(r.download) FROM records r JOIN downloads p ON p.id = r.download
    WHERE p.kind = 'download' GROUP BY p.collector, r.idx, r.raw;
DROP INDEX records_by_content;
)",
    // The downloads still being received, looked up by collector at each of its commits (to
    // remove what a program that ended left of one) without walking its other downloads.
    R"(
CREATE INDEX downloads_receiving ON downloads (collector) WHERE outcome = 'receiving';
)",
};
constexpr int kSchemaVersion = static_cast<int>(std::size(kMigrations));

const char* FateName(ArchivedFate fate) {
    switch (fate) {
        case ArchivedFate::Delivered:
            return "delivered";
        case ArchivedFate::Filtered:
            return "filtered";
        case ArchivedFate::Undecodable:
            return "undecodable";
        case ArchivedFate::NotDelivered:
            return "not delivered";
    }
    return "undecodable";
}

ArchivedFate FateOf(const std::string& name) {
    if (name == "delivered") return ArchivedFate::Delivered;
    if (name == "filtered") return ArchivedFate::Filtered;
    if (name == "not delivered") return ArchivedFate::NotDelivered;
    return ArchivedFate::Undecodable;
}

// The destination option's character under the name the settings dialog gives it.
// The archive keeps a destination by its name; a code no destination has, as itself.
std::string DestinationName(char destination) {
    const char* name = DestinationKindName(destination);
    return name ? name : std::string(1, destination);
}

char DestinationOf(const std::string& name) {
    if (const char code = DestinationKindCode(name)) return code;
    return name.empty() ? '?' : name[0];
}

std::string AsText(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The columns every reading of a download takes, in StoredDownloadFrom's order, with
// `recordCount` as the count of its record rows.
std::string DownloadColumns(const char* recordCount) {
    return std::string(
               "d.id, d.collector, d.shown_name, d.com_port, d.kind, d.started_at, d.ended_at, "
               "d.outcome, d.record_count, d.lines_delivered, d.repeats, d.destination, "
               "d.destination_path, d.settings_record, d.erased, ") +
           recordCount + ", d.copied";
}
const std::string kDownloadColumns =
    DownloadColumns("(SELECT count(*) FROM records r WHERE r.download = d.id)");
constexpr int kDownloadColumnCount = 17;

StoredDownload StoredDownloadFrom(const SqliteStatement& row) {
    StoredDownload s;
    s.id = row.Int(0);
    s.download.collector = row.Text(1);
    s.download.shownName = row.Text(2);
    s.download.comPort = static_cast<int>(row.Int(3));
    s.download.pushed = row.Text(4) == "pushed";
    s.download.startedAt = row.Int(5);
    s.endedAt = row.Int(6);
    s.outcome = row.Text(7);
    s.download.recordCount = static_cast<int32_t>(row.Int(8));
    s.linesDelivered = static_cast<int32_t>(row.Int(9));
    s.repeats = static_cast<int32_t>(row.Int(10));
    s.download.destination = DestinationOf(row.Text(11));
    s.download.destinationPath = row.Text(12);
    s.download.settingsRecord = row.Blob(13);
    s.erased = row.Int(14) != 0;
    s.recordsArchived = static_cast<int32_t>(row.Int(15));
    s.copied = row.Int(16) != 0;
    return s;
}

// The download's records in index order; false when they could not be read.
bool ReadRecordsOf(SqliteDatabase& db, int64_t id, std::vector<StoredRecord>* records) {
    records->clear();
    SqliteStatement read(
        db,
        "SELECT idx, raw, type_code, data, stamp, status, line, fate, repeat FROM records WHERE "
        "download = ?1 AND NOT EXISTS (SELECT 1 FROM downloads WHERE id = ?1 AND outcome = 'receiving') ORDER BY idx");
    read.Bind(1, id);
    while (read.Step()) {
        StoredRecord s;
        s.record.index = static_cast<int32_t>(read.Int(0));
        s.record.raw = read.Blob(1);
        s.record.typeCode = read.IsNull(2) ? -1 : static_cast<int>(read.Int(2));
        s.record.data = AsText(read.Blob(3));
        const std::vector<uint8_t> stamp = read.Blob(4);
        for (size_t i = 0; i < s.record.stamp.size() && i < stamp.size(); ++i)
            s.record.stamp[i] = stamp[i];
        s.record.status = read.IsNull(5) ? -1 : static_cast<int>(read.Int(5));
        s.record.line = AsText(read.Blob(6));
        s.record.fate = FateOf(read.Text(7));
        s.repeat = read.Int(8) != 0;
        records->push_back(std::move(s));
    }
    return !read.Failed();
}

// "%" "_" and "\" taken literally in a LIKE pattern with ESCAPE '\'.
std::string LikeContaining(const std::string& text) {
    std::string pattern = "%";
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') pattern += '\\';
        pattern += c;
    }
    return pattern + "%";
}

}  // namespace

SqliteRecordArchive::SqliteRecordArchive(ArchiveAccess access)
    : SqliteRecordArchive(GetProgramFolder(), UnixTimeNow(), access) {}

SqliteRecordArchive::SqliteRecordArchive(std::string folder, int64_t now, ArchiveAccess access)
    : folder_(std::move(folder)), path_(JoinPath(folder_, kFileName)), openedAt_(now), access_(access) {
    std::lock_guard guard(lock_);
    if (access_ == ArchiveAccess::ReadOnly) {
        // A reader neither writes archive.conf nor removes old downloads.
        OpenForReadingLocked();
        return;
    }
    std::string notice;
    retentionDays_ = LoadRetentionDays(folder_, &notice);
    if (!notice.empty()) Notice(notice);
    keepUncopied_ = CentralCopyConfigured(folder_);
    OpenLocked();
}

SqliteRecordArchive::~SqliteRecordArchive() {
    std::lock_guard guard(lock_);
    SettleLocked();  // no erase of this program's can follow now
    db_.reset();
}

void SqliteRecordArchive::Notice(std::string text) {
    notices_.push_back(std::move(text));
}

std::string SqliteRecordArchive::TakeNotice() {
    std::lock_guard guard(lock_);
    if (notices_.empty()) return {};
    std::string text = std::move(notices_.front());
    notices_.pop_front();
    return text;
}

int SqliteRecordArchive::RetentionDays() const {
    std::lock_guard guard(lock_);
    return retentionDays_;
}

std::string SqliteRecordArchive::LastError() const {
    std::lock_guard guard(lock_);
    std::lock_guard open(openLock_);
    // What the open download's calls (Begin, Add, Commit) failed with, else the archive's own.
    return openError_.empty() ? lastError_ : openError_;
}

std::string SqliteRecordArchive::TakeRepairNotice() {
    std::lock_guard open(openLock_);
    return std::exchange(openRepair_, std::string());
}

void SqliteRecordArchive::StopWaiting() {
    stopWaiting_.store(true);  // without the lock: a call holding it may be waiting now
}

bool SqliteRecordArchive::StopAsked() const {
    return stopWaiting_.load() || platform::StopRequested() != 0;
}

bool SqliteRecordArchive::FailLocked(const std::string& what) {
    lastError_ = what + " " + path_;
    if (db_ && !db_->LastMessage().empty()) lastError_ += ": " + db_->LastMessage();
    if (db_) {
        const int primary = db_->LastCode() & 0xFF;
        if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
            lastError_ += db_->WaitCutShort() || StopAsked()
                              ? " (another program holds it; not waited for, as the program is stopping)"
                              : " (another program held it for " + std::to_string(db_->BusyWaitMs() / 1000) +
                                    " s)";
        }
    }
    if (DamageCode()) {
        damaged_ = true;
        ready_ = false;
        damage_ = db_->LastMessage();
    }
    return false;
}

bool SqliteRecordArchive::DamageCode() const {
    if (!db_) return false;
    const int primary = db_->LastCode() & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

namespace {
enum class FileKind { Empty, Ours, Foreign, Unreadable };

// What the open file is: empty (new), an archive (with its schema version), another
// program's database, or not readable now (locked, an I/O failure, damaged).
FileKind Classify(SqliteDatabase& db, int* version) {
    *version = 0;
    int64_t applicationId = 0, tables = 0;
    {
        SqliteStatement id(db, "PRAGMA application_id");
        if (!id.Step()) return FileKind::Unreadable;
        applicationId = id.Int(0);
    }
    {
        SqliteStatement count(db,
                              "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name "
                              "NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
        if (!count.Step()) return FileKind::Unreadable;
        tables = count.Int(0);
    }
    if (applicationId == 0 && tables == 0) return FileKind::Empty;
    if (applicationId != kApplicationId) return FileKind::Foreign;
    SqliteStatement read(db, "SELECT version FROM schema_version");
    if (!read.ok() || !read.Step()) {
        // An archive without its version: damaged, unless the read failed for a passing reason.
        const int primary = db.LastCode() & 0xFF;
        if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_IOERR)
            return FileKind::Unreadable;
        return FileKind::Foreign;
    }
    *version = static_cast<int>(read.Int(0));
    return FileKind::Ours;
}
bool ReplacedMeanwhile(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::exists(platform::FsPath(path), error) && !error) return true;  // moved: make the new one
    SqliteDatabase again;
    int version = 0;
    return again.Open(path) && Classify(again, &version) == FileKind::Ours;
}
}  // namespace

bool SqliteRecordArchive::OpenLocked() {
    lastError_.clear();
    readable_ = writable_ = false;
    // The file found, then the new one when it had to be moved aside (or the one another
    // process made meanwhile).
    for (int attempt = 0; attempt < 3; ++attempt) {
        db_ = std::make_unique<SqliteDatabase>();
        damaged_ = false;
        damage_.clear();
        db_->SetBusyWait(kBusyTimeoutMs, [this] { return StopAsked(); });
        if (!db_->Open(path_)) return FailLocked("cannot open the download archive");
        int version = 0;
        FileKind kind = Classify(*db_, &version);
        if (kind == FileKind::Unreadable && !DamageCode())
            return FailLocked("cannot read the download archive");
        if (kind == FileKind::Unreadable || kind == FileKind::Foreign) {
            const std::string why = kind == FileKind::Foreign
                                        ? "it is no download archive of Pendra's"
                                        : "it is damaged: " + db_->LastMessage();
            db_.reset();
            // Another Pendra starting beside us may have moved the same file aside and made a
            // new archive already: that one is kept.
            if (ReplacedMeanwhile(path_)) continue;
            if (!MoveAsideLocked(why, openedAt_)) return false;
            continue;
        }
        // Only an archive (or a new file) is changed: the journal, then the schema.
        if (!db_->Execute("PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL"))
            return FailLocked("cannot set up the download archive");
        // The free-page mode is chosen for a new file only: setting it writes the header, which
        // would take the write lock (and wait for another program holding it) at every opening.
        if (kind == FileKind::Empty && !db_->Execute("PRAGMA auto_vacuum = INCREMENTAL"))
            return FailLocked("cannot set up the download archive");
        if (db_->ReadOnly()) {
            readable_ = kind == FileKind::Ours;
            lastError_ = "the download archive " + path_ + " is read-only; nothing can be archived";
            return false;
        }
        {
            SqliteStatement wal(*db_, "PRAGMA journal_mode = WAL");
            if (!wal.Step()) return FailLocked("cannot set up the download archive");
            if (wal.Text(0) != "wal") {
                db_->Fail(SQLITE_ERROR, "the write-ahead journal cannot be used (journal mode " +
                                            wal.Text(0) + ")");
                return FailLocked("cannot set up the download archive");
            }
        }
        // An archive of this version needs no change, nor the write lock another program may
        // hold for long.
        if (kind == FileKind::Ours && version == kSchemaVersion) {
            readable_ = writable_ = true;
        } else if (!PrepareSchemaLocked()) {
            if (damaged_) {
                if (!MoveAsideLocked("it is damaged: " + db_->LastMessage(), openedAt_))
                    return false;
                continue;
            }
            return false;
        }
        RemoveOldLocked();
        return readable_;
    }
    return false;
}

bool SqliteRecordArchive::PrepareSchemaLocked() {
    SqliteTransaction transaction(*db_);
    if (!transaction.Begun()) return FailLocked("cannot prepare the download archive");
    // Again under the write lock: another process may have made or changed the file since.
    int version = 0;
    const FileKind kind = Classify(*db_, &version);
    if (kind == FileKind::Unreadable) return FailLocked("cannot read the download archive");
    if (kind == FileKind::Foreign) {
        damaged_ = true;
        ready_ = false;
        db_->Fail(SQLITE_NOTADB, "no download archive of Pendra's");
        return false;
    }
    if (version > kSchemaVersion) {
        readable_ = true;
        lastError_ = "the download archive " + path_ +
                     " was made by a newer Pendra (schema version " + std::to_string(version) +
                     "); it is left as it is and nothing is archived";
        return false;
    }
    if (version < kSchemaVersion) {
        if (kind == FileKind::Empty &&
            !db_->Execute(("PRAGMA application_id = " + std::to_string(kApplicationId)).c_str()))
            return FailLocked("cannot make the download archive");
        for (int step = version; step < kSchemaVersion; ++step)
            if (!db_->Execute(kMigrations[step]))
                return FailLocked("cannot bring the download archive up to date");
        SqliteStatement set(*db_, "UPDATE schema_version SET version = ?1");
        if (!set.Bind(1, int64_t{kSchemaVersion}).Run())
            return FailLocked("cannot bring the download archive up to date");
    }
    if (!transaction.Commit()) return FailLocked("cannot prepare the download archive");
    readable_ = writable_ = true;
    return true;
}

void SqliteRecordArchive::RemoveOldLocked() {
    if (retentionDays_ <= 0) return;
    const int64_t cutoff = openedAt_ - int64_t{retentionDays_} * 86400;
    // With a central database set, a download not yet copied there stays until it is: the
    // retention must not take what the copy has not reached (a server away for long). A row
    // left receiving by a program that ended is never copied: it goes all the same.
    bool anyOld = true;
    {
        // Read first: the write lock is taken only when there is something to remove.
        SqliteStatement any(*db_,
                            "SELECT EXISTS (SELECT 1 FROM downloads WHERE started_at < ?1 AND (?2 = 0 OR copied = 1 OR "
                            "outcome = 'receiving'))");
        if (any.Bind(1, cutoff).Bind(2, int64_t{keepUncopied_ ? 1 : 0}).Step() && any.Int(0) == 0) anyOld = false;
    }
    if (anyOld) RemoveCopiedLocked(cutoff);
    if (keepUncopied_) RemoveRefusedLocked();
}

void SqliteRecordArchive::RemoveCopiedLocked(int64_t cutoff) {
    SqliteStatement remove(
        *db_, "DELETE FROM downloads WHERE started_at < ?1 AND (?2 = 0 OR copied = 1 OR outcome = 'receiving')");
    if (!remove.Bind(1, cutoff).Bind(2, int64_t{keepUncopied_ ? 1 : 0}).Run()) {
        Notice("Downloads older than " + std::to_string(retentionDays_) +
               " days could not be removed from " + path_ + ": " + db_->LastMessage());
        if (DamageCode()) {
            damaged_ = true;
        ready_ = false;
            damage_ = db_->LastMessage();
        }
        return;
    }
    if (const int64_t removed = db_->Changes(); removed > 0) {
        // The repeat check's rows of the downloads removed go with them (nothing else reads
        // them; a row left behind would only cost room).
        SqliteStatement forget(*db_, "DELETE FROM record_seen WHERE download NOT IN (SELECT id FROM downloads)");
        forget.Run();
        Notice(std::to_string(removed) + (removed == 1 ? " download" : " downloads") +
               " older than " + std::to_string(retentionDays_) +
               " days removed from the download archive");
    }
}

void SqliteRecordArchive::RemoveRefusedLocked() {
    // A central database that refuses this station's downloads will not take them by waiting:
    // they are kept twice the retention, then go as well.
    std::string reason;
    if (!CentralRefusalLocked(&reason)) return;
    const int64_t refusedCutoff = openedAt_ - int64_t{retentionDays_} * 2 * 86400;
    {
        SqliteStatement any(*db_, "SELECT EXISTS (SELECT 1 FROM downloads WHERE started_at < ?1 AND copied = 0)");
        if (any.Bind(1, refusedCutoff).Step() && any.Int(0) == 0) return;
    }
    SqliteStatement refused(*db_, "DELETE FROM downloads WHERE started_at < ?1 AND copied = 0");
    if (!refused.Bind(1, refusedCutoff).Run()) {
        Notice("Downloads older than " + std::to_string(2 * retentionDays_) + " days could not be removed from " +
               path_ + ": " + db_->LastMessage());
        if (DamageCode()) {
            damaged_ = true;
        ready_ = false;
            damage_ = db_->LastMessage();
        }
        return;
    }
    if (const int64_t removed = db_->Changes(); removed > 0)
        Notice(std::to_string(removed) + (removed == 1 ? " download" : " downloads") + " older than " +
               std::to_string(2 * retentionDays_) +
               " days removed from the download archive without their central copy: the central database "
               "refuses this station's downloads (" + reason + ")");
}

bool SqliteRecordArchive::CentralRefusalLocked(std::string* reason) {
    // An archive of an older schema (read-only) has no such table: no refusal noted.
    {
        SqliteStatement table(*db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'central_refusal'");
        if (!table.Step()) return false;
    }
    SqliteStatement find(*db_, "SELECT reason FROM central_refusal LIMIT 1");
    if (!find.Step()) return false;
    if (reason) *reason = find.Text(0);
    return true;
}

bool SqliteRecordArchive::CentralRefusal(std::string* reason) {
    std::lock_guard guard(lock_);
    if (!ReadyToReadLocked()) return false;
    return CentralRefusalLocked(reason);
}

bool SqliteRecordArchive::MoveAsideLocked(const std::string& why, int64_t now) {
    db_.reset();
    ++generation_;
    readable_ = writable_ = false;
    namespace fs = std::filesystem;
    std::string aside = path_ + ".damaged-" + LocalTimeStamp(now);
    std::error_code error;
    for (int n = 2; fs::exists(platform::FsPath(aside), error); ++n)
        aside = path_ + ".damaged-" + LocalTimeStamp(now) + "-" + std::to_string(n);
    fs::rename(platform::FsPath(path_), platform::FsPath(aside), error);
    if (error) {
        lastError_ = "the download archive " + path_ + " cannot be used (" + why +
                     ") nor moved aside: " + error.message();
        return false;
    }
    // Its journal goes with it: left behind, it would be read as the new file's.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        std::error_code ignored;
        if (fs::exists(platform::FsPath(path_ + suffix), ignored))
            fs::rename(platform::FsPath(path_ + suffix), platform::FsPath(aside + suffix), ignored);
    }
    const std::string moved = "it was moved aside as " + platform::PathText(platform::FsPath(aside).filename()) +
                              " and a new archive begun";
    if (repairFor_.empty()) {
        Notice("The download archive " + path_ + " could not be used (" + why + "); " + moved);
    } else {
        // Found on the record path: the program logs it with the download it concerns.
        if (!repair_.empty()) repair_ += "; ";
        repair_ += "The download archive " + path_ + " could not be used (" + why +
                   ") when " + repairFor_ + " was archived; " + moved;
    }
    return true;
}

bool SqliteRecordArchive::EnsureOpenLocked() {
    if (access_ == ArchiveAccess::ReadOnly) {
        lastError_ = "the download archive " + path_ + " is opened for reading only";
        return false;
    }
    if (damaged_ && db_) {
        const std::string why = damage_.empty() ? std::string("it was found damaged") : "it is damaged: " + damage_;
        if (!MoveAsideLocked(why, UnixTimeNow())) return false;
    }
    if (!writable_) OpenLocked();
    ready_ = writable_ && !damaged_;
    return writable_;
}

bool SqliteRecordArchive::ReadyToReadLocked() {
    if (readable_) return true;
    if (access_ == ArchiveAccess::ReadOnly) return OpenForReadingLocked();
    return EnsureOpenLocked() || readable_;
}

namespace {
// True when the archive's journal holds nothing (or there is none): the file alone is then
// the whole archive.
bool JournalEmpty(const std::string& path) {
    std::error_code error;
    const std::string wal = path + "-wal";
    if (!std::filesystem::exists(platform::FsPath(wal), error)) return !error;
    const auto size = std::filesystem::file_size(platform::FsPath(wal), error);
    return !error && size == 0;
}
}  // namespace

bool SqliteRecordArchive::OpenEmptyLocked() {
    // An archive of no downloads, in memory: every reading works on it and finds nothing.
    db_ = std::make_unique<SqliteDatabase>();
    if (!db_->Open(":memory:")) return FailLocked("cannot read the download archive");
    for (const char* step : kMigrations)
        if (!db_->Execute(step)) return FailLocked("cannot read the download archive");
    readable_ = true;
    return true;
}

bool SqliteRecordArchive::OpenForReadingLocked() {
    lastError_.clear();
    readable_ = writable_ = false;
    damaged_ = false;
    std::error_code error;
    if (!std::filesystem::exists(platform::FsPath(path_), error) && !error) return OpenEmptyLocked();
    for (const bool immutable : {false, true}) {
        db_ = std::make_unique<SqliteDatabase>();
        db_->SetBusyWait(kBusyTimeoutMs, [this] { return StopAsked(); });
        if (!db_->OpenReadOnly(path_, immutable)) return FailLocked("cannot open the download archive");
        int version = 0;
        const FileKind kind = Classify(*db_, &version);
        if (kind == FileKind::Unreadable) {
            // Reading a journalled archive needs the journal's shared index beside it, which
            // cannot be made in a full or read-only folder. A writer needs that index too, so
            // none can be changing the file: with an empty journal the file is read as it is.
            const int primary = db_->LastCode() & 0xFF;
            const bool noIndex = primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR ||
                                 primary == SQLITE_READONLY || primary == SQLITE_FULL;
            if (!immutable && noIndex && JournalEmpty(path_)) continue;
            return FailLocked("cannot read the download archive");
        }
        if (kind == FileKind::Empty) return OpenEmptyLocked();
        if (kind == FileKind::Foreign) {
            db_.reset();
            lastError_ = "cannot read the download archive " + path_ + ": it is no download archive of Pendra's";
            return false;
        }
        if (version < kSchemaVersion) {
            // An archive of an older version is read once it is brought up to date, which
            // writes: as the program does when it starts.
            db_.reset();
            access_ = ArchiveAccess::ReadWrite;
            OpenLocked();
            access_ = ArchiveAccess::ReadOnly;
            return readable_;
        }
        readable_ = true;
        return true;
    }
    return false;
}

void SqliteRecordArchive::SetCopyFeed(std::shared_ptr<ArchiveCopyFeed> feed) {
    std::lock_guard guard(lock_);
    feed_ = std::move(feed);
}

void SqliteRecordArchive::TellFeedLocked() {
    if (!feed_) return;
    {
        std::lock_guard guard(feed_->lock);
        feed_->news = true;
    }
    feed_->changed.notify_all();
}

void SqliteRecordArchive::SettleLocked() {
    if (unsettled_ == 0) return;
    // A download of an archive since moved aside has no row here (another of the new file may
    // have its id).
    if (db_ && writable_ && committedGeneration_ == generation_) {
        // Not noted (the archive busy or failing): the copier takes it as settled after
        // kSettledAfterSeconds all the same.
        SqliteStatement settle(*db_, "UPDATE downloads SET settled = 1 WHERE id = ?1");
        settle.Bind(1, unsettled_).Run();
    }
    unsettled_ = 0;
    unsettledPending_ = false;
    TellFeedLocked();
}

void SqliteRecordArchive::Finished() {
    std::lock_guard guard(lock_);
    SettleLocked();
}

namespace {
// Names the download being archived, with its collector, for the time of one call.
class RepairScope {
public:
    RepairScope(std::string& slot, const ArchivedDownload& download) : slot_(slot) {
        const std::string name = download.shownName.empty() ? download.collector : download.shownName;
        slot_ = (download.pushed ? "the record pushed by " : "the download from ") + name;
    }
    ~RepairScope() { slot_.clear(); }
    RepairScope(const RepairScope&) = delete;
    RepairScope& operator=(const RepairScope&) = delete;

private:
    std::string& slot_;
};
}  // namespace

namespace {
// A kept record packed for the spool: index, type code, status (4 bytes each, little
// endian), fate (1), stamp (4), then raw bytes, data and line, each after its length (4).
constexpr size_t kSpoolBatchBytes = 256 * 1024;

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutBytes(std::vector<uint8_t>& out, const void* data, size_t size) {
    PutU32(out, static_cast<uint32_t>(size));
    const auto* bytes = static_cast<const uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + size);
}

void PackRecord(std::vector<uint8_t>& out, const ArchivedRecord& r) {
    PutU32(out, static_cast<uint32_t>(r.index));
    PutU32(out, static_cast<uint32_t>(r.typeCode));
    PutU32(out, static_cast<uint32_t>(r.status));
    out.push_back(static_cast<uint8_t>(r.fate));
    out.insert(out.end(), r.stamp.begin(), r.stamp.end());
    PutBytes(out, r.raw.data(), r.raw.size());
    PutBytes(out, r.data.data(), r.data.size());
    PutBytes(out, r.line.data(), r.line.size());
}

// A digest of every field of a record folded into `digest` (FNV-1a over the bytes PackRecord
// would write): the records a delivery added are those written while they were received
// when the digests of both agree.
constexpr uint64_t kDigestSeed = 0xcbf29ce484222325ULL;
uint64_t FoldRecord(uint64_t digest, const ArchivedRecord& r) {
    const auto bytes = [&](const void* data, size_t size) {
        for (const uint8_t* p = static_cast<const uint8_t*>(data); size > 0; --size, ++p) {
            digest ^= *p;
            digest *= 0x100000001b3ULL;
        }
    };
    const auto u32 = [&](uint32_t v) {
        const uint8_t le[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        bytes(le, 4);
    };
    const auto sized = [&](const void* data, size_t size) {
        u32(static_cast<uint32_t>(size));
        bytes(data, size);
    };
    u32(static_cast<uint32_t>(r.index));
    u32(static_cast<uint32_t>(r.typeCode));
    u32(static_cast<uint32_t>(r.status));
    const uint8_t fate = static_cast<uint8_t>(r.fate);
    bytes(&fate, 1);
    bytes(r.stamp.data(), r.stamp.size());
    sized(r.raw.data(), r.raw.size());
    sized(r.data.data(), r.data.size());
    sized(r.line.data(), r.line.size());
    return digest;
}

// Reads what PackRecord wrote; false when the bytes end before the record does.
class PackedReader {
public:
    PackedReader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    bool AtEnd() const { return p_ == end_; }
    bool Next(ArchivedRecord& r) {
        uint32_t index = 0, type = 0, status = 0;
        if (!U32(index) || !U32(type) || !U32(status) || Left() < 5) return false;
        r.index = static_cast<int32_t>(index);
        r.typeCode = static_cast<int32_t>(type);
        r.status = static_cast<int32_t>(status);
        const uint8_t fate = *p_++;
        if (fate > static_cast<uint8_t>(ArchivedFate::NotDelivered)) return false;
        r.fate = static_cast<ArchivedFate>(fate);
        std::copy(p_, p_ + 4, r.stamp.begin());
        p_ += 4;
        const uint8_t* bytes = nullptr;
        size_t size = 0;
        if (!Bytes(bytes, size)) return false;
        r.raw.assign(bytes, bytes + size);
        if (!Bytes(bytes, size)) return false;
        r.data.assign(reinterpret_cast<const char*>(bytes), size);
        if (!Bytes(bytes, size)) return false;
        r.line.assign(reinterpret_cast<const char*>(bytes), size);
        return true;
    }

private:
    size_t Left() const { return static_cast<size_t>(end_ - p_); }
    bool U32(uint32_t& v) {
        if (Left() < 4) return false;
        v = uint32_t{p_[0]} | uint32_t{p_[1]} << 8 | uint32_t{p_[2]} << 16 | uint32_t{p_[3]} << 24;
        p_ += 4;
        return true;
    }
    bool Bytes(const uint8_t*& bytes, size_t& size) {
        uint32_t n = 0;
        if (!U32(n) || Left() < n) return false;
        bytes = p_;
        size = n;
        p_ += n;
        return true;
    }

    const uint8_t* p_;
    const uint8_t* end_;
};
}  // namespace

// One download handed over by Detach: its kept records, and once committed its row.
class SqliteRecordArchive::DownloadCommit : public IDownloadCommit {
public:
    DownloadCommit(SqliteRecordArchive& archive, KeptDownload kept) : archive_(archive), kept_(std::move(kept)) {}
    ~DownloadCommit() override {
        // No erase mark can follow once the download is let go.
        Finished();
    }
    bool Commit(const std::string& outcome, int64_t endedAt, int32_t linesDelivered, int* repeats) override {
        if (repeats) *repeats = 0;
        if (committed_ || tried_) {
            error_ = "the download was committed already";
            return false;
        }
        tried_ = true;
        int repeated = 0;
        const bool ok =
            archive_.CommitKept(kept_, outcome, endedAt, linesDelivered, &id_, &generation_, &repeated, &error_, &repair_);
        SqliteRecordArchive::DropKept(kept_);
        if (!ok) return false;
        committed_ = true;
        if (repeats) *repeats = repeated;
        return true;
    }
    void MarkErased() override { erased_ = committed_; }
    int64_t Id() const { return id_; }
    uint64_t Generation() const { return generation_; }
    // The archive itself settles it (a download committed through Commit).
    void Release() { finished_ = true; }
    void Finished() override {
        if (!committed_ || finished_) return;
        finished_ = true;
        archive_.SettleCommitted(id_, generation_, erased_);
    }
    std::string LastError() const override { return error_; }
    std::string TakeRepairNotice() override { return std::exchange(repair_, std::string()); }

private:
    SqliteRecordArchive& archive_;
    KeptDownload kept_;
    int64_t id_ = 0;
    uint64_t generation_ = 0;
    bool tried_ = false;
    bool committed_ = false;
    bool erased_ = false;
    bool finished_ = false;
    std::string error_;
    std::string repair_;
};

namespace {
// Foreign keys unchecked on a connection for the life of the guard, set outside a transaction
// (SQLite ignores the setting inside one); statements after it are checked again (the rows
// written meanwhile are not looked at again).
class ForeignKeysOff {
public:
    explicit ForeignKeysOff(SqliteDatabase& db) : db_(db) { db_.Execute("PRAGMA foreign_keys = OFF"); }
    ~ForeignKeysOff() {
        // The failure that ended the transaction stays the one reported.
        const int code = db_.LastCode();
        const std::string message = db_.LastMessage();
        db_.Execute("PRAGMA foreign_keys = ON");
        db_.Fail(code, message);
    }
    ForeignKeysOff(const ForeignKeysOff&) = delete;
    ForeignKeysOff& operator=(const ForeignKeysOff&) = delete;

private:
    SqliteDatabase& db_;
};
}  // namespace

// A download's records written while it is received, from its own thread (one Write at a
// time). Its row is made by the first Write, with the outcome "receiving", which no reader
// shows; the download's commit takes the row and its records over, or removes them.
class SqliteRecordArchive::ReceivedDownload : public IReceivedRecords {
public:
    ReceivedDownload(SqliteRecordArchive& archive, ArchivedDownload download)
        : download(std::move(download)), archive_(archive) {}
    ~ReceivedDownload() override {
        // A row never taken over stays as left by a program that ended: the collector's next
        // download removes it.
        if (id != 0) archive_.ForgetReceiving(id);
    }
    ReceivedDownload(const ReceivedDownload&) = delete;
    ReceivedDownload& operator=(const ReceivedDownload&) = delete;

    Result Write(const std::vector<ArchivedRecord>& records) override;

    const ArchivedDownload download;
    /// Guards the state below: written by the group's writer once its transaction is
    /// committed, read by the download's commit. Taken after the archive's lock_.
    std::mutex lock;
    int64_t id = 0;            // its row, once committed
    uint64_t generation = 0;   // of the archive file it is in
    int64_t lastErased = 0;    // the repeat check's bound when it was made
    int32_t written = 0;       // records written, from index 0
    uint64_t digest = kDigestSeed;  // of those records
    bool failed = false;       // nothing more is written; the commit takes nothing over

private:
    SqliteRecordArchive& archive_;
};

void SqliteRecordArchive::ForgetReceiving(int64_t id) {
    std::lock_guard guard(receivingLock_);
    std::erase(receivingIds_, id);
}

std::shared_ptr<IReceivedRecords> SqliteRecordArchive::BeginReceiving(const ArchivedDownload& download) {
    if (access_ == ArchiveAccess::ReadOnly || download.pushed) return nullptr;
    return std::make_shared<ReceivedDownload>(*this, download);
}

void SqliteRecordArchive::TakeReceived(std::shared_ptr<IReceivedRecords> received) {
    auto own = std::dynamic_pointer_cast<ReceivedDownload>(std::move(received));
    std::lock_guard open(openLock_);
    if (!begun_ || !own) return;
    int32_t written = 0;
    {
        std::lock_guard guard(own->lock);
        written = own->failed || own->id == 0 ? 0 : own->written;
    }
    open_.received = std::move(own);
    open_.receivedWritten = written;
    open_.digested = 0;
    open_.digest = kDigestSeed;
}

bool SqliteRecordArchive::Begin(const ArchivedDownload& download) {
    {
        std::lock_guard open(openLock_);
        begun_ = false;
        DropKept(open_);
        openError_.clear();
        openRepair_.clear();
    }
    lastCommitted_ = 0;
    // The archive as the last call left it: a download begins at once, even while another
    // one's commit runs. One that needs mending (not open, found damaged) or a download left
    // without Finished waits for the lock; the commit finds what broke meanwhile.
    if (!ready_.load() || unsettledPending_.load()) {
        std::lock_guard guard(lock_);
        // A download left without Finished is complete once the next one begins.
        SettleLocked();
        repair_.clear();
        RepairScope scope(repairFor_, download);
        const bool open = EnsureOpenLocked();
        std::lock_guard openGuard(openLock_);
        openRepair_ = std::exchange(repair_, std::string());
        if (!open) {
            openError_ = lastError_;
            return false;
        }
        lastError_.clear();
    }
    std::lock_guard open(openLock_);
    open_.download = download;
    begun_ = true;
    return true;
}

bool SqliteRecordArchive::Add(const ArchivedRecord& record) {
    std::lock_guard open(openLock_);
    if (!begun_) {
        openError_ = "no download was begun in the download archive";
        return false;
    }
    // Once the records could not be set aside the download cannot be archived: nothing more
    // is kept or tried again (a batch that never leaves would grow with every record).
    if (!open_.spoolFailure.empty()) {
        openError_ = open_.spoolFailure;
        return false;
    }
    PackRecord(open_.batch, record);
    ++open_.records;
    if (open_.received && open_.digested < open_.receivedWritten && record.index == open_.digested) {
        open_.digest = FoldRecord(open_.digest, record);
        ++open_.digested;
    }
    if (open_.batch.size() >= kSpoolBatchBytes && !SpoolFullBatch(open_)) {
        openError_ = open_.spoolFailure;
        return false;
    }
    return true;
}

bool SqliteRecordArchive::SpoolFullBatch(KeptDownload& kept) {
    const auto fail = [&](const std::string& what) {
        const std::string why = "the download could not be archived in " + path_ + ": its records could not be set aside (" + what + ")";
        DropKept(kept);
        kept.spoolFailure = why;
        return false;
    };
    if (!kept.spool) {
        // A private temporary database: SQLite makes its file in the system's temporary
        // folder only when its small cache overflows, and deletes it when it is closed.
        auto spool = std::make_unique<SqliteDatabase>();
        if (!spool->Open("") ||
            !spool->Execute("PRAGMA cache_size = -256; PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; "
                            "CREATE TABLE batches (seq INTEGER PRIMARY KEY, bytes BLOB NOT NULL)"))
            return fail(spool->LastMessage());
        kept.spool = std::move(spool);
    }
    SqliteStatement insert(*kept.spool, "INSERT INTO batches (seq, bytes) VALUES (?1, ?2)");
    if (!insert.Bind(1, kept.spooledBatches + 1).BindBlob(2, kept.batch).Run()) return fail(kept.spool->LastMessage());
    ++kept.spooledBatches;
    kept.batch.clear();
    return true;
}

bool SqliteRecordArchive::ForEachKeptRecord(const KeptDownload& kept, const std::function<bool(const ArchivedRecord&)>& visit) {
    ArchivedRecord record;
    const auto walk = [&](const uint8_t* data, size_t size) {
        PackedReader reader(data, size);
        while (!reader.AtEnd()) {
            if (!reader.Next(record)) return false;
            if (kept.notDeliveredFrom >= 0 && record.index >= kept.notDeliveredFrom && record.fate == ArchivedFate::Delivered)
                record.fate = ArchivedFate::NotDelivered;
            if (!visit(record)) return false;
        }
        return true;
    };
    if (kept.spooledBatches > 0) {
        if (!kept.spool) return false;
        SqliteStatement batches(*kept.spool, "SELECT bytes FROM batches ORDER BY seq");
        int64_t read = 0;
        while (batches.Step()) {
            const std::vector<uint8_t> bytes = batches.Blob(0);
            if (!walk(bytes.data(), bytes.size())) return false;
            ++read;
        }
        if (batches.Failed() || read != kept.spooledBatches) return false;
    }
    return walk(kept.batch.data(), kept.batch.size());
}

void SqliteRecordArchive::DropKept(KeptDownload& kept) {
    kept.received.reset();
    kept.receivedWritten = 0;
    kept.digested = 0;
    kept.digest = 0;
    kept.batch.clear();
    if (kept.batch.capacity() > 2 * kSpoolBatchBytes) kept.batch.shrink_to_fit();
    kept.notDeliveredFrom = -1;
    if (kept.spooledBatches > 0 && kept.spool && !kept.spool->Execute("DELETE FROM batches")) kept.spool.reset();
    kept.spooledBatches = 0;
    kept.records = 0;
    kept.spoolFailure.clear();
}

void SqliteRecordArchive::Abandon() {
    std::lock_guard open(openLock_);
    begun_ = false;
    DropKept(open_);
}

std::unique_ptr<IDownloadCommit> SqliteRecordArchive::Detach() {
    KeptDownload kept;
    {
        std::lock_guard open(openLock_);
        if (!begun_) {
            openError_ = "no download was begun in the download archive";
            return nullptr;
        }
        begun_ = false;
        kept = std::move(open_);
        open_ = KeptDownload();
        // The spool's connection stays with the archive when the download holds no batch in it.
        if (kept.spooledBatches == 0) open_.spool = std::move(kept.spool);
        openError_.clear();
    }
    return std::make_unique<DownloadCommit>(*this, std::move(kept));
}

bool SqliteRecordArchive::Commit(const std::string& outcome, int64_t endedAt,
                                 int32_t linesDelivered, int* repeats) {
    if (repeats) *repeats = 0;
    std::unique_ptr<IDownloadCommit> download = Detach();
    if (!download) return false;
    auto* commit = static_cast<DownloadCommit*>(download.get());
    const bool ok = commit->Commit(outcome, endedAt, linesDelivered, repeats);
    std::string repair = commit->TakeRepairNotice();
    {
        std::lock_guard open(openLock_);
        openRepair_ = std::move(repair);
        if (!ok) openError_ = commit->LastError();
    }
    if (!ok) return false;
    // Marked erased or delivered through the archive itself, and settled by Finished (or by
    // the next Begin).
    std::lock_guard guard(lock_);
    lastCommitted_ = commit->Id();
    committedGeneration_ = commit->Generation();
    unsettled_ = commit->Id();
    unsettledPending_ = true;
    commit->Release();
    return true;
}

// A commit or a settling waiting for the group it is written with.
struct SqliteRecordArchive::GroupedWrite {
    const KeptDownload* kept = nullptr;  // a download's commit; null: a settling
    std::string outcome;
    int64_t endedAt = 0;
    int32_t linesDelivered = 0;
    int64_t settleId = 0;  // the download settled, and whether its erase is marked
    bool erased = false;
    uint64_t generation = 0;  // of the archive file the download went into
    // What the group's write gave.
    bool done = false;
    bool ok = false;
    int64_t id = 0;
    int repeats = 0;
    std::string error;
    std::string repair;
};

IReceivedRecords::Result SqliteRecordArchive::ReceivedDownload::Write(const std::vector<ArchivedRecord>& records) {
    if (records.empty()) return Result::Written;
    uint64_t next = 0;
    {
        std::lock_guard guard(lock);
        if (failed) return Result::Refused;
        next = digest;
        for (size_t i = 0; i < records.size(); ++i) {
            if (records[i].index != written + static_cast<int32_t>(i)) {
                failed = true;  // not the next records: never taken over
                return Result::Refused;
            }
            next = FoldRecord(next, records[i]);
        }
    }
    const Result result = archive_.WriteReceived(*this, records, next);
    if (result == Result::Refused) {
        std::lock_guard guard(lock);
        failed = true;
    }
    return result;
}

IReceivedRecords::Result SqliteRecordArchive::WriteReceived(ReceivedDownload& received,
                                                            const std::vector<ArchivedRecord>& records, uint64_t digest) {
    using Result = IReceivedRecords::Result;
    // Waits briefly at most: the download's thread must see its block end on time and a stop
    // at once. Commits waiting go first; the archive's lock held for longer (a group of
    // commits, an export) or another program's lock on the file put the write off to the
    // next look. The other downloads' writes of their own records take a few ms each.
    {
        std::lock_guard queue(groupLock_);
        if (grouping_ || !grouped_.empty()) return Result::Busy;
    }
    // Tried every millisecond rather than waited for with a time-out: the thread sanitizer
    // does not follow a timed lock.
    std::unique_lock guard(lock_, std::defer_lock);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReceivedWriteWaitMs);
    while (!guard.try_lock()) {
        if (std::chrono::steady_clock::now() >= giveUp || StopAsked()) return Result::Busy;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // An archive that needs mending is the commit's to mend.
    if (!db_ || !writable_ || damaged_ || StopAsked()) return Result::Refused;
    // No sync to the disk of its own: the commit that an erase waits for syncs the journal,
    // and every write before it with it. Its records are nobody's to read until then.
    if (!db_->Execute("PRAGMA synchronous = NORMAL")) return Result::Refused;
    db_->SetBusyWait(0, {});
    Result result = Result::Refused;
    int64_t madeId = 0, madeLastErased = 0;
    {
        const ForeignKeysOff unchecked(*db_);
        SqliteTransaction transaction(*db_);
        if (!transaction.Begun()) {
            result = (db_->LastCode() & 0xFF) == SQLITE_BUSY ? Result::Busy : Result::Refused;
        } else if (WriteReceivedLocked(received, records, &madeId, &madeLastErased) && transaction.Commit()) {
            result = Result::Written;
        }
    }
    db_->SetBusyWait(kBusyTimeoutMs, [this] { return StopAsked(); });
    if (!db_->Execute("PRAGMA synchronous = FULL")) {
        // Never commit a download without its sync: the connection is opened afresh.
        db_.reset();
        readable_ = writable_ = false;
        ready_ = false;
        return Result::Refused;
    }
    if (result != Result::Written) return result;
    std::lock_guard state(received.lock);
    if (madeId != 0) {
        received.id = madeId;
        received.generation = generation_;
        received.lastErased = madeLastErased;
        std::lock_guard ids(receivingLock_);
        receivingIds_.push_back(madeId);
    }
    received.written += static_cast<int32_t>(records.size());
    received.digest = digest;
    return result;
}

bool SqliteRecordArchive::CommitKept(const KeptDownload& kept, const std::string& outcome, int64_t endedAt,
                                     int32_t linesDelivered, int64_t* id, uint64_t* generation, int* repeats,
                                     std::string* error, std::string* repair) {
    *repeats = 0;
    if (!kept.spoolFailure.empty()) {
        *error = kept.spoolFailure;
        return false;
    }
    auto write = std::make_shared<GroupedWrite>();
    write->kept = &kept;
    write->outcome = outcome;
    write->endedAt = endedAt;
    write->linesDelivered = linesDelivered;
    WriteInGroup(write, true);
    *repair = std::move(write->repair);
    if (!write->ok) {
        *error = std::move(write->error);
        return false;
    }
    *id = write->id;
    *generation = write->generation;
    *repeats = write->repeats;
    return true;
}

void SqliteRecordArchive::SettleCommitted(int64_t id, uint64_t generation, bool erased) {
    auto write = std::make_shared<GroupedWrite>();
    write->settleId = id;
    write->generation = generation;
    write->erased = erased;
    // Nobody waits for it: it goes with the group being written, or the next.
    WriteInGroup(write, false);
}

void SqliteRecordArchive::WriteInGroup(const std::shared_ptr<GroupedWrite>& write, bool wait) {
    std::unique_lock queue(groupLock_);
    grouped_.push_back(write);
    // Group commit: whoever finds no group being written writes every write waiting, in one
    // transaction with one sync to the disk, again and again while more arrive meanwhile;
    // the others wait for theirs.
    while (wait ? !write->done : !grouping_ && !grouped_.empty()) {
        if (grouping_) {
            groupWritten_.wait(queue);
            continue;
        }
        grouping_ = true;
        while (!grouped_.empty()) {
            std::vector<std::shared_ptr<GroupedWrite>> group;
            group.swap(grouped_);
            queue.unlock();
            {
                std::lock_guard guard(lock_);
                WriteGroupLocked(group);
            }
            queue.lock();
            for (auto& w : group) w->done = true;
            groupWritten_.notify_all();
        }
        grouping_ = false;
        groupWritten_.notify_all();
    }
}


void SqliteRecordArchive::WriteGroupLocked(std::vector<std::shared_ptr<GroupedWrite>>& group) {
    GroupedWrite* first = nullptr;  // the first commit of the group names a repair
    for (auto& w : group)
        if (w->kept && !first) first = w.get();
    const auto failAll = [&](const std::string& error) {
        for (auto& w : group) {
            w->ok = false;
            w->error = error;
        }
    };
    repair_.clear();
    std::optional<RepairScope> scope;
    if (first) scope.emplace(repairFor_, first->kept->download);
    if (!EnsureOpenLocked()) {
        failAll(lastError_);
        if (first) first->repair = std::exchange(repair_, std::string());
        return;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt > 0) {
            for (auto& w : group) w->error.clear();
            if (!EnsureOpenLocked()) {
                failAll(lastError_);
                break;
            }
        }
        // The group's rows need no check of their download (each record row follows its own
        // download's row in the same savepoint), and an immediate check would make SQLite keep
        // the undo pages of every statement apart; the group writes no row that a key could
        // refuse and deletes none that a key would cascade. Later statements are checked again.
        const ForeignKeysOff unchecked(*db_);
        SqliteTransaction transaction(*db_);
        if (!transaction.Begun()) {
            FailLocked("the download could not be archived in");
            failAll(lastError_);
            break;
        }
        bool damageFound = false;
        for (auto& w : group) {
            if (!w->kept) {
                w->ok = true;
                // A download of an archive since moved aside has no row here.
                if (w->generation != generation_) continue;
                // The erase mark and the settling in one statement. Not noted (the archive
                // busy or failing): the copier takes it as settled after kSettledAfterSeconds
                // all the same; the erase mark only keeps later repeats from being counted.
                SqliteStatement settle(*db_, "UPDATE downloads SET settled = 1, erased = erased OR ?2 WHERE id = ?1");
                if (!settle.Bind(1, w->settleId).Bind(2, int64_t{w->erased ? 1 : 0}).Run() && w->erased)
                    FailLocked("the erase could not be noted in");
                continue;
            }
            // Each download in a savepoint of its own: one that cannot be written fails alone.
            if (!db_->Execute("SAVEPOINT download")) {
                FailLocked("the download could not be archived in");
                w->ok = false;
                w->error = lastError_;
                damageFound = damageFound || damaged_;
                continue;
            }
            w->ok = WriteDownloadLocked(*w->kept, w->outcome, w->endedAt, w->linesDelivered, &w->id, &w->repeats);
            w->generation = generation_;
            if (!w->ok) {
                w->error = lastError_;
                const int code = db_->LastCode();
                const std::string message = db_->LastMessage();
                db_->Execute("ROLLBACK TO download");
                db_->Fail(code, message);
            }
            db_->Execute("RELEASE download");
            if (!w->ok && damaged_) {
                damageFound = true;
                break;
            }
            if (!w->ok && !db_->InTransaction()) break;  // rolled back whole by SQLite: none is written
        }
        if (damageFound) {
            // Damage inside the file shows only when a statement reads the damaged page, here
            // the commit's: left in place it would fail every commit. The archive is moved
            // aside, and the group goes into a new one, so that its downloads complete and
            // their collectors may be erased.
            for (auto& w : group)
                if (w->kept) w->ok = false;
            continue;  // rolled back; the next attempt's EnsureOpenLocked moves it aside
        }
        if (!db_->InTransaction() || !transaction.Commit()) {
            if (db_->InTransaction() || lastError_.empty()) FailLocked("the download could not be archived in");
            for (auto& w : group)
                if (w->kept && w->ok) {
                    w->ok = false;
                    w->error = lastError_;
                }
            break;
        }
        break;
    }
    // A download not written for another's failure (the group's transaction rolled back, or
    // damage both attempts found) fails with that failure.
    for (auto& w : group)
        if (w->kept && !w->ok && w->error.empty()) w->error = lastError_;
    if (first) first->repair = std::exchange(repair_, std::string());
    // A download may still be marked erased, a pushed record still delivered: either is
    // copied once it is settled (Finished); a settling is news for the copier.
    TellFeedLocked();
}

bool SqliteRecordArchive::RepeatBoundsLocked(const ArchivedDownload& d, int64_t except, int64_t* lastErased,
                                             bool* mayRepeat) {
    // Records archived after the collector's last confirmed erase may be on it still.
    *lastErased = 0;
    *mayRepeat = false;
    {
        SqliteStatement erased(
            *db_, "SELECT coalesce(max(id), 0) FROM downloads WHERE collector = ?1 AND erased = 1");
        if (!erased.Bind(1, d.collector).Step()) return false;
        *lastErased = erased.Int(0);
    }
    // Without a download of the collector since that erase no record can be a repeat: the
    // lookup of each is spared (the common case, a collector erased after each download).
    // One still being received holds nothing yet.
    if (!d.pushed) {
        SqliteStatement since(*db_,
                              "SELECT EXISTS (SELECT 1 FROM downloads WHERE collector = ?1 AND id > ?2 AND id <> ?3 "
                              "AND outcome <> 'receiving')");
        if (!since.Bind(1, d.collector).Bind(2, *lastErased).Bind(3, except).Step()) return false;
        *mayRepeat = since.Int(0) != 0;
    }
    return true;
}

bool SqliteRecordArchive::InsertDownloadRowLocked(const ArchivedDownload& d, const std::string& outcome, int64_t endedAt,
                                                  int32_t linesDelivered, int64_t* id) {
    SqliteStatement insert(
        *db_,
        "INSERT INTO downloads (collector, shown_name, com_port, kind, started_at, ended_at, "
        "outcome, record_count, lines_delivered, repeats, destination, destination_path, "
        "settings_record, settled) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0, ?10, ?11, ?12, 0)");
    // Not settled until Finished (a pushed record after its delivery).
    insert.Bind(1, d.collector)
        .Bind(2, d.shownName)
        .Bind(3, int64_t{d.comPort})
        .Bind(4, d.pushed ? "pushed" : "download")
        .Bind(5, d.startedAt)
        .Bind(6, endedAt)
        .Bind(7, outcome)
        .Bind(8, int64_t{d.recordCount})
        .Bind(9, int64_t{linesDelivered})
        .Bind(10, DestinationName(d.destination))
        .Bind(11, d.destinationPath)
        .BindBlob(12, d.settingsRecord);
    if (!insert.Run()) return false;
    *id = db_->LastInsertId();
    return true;
}

bool SqliteRecordArchive::RemoveLeftReceivingLocked(const std::string& collector) {
    std::vector<int64_t> left;
    {
        SqliteStatement find(*db_, "SELECT id FROM downloads WHERE collector = ?1 AND outcome = 'receiving'");
        find.Bind(1, collector);
        while (find.Step()) left.push_back(find.Int(0));
        if (find.Failed()) return false;
    }
    {
        std::lock_guard guard(receivingLock_);
        std::erase_if(left, [&](int64_t id) { return std::find(receivingIds_.begin(), receivingIds_.end(), id) != receivingIds_.end(); });
    }
    // Foreign keys are not checked in the group's transaction: the records go by name.
    SqliteStatement records(*db_, "DELETE FROM records WHERE download = ?1");
    SqliteStatement download(*db_, "DELETE FROM downloads WHERE id = ?1 AND outcome = 'receiving'");
    for (const int64_t id : left) {
        if (!records.Bind(1, id).Run() || !download.Bind(1, id).Run()) return false;
        records.Reset();
        download.Reset();
    }
    return true;
}

bool SqliteRecordArchive::WriteReceivedLocked(ReceivedDownload& received, const std::vector<ArchivedRecord>& records,
                                              int64_t* madeId, int64_t* madeLastErased) {
    const ArchivedDownload& d = received.download;
    int64_t id = 0;
    uint64_t generation = 0;
    int64_t lastErased = 0;
    {
        std::lock_guard guard(received.lock);
        if (received.failed) {
            lastError_ = "the download's records are no longer written while they are received";
            return false;
        }
        id = received.id;
        generation = received.generation;
        lastErased = received.lastErased;
    }
    *madeId = 0;
    if (id == 0) {
        if (!RemoveLeftReceivingLocked(d.collector)) return FailLocked("the download could not be archived in");
        bool mayRepeat = false;
        if (!RepeatBoundsLocked(d, 0, &lastErased, &mayRepeat)) return FailLocked("the download could not be archived in");
        if (mayRepeat) {
            // Which of its records are repeats is told by its commit, against what is
            // archived by then: it is archived whole there.
            lastError_ = "the collector's records may be repeats of an earlier download";
            return false;
        }
        ArchivedDownload row = d;
        row.destinationPath.clear();  // known once it is delivered
        if (!InsertDownloadRowLocked(row, "receiving", d.startedAt, 0, &id))
            return FailLocked("the download could not be archived in");
        *madeId = id;
        *madeLastErased = lastErased;
    } else {
        if (generation != generation_) {
            lastError_ = "the download archive was moved aside since the download's records were first written";
            return false;
        }
        // Another program (a collector of the same identity) may have removed it as left over.
        SqliteStatement there(*db_, "SELECT EXISTS (SELECT 1 FROM downloads WHERE id = ?1 AND outcome = 'receiving')");
        if (!there.Bind(1, id).Step()) return FailLocked("the download could not be archived in");
        if (there.Int(0) == 0) {
            lastError_ = "the download's row written while it was received is gone";
            return false;
        }
        // A download of the collector archived meanwhile (another port's or program's
        // collector of the same identity) may hold these records: its repeat check's rows
        // must stay its own, and which records are repeats is told at the commit.
        int64_t erasedNow = 0;
        bool mayRepeat = false;
        if (!RepeatBoundsLocked(d, id, &erasedNow, &mayRepeat)) return FailLocked("the download could not be archived in");
        if (mayRepeat || erasedNow != lastErased) {
            lastError_ = "a download of the collector was archived while this one was received";
            return false;
        }
    }
    int repeated = 0;
    bool readBack = false;
    const RecordWalk walk = [&](const std::function<bool(const ArchivedRecord&)>& visit) {
        for (const ArchivedRecord& r : records)
            if (!visit(r)) return false;
        return true;
    };
    if (!WriteRecordRowsLocked(d, id, false, lastErased, static_cast<int64_t>(records.size()), walk, &repeated, &readBack))
        return FailLocked("the download could not be archived in");
    return true;
}

bool SqliteRecordArchive::TakeOverReceivedLocked(const KeptDownload& kept, const std::string& outcome, int64_t endedAt,
                                                 int32_t linesDelivered, int64_t* newId, bool* done) {
    *done = false;
    const ArchivedDownload& d = kept.download;
    ReceivedDownload& received = *kept.received;
    int64_t id = 0;
    uint64_t generation = 0;
    int64_t lastErased = 0;
    int32_t written = 0;
    uint64_t digest = 0;
    bool failed = false;
    {
        std::lock_guard guard(received.lock);
        id = received.id;
        generation = received.generation;
        lastErased = received.lastErased;
        written = received.written;
        digest = received.digest;
        failed = received.failed;
    }
    if (id == 0 || generation != generation_) return true;  // nothing of it in this file
    // Taken over only when the delivery added the very records written, of the same
    // collector and settings, and nothing archived since makes any of them a repeat.
    bool usable = !failed && kept.receivedWritten == written && kept.digested == written && kept.digest == digest &&
                  kept.records >= written && !d.pushed && received.download.collector == d.collector &&
                  received.download.settingsRecord == d.settingsRecord;
    if (usable) {
        int64_t erasedNow = 0;
        bool mayRepeat = false;
        if (!RepeatBoundsLocked(d, id, &erasedNow, &mayRepeat)) return FailLocked("the download could not be archived in");
        usable = !mayRepeat && erasedNow == lastErased;
    }
    if (usable) {
        SqliteStatement update(
            *db_,
            "UPDATE downloads SET shown_name = ?2, com_port = ?3, started_at = ?4, ended_at = ?5, outcome = ?6, "
            "record_count = ?7, lines_delivered = ?8, destination = ?9, destination_path = ?10, settings_record = ?11, "
            "settled = 0 WHERE id = ?1 AND outcome = 'receiving'");
        update.Bind(1, id)
            .Bind(2, d.shownName)
            .Bind(3, int64_t{d.comPort})
            .Bind(4, d.startedAt)
            .Bind(5, endedAt)
            .Bind(6, outcome)
            .Bind(7, int64_t{d.recordCount})
            .Bind(8, int64_t{linesDelivered})
            .Bind(9, DestinationName(d.destination))
            .Bind(10, d.destinationPath)
            .BindBlob(11, d.settingsRecord);
        if (!update.Run()) return FailLocked("the download could not be archived in");
        usable = db_->Changes() == 1;
    }
    if (usable) {
        // The records that came after the last written, as the delivery added them.
        int64_t skipped = 0;
        const RecordWalk rest = [&](const std::function<bool(const ArchivedRecord&)>& visit) {
            return ForEachKeptRecord(kept, [&](const ArchivedRecord& r) { return skipped++ < written || visit(r); });
        };
        int repeated = 0;
        bool readBack = false;
        if (!WriteRecordRowsLocked(d, id, false, lastErased, kept.records - written, rest, &repeated, &readBack)) {
            if (!readBack) return FailLocked("the download could not be archived in");
            lastError_ = "the download could not be archived in " + path_ + ": its records set aside could not be read back";
            if (kept.spool && !kept.spool->LastMessage().empty()) lastError_ += " (" + kept.spool->LastMessage() + ")";
            return false;
        }
        if (kept.notDeliveredFrom >= 0 && kept.notDeliveredFrom < written) {
            SqliteStatement undelivered(
                *db_, "UPDATE records SET fate = 'not delivered' WHERE download = ?1 AND idx >= ?2 AND fate = 'delivered'");
            if (!undelivered.Bind(1, id).Bind(2, int64_t{kept.notDeliveredFrom}).Run())
                return FailLocked("the download could not be archived in");
        }
        ForgetReceiving(id);
        *newId = id;
        *done = true;
        return true;
    }
    // Of no use: its rows go, and the download is archived whole.
    SqliteStatement records(*db_, "DELETE FROM records WHERE download = ?1");
    SqliteStatement download(*db_, "DELETE FROM downloads WHERE id = ?1 AND outcome = 'receiving'");
    if (!records.Bind(1, id).Run() || !download.Bind(1, id).Run()) return FailLocked("the download could not be archived in");
    ForgetReceiving(id);
    return true;
}

bool SqliteRecordArchive::WriteDownloadLocked(const KeptDownload& kept, const std::string& outcome, int64_t endedAt,
                                              int32_t linesDelivered, int64_t* newId, int* repeats) {
    const ArchivedDownload& d = kept.download;
    *repeats = 0;
    if (!d.pushed && !RemoveLeftReceivingLocked(d.collector)) return FailLocked("the download could not be archived in");
    if (kept.received) {
        bool done = false;
        if (!TakeOverReceivedLocked(kept, outcome, endedAt, linesDelivered, newId, &done)) return false;
        if (done) return true;  // none is a repeat: the collector had no download since its erase
    }
    int64_t lastErased = 0;
    bool mayRepeat = false;
    if (!RepeatBoundsLocked(d, 0, &lastErased, &mayRepeat)) return FailLocked("the download could not be archived in");
    int64_t id = 0;
    if (!InsertDownloadRowLocked(d, outcome, endedAt, linesDelivered, &id))
        return FailLocked("the download could not be archived in");
    int repeated = 0;
    bool readBack = false;
    const RecordWalk all = [&](const std::function<bool(const ArchivedRecord&)>& visit) {
        return ForEachKeptRecord(kept, visit);
    };
    if (!WriteRecordRowsLocked(d, id, mayRepeat, lastErased, kept.records, all, &repeated, &readBack)) {
        if (!readBack) return FailLocked("the download could not be archived in");
        lastError_ = "the download could not be archived in " + path_ + ": its records set aside could not be read back";
        if (kept.spool && !kept.spool->LastMessage().empty()) lastError_ += " (" + kept.spool->LastMessage() + ")";
        return false;
    }
    if (repeated > 0) {
        SqliteStatement count(*db_, "UPDATE downloads SET repeats = ?1 WHERE id = ?2");
        if (!count.Bind(1, int64_t{repeated}).Bind(2, id).Run())
            return FailLocked("the download could not be archived in");
    }
    *newId = id;
    *repeats = repeated;
    return true;
}

bool SqliteRecordArchive::WriteRecordRowsLocked(const ArchivedDownload& d, int64_t id, bool mayRepeat, int64_t lastErased,
                                                int64_t count, const RecordWalk& walk, int* repeated, bool* readBack) {
    *repeated = 0;
    *readBack = false;
    // An earlier download of this collector since its last confirmed erase held the same
    // record (a download removed by the retention, or one still being received, no longer
    // counts).
    SqliteStatement seen(
        *db_,
        "SELECT 1 FROM record_seen s WHERE s.collector = ?3 AND s.idx = ?1 AND s.raw = ?2 AND "
        "s.download > ?4 AND s.download < ?5 AND EXISTS (SELECT 1 FROM downloads WHERE id = s.download AND "
        "outcome <> 'receiving')");
    // The records and their repeat check's rows go in by statements of many rows each:
    // a statement's own cost is then shared by them (values are copied when bound).
    const auto rows = [](const char* head, const char* row, int n, const char* tail) {
        std::string sql = head;
        for (int i = 0; i < n; ++i) sql += (i ? ", " : " ") + std::string(row);
        return sql + tail;
    };
    const auto noteSql = [&](int n) {
        return rows("INSERT OR IGNORE INTO record_seen (collector, idx, raw, download) VALUES", "(?, ?, ?, ?)", n, "");
    };
    const auto insertSql = [&](int n) {
        return rows("INSERT OR FAIL INTO records (download, idx, raw, type_code, data, stamp, status, line, fate, repeat) VALUES",
                    "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", n, "");
    };
    constexpr int kRows = 64;
    // The last records, fewer than a statement's rows, go by statements of their number.
    const int64_t lastRows = count % kRows;
    const int64_t fullRows = count - lastRows;
    std::optional<SqliteStatement> note, insert;
    if (fullRows > 0) {
        note.emplace(*db_, noteSql(kRows).c_str());
        insert.emplace(*db_, insertSql(kRows).c_str());
    }
    std::optional<SqliteStatement> lastNotes, lastInserts;
    if (lastRows > 0) {
        lastNotes.emplace(*db_, noteSql(static_cast<int>(lastRows)).c_str());
        lastInserts.emplace(*db_, insertSql(static_cast<int>(lastRows)).c_str());
    }
    // A record this collector held before (the row kept) names this download from now on.
    SqliteStatement renote(*db_, "UPDATE record_seen SET download = ?4 WHERE collector = ?1 AND idx = ?2 AND raw = ?3");
    renote.Bind(1, d.collector).Bind(4, id);
    // The keys of the rows bound to the statements now: index, and where its bytes end in
    // `keyBytes`.
    std::vector<std::pair<int32_t, size_t>> keys;
    std::vector<uint8_t> keyBytes;
    keys.reserve(kRows);
    seen.Bind(3, d.collector).Bind(4, lastErased).Bind(5, id);
    // Binds record `r` as row `row` of the statements.
    const auto bindRow = [&](SqliteStatement& notes, SqliteStatement& inserts, int row, const ArchivedRecord& r,
                             bool repeat) {
        if (!d.pushed) {
            const int n = row * 4;
            notes.Bind(n + 1, d.collector).Bind(n + 2, int64_t{r.index}).BindBlob(n + 3, r.raw).Bind(n + 4, id);
        }
        const int i = row * 10;
        inserts.Bind(i + 1, id).Bind(i + 2, int64_t{r.index}).BindBlob(i + 3, r.raw);
        if (r.typeCode < 0)
            inserts.BindNull(i + 4);
        else
            inserts.Bind(i + 4, int64_t{r.typeCode});
        inserts.BindBlob(i + 5, r.data.data(), r.data.size()).BindBlob(i + 6, r.stamp.data(), r.stamp.size());
        if (r.status < 0)
            inserts.BindNull(i + 7);
        else
            inserts.Bind(i + 7, int64_t{r.status});
        inserts.BindBlob(i + 8, r.line.data(), r.line.size()).Bind(i + 9, FateName(r.fate)).Bind(i + 10, int64_t{repeat});
    };
    int64_t visited = 0;
    int bound = 0;
    bool statementFailed = false;
    const bool walked = walk([&](const ArchivedRecord& r) {
        if (visited >= count) return false;  // more than were counted
        statementFailed = true;
        bool repeat = false;
        if (!d.pushed && mayRepeat) {
            seen.Bind(1, int64_t{r.index}).BindBlob(2, r.raw);
            repeat = seen.Step();
            const bool failed = seen.Failed();
            seen.Reset();
            if (failed) return false;
        }
        *repeated += repeat ? 1 : 0;
        const bool last = visited++ >= fullRows;
        SqliteStatement& notes = last ? *lastNotes : *note;
        SqliteStatement& inserts = last ? *lastInserts : *insert;
        bindRow(notes, inserts, bound, r, repeat);
        if (!d.pushed) {
            keyBytes.insert(keyBytes.end(), r.raw.begin(), r.raw.end());
            keys.emplace_back(r.index, keyBytes.size());
        }
        if (++bound == (last ? lastRows : kRows)) {
            if (!d.pushed) {
                if (!notes.Run()) return false;
                // Rows already there were left alone by the insert: each is given this
                // download one by one (rare: alike records since the last erase).
                if (db_->Changes() != bound) {
                    size_t from = 0;
                    for (const auto& [index, to] : keys) {
                        renote.Bind(2, int64_t{index}).BindBlob(3, keyBytes.data() + from, to - from);
                        from = to;
                        if (!renote.Run()) return false;
                    }
                }
                keys.clear();
                keyBytes.clear();
            }
            if (!inserts.Run()) return false;
            bound = 0;
        }
        statementFailed = false;
        return true;
    });
    if (walked && visited == count) return true;
    // A walk that failed on its own, or gave fewer or more records than were kept.
    *readBack = !statementFailed;
    return false;
}

void SqliteRecordArchive::MarkNotDelivered(int32_t index) {
    std::lock_guard open(openLock_);
    if (!begun_) return;
    if (open_.notDeliveredFrom < 0 || index < open_.notDeliveredFrom) open_.notDeliveredFrom = index;
}

bool SqliteRecordArchive::ConfirmDelivered(const std::string& destinationPath, int32_t linesDelivered) {
    std::lock_guard guard(lock_);
    if (lastCommitted_ == 0 || !db_ || !writable_) {
        lastError_ = "no archived record to confirm";
        return false;
    }
    if (committedGeneration_ != generation_) {
        // Another download's commit moved the archive aside after this one's: its row is in
        // the file moved aside, and the new archive's row of the same id is another download.
        lastError_ = "the download archive " + path_ + " was moved aside after the record was archived; it is in the file moved aside";
        return false;
    }
    SqliteTransaction transaction(*db_);
    if (!transaction.Begun()) return FailLocked("the delivery could not be noted in");
    SqliteStatement records(*db_, "UPDATE records SET fate = 'delivered' WHERE download = ?1 AND fate = 'not delivered'");
    SqliteStatement download(
        *db_, "UPDATE downloads SET outcome = 'ok', lines_delivered = ?1, destination_path = ?2 WHERE id = ?3");
    if (!records.Bind(1, lastCommitted_).Run() ||
        !download.Bind(1, int64_t{linesDelivered}).Bind(2, destinationPath).Bind(3, lastCommitted_).Run() ||
        !transaction.Commit())
        return FailLocked("the delivery could not be noted in");
    return true;
}

void SqliteRecordArchive::MarkErased() {
    std::lock_guard guard(lock_);
    if (lastCommitted_ == 0 || !db_ || !writable_ || committedGeneration_ != generation_) return;
    SqliteStatement mark(*db_, "UPDATE downloads SET erased = 1 WHERE id = ?1");
    if (!mark.Bind(1, lastCommitted_).Run()) FailLocked("the erase could not be noted in");
}

bool SqliteRecordArchive::Maintain() {
    std::lock_guard guard(lock_);
    if (!EnsureOpenLocked()) return false;
    {
        SqliteStatement check(*db_, "PRAGMA quick_check");
        if (!check.Step()) return FailLocked("cannot check the download archive");
        if (check.Text(0) != "ok") {
            damaged_ = true;
        ready_ = false;
            // Its first finding, on one line: the text goes into a log line.
            damage_ = check.Text(0);
            for (char& c : damage_)
                if (c == '\r' || c == '\n') c = ' ';
            lastError_ = "the download archive " + path_ + " is damaged: " + check.Text(0);
            return false;
        }
    }
    if (!db_->Execute("PRAGMA incremental_vacuum; PRAGMA optimize"))
        return FailLocked("cannot tidy the download archive");
    SqliteStatement checkpoint(*db_, "PRAGMA wal_checkpoint(TRUNCATE)");
    if (!checkpoint.Step() && checkpoint.Failed())
        return FailLocked("cannot checkpoint the download archive");
    return true;
}

bool SqliteRecordArchive::ListDownloads(const DownloadFilter& filter,
                                        std::vector<StoredDownload>* downloads) {
    std::lock_guard guard(lock_);
    downloads->clear();
    if (!ReadyToReadLocked()) return false;
    SqliteStatement list(
        *db_,
        (std::string("SELECT ") + kDownloadColumns +
         " FROM downloads d WHERE (?1 = '' OR d.collector LIKE ?2 ESCAPE '\\' OR d.shown_name "
         "LIKE ?2 ESCAPE '\\') AND d.started_at >= ?3 AND d.outcome <> 'receiving' "
         "ORDER BY d.started_at DESC, d.id DESC")
            .c_str());
    list.Bind(1, filter.collector).Bind(2, LikeContaining(filter.collector)).Bind(3, filter.since);
    while (list.Step()) downloads->push_back(StoredDownloadFrom(list));
    if (list.Failed()) return FailLocked("cannot read the download archive");
    return true;
}

ArchiveLookup SqliteRecordArchive::FindDownload(int64_t id, StoredDownload* download) {
    std::lock_guard guard(lock_);
    if (!ReadyToReadLocked()) return ArchiveLookup::Failed;
    SqliteStatement find(
        *db_,
        (std::string("SELECT ") + kDownloadColumns + " FROM downloads d WHERE d.id = ?1 AND d.outcome <> 'receiving'").c_str());
    if (find.Bind(1, id).Step()) {
        *download = StoredDownloadFrom(find);
        return ArchiveLookup::Found;
    }
    if (find.Failed()) {
        FailLocked("cannot read the download archive");
        return ArchiveLookup::Failed;
    }
    return ArchiveLookup::Missing;
}

bool SqliteRecordArchive::ReadRecords(int64_t id, std::vector<StoredRecord>* records) {
    std::lock_guard guard(lock_);
    records->clear();
    if (!ReadyToReadLocked()) return false;
    if (!ReadRecordsOf(*db_, id, records)) return FailLocked("cannot read the download archive");
    return true;
}

bool SqliteRecordArchive::ReadLines(int64_t id, std::string* lines) {
    std::lock_guard guard(lock_);
    lines->clear();
    if (!ReadyToReadLocked()) return false;
    SqliteStatement read(
        *db_, "SELECT line FROM records WHERE download = ?1 AND fate IN ('delivered', 'not delivered') AND NOT EXISTS "
        "(SELECT 1 FROM downloads WHERE id = ?1 AND outcome = 'receiving') ORDER BY idx");
    read.Bind(1, id);
    while (read.Step()) {
        const std::vector<uint8_t> line = read.Blob(0);
        lines->append(line.begin(), line.end());
    }
    if (read.Failed()) return FailLocked("cannot read the download archive");
    return true;
}

bool SqliteRecordArchive::ExportCsv(std::FILE* out) {
    std::lock_guard guard(lock_);
    if (!ReadyToReadLocked()) return false;
    static const char kHeader[] =
        "download,collector,shown_name,com_port,kind,started_at,ended_at,outcome,record_count,"
        "lines_delivered,"
        "repeats,destination,destination_path,erased,index,raw,type_code,data,timestamp,status,"
        "line,fate,repeat\r\n";
    if (std::fputs(kHeader, out) == EOF) {
        lastError_ = "cannot write the export";
        return false;
    }
    // The rows carry no count of a download's records (the CSV has none): counted for each row,
    // it would read the whole download again for every record of it.
    SqliteStatement read(
        *db_, ("SELECT " + DownloadColumns("0") +
               ", r.idx, r.raw, r.type_code, r.data, r.stamp, r.status, r.line, r.fate, r.repeat "
               "FROM records r JOIN downloads d ON d.id = r.download WHERE d.outcome <> 'receiving' ORDER BY d.id, r.idx")
                  .c_str());
    std::string row, downloadCells;
    int64_t downloadId = -1;
    while (read.Step()) {
        const int c = kDownloadColumnCount;
        if (read.Int(0) != downloadId) {
            // The download's cells, the same on each of its rows, are made once.
            const StoredDownload d = StoredDownloadFrom(read);
            downloadId = d.id;
            const std::string cells[] = {
                std::to_string(d.id),
                Utf8FromBytes(d.download.collector),
                Utf8FromBytes(d.download.shownName),
                "COM" + std::to_string(d.download.comPort),
                d.download.pushed ? "pushed" : "download",
                LocalTimeText(d.download.startedAt),
                LocalTimeText(d.endedAt),
                Utf8FromBytes(d.outcome),
                std::to_string(d.download.recordCount),
                std::to_string(d.linesDelivered),
                std::to_string(d.repeats),
                DestinationName(d.download.destination),
                Utf8FromBytes(d.download.destinationPath),
                d.erased ? "yes" : "no",
            };
            downloadCells.clear();
            for (const std::string& cell : cells) downloadCells += CsvField(cell) + ',';
        }
        const std::vector<uint8_t> raw = read.Blob(c + 1), stamp = read.Blob(c + 4);
        std::string line = AsText(read.Blob(c + 6));
        // The line end is the file's business; the cell holds the line's text.
        if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0)
            line.resize(line.size() - 2);
        else if (!line.empty() && line.back() == '\n')
            line.pop_back();
        std::string when;
        if (stamp.size() == 4) {
            when = FormatStamp(stamp.data());
            if (when.size() >= 2) when = when.substr(1, when.size() - 2);  // without its brackets
        }
        const std::string fields[] = {
            std::to_string(read.Int(c)),
            HexBytes(raw.data(), raw.size()),
            read.IsNull(c + 2) ? "" : std::to_string(read.Int(c + 2)),
            Utf8FromBytes(AsText(read.Blob(c + 3))),
            when,
            read.IsNull(c + 5) ? "" : std::to_string(read.Int(c + 5)),
            Utf8FromBytes(line),
            read.Text(c + 7),
            read.Int(c + 8) ? "yes" : "no",
        };
        row = downloadCells;
        for (size_t i = 0; i < std::size(fields); ++i) {
            if (i > 0) row += ',';
            row += CsvField(fields[i]);
        }
        row += "\r\n";
        if (std::fwrite(row.data(), 1, row.size(), out) != row.size()) {
            lastError_ = "cannot write the export";
            return false;
        }
    }
    if (read.Failed()) return FailLocked("cannot read the download archive");
    return true;
}

ArchiveCopySource::ArchiveCopySource(std::string path) : path_(std::move(path)) {}

ArchiveCopySource::~ArchiveCopySource() = default;

bool ArchiveCopySource::Fail(const std::string& what) {
    lastError_ = what + " " + path_;
    if (db_ && !db_->LastMessage().empty()) lastError_ += ": " + db_->LastMessage();
    return false;
}

bool ArchiveCopySource::Open() {
    db_ = std::make_unique<SqliteDatabase>();
    if (!db_->OpenExisting(path_)) return Fail("cannot open the download archive");
    // Its marks wait briefly for a commit under way; one not made is made by the next copy.
    db_->SetBusyTimeout(1000);
    int version = 0;
    if (Classify(*db_, &version) != FileKind::Ours || version != kSchemaVersion) {
        db_.reset();
        lastError_ = "the download archive " + path_ + " is not of this Pendra's schema";
        return false;
    }
    // A lost mark only makes a copy again, which the central database takes once: no wait for
    // the disk. The archive's own connection checkpoints the journal.
    if (!db_->Execute("PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 0"))
        return Fail("cannot set up the download archive");
    SqliteStatement station(*db_, "SELECT id FROM station");
    if (!station.Step()) return Fail("cannot read the station id of the download archive");
    const std::vector<uint8_t> id = station.Blob(0);
    if (id.size() != station_.size()) {
        lastError_ = "the download archive " + path_ + " holds no station id of 16 bytes";
        return false;
    }
    std::copy(id.begin(), id.end(), station_.begin());
    SqliteStatement refusal(*db_, "SELECT EXISTS (SELECT 1 FROM central_refusal)");
    if (!refusal.Step()) return Fail("cannot read the download archive");
    refused_ = refusal.Int(0) != 0;
    return true;
}

bool ArchiveCopySource::Pending(int64_t after, int limit, std::vector<int64_t>* ids) {
    ids->clear();
    if (!db_) return Fail("cannot read the download archive");
    SqliteStatement list(*db_,
                         "SELECT id FROM downloads WHERE copied = 0 AND id > ?1 AND (settled = 1 OR ended_at < ?2) "
                         "AND outcome <> 'receiving' ORDER BY id LIMIT ?3");
    list.Bind(1, after).Bind(2, UnixTimeNow() - SqliteRecordArchive::kSettledAfterSeconds).Bind(3, int64_t{limit});
    while (list.Step()) ids->push_back(list.Int(0));
    if (list.Failed()) return Fail("cannot read the download archive");
    return true;
}

bool ArchiveCopySource::CountPending(int64_t* count) {
    *count = 0;
    if (!db_) return Fail("cannot read the download archive");
    SqliteStatement n(*db_, "SELECT count(*) FROM downloads WHERE copied = 0 AND outcome <> 'receiving'");
    if (!n.Step()) return Fail("cannot read the download archive");
    *count = n.Int(0);
    return true;
}

ArchiveLookup ArchiveCopySource::Read(int64_t id, StoredDownload* download, std::vector<StoredRecord>* records) {
    if (!db_) {
        Fail("cannot read the download archive");
        return ArchiveLookup::Failed;
    }
    // One read transaction: the download and its records as one state of the file.
    if (!db_->Execute("BEGIN")) {
        Fail("cannot read the download archive");
        return ArchiveLookup::Failed;
    }
    ArchiveLookup found = ArchiveLookup::Missing;
    {
        SqliteStatement find(
            *db_, (std::string("SELECT ") + kDownloadColumns + " FROM downloads d WHERE d.id = ?1 AND d.outcome <> 'receiving'").c_str());
        if (find.Bind(1, id).Step()) {
            *download = StoredDownloadFrom(find);
            found = ReadRecordsOf(*db_, id, records) ? ArchiveLookup::Found : ArchiveLookup::Failed;
        } else if (find.Failed()) {
            found = ArchiveLookup::Failed;
        }
    }
    if (found == ArchiveLookup::Failed) Fail("cannot read the download archive");
    db_->Execute("COMMIT");
    return found;
}

bool ArchiveCopySource::NoteRefusal(const std::string& reason, int64_t now) {
    if (!db_) return Fail("cannot note a refusal in the download archive");
    // The first refusal's time is kept, the reason is the latest.
    SqliteStatement update(*db_, "UPDATE central_refusal SET reason = ?1");
    SqliteStatement insert(*db_,
                           "INSERT INTO central_refusal (since, reason) SELECT ?1, ?2 WHERE NOT EXISTS "
                           "(SELECT 1 FROM central_refusal)");
    if (!update.Bind(1, reason).Run() || !insert.Bind(1, now).Bind(2, reason).Run())
        return Fail("cannot note a refusal in the download archive");
    refused_ = true;
    return true;
}

bool ArchiveCopySource::ClearRefusal() {
    if (!db_) return Fail("cannot clear a refusal in the download archive");
    if (!db_->Execute("DELETE FROM central_refusal")) return Fail("cannot clear a refusal in the download archive");
    refused_ = false;
    return true;
}

bool ArchiveCopySource::MarkCopied(int64_t id) {
    if (!db_) return Fail("cannot mark a copy in the download archive");
    SqliteStatement mark(*db_, "UPDATE downloads SET copied = 1 WHERE id = ?1");
    if (!mark.Bind(1, id).Run()) return Fail("cannot mark a copy in the download archive");
    return true;
}
