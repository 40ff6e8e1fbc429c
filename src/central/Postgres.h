// A small wrapper over libpq's C API for the central database's copier: one connection,
// statements whose values always travel as parameters (never in the SQL text), and every
// wait on the network bounded by a deadline and cut short by a SocketWaiter, so the thread
// that owns the connection can always be stopped at once.
//
// A connection belongs to one thread at a time. Nothing throws: each operation tells
// success by its result and the connection keeps the text (and SQLSTATE) of the last
// failure.
#pragma once

#include <cstdint>
#include <memory>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/SocketWait.h"

struct pg_conn;
struct pg_result;

// One parameter of a statement. Text parameters are sent in text form, byte strings in
// binary form (their bytes as they are); the type is given to the server, never guessed.
struct PgParam {
    enum class Type : unsigned { Text = 25, Bytes = 17, Int4 = 23, Int8 = 20, Bool = 16, Uuid = 2950, Float8 = 701 };
    Type type = Type::Text;
    std::string value;
    bool null = false;

    static PgParam Text(std::string text) { return {Type::Text, std::move(text), false}; }
    static PgParam Bytes(const void* data, size_t size) {
        return {Type::Bytes, std::string(static_cast<const char*>(data), size), false};
    }
    static PgParam Int(int64_t n, Type type = Type::Int8) { return {type, std::to_string(n), false}; }
    static PgParam Bool(bool b) { return {Type::Bool, b ? "t" : "f", false}; }
    static PgParam Uuid(std::string text) { return {Type::Uuid, std::move(text), false}; }
    static PgParam Null(Type type) { return {type, {}, true}; }
};

// The rows a statement returned, as text.
struct PgRows {
    std::vector<std::vector<std::string>> rows;
    int64_t changed = 0;  // rows inserted, updated or deleted
};

// What the keywords of a libpq connection string say, for checks and for the log.
struct ConninfoCheck {
    bool ok = false;
    std::string why;        // why it cannot be used (ok false)
    std::string shown;      // the connection's description without secrets
    // A connection over TCP that the string (or PGSSLMODE, PGCHANNELBINDING) lets go without
    // TLS: the sentence to warn with once at start, else empty.
    std::string weakTls;
};
// Parses `conninfo` (keyword=value pairs or a postgresql:// URI) as libpq would. Refused: a
// text libpq cannot read (told without any quoted part of it: libpq quotes the string, which
// may hold a secret), an empty one, one that carries a password or an sslpassword (Pendra
// never keeps a password in the clear: libpq reads it from PGPASSWORD or its password file,
// platform::PasswordFileName()), and one whose dbname is itself a connection string or URI
// holding one.
ConninfoCheck CheckConninfo(const std::string& conninfo);


class PgConnection {
public:
    PgConnection() = default;
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // Connects within `timeoutMs`; false (with LastError) when the server cannot be reached,
    // refuses, or `waiter` was woken. Over TCP (a host that is not a Unix-socket folder, or a
    // hostaddr), when neither the string nor PGSSLMODE / PGCHANNELBINDING (nor a service's
    // pg_service.conf) sets sslmode or channel_binding, "sslmode=require
    // channel_binding=require" is added: a server on the way that declines TLS gets no
    // password, and SCRAM with channel binding tells a man in the middle nothing.
    bool Connect(const std::string& conninfo, platform::SocketWaiter& waiter, int timeoutMs);
    bool IsOpen() const { return conn_ != nullptr; }
    // Open and within a transaction (begun, or failed and not yet rolled back).
    bool InTransaction() const;
    void Close();

    // Runs SQL text without parameters (several statements allowed).
    bool Execute(const std::string& sql, platform::SocketWaiter& waiter, int timeoutMs, PgRows* rows = nullptr);
    // Runs one statement with parameters $1, $2 ...
    bool Run(const std::string& sql, const std::vector<PgParam>& params, platform::SocketWaiter& waiter,
             int timeoutMs, PgRows* rows = nullptr);

    // The same, prepared once per connection under `name` (parsed and planned once, however
    // often it runs); the parameters' types are those of the first run.
    bool RunPrepared(const std::string& name, const std::string& sql, const std::vector<PgParam>& params,
                     platform::SocketWaiter& waiter, int timeoutMs, PgRows* rows = nullptr);

    const std::string& LastError() const { return lastError_; }
    // The SQLSTATE of the last failure reported by the server ("" when the failure was the
    // connection's: unreachable, broken, timed out, woken).
    const std::string& LastState() const { return lastState_; }
    // The last failure was the connection's own (it is closed then).
    bool ConnectionLost() const { return connectionLost_; }
    // The last failed Connect had a password to offer (a wrong password) or lacked one.
    bool PasswordUsed() const { return passwordUsed_; }
    bool PasswordNeeded() const { return passwordNeeded_; }

private:
    bool Send(bool sent, platform::SocketWaiter& waiter, int64_t deadline, PgRows* rows);
    bool Lost(const std::string& why);

    pg_conn* conn_ = nullptr;
    std::vector<std::string> prepared_;  // the statements prepared on this connection
    std::string lastError_;
    std::string lastState_;
    bool connectionLost_ = false;
    bool passwordUsed_ = false;
    bool passwordNeeded_ = false;
};
