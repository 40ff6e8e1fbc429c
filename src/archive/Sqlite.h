// A small wrapper over SQLite's C API: one connection, prepared statements whose values are
// always bound (never written into the SQL text), and transactions that roll back unless
// committed. Nothing throws: every operation tells success by its result, and the
// connection keeps the code and text of the last failure.
//
// A connection and its statements belong to one thread at a time; the caller serialises
// (the archive holds its own lock around every use).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

class SqliteDatabase {
public:
    SqliteDatabase() = default;
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    // Opens the database file at `path` for reading and writing, creating it when missing.
    // False when it cannot be opened; LastCode/LastMessage tell why. Nothing of the file is
    // read yet: a file that is no database shows on the first statement (SQLITE_NOTADB).
    bool Open(const std::string& path);
    // Opens an existing database file for reading and writing; false when there is none.
    bool OpenExisting(const std::string& path);
    // Opens an existing database file for reading only: nothing is written to it nor to its
    // folder beyond what SQLite's shared journal index needs. `immutable` reads the file as
    // it is, with no locks and no journal index at all: for a file that nothing else can
    // change (a read-only or full folder, where no writer can open the journal either).
    bool OpenReadOnly(const std::string& path, bool immutable);
    // Closes the connection (its file handles go once the last statement is finalised).
    // Safe when not open.
    void Close();
    bool IsOpen() const { return db_ != nullptr; }

    // How long a statement waits for another connection's lock before it fails with
    // SQLITE_BUSY.
    void SetBusyTimeout(int milliseconds) { SetBusyWait(milliseconds, {}); }
    // The same, and the wait ends early (the statement failing with SQLITE_BUSY) as soon as
    // `stop` returns true; it is asked every few milliseconds of the wait.
    void SetBusyWait(int milliseconds, std::function<bool()> stop);
    // True when the last wait for a lock was ended by `stop` rather than by its time.
    bool WaitCutShort() const { return waitCutShort_; }
    int BusyWaitMs() const { return busyMs_; }
    // Runs SQL text that takes no values (schema, pragmas), every statement in it.
    bool Execute(const char* sql);
    // True when the file could be opened for reading only.
    bool ReadOnly() const;
    int64_t LastInsertId() const;
    // Rows changed by the last INSERT, UPDATE or DELETE (not counting cascades).
    int64_t Changes() const;
    // A transaction is open (SQLite may have rolled one back on its own after a failure).
    bool InTransaction() const;

    // The extended result code and SQLite's text of the last failure (0 and "" after
    // success of Open).
    int LastCode() const { return lastCode_; }
    const std::string& LastMessage() const { return lastMessage_; }
    // Records the connection's current error as the last failure; returns false.
    bool Fail();
    bool Fail(int code, const std::string& message);

    sqlite3* handle() const { return db_; }

private:
    bool OpenWith(const std::string& path, int flags);
    static int OnBusy(void* self, int count);

    sqlite3* db_ = nullptr;
    int busyMs_ = 0;
    std::function<bool()> stopWaiting_;
    std::chrono::steady_clock::time_point waitStarted_{};
    bool waitCutShort_ = false;
    int lastCode_ = 0;
    std::string lastMessage_;
};

class SqliteStatement {
public:
    // Prepares `sql` on `db`; ok() false when it could not be prepared (the reason on db).
    SqliteStatement(SqliteDatabase& db, const char* sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    bool ok() const { return stmt_ != nullptr; }

    // Parameters count from 1, as in the SQL text (?1, ?2 ...). Text and blobs are copied.
    SqliteStatement& Bind(int index, int64_t value);
    SqliteStatement& Bind(int index, std::string_view text);
    SqliteStatement& BindBlob(int index, const void* data, size_t size);
    SqliteStatement& BindBlob(int index, const std::vector<uint8_t>& bytes) {
        return BindBlob(index, bytes.data(), bytes.size());
    }
    SqliteStatement& BindNull(int index);

    // Advances to the next row: true while there is one. False at the end or on a failure;
    // Failed() tells them apart (the failure is then recorded on the database).
    bool Step();
    bool Failed() const { return failed_; }
    // Runs a statement that returns no rows to its end; true when it succeeded.
    bool Run();
    // Makes the statement ready to run again; bound values are kept until rebound.
    void Reset();

    // Columns count from 0. A NULL reads as 0, "" or no bytes.
    bool IsNull(int column) const;
    int64_t Int(int column) const;
    std::string Text(int column) const;
    std::vector<uint8_t> Blob(int column) const;

private:
    SqliteDatabase& db_;
    sqlite3_stmt* stmt_ = nullptr;
    bool failed_ = false;
};

// BEGIN IMMEDIATE on construction (the write lock at once, waiting up to the busy time-out),
// ROLLBACK on destruction unless Commit succeeded.
class SqliteTransaction {
public:
    explicit SqliteTransaction(SqliteDatabase& db);
    ~SqliteTransaction();
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;

    bool Begun() const { return begun_; }
    // True once the transaction is committed (durable as the connection's synchronous
    // setting makes it); on failure it is rolled back.
    bool Commit();

private:
    SqliteDatabase& db_;
    bool begun_ = false;
};
