#include "archive/Sqlite.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "settings/SettingsStorage.h"

SqliteDatabase::~SqliteDatabase() {
    Close();
}

bool SqliteDatabase::Open(const std::string& path) {
    // SQLite would create a missing file readable by everyone (0644); the archive is the
    // user's alone. An empty file is an empty database, and the journal and WAL files that
    // SQLite makes beside it take its mode.
    if (path != ":memory:" && !path.empty()) {
        if (std::FILE* made = platform::OpenFile(path, platform::FileOpenMode::CreateNew, false, nullptr, true))
            std::fclose(made);
    }
    return OpenWith(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
}

bool SqliteDatabase::OpenExisting(const std::string& path) {
    return OpenWith(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
}

namespace {
// A file name as an SQLite URI ("file:" and the path, every byte that could be read as part
// of the URI's syntax written as %XX), so that URI parameters can be given with it.
std::string FileUri(const std::string& utf8Path) {
    std::string path = utf8Path;
#ifdef _WIN32
    for (char& c : path)
        if (c == '\\') c = '/';
#endif
    std::string uri = "file:";
    const bool drive = path.size() >= 2 && path[1] == ':';
    if (!path.empty() && path[0] == '/') uri += "//";  // an empty authority before the path
    else if (drive) uri += "///";
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : path) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == ':';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 0x0F];
        }
    }
    return uri;
}
}  // namespace

bool SqliteDatabase::OpenReadOnly(const std::string& path, bool immutable) {
    if (!immutable) return OpenWith(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    return OpenWith(FileUri(platform::Utf8Path(path)) + "?immutable=1",
                    SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI);
}

bool SqliteDatabase::OpenWith(const std::string& path, int flags) {
    Close();
    sqlite3* db = nullptr;
    const std::string name = (flags & SQLITE_OPEN_URI) ? path : platform::Utf8Path(path);
    const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    db_ = db;
    if (rc != SQLITE_OK) {
        if (db)
            Fail();
        else
            Fail(rc, sqlite3_errstr(rc));
        Close();
        return false;
    }
    sqlite3_extended_result_codes(db, 1);
    if (busyMs_ > 0) sqlite3_busy_handler(db, &SqliteDatabase::OnBusy, this);
    lastCode_ = 0;
    lastMessage_.clear();
    return true;
}

void SqliteDatabase::Close() {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

void SqliteDatabase::SetBusyWait(int milliseconds, std::function<bool()> stop) {
    busyMs_ = milliseconds;
    stopWaiting_ = std::move(stop);
    if (db_) sqlite3_busy_handler(db_, milliseconds > 0 ? &SqliteDatabase::OnBusy : nullptr, this);
}

// SQLite's busy handler: 0 ends the wait (the statement fails with SQLITE_BUSY), anything
// else tries the lock again. The wait sleeps in steps of at most 10 ms, so that a stop is
// seen within that long, and never lasts past busyMs_ in all.
int SqliteDatabase::OnBusy(void* self, int count) {
    auto* db = static_cast<SqliteDatabase*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) {
        db->waitStarted_ = now;
        db->waitCutShort_ = false;
    }
    if (db->stopWaiting_ && db->stopWaiting_()) {
        db->waitCutShort_ = true;
        return 0;
    }
    const auto left = std::chrono::milliseconds(db->busyMs_) - (now - db->waitStarted_);
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    const auto step = std::chrono::milliseconds(count < 5 ? 1 : 10);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, left));
    return 1;
}

bool SqliteDatabase::Execute(const char* sql) {
    if (!db_) return Fail(SQLITE_MISUSE, "the database is not open");
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return Fail();
    return true;
}

bool SqliteDatabase::ReadOnly() const {
    return db_ && sqlite3_db_readonly(db_, "main") == 1;
}

int64_t SqliteDatabase::LastInsertId() const {
    return db_ ? sqlite3_last_insert_rowid(db_) : 0;
}

bool SqliteDatabase::InTransaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

int64_t SqliteDatabase::Changes() const {
    return db_ ? sqlite3_changes64(db_) : 0;
}

bool SqliteDatabase::Fail() {
    if (!db_) return Fail(SQLITE_MISUSE, "the database is not open");
    std::string message = sqlite3_errmsg(db_);
    // The operating system's reason, where it had one ("disk I/O error (No space left on device)").
    const int primary = sqlite3_extended_errcode(db_) & 0xFF;
    const int error = sqlite3_system_errno(db_);
    if (error != 0 && (primary == SQLITE_IOERR || primary == SQLITE_FULL))
        message += std::string(" (") + std::strerror(error) + ")";
    return Fail(sqlite3_extended_errcode(db_), message);
}

bool SqliteDatabase::Fail(int code, const std::string& message) {
    lastCode_ = code;
    lastMessage_ = message;
    return false;
}

SqliteStatement::SqliteStatement(SqliteDatabase& db, const char* sql) : db_(db) {
    if (!db.handle()) {
        db.Fail(SQLITE_MISUSE, "the database is not open");
        return;
    }
    if (sqlite3_prepare_v2(db.handle(), sql, -1, &stmt_, nullptr) != SQLITE_OK) {
        db.Fail();
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
}

SqliteStatement::~SqliteStatement() {
    sqlite3_finalize(stmt_);
}

SqliteStatement& SqliteStatement::Bind(int index, int64_t value) {
    if (stmt_) sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

SqliteStatement& SqliteStatement::Bind(int index, std::string_view text) {
    // A zero-length text from an empty view still binds as '' (not NULL).
    if (stmt_)
        sqlite3_bind_text64(stmt_, index, text.empty() ? "" : text.data(), text.size(),
                            SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}

SqliteStatement& SqliteStatement::BindBlob(int index, const void* data, size_t size) {
    if (!stmt_) return *this;
    if (size == 0)
        sqlite3_bind_zeroblob(stmt_, index, 0);
    else
        sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT);
    return *this;
}

SqliteStatement& SqliteStatement::BindNull(int index) {
    if (stmt_) sqlite3_bind_null(stmt_, index);
    return *this;
}

bool SqliteStatement::Step() {
    if (!stmt_) {
        failed_ = true;
        return false;
    }
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    failed_ = rc != SQLITE_DONE;
    if (failed_) db_.Fail();
    return false;
}

bool SqliteStatement::Run() {
    while (Step()) {
    }
    const bool ok = !failed_;
    Reset();
    return ok;
}

void SqliteStatement::Reset() {
    if (stmt_) sqlite3_reset(stmt_);
    failed_ = false;
}

bool SqliteStatement::IsNull(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int64_t SqliteStatement::Int(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

std::string SqliteStatement::Text(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
                : std::string();
}

std::vector<uint8_t> SqliteStatement::Blob(int column) const {
    const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    return data ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>();
}

SqliteTransaction::SqliteTransaction(SqliteDatabase& db) : db_(db) {
    begun_ = db.Execute("BEGIN IMMEDIATE");
}

SqliteTransaction::~SqliteTransaction() {
    if (!begun_) return;
    // The failure that made us roll back stays the one reported.
    const int code = db_.LastCode();
    const std::string message = db_.LastMessage();
    db_.Execute("ROLLBACK");
    db_.Fail(code, message);
}

bool SqliteTransaction::Commit() {
    if (!begun_) return false;
    if (!db_.Execute("COMMIT")) return false;  // still open: the destructor rolls it back
    begun_ = false;
    return true;
}
