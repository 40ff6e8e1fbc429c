#include "central/Postgres.h"

#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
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

namespace {

// libpq's parse errors quote the part of the string they stumbled on, and that part may be a
// password ("invalid percent-encoded token: \"sec%zzret\""): every quoted part goes, from an
// opening quote to its closing one (or to the end), with the blanks and colon before it.
std::string WithoutQuotedParts(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '"' && text[i] != '\'') {
            out += text[i];
            continue;
        }
        const size_t end = text.find(text[i], i + 1);
        if (end == std::string::npos) break;
        i = end;
        while (!out.empty() && (out.back() == ' ' || out.back() == ':')) out.pop_back();
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == ':' || out.back() == '.')) out.pop_back();
    size_t twice;
    while ((twice = out.find("  ")) != std::string::npos) out.erase(twice, 1);
    return out;
}

bool StartsWithUri(const std::string& text) {
    return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

// The keywords `conninfo` sets itself (parsed as libpq does, no defaults), or false when libpq
// cannot read it (`error` then has libpq's text without its quoted parts).
bool ParsedKeywords(const std::string& conninfo, std::vector<std::pair<std::string, std::string>>* set,
                    std::string* error) {
    char* message = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &message);
    if (!options) {
        if (error) *error = WithoutQuotedParts(OneLine(message ? message : "out of memory"));
        if (message) PQfreemem(message);
        return false;
    }
    for (PQconninfoOption* o = options; o->keyword; ++o)
        if (o->val && *o->val) set->emplace_back(o->keyword, o->val);
    PQconninfoFree(options);
    return true;
}

std::string ValueOf(const std::vector<std::pair<std::string, std::string>>& set, const char* keyword) {
    for (const auto& [k, v] : set)
        if (k == keyword) return v;
    return {};
}

// A keyword's value as libpq takes it: from the string, else from its environment variable.
std::string WithEnvironment(const std::vector<std::pair<std::string, std::string>>& set, const char* keyword,
                            const char* variable) {
    std::string value = ValueOf(set, keyword);
    if (value.empty())
        if (const char* env = std::getenv(variable)) value = env;
    return value;
}

// True when some host of the connection is reached over TCP: a hostaddr, or a host (of a
// comma-separated list) that is not a Unix-socket folder. No host is libpq's socket folder.
bool OverTcp(const std::string& host, const std::string& hostaddr) {
    if (!hostaddr.empty()) return true;
#ifdef _WIN32
    if (host.empty()) return true;  // libpq's default there is localhost
#endif
    size_t start = 0;
    while (start <= host.size()) {
        size_t end = host.find(',', start);
        if (end == std::string::npos) end = host.size();
        const std::string one = host.substr(start, end - start);
        if (!one.empty() && one[0] != '/' && one[0] != '@') return true;
        start = end + 1;
    }
    return false;
}

bool WeakSslmode(const std::string& mode) { return mode == "disable" || mode == "allow" || mode == "prefer"; }

// What the connection string says of TLS, with libpq's environment variables.
struct TlsChoice {
    bool tcp = false;         // reached over TCP
    bool explicitly = false;  // sslmode or channel_binding set
    bool service = false;     // a service names options this cannot see
    std::string sslmode, channelBinding;
};

TlsChoice TlsOf(const std::vector<std::pair<std::string, std::string>>& set) {
    TlsChoice c;
    c.sslmode = WithEnvironment(set, "sslmode", "PGSSLMODE");
    c.channelBinding = WithEnvironment(set, "channel_binding", "PGCHANNELBINDING");
    c.explicitly = !c.sslmode.empty() || !c.channelBinding.empty();
    c.service = !WithEnvironment(set, "service", "PGSERVICE").empty();
    c.tcp = OverTcp(WithEnvironment(set, "host", "PGHOST"), WithEnvironment(set, "hostaddr", "PGHOSTADDR"));
    return c;
}

}  // namespace

ConninfoCheck CheckConninfo(const std::string& conninfo) {
    ConninfoCheck check;
    if (conninfo.find_first_not_of(" \t") == std::string::npos) {
        check.why = "the connection string is empty";
        return check;
    }
    std::vector<std::pair<std::string, std::string>> set;
    std::string error;
    if (!ParsedKeywords(conninfo, &set, &error)) {
        check.why = "the central connection string cannot be read (libpq: " + error + ")";
        return check;
    }
    const std::string passwordText =
        std::string("the connection string holds a password, which Pendra would keep in the clear; give the password "
                    "in PGPASSWORD or ") + platform::PasswordFileName() + " instead";
    if (!ValueOf(set, "password").empty()) {
        check.why = passwordText;
        return check;
    }
    if (!ValueOf(set, "sslpassword").empty()) {
        check.why =
            "the connection string holds the password of the TLS key (sslpassword), which Pendra would keep in the "
            "clear; use a key of its own without a passphrase, readable by this user only";
        return check;
    }
    // libpq expands the first dbname only: one inside it is a database name, sent to the server
    // and repeated in its answer ("database ... does not exist"), secrets and all.
    const std::string dbname = ValueOf(set, "dbname");
    if (StartsWithUri(dbname) || dbname.find('=') != std::string::npos) {
        std::vector<std::pair<std::string, std::string>> inner;
        const bool read = ParsedKeywords(dbname, &inner, nullptr);
        if (read ? !ValueOf(inner, "password").empty() || !ValueOf(inner, "sslpassword").empty()
                 : StartsWithUri(dbname) || dbname.find("password") != std::string::npos) {
            check.why = std::string("the connection string's dbname is itself a connection string holding a "
                                    "password, which the server would repeat; give the password in PGPASSWORD or ") +
                        platform::PasswordFileName() + " instead";
            return check;
        }
    }
    // What names the connection, in this order; never a password.
    const char* const named[] = {"service", "host", "hostaddr", "port", "dbname", "user", "sslmode", "channel_binding"};
    std::string shown;
    for (const char* keyword : named) {
        const std::string value = ValueOf(set, keyword);
        if (value.empty()) continue;
        if (!shown.empty()) shown += ' ';
        shown += std::string(keyword) + "=" + value;
    }
    check.ok = true;
    check.shown = shown.empty() ? "libpq's defaults" : shown;
    const TlsChoice tls = TlsOf(set);
    if (tls.tcp && tls.explicitly && tls.channelBinding != "require" &&
        (tls.sslmode.empty() || WeakSslmode(tls.sslmode)))
        check.weakTls = "the central database (" + check.shown + ") is reached with sslmode=" +
                        (tls.sslmode.empty() ? "prefer" : tls.sslmode) +
                        ", which lets a server on the way decline TLS and read the password; "
                        "sslmode=verify-full with sslrootcert is the safe form";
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
    std::vector<const char*> keywords = {"dbname", "client_encoding", "fallback_application_name"};
    std::vector<const char*> values = {conninfo.c_str(), "UTF8", "pendra"};
    std::vector<std::pair<std::string, std::string>> set;
    const TlsChoice tls = ParsedKeywords(conninfo, &set, nullptr) ? TlsOf(set) : TlsChoice{};
    const auto start = [&](bool requireTls) {
        std::vector<const char*> k = keywords, v = values;
        if (requireTls) {
            k.insert(k.end(), {"sslmode", "channel_binding"});
            v.insert(v.end(), {"require", "require"});
        }
        k.push_back(nullptr);
        v.push_back(nullptr);
        return PQconnectStartParams(k.data(), v.data(), 1);
    };
    bool requireTls = !tls.explicitly && tls.tcp;
    if (!tls.explicitly && tls.service) {
        // A service's pg_service.conf is read by libpq only: what it made of the options (the
        // host included) decides. Nothing but the TCP connection itself has happened yet.
        requireTls = false;
        if (pg_conn* look = start(false)) {
            std::string mode = "prefer", binding = "prefer", host, hostaddr;
            if (PQconninfoOption* options = PQconninfo(look)) {
                for (PQconninfoOption* o = options; o->keyword; ++o) {
                    const std::string value = o->val ? o->val : "";
                    const std::string keyword = o->keyword;
                    if (keyword == "sslmode") mode = value;
                    if (keyword == "channel_binding") binding = value;
                    if (keyword == "host") host = value;
                    if (keyword == "hostaddr") hostaddr = value;
                }
                PQconninfoFree(options);
            }
            PQfinish(look);
            requireTls = OverTcp(host, hostaddr) && mode == "prefer" && binding == "prefer";
        }
    }
    conn_ = start(requireTls);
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
