#include "central/CentralCopier.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>

#include "archive/ArchiveText.h"
#include "archive/SqliteRecordArchive.h"
#include "central/Postgres.h"
#include "output/DestinationKinds.h"
#include "platform/SocketWait.h"

namespace {

// Each step brings the central schema from its position to the next version; step 0 makes
// version 1. A later version appends its step. Every statement is plain DDL: no value of a
// station's goes into it.
//
// Row-level security lets a station's role insert rows of its own station only: the station
// row names the role that made it (db_role), and a download or record is taken only when its
// station's db_role is the inserting role. The function that looks that up runs with its
// owner's rights, so a station's role needs no right to read the stations.
const char* const kCentralMigrations[] = {
    R"(
CREATE TABLE IF NOT EXISTS stations (
    id uuid PRIMARY KEY,
    name text NOT NULL,
    db_role name NOT NULL DEFAULT current_user,
    first_copied_at timestamptz NOT NULL DEFAULT now()
);
CREATE TABLE IF NOT EXISTS downloads (
    station uuid NOT NULL REFERENCES stations (id),
    download bigint NOT NULL,
    station_name text NOT NULL,
    collector text NOT NULL,
    shown_name text NOT NULL,
    com_port integer NOT NULL,
    kind text NOT NULL,
    started_at timestamptz NOT NULL,
    ended_at timestamptz NOT NULL,
    outcome text NOT NULL,
    record_count integer NOT NULL,
    lines_delivered integer NOT NULL,
    repeats integer NOT NULL,
    destination text NOT NULL,
    destination_path text NOT NULL,
    settings_record bytea NOT NULL,
    erased boolean NOT NULL,
    copied_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (station, download)
);
CREATE TABLE IF NOT EXISTS records (
    station uuid NOT NULL,
    download bigint NOT NULL,
    idx integer NOT NULL,
    raw bytea NOT NULL,
    type_code integer,
    data bytea NOT NULL,
    stamp bytea NOT NULL,
    status integer,
    line bytea NOT NULL,
    fate text NOT NULL,
    repeat boolean NOT NULL,
    PRIMARY KEY (station, download, idx),
    FOREIGN KEY (station, download) REFERENCES downloads (station, download)
);
CREATE INDEX IF NOT EXISTS downloads_by_start ON downloads (started_at);
-- The function runs with its owner's rights, so it must see the tables' own schema only:
-- with the session's temporary schema searched first (as it is unless named last), a
-- station could put a "stations" table of its own there and pass as any station.
SELECT set_config('search_path', quote_ident(current_schema()) || ', pg_temp', true);
CREATE OR REPLACE FUNCTION pendra_station_role(station_id uuid) RETURNS name
    LANGUAGE sql STABLE SECURITY DEFINER SET search_path FROM CURRENT
    AS 'SELECT db_role FROM stations WHERE id = station_id';
ALTER TABLE stations ENABLE ROW LEVEL SECURITY;
ALTER TABLE downloads ENABLE ROW LEVEL SECURITY;
ALTER TABLE records ENABLE ROW LEVEL SECURITY;
CREATE POLICY station_rows ON stations FOR INSERT WITH CHECK (db_role = current_user);
CREATE POLICY station_rows ON downloads FOR INSERT WITH CHECK (pendra_station_role(station) = current_user);
CREATE POLICY station_rows ON records FOR INSERT WITH CHECK (pendra_station_role(station) = current_user);
CREATE POLICY reading ON stations FOR SELECT USING (true);
CREATE POLICY reading ON downloads FOR SELECT USING (true);
CREATE POLICY reading ON records FOR SELECT USING (true);
)",
    // Who wrote a row and when it arrived are the server's to say: the times of arrival are
    // the server's clock (clock_timestamp(), the moment of the insert, not of the transaction's
    // start) and each download and record keeps the role that inserted it. A station's role may
    // insert every other column but none of these (column-level grants), so it can neither
    // backdate its rows nor name another role. Rows copied before this version have no
    // inserting role (NULL). Roles that were given INSERT on whole tables get the column-level
    // rights instead, and the lookup function may be run by the station roles only.
    R"(
SELECT set_config('search_path', quote_ident(current_schema()) || ', pg_temp', true);
ALTER TABLE stations ALTER COLUMN first_copied_at SET DEFAULT clock_timestamp();
ALTER TABLE downloads ALTER COLUMN copied_at SET DEFAULT clock_timestamp();
ALTER TABLE downloads ADD COLUMN IF NOT EXISTS inserted_by text;
ALTER TABLE downloads ALTER COLUMN inserted_by SET DEFAULT current_user;
ALTER TABLE records ADD COLUMN IF NOT EXISTS inserted_by text;
ALTER TABLE records ALTER COLUMN inserted_by SET DEFAULT current_user;
REVOKE ALL ON FUNCTION pendra_station_role(uuid) FROM PUBLIC;
DO $migrate$
DECLARE
    station text;
BEGIN
    FOR station IN
        SELECT DISTINCT quote_ident(r.rolname)
        FROM pg_class c CROSS JOIN LATERAL aclexplode(c.relacl) a JOIN pg_roles r ON r.oid = a.grantee
        WHERE c.oid IN ('stations'::regclass, 'downloads'::regclass, 'records'::regclass)
          AND a.privilege_type = 'INSERT' AND a.grantee <> c.relowner
    LOOP
        EXECUTE 'REVOKE INSERT ON stations, downloads, records FROM ' || station;
        EXECUTE 'GRANT INSERT (id, name) ON stations TO ' || station;
        EXECUTE 'GRANT INSERT (station, download, station_name, collector, shown_name, com_port, kind, started_at, '
                'ended_at, outcome, record_count, lines_delivered, repeats, destination, destination_path, '
                'settings_record, erased) ON downloads TO ' || station;
        EXECUTE 'GRANT INSERT (station, download, idx, raw, type_code, data, stamp, status, line, fate, repeat) '
                'ON records TO ' || station;
        EXECUTE 'GRANT EXECUTE ON FUNCTION pendra_station_role(uuid) TO ' || station;
    END LOOP;
END
$migrate$;
)",
};
constexpr int kCentralSchemaVersion = static_cast<int>(std::size(kCentralMigrations));

// The inserts name no conflict target: one would need the right to read the table, and a
// station's role has the right to insert only. Every unique key is the row's own key.
//
// Taken by every migration, so stations starting together migrate one after another. The wait
// for it is bounded (a migration takes a moment; a connection that holds the lock longer is
// named by its pid from pg_locks), whoever holds it: anyone connected may take an advisory
// lock, a station's role too.
constexpr int64_t kMigrationLockKey = 5064011;
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(5064011)";
constexpr const char* kMigrationLockHolder =
    "SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND granted AND classid = 0 AND objid = 5064011 "
    "AND objsubid = 1 AND database = (SELECT oid FROM pg_database WHERE datname = current_database()) LIMIT 1";
static_assert(kMigrationLockKey < (int64_t{1} << 32), "the key is read back as pg_locks' objid");

// The SQLSTATE of a lasting refusal: insufficient_privilege, also that of a row-level
// security check that failed.
constexpr const char* kRefusedState = "42501";

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string UuidText(const std::array<uint8_t, 16>& id) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < id.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[id[i] >> 4];
        text += digits[id[i] & 15];
    }
    return text;
}

// A text of the archive (bytes from a collector or a file system) as text the server takes:
// UTF-8, bytes that are no UTF-8 read as Latin-1, and NUL (which no text may hold) as U+FFFD.
std::string CentralText(const std::string& bytes) {
    std::string text = Utf8FromBytes(bytes);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\0')
            out += "\xEF\xBF\xBD";
        else
            out += c;
    }
    return out;
}

const char* DestinationName(char destination) {
    const char* name = DestinationKindName(destination);
    return name ? name : "?";
}

const char* FateName(ArchivedFate fate) {
    switch (fate) {
        case ArchivedFate::Delivered: return "delivered";
        case ArchivedFate::Filtered: return "filtered";
        case ArchivedFate::Undecodable: return "undecodable";
        case ArchivedFate::NotDelivered: return "not delivered";
    }
    return "undecodable";
}

constexpr int kRecordColumns = 9;

// INSERT of `rows` records: $1 the station, $2 the download, then nine values a record.
std::string RecordInsert(int rows) {
    std::string sql =
        "INSERT INTO records (station, download, idx, raw, type_code, data, stamp, status, line, fate, repeat) VALUES ";
    int n = 3;
    for (int r = 0; r < rows; ++r) {
        if (r > 0) sql += ',';
        sql += "($1,$2";
        for (int c = 0; c < kRecordColumns; ++c) sql += ",$" + std::to_string(n++);
        sql += ')';
    }
    return sql + " ON CONFLICT DO NOTHING";
}

constexpr const char* kDownloadInsert =
    "INSERT INTO downloads (station, download, station_name, collector, shown_name, com_port, kind, started_at, "
    "ended_at, outcome, record_count, lines_delivered, repeats, destination, destination_path, settings_record, "
    "erased) VALUES ($1, $2, $3, $4, $5, $6, $7, to_timestamp($8), to_timestamp($9), $10, $11, $12, $13, $14, $15, "
    "$16, $17) ON CONFLICT DO NOTHING";

enum class PassResult { Done, Failed, Stopped };

}  // namespace

struct CentralCopier::State {
    CentralCopierSettings settings;
    std::string shown;  // the connection as the log names it (no secrets)
    std::shared_ptr<ArchiveCopyFeed> feed = std::make_shared<ArchiveCopyFeed>();
    platform::SocketWaiter waiter;

    std::mutex logLock;  // held while the sink runs; Stop closes it
    LogSink log;

    std::atomic<int64_t> downloads{0}, records{0}, passes{0};
    std::atomic<bool> failing{false};
    std::atomic<int64_t> drainUntil{0};  // during Stop: copies may go on until then (ms)

    std::mutex doneLock;
    std::condition_variable doneChanged;
    bool done = false;

    // The thread's own.
    PgConnection pg;
    bool prepared = false;  // schema checked and station row sent on this connection
    std::map<int, std::string> recordInserts;
    std::string failure;
    bool refused = false;  // the failure is a lasting refusal, not an unreachable server
    enum class Trouble { None, Unreachable, Refused } trouble = Trouble::None;  // as last logged
    int64_t refusalLoggedAt = 0;  // ms

    void Log(const std::string& text) {
        std::lock_guard guard(logLock);
        if (log) log(text);
    }
    bool StopAsked() {
        std::lock_guard guard(feed->lock);
        return feed->stop;
    }
    // Stopping and the time given to go on copying is over.
    bool MustStop() { return StopAsked() && NowMs() >= drainUntil.load(); }

    bool Fail(std::string why) {
        failure = std::move(why);
        return false;
    }
    bool FailCentral(const std::string& what) {
        std::string why = what.empty() ? pg.LastError() : what + ": " + pg.LastError();
        if (pg.LastState() == kRefusedState) refused = true;
        if (pg.InTransaction()) pg.Execute("ROLLBACK", waiter, settings.statementTimeoutMs);
        return Fail(std::move(why));
    }
    // A failure that lasts until someone changes the central database: its rights, its
    // station rows or its schema.
    bool Refuse(std::string why) {
        refused = true;
        return Fail(std::move(why));
    }

    bool TakeMigrationLock(int found);
    bool Migrate(int found);
    bool Connect();
    bool PrepareSchema();
    bool Prepare(const std::array<uint8_t, 16>& station);
    bool CopyOne(const std::string& station, const StoredDownload& d, const std::vector<StoredRecord>& rows);
    PassResult Pass();
    void Run();
};

bool CentralCopier::State::TakeMigrationLock(int found) {
    const int timeout = settings.statementTimeoutMs;
    const std::string what = found == 0 ? "its tables cannot be made" : "its tables cannot be brought up to date";
    const std::string wait = "SET LOCAL lock_timeout = " + std::to_string(std::max(1, settings.setupLockWaitMs));
    if (!pg.Execute("BEGIN", waiter, timeout) || !pg.Execute(wait, waiter, timeout)) return FailCentral(what);
    if (pg.Execute(kMigrationLock, waiter, timeout))
        return pg.Execute("SET LOCAL lock_timeout TO DEFAULT", waiter, timeout) || FailCentral(what);
    if (pg.LastState() != "55P03") return FailCentral(what);  // not lock_not_available
    pg.Execute("ROLLBACK", waiter, timeout);
    PgRows holder;
    std::string pid = "unknown";
    if (pg.Execute(kMigrationLockHolder, waiter, timeout, &holder) && !holder.rows.empty()) pid = holder.rows[0][0];
    return Fail(what + ": another connection holds Pendra's set-up lock (pid " + pid + ")");
}

bool CentralCopier::State::Migrate(int found) {
    const int timeout = settings.statementTimeoutMs;
    PgRows rows;
    if (!TakeMigrationLock(found)) return false;
    if (!pg.Execute("CREATE TABLE IF NOT EXISTS pendra_schema (version integer NOT NULL)", waiter, timeout) ||
        !pg.Execute("SELECT coalesce(max(version), 0) FROM pendra_schema", waiter, timeout, &rows))
        return FailCentral(found == 0 ? "its tables cannot be made" : "its tables cannot be brought up to date");
    // Again under the lock: another station may have migrated meanwhile.
    const int version = rows.rows.empty() ? 0 : std::atoi(rows.rows[0][0].c_str());
    const int target = settings.schemaVersion > 0 ? std::min(settings.schemaVersion, kCentralSchemaVersion)
                                                  : kCentralSchemaVersion;
    for (int step = version; step < target; ++step)
        if (!pg.Execute(kCentralMigrations[step], waiter, timeout))
            return FailCentral("its tables cannot be brought to version " + std::to_string(step + 1));
    if (version < target &&
        (!pg.Execute("DELETE FROM pendra_schema", waiter, timeout) ||
         !pg.Run("INSERT INTO pendra_schema (version) VALUES ($1)", {PgParam::Int(target, PgParam::Type::Int4)},
                 waiter, timeout)))
        return FailCentral("its version cannot be noted");
    if (!pg.Execute("COMMIT", waiter, timeout)) return FailCentral("its tables cannot be made");
    return true;
}

bool CentralCopier::State::Connect() {
    if (pg.Connect(settings.options.conninfo, waiter, settings.connectTimeoutMs)) return true;
    std::string why = pg.LastError();
    const std::string passwordFile = platform::PasswordFileName();
    if (pg.PasswordUsed())
        why += " (the password from PGPASSWORD or " + passwordFile + " was not taken)";
    else if (pg.PasswordNeeded())
        why += " (it wants a password: give it in PGPASSWORD or " + passwordFile + ")";
    return Fail(why);
}

bool CentralCopier::State::Prepare(const std::array<uint8_t, 16>& station) {
    const int timeout = settings.statementTimeoutMs;
    if (!pg.IsOpen()) {
        prepared = false;
        if (!Connect()) return false;
    }
    if (prepared) return true;
    if (!PrepareSchema()) return false;
    if (!pg.Run("INSERT INTO stations (id, name) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                {PgParam::Uuid(UuidText(station)), PgParam::Text(CentralText(settings.options.station))}, waiter,
                timeout))
        return FailCentral("the station cannot be entered");
    prepared = true;
    return true;
}

bool CentralCopier::State::PrepareSchema() {
    const int timeout = settings.statementTimeoutMs;
    PgRows rows;
    if (!pg.Execute("SELECT CASE WHEN to_regclass('pendra_schema') IS NULL THEN 0 ELSE 1 END", waiter, timeout,
                    &rows))
        return FailCentral("");
    int version = 0;
    if (!rows.rows.empty() && rows.rows[0][0] == "1") {
        if (!pg.Execute("SELECT coalesce(max(version), 0) FROM pendra_schema", waiter, timeout, &rows))
            return FailCentral("its version cannot be read");
        version = rows.rows.empty() ? 0 : std::atoi(rows.rows[0][0].c_str());
    }
    if (version > kCentralSchemaVersion)
        return Refuse("its tables are of version " + std::to_string(version) +
                      ", made by a newer Pendra (this one makes " + std::to_string(kCentralSchemaVersion) + ")");
    const int target = settings.schemaVersion > 0 ? settings.schemaVersion : kCentralSchemaVersion;
    return version >= target || Migrate(version);
}

bool CentralCopier::State::CopyOne(const std::string& station, const StoredDownload& s,
                                   const std::vector<StoredRecord>& rows) {
    using T = PgParam::Type;
    const int timeout = settings.statementTimeoutMs;
    const ArchivedDownload& d = s.download;
    if (!pg.Execute("BEGIN", waiter, timeout)) return FailCentral("");
    const std::vector<PgParam> download = {
        PgParam::Uuid(station),
        PgParam::Int(s.id),
        PgParam::Text(CentralText(settings.options.station)),
        PgParam::Text(CentralText(d.collector)),
        PgParam::Text(CentralText(d.shownName)),
        PgParam::Int(d.comPort, T::Int4),
        PgParam::Text(d.pushed ? "pushed" : "download"),
        PgParam::Int(d.startedAt),
        PgParam::Int(s.endedAt),
        PgParam::Text(CentralText(s.outcome)),
        PgParam::Int(d.recordCount, T::Int4),
        PgParam::Int(s.linesDelivered, T::Int4),
        PgParam::Int(s.repeats, T::Int4),
        PgParam::Text(DestinationName(d.destination)),
        PgParam::Text(CentralText(d.destinationPath)),
        PgParam::Bytes(d.settingsRecord.data(), d.settingsRecord.size()),
        PgParam::Bool(s.erased),
    };
    if (!pg.RunPrepared("download", kDownloadInsert, download, waiter, timeout))
        return FailCentral("download " + std::to_string(s.id));
    const size_t batch = static_cast<size_t>(settings.recordsPerStatement > 0 ? settings.recordsPerStatement : 1);
    std::vector<PgParam> params;
    // Whole batches, then the rest in pieces of powers of two, so a connection prepares a
    // dozen statements of fixed sizes at most, not one for each size a download ends with.
    for (size_t first = 0, count = 0; first < rows.size(); first += count) {
        count = std::min(batch, rows.size() - first);
        if (count < batch) count = std::bit_floor(count);
        params.clear();
        params.reserve(2 + count * kRecordColumns);
        params.push_back(PgParam::Uuid(station));
        params.push_back(PgParam::Int(s.id));
        for (size_t i = first; i < first + count; ++i) {
            const ArchivedRecord& r = rows[i].record;
            params.push_back(PgParam::Int(r.index, T::Int4));
            params.push_back(PgParam::Bytes(r.raw.data(), r.raw.size()));
            params.push_back(r.typeCode < 0 ? PgParam::Null(T::Int4) : PgParam::Int(r.typeCode, T::Int4));
            params.push_back(PgParam::Bytes(r.data.data(), r.data.size()));
            params.push_back(PgParam::Bytes(r.stamp.data(), r.stamp.size()));
            params.push_back(r.status < 0 ? PgParam::Null(T::Int4) : PgParam::Int(r.status, T::Int4));
            params.push_back(PgParam::Bytes(r.line.data(), r.line.size()));
            params.push_back(PgParam::Text(FateName(r.fate)));
            params.push_back(PgParam::Bool(rows[i].repeat));
        }
        std::string& sql = recordInserts[static_cast<int>(count)];
        if (sql.empty()) sql = RecordInsert(static_cast<int>(count));
        if (!pg.RunPrepared("records" + std::to_string(count), sql, params, waiter, timeout))
            return FailCentral("the records of download " + std::to_string(s.id));
    }
    if (!pg.Execute("COMMIT", waiter, timeout)) return FailCentral("download " + std::to_string(s.id));
    return true;
}

PassResult CentralCopier::State::Pass() {
    refused = false;
    ArchiveCopySource source(settings.archivePath);
    if (!source.Open()) {
        Fail(source.LastError());
        return PassResult::Failed;
    }
    const std::string station = UuidText(source.StationId());
    int64_t after = 0;
    std::vector<int64_t> ids;
    StoredDownload download;
    std::vector<StoredRecord> rows;
    for (;;) {
        if (!source.Pending(after, 64, &ids)) {
            Fail(source.LastError());
            return PassResult::Failed;
        }
        if (ids.empty()) return PassResult::Done;
        for (int64_t id : ids) {
            if (MustStop()) return PassResult::Stopped;
            const ArchiveLookup found = source.Read(id, &download, &rows);
            if (found == ArchiveLookup::Failed) {
                Fail(source.LastError());
                return PassResult::Failed;
            }
            after = id;
            if (found == ArchiveLookup::Missing) continue;  // removed meanwhile (retention)
            // A connection kept from an earlier pass may have been closed by the server since:
            // one fresh try before the database counts as unreachable.
            const bool reused = pg.IsOpen();
            bool copied = Prepare(source.StationId()) && CopyOne(station, download, rows);
            if (!copied && reused && pg.ConnectionLost() && !StopAsked())
                copied = Prepare(source.StationId()) && CopyOne(station, download, rows);
            if (!copied) {
                if (StopAsked()) return PassResult::Stopped;
                // Noted in the archive: the history says so and the retention stops waiting.
                if (refused) source.NoteRefusal(failure, UnixTimeNow());
                return PassResult::Failed;
            }
            if (source.Refused()) source.ClearRefusal();
            downloads.fetch_add(1);
            records.fetch_add(static_cast<int64_t>(rows.size()));
            // Not marked (the archive busy for a second): copied again later, stored once.
            source.MarkCopied(id);
        }
    }
}

void CentralCopier::State::Run() {
    int retryMs = 0;
    for (;;) {
        {
            std::unique_lock guard(feed->lock);
            if (failing.load()) {
                // News do not cut the wait short: a server that is down is not asked more often
                // for more downloads.
                feed->changed.wait_for(guard, std::chrono::milliseconds(retryMs), [&] { return feed->stop; });
                if (feed->stop) break;
            } else {
                feed->changed.wait(guard, [&] { return feed->news || feed->stop; });
                if (feed->stop && !feed->news) break;
            }
            feed->news = false;
        }
        const PassResult result = Pass();
        passes.fetch_add(1);
        if (result == PassResult::Stopped) break;
        if (result == PassResult::Failed) {
            pg.Close();
            retryMs = retryMs == 0 ? settings.firstRetryMs : std::min(retryMs * 2, settings.longestRetryMs);
            failing = true;
            if (refused) {
                // Tried again all the same (someone may mend the rights), told once a day.
                const int64_t now = NowMs();
                if (trouble != Trouble::Refused || now - refusalLoggedAt >= settings.refusalLogEveryMs) {
                    Log("ERROR: the central database refuses this station's downloads: " + failure + "\r\n");
                    refusalLoggedAt = now;
                }
                trouble = Trouble::Refused;
            } else if (trouble == Trouble::None) {
                Log("ERROR: The central database (" + shown + ") cannot be reached: " + failure +
                    "; archived downloads are copied once it can\r\n");
                trouble = Trouble::Unreachable;
            }
            if (StopAsked()) break;
        } else {
            retryMs = 0;
            failing = false;
            if (trouble != Trouble::None)
                Log("The central database (" + shown + ") can be reached again; archived downloads are copied\r\n");
            trouble = Trouble::None;
        }
    }
    pg.Close();
    {
        std::lock_guard guard(doneLock);
        done = true;
    }
    doneChanged.notify_all();
}

CentralCopier::CentralCopier(CentralCopierSettings settings, LogSink log) : state_(std::make_shared<State>()) {
    state_->settings = std::move(settings);
    state_->shown = CheckConninfo(state_->settings.options.conninfo).shown;
    state_->log = std::move(log);
}

CentralCopier::~CentralCopier() { Stop(); }

int CentralCopier::SchemaVersion() { return kCentralSchemaVersion; }

std::unique_ptr<CentralCopier> CentralCopier::StartFor(SqliteRecordArchive& archive, const std::string* conninfo,
                                                       const std::string& folder, LogSink log) {
    std::string notice;
    CentralCopierSettings settings;
    settings.options = LoadCentralOptions(folder, &notice);
    if (!notice.empty()) log("ERROR: " + notice + "\r\n");
    if (conninfo) settings.options.conninfo = *conninfo;
    settings.archivePath = archive.Path();
    if (settings.options.conninfo.empty()) return nullptr;
    if (const std::string weak = CheckConninfo(settings.options.conninfo).weakTls; !weak.empty())
        log("ERROR: " + weak + "\r\n");
    auto copier = std::make_unique<CentralCopier>(settings, log);
    if (!copier->Start(&archive)) {
        log("ERROR: The central database's copier cannot start\r\n");
        return nullptr;
    }
    return copier;
}

bool CentralCopier::PrepareDatabase(const std::string& conninfo, std::string* why, const SetupChoices& choices) {
    State state;
    state.settings.options.conninfo = conninfo;
    state.settings.setupLockWaitMs = choices.lockWaitMs;
    state.settings.schemaVersion = choices.version;
    if (state.Connect() && state.PrepareSchema()) return true;
    if (why) *why = state.failure;
    return false;
}

bool CentralCopier::Start(SqliteRecordArchive* archive) {
    if (thread_.joinable() || !state_->waiter.ok()) return false;
    {
        std::lock_guard guard(state_->feed->lock);
        state_->feed->news = true;  // whatever is not yet copied, at once
    }
    archive_ = archive;
    if (archive_) archive_->SetCopyFeed(state_->feed);
    try {
        std::shared_ptr<State> state = state_;
        thread_ = std::thread([state] { state->Run(); });
    } catch (...) {
        if (archive_) archive_->SetCopyFeed(nullptr);
        archive_ = nullptr;
        return false;
    }
    return true;
}

void CentralCopier::Stop(int graceMs) {
    if (archive_) archive_->SetCopyFeed(nullptr);
    archive_ = nullptr;
    if (!thread_.joinable()) return;
    State& s = *state_;
    const int64_t start = NowMs();
    // A copy under way may go on for most of the grace time; the rest is for the thread to
    // notice the wake and end.
    const int cut = graceMs > 400 ? graceMs - 300 : graceMs / 2;
    s.drainUntil = s.failing.load() ? start : start + cut;
    {
        std::lock_guard guard(s.feed->lock);
        s.feed->stop = true;
    }
    s.feed->changed.notify_all();
    if (s.failing.load()) s.waiter.Wake();  // no copy under way: no wait for the server
    std::unique_lock done(s.doneLock);
    if (!s.doneChanged.wait_until(done, std::chrono::steady_clock::now() + std::chrono::milliseconds(cut),
                                  [&] { return s.done; })) {
        s.waiter.Wake();
        s.doneChanged.wait_until(done, std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs - cut),
                                 [&] { return s.done; });
    }
    const bool ended = s.done;
    done.unlock();
    {
        // Nothing reaches the log after Stop: the sink's owner may go now.
        std::lock_guard guard(s.logLock);
        s.log = nullptr;
    }
    if (ended) {
        thread_.join();
    } else {
        // Held only by something libpq does not let us cut short (a host name lookup); the
        // thread owns everything it touches (its state is shared) and ends on its own.
        thread_.detach();
    }
}

CentralCopier::Progress CentralCopier::Copied() const {
    Progress p;
    p.downloads = state_->downloads.load();
    p.records = state_->records.load();
    p.passes = state_->passes.load();
    p.failing = state_->failing.load();
    return p;
}
