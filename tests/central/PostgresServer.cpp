/*
 * Builds a throwaway PostgreSQL cluster in a temporary folder, runs it as a child process and lets
 * a test query it. The constructor works in a fixed order: binaries, initdb, certificate,
 * configuration, port, start, database. The first step that fails sets problem_ and returns, so
 * ok_ turns true at the very end. Spawn launches both the tools and the server. A pid_ above 0
 * stands for a running server, so a test may call Stop and then Start again on the same data and
 * port.
 */
#include "central/PostgresServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

std::string ServerBinFolder() {
    // Debian's server of the version the tests are written for; pg_config names the
    // folder of the one installed with libpq-dev.
    for (const char* folder : {"/usr/lib/postgresql/15/bin"})
        if (access((std::string(folder) + "/postgres").c_str(), X_OK) == 0) return folder;
    if (FILE* p = popen("pg_config --bindir 2>/dev/null", "r")) {
        char line[512] = {};
        const bool read = fgets(line, sizeof line, p) != nullptr;
        pclose(p);
        std::string folder = read ? line : "";
        while (!folder.empty() && (folder.back() == '\n' || folder.back() == '\r')) folder.pop_back();
        if (!folder.empty() && access((folder + "/postgres").c_str(), X_OK) == 0) return folder;
    }
    return {};
}

// Polls every 10 ms, since waitpid takes no time-out. False means the child is still running and
// the caller must still kill and reap it; a failing waitpid counts as an ended child.
bool WaitExit(pid_t pid, int timeoutMs, int* status) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid) return true;
        if (r < 0) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A TCP port of 127.0.0.1 that nobody listens on now.
int FreeTcpPort() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    // The zero port left in sin_port asks the kernel for a free one, and getsockname tells which
    // it gave. Closing the socket releases it, so nothing reserves the number until the server
    // binds it.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(s);
    return port;
}

}  // namespace

PostgresServer::PostgresServer() {
    bin_ = ServerBinFolder();
    if (bin_.empty()) {
        problem_ = "no PostgreSQL server binaries (Debian's postgresql package)";
        return;
    }
    char pattern[] = "/tmp/pendra-pg.XXXXXX";
    if (!mkdtemp(pattern)) {
        problem_ = "no temporary folder";
        return;
    }
    folder_ = pattern;
    data_ = folder_ + "/data";
    uid_ = getuid();
    gid_ = getgid();
    if (geteuid() == 0) {
        // The server refuses to run as root: its folder belongs to nobody.
        const passwd* nobody = getpwnam("nobody");
        if (!nobody) {
            problem_ = "no user nobody to run the server as";
            return;
        }
        uid_ = nobody->pw_uid;
        gid_ = nobody->pw_gid;
        switchUser_ = true;
        // mkdtemp makes the folder with mode 0700, so without the new owner the server's user
        // could not enter it.
        if (chown(folder_.c_str(), uid_, gid_) != 0) {
            problem_ = "cannot give " + folder_ + " to nobody";
            return;
        }
    }
    if (!RunTool({bin_ + "/initdb", "-D", data_, "-U", "pendra_admin", "--auth-local=trust", "-E", "UTF8",
                  "--no-locale", "--no-sync"},
                 "initdb.log", 120000)) {
        problem_ = "initdb failed: " + [&] {
            std::ifstream in(folder_ + "/initdb.log");
            return std::string(std::istreambuf_iterator<char>(in), {});
        }();
        return;
    }
    // A self-signed certificate of the test's own: TCP takes TLS only.
    if (!RunTool({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", data_ + "/server.key", "-out", data_ + "/server.crt", "-days", "2", "-subj",
                  "/CN=localhost"},
                 "openssl.log", 60000) ||
        chmod((data_ + "/server.key").c_str(), 0600) != 0) {
        problem_ = "openssl made no certificate (see " + folder_ + "/openssl.log)";
        return;
    }
    {
        // Replaces initdb's rules. The first line matching a connection decides, so the line for
        // pendra_admin must stand before the one for all. TCP without TLS matches no line and is
        // refused.
        std::ofstream hba(data_ + "/pg_hba.conf", std::ios::trunc);
        hba << "local all pendra_admin trust\nlocal all all scram-sha-256\n"
               "hostssl all all 127.0.0.1/32 scram-sha-256\n";
    }
    {
        // Small and quick: no durability needed for a test's data.
        std::ofstream conf(data_ + "/postgresql.conf", std::ios::app);
        // Appended to initdb's own file, where the last occurrence of a setting counts. The
        // relative certificate names are looked up in the data folder.
        conf << "listen_addresses = '127.0.0.1'\nunix_socket_directories = '" << folder_
             << "'\nfsync = off\nsynchronous_commit = off\nfull_page_writes = off\nshared_buffers = 16MB\n"
                "max_connections = 20\nlogging_collector = off\nssl = on\nssl_cert_file = 'server.crt'\n"
                "ssl_key_file = 'server.key'\npassword_encryption = 'scram-sha-256'\n";
    }
    // A free TCP port, taken again should another program take it before the server does.
    bool started = false;
    // Each attempt appends one more port line and the last one counts: with 40001 and then 40002
    // in the file, the server takes 40002. A failed Start leaves pid_ at -1, so the next call
    // launches anew.
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        port_ = FreeTcpPort();
        if (port_ <= 0) {
            problem_ = "no free TCP port";
            return;
        }
        std::ofstream(data_ + "/postgresql.conf", std::ios::app) << "port = " << port_ << "\n";
        started = Start();
    }
    if (!started) return;
    std::string error;
    // Sql sends this statement to "postgres", as "pendra" is not there yet. An error that contains
    // "exists" means the database is already present and is accepted.
    if (!Sql("CREATE DATABASE pendra", nullptr, &error, "pendra_admin", "", {}) && error.find("exists") == std::string::npos) {
        problem_ = "cannot create the database: " + error;
        return;
    }
    ok_ = true;
}

PostgresServer::~PostgresServer() {
    // The server must be gone before its folder is removed. This also runs after a constructor
    // that returned early: Stop does nothing without a server, and folder_ is empty when no folder
    // was made.
    Stop();
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

// Runs args[0], which must be a path because execve does not search PATH. The parent gets the pid,
// or -1 when fork failed; later trouble shows only in the child's exit status.
pid_t PostgresServer::Spawn(const std::vector<std::string>& args, const std::string& logFile) {
    // Everything the child needs is made before the fork: a thread of the test (a copier) may
    // hold the allocator's lock at that moment.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // O_CLOEXEC closes this descriptor at execve, while the copies on 1 and 2 stay open for the
    // program. Appending keeps the output of earlier starts in the same log.
    const int out = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
    }
    const int none = open("/dev/null", O_RDONLY);
    if (none >= 0) dup2(none, 0);
    // setuid comes last, because after it the process may no longer change its groups. _exit skips
    // the exit handlers and stdio buffers that the child inherited from the test.
    if (switchUser_ && (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0)) _exit(126);
    // A clean environment: nothing of the test's (PGPASSWORD, locale) reaches the server.
    char path[] = "PATH=/usr/bin:/bin";
    char lang[] = "LANG=C";
    char* env[] = {path, lang, nullptr};
    execve(argv[0], argv.data(), env);
    _exit(127);
}

bool PostgresServer::RunTool(const std::vector<std::string>& args, const std::string& logName, int timeoutMs) {
    const pid_t pid = Spawn(args, folder_ + "/" + logName);
    if (pid < 0) return false;
    int status = 0;
    if (!WaitExit(pid, timeoutMs, &status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return false;
    }
    // Death by a signal and the 126 or 127 of Spawn's child count as failure, like the tool's own
    // non-zero status.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool PostgresServer::Start() {
    if (pid_ > 0) return true;
    pid_ = Spawn({bin_ + "/postgres", "-D", data_}, folder_ + "/server.log");
    if (pid_ < 0) {
        problem_ = "cannot start the server";
        return false;
    }
    // Until it takes connections (it may take a while on a busy machine).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    platform::SocketWaiter waiter;
    while (std::chrono::steady_clock::now() < deadline) {
        PgConnection probe;
        // Probes "postgres", which initdb creates; on the first start "pendra" does not exist yet.
        if (probe.Connect(Conninfo("pendra_admin", "postgres"), waiter, 5000)) return true;
        int status = 0;
        // Notices an early end, such as on a taken port, without waiting out the 60 s. The child
        // is reaped by this call, so pid_ is cleared to keep Stop from signalling a reused pid.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            std::ifstream in(folder_ + "/server.log");
            problem_ = "the server ended: " + std::string(std::istreambuf_iterator<char>(in), {});
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    problem_ = "the server took no connection within 60 s";
    Stop();
    return false;
}

bool PostgresServer::Stop() {
    if (pid_ <= 0) return true;
    int status = 0;
    kill(pid_, SIGINT);  // fast shutdown: open connections are cut, the data kept
    // Allows 30 s for the fast shutdown and 10 s for the immediate one before SIGKILL. Each path
    // reaps the child before pid_ is cleared.
    if (!WaitExit(pid_, 30000, &status)) {
        kill(pid_, SIGQUIT);  // immediate shutdown
        if (!WaitExit(pid_, 10000, &status)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    pid_ = -1;
    return true;
}

std::string PostgresServer::Conninfo(const std::string& user, const std::string& dbname) const {
    // libpq takes a host that starts with a slash as the folder of a Unix socket. The port is
    // still needed, as it is part of the socket's file name.
    return "host=" + folder_ + " port=" + std::to_string(port_) + " user=" + user + " dbname=" + dbname +
           " connect_timeout=10";
}

std::string PostgresServer::TcpConninfo(const std::string& user, const std::string& dbname) const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " user=" + user + " dbname=" + dbname +
           " connect_timeout=10";
}

bool PostgresServer::Sql(const std::string& sql, std::vector<std::vector<std::string>>* rows, std::string* error,
                         const std::string& user, const std::string& password,
                         const std::vector<PgParam>& params) const {
    platform::SocketWaiter waiter;
    PgConnection connection;
    // The test's own connection may carry its password (Pendra's never does).
    std::string conninfo = Conninfo(user, user == "pendra_admin" && sql.rfind("CREATE DATABASE", 0) == 0 ? "postgres" : "pendra");
    if (!password.empty()) conninfo += " password='" + password + "'";
    const bool connected = connection.Connect(conninfo, waiter, 30000);
    if (!connected) {
        if (error) *error = connection.LastError();
        return false;
    }
    PgRows result;
    const bool done = params.empty() ? connection.Execute(sql, waiter, 60000, &result)
                                     : connection.Run(sql, params, waiter, 60000, &result);
    if (!done && error) *error = connection.LastError();
    if (rows) *rows = result.rows;
    return done;
}

std::string PostgresServer::Value(const std::string& sql) const {
    std::vector<std::vector<std::string>> rows;
    // An error, no rows and an empty text value all give "", so a test that must tell them apart
    // calls Sql itself.
    if (!Sql(sql, &rows) || rows.empty() || rows[0].empty()) return "";
    return rows[0][0];
}
