#include "central/Postgres.h"

#include <libpq-fe.h>

#include <chrono>
#include <cstring>
#include <iterator>

namespace {

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int Remaining(int64_t deadline) {
    const int64_t left = deadline - NowMs();
    return left <= 0 ? 0 : left > 1000000 ? 1000000 : static_cast<int>(left);
}

// libpq's texts end with a line feed, some with several lines: one line for the log.
std::string OneLine(const char* text) {
    std::string line = text ? text : "";
    for (char& c : line)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    while (!line.empty() && line.back() == ' ') line.pop_back();
    size_t twice;
    while ((twice = line.find("  ")) != std::string::npos) line.erase(twice, 1);
    return line;
}

}  // namespace

ConninfoCheck CheckConninfo(const std::string& conninfo) {
    ConninfoCheck check;
    if (conninfo.find_first_not_of(" \t") == std::string::npos) {
        check.why = "the connection string is empty";
        return check;
    }
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    if (!options) {
        check.why = "the connection string cannot be read: " + OneLine(error ? error : "out of memory");
        if (error) PQfreemem(error);
        return check;
    }
    bool password = false;
    // What names the connection, in this order; never a password.
    const char* const named[] = {"service", "host", "hostaddr", "port", "dbname", "user", "sslmode"};
    std::string values[std::size(named)];
    for (PQconninfoOption* o = options; o->keyword; ++o) {
        if (!o->val || !*o->val) continue;
        const std::string keyword = o->keyword;
        if (keyword == "password") password = true;
        for (size_t i = 0; i < std::size(named); ++i)
            if (keyword == named[i]) values[i] = o->val;
    }
    std::string shown;
    for (size_t i = 0; i < std::size(named); ++i) {
        if (values[i].empty()) continue;
        if (!shown.empty()) shown += ' ';
        shown += std::string(named[i]) + "=" + values[i];
    }
    PQconninfoFree(options);
    if (password) {
        check.why =
            "the connection string holds a password, which Pendra would keep in the clear; give the password "
            "in PGPASSWORD or ~/.pgpass instead";
        return check;
    }
    check.ok = true;
    check.shown = shown.empty() ? "libpq's defaults" : shown;
    return check;
}

PgConnection::~PgConnection() { Close(); }

bool PgConnection::InTransaction() const {
    if (!conn_) return false;
    const PGTransactionStatusType status = PQtransactionStatus(conn_);
    return status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
}

void PgConnection::Close() {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
    prepared_.clear();
}

bool PgConnection::Lost(const std::string& why) {
    lastError_ = why;
    lastState_.clear();
    connectionLost_ = true;
    Close();
    return false;
}

bool PgConnection::Connect(const std::string& conninfo, platform::SocketWaiter& waiter, int timeoutMs) {
    Close();
    passwordUsed_ = passwordNeeded_ = false;
    const int64_t deadline = NowMs() + timeoutMs;
    // The connection string is expanded as libpq's own (dbname holds it); the program's name
    // is given unless the string names another. Every text is sent as UTF-8, whatever the
    // database's encoding or PGCLIENTENCODING says: a keyword after dbname overrides both.
    const char* keywords[] = {"dbname", "client_encoding", "fallback_application_name", nullptr};
    const char* values[] = {conninfo.c_str(), "UTF8", "pendra", nullptr};
    conn_ = PQconnectStartParams(keywords, values, 1);
    if (!conn_) return Lost("out of memory");
    if (PQstatus(conn_) == CONNECTION_BAD) return Lost(OneLine(PQerrorMessage(conn_)));
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED) {
            passwordUsed_ = PQconnectionUsedPassword(conn_) != 0;
            passwordNeeded_ = PQconnectionNeedsPassword(conn_) != 0;
            return Lost(OneLine(PQerrorMessage(conn_)));
        }
        const platform::SocketWaitResult wait = waiter.Wait(PQsocket(conn_), state == PGRES_POLLING_READING,
                                                            state == PGRES_POLLING_WRITING, Remaining(deadline));
        if (wait == platform::SocketWaitResult::Woken) return Lost("stopped");
        if (wait == platform::SocketWaitResult::TimedOut)
            return Lost("no answer within " + std::to_string(timeoutMs / 1000) + " s");
        if (wait == platform::SocketWaitResult::Failed) return Lost("the connection's socket cannot be waited on");
        state = PQconnectPoll(conn_);
    }
    if (PQsetnonblocking(conn_, 1) != 0) return Lost(OneLine(PQerrorMessage(conn_)));
    // The server's notices (a warning, a note) are nobody's business on standard error.
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
    lastError_.clear();
    lastState_.clear();
    connectionLost_ = false;
    return true;
}

bool PgConnection::Execute(const std::string& sql, platform::SocketWaiter& waiter, int timeoutMs, PgRows* rows) {
    if (!conn_) return Lost("not connected");
    const int64_t deadline = NowMs() + timeoutMs;
    return Send(PQsendQuery(conn_, sql.c_str()) == 1, waiter, deadline, rows);
}

namespace {
// The parameters as libpq takes them: types, values (null for NULL), lengths and formats
// (binary for bytes, text otherwise). Valid while `params` is.
struct ParamArrays {
    explicit ParamArrays(const std::vector<PgParam>& params)
        : count(static_cast<int>(params.size())), types(params.size()), values(params.size()),
          lengths(params.size()), formats(params.size()) {
        for (size_t i = 0; i < params.size(); ++i) {
            const PgParam& p = params[i];
            types[i] = static_cast<Oid>(p.type);
            values[i] = p.null ? nullptr : p.value.c_str();
            lengths[i] = static_cast<int>(p.value.size());
            formats[i] = p.type == PgParam::Type::Bytes ? 1 : 0;
        }
    }
    int count;
    std::vector<Oid> types;
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
};
}  // namespace

bool PgConnection::Run(const std::string& sql, const std::vector<PgParam>& params, platform::SocketWaiter& waiter,
                       int timeoutMs, PgRows* rows) {
    if (!conn_) return Lost("not connected");
    const int64_t deadline = NowMs() + timeoutMs;
    const ParamArrays a(params);
    const int sent = PQsendQueryParams(conn_, sql.c_str(), a.count, a.types.data(), a.values.data(),
                                       a.lengths.data(), a.formats.data(), 0);
    return Send(sent == 1, waiter, deadline, rows);
}

bool PgConnection::RunPrepared(const std::string& name, const std::string& sql, const std::vector<PgParam>& params,
                               platform::SocketWaiter& waiter, int timeoutMs, PgRows* rows) {
    if (!conn_) return Lost("not connected");
    const int64_t deadline = NowMs() + timeoutMs;
    const ParamArrays a(params);
    if (std::find(prepared_.begin(), prepared_.end(), name) == prepared_.end()) {
        if (!Send(PQsendPrepare(conn_, name.c_str(), sql.c_str(), a.count, a.types.data()) == 1,
                  waiter, deadline, nullptr))
            return false;
        prepared_.push_back(name);
    }
    const int sent = PQsendQueryPrepared(conn_, name.c_str(), a.count, a.values.data(), a.lengths.data(),
                                         a.formats.data(), 0);
    return Send(sent == 1, waiter, deadline, rows);
}

bool PgConnection::Send(bool sent, platform::SocketWaiter& waiter, int64_t deadline, PgRows* rows) {
    using platform::SocketWaitResult;
    if (!sent) return Lost(OneLine(PQerrorMessage(conn_)));
    if (rows) *rows = {};
    const auto wait = [&](bool forWrite) {
        const SocketWaitResult r = waiter.Wait(PQsocket(conn_), true, forWrite, Remaining(deadline));
        if (r == SocketWaitResult::Woken) return Lost("stopped");
        if (r == SocketWaitResult::TimedOut) return Lost("no answer in time");
        if (r == SocketWaitResult::Failed) return Lost("the connection's socket cannot be waited on");
        if (PQconsumeInput(conn_) == 0) return Lost(OneLine(PQerrorMessage(conn_)));
        return true;
    };
    // Everything sent first (a large statement fills the socket), reading what comes meanwhile.
    for (;;) {
        const int flushed = PQflush(conn_);
        if (flushed == 0) break;
        if (flushed < 0) return Lost(OneLine(PQerrorMessage(conn_)));
        if (!wait(true)) return false;
    }
    bool failed = false;
    for (;;) {
        while (PQisBusy(conn_))
            if (!wait(false)) return false;
        PGresult* result = PQgetResult(conn_);
        if (!result) break;
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
            if (rows) {
                const char* changed = PQcmdTuples(result);
                if (changed && *changed) rows->changed += std::strtoll(changed, nullptr, 10);
                for (int r = 0; r < PQntuples(result); ++r) {
                    std::vector<std::string> row;
                    for (int c = 0; c < PQnfields(result); ++c)
                        row.emplace_back(PQgetvalue(result, r, c), static_cast<size_t>(PQgetlength(result, r, c)));
                    rows->rows.push_back(std::move(row));
                }
            }
        } else if (!failed) {
            failed = true;
            const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
            lastState_ = state ? state : "";
            lastError_ = OneLine(PQresultErrorMessage(result));
            if (lastError_.rfind("ERROR: ", 0) == 0) lastError_.erase(0, 7);
            if (lastError_.empty()) lastError_ = PQresStatus(status);
        }
        PQclear(result);
    }
    if (PQstatus(conn_) == CONNECTION_BAD) return Lost(OneLine(PQerrorMessage(conn_)));
    connectionLost_ = false;
    return !failed;
}
