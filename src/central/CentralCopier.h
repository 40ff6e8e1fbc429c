// The copier of the download archive to the central PostgreSQL database. It runs on a
// thread of its own: at start it copies every download not yet copied, then each download
// the archive commits, oldest first, one transaction per download on the central side, and
// marks a download copied in the archive only after that transaction committed. Every row is
// keyed by the archive's station id and the download's local id (and the record's index) and
// inserted with ON CONFLICT DO NOTHING, so a download copied twice is stored once.
//
// While the central database cannot be reached (or refuses), the copier tries again after
// 1 s, doubling up to 5 min, and logs one line when copying stops working and one when it
// works again. A lasting refusal (a right missing, a row-level security check failed, the
// central schema newer) is told apart: "ERROR: the central database refuses this station's
// downloads: <why>" when it is found and again once a day, and noted in the archive, whose
// history and retention tell such downloads apart. It never holds up the archive's writers: it reads the archive through a
// connection of its own. Stop returns within its grace time (2 s): a copy under way may
// finish within it, a wait for the server is cut short; what is not copied is copied later.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "central/CentralOptions.h"

class SqliteRecordArchive;

struct CentralCopierSettings {
    CentralOptions options;
    std::string archivePath;          // the archive file to copy from
    int connectTimeoutMs = 10000;     // a connection that is not made within it fails
    int statementTimeoutMs = 60000;   // a statement that has no answer within it fails
    int firstRetryMs = 1000;          // the first wait after a failure, doubled each time...
    int longestRetryMs = 300000;      // ... up to this
    int recordsPerStatement = 1000;   // records sent in one INSERT
    int setupLockWaitMs = 10000;      // the longest wait for the migration's advisory lock
    int64_t refusalLogEveryMs = 86400000;  // a lasting refusal is logged again after this
    int schemaVersion = 0;            // the central schema made (0: this program's latest)
};

class CentralCopier {
public:
    // One text for the log, with its line end; called from the copier's thread, never after
    // Stop returned.
    using LogSink = std::function<void(const std::string& text)>;

    CentralCopier(CentralCopierSettings settings, LogSink log);
    ~CentralCopier();
    CentralCopier(const CentralCopier&) = delete;
    CentralCopier& operator=(const CentralCopier&) = delete;

    // Starts the thread; `archive` (which must outlive the copier or see Stop first) tells it
    // of every download committed from now on. False when the thread cannot start.
    bool Start(SqliteRecordArchive* archive);
    // Stops within `graceMs`: a copy under way may finish in that time, a wait for the
    // server is cut short. The archive is told no more. Safe to call twice.
    void Stop(int graceMs = 2000);

    struct Progress {
        int64_t downloads = 0;  // downloads copied (committed centrally) since Start
        int64_t records = 0;    // their records
        int64_t passes = 0;     // copy passes ended (each until nothing was left or a failure)
        bool failing = false;   // the last pass failed: waiting to try again
    };
    Progress Copied() const;

    // Connects to the central database and makes or brings its tables up to date (as a role
    // that may: the database's owner), as a copier does before its first copy. False with
    // why not: also when another connection holds the set-up's lock longer than `lockWaitMs`.
    struct SetupChoices {
        int lockWaitMs = 10000;
        int version = 0;  // the schema version to bring it to (0: this program's latest)
    };
    static bool PrepareDatabase(const std::string& conninfo, std::string* why, const SetupChoices& choices);
    static bool PrepareDatabase(const std::string& conninfo, std::string* why) {
        return PrepareDatabase(conninfo, why, SetupChoices{});
    }

    // The id of the central database's schema this program makes (its version table's value).
    static int SchemaVersion();

    // The copier of the central database of central.conf in `archive`'s folder (or of
    // `conninfo` when given, for one run), started on `archive`; null when none is set or it
    // cannot start. What there is to say goes to `log`, "ERROR: " lines included.
    static std::unique_ptr<CentralCopier> StartFor(SqliteRecordArchive& archive, const std::string* conninfo,
                                                   const std::string& folder, LogSink log);

    struct State;

private:
    std::shared_ptr<State> state_;
    SqliteRecordArchive* archive_ = nullptr;
    std::thread thread_;
};
