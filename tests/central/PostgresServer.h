// A PostgreSQL server of one test's own: initdb into a fresh folder, the server listening
// on a Unix socket in that folder and on a free TCP port of 127.0.0.1 that takes TLS only
// (a self-signed certificate made with openssl in the folder), stopped by its own pid when
// the object goes (also when the test failed). Run as an unprivileged user ("nobody") when the tests
// run as root, since the server refuses root.
//
// The superuser "pendra_admin" connects without a password; every other role gives its
// password (scram-sha-256), so a wrong password is refused as it would be on a real server;
// over TCP every role does.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "central/Postgres.h"

class PostgresServer {
public:
    PostgresServer();
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // Made and started; why not when false.
    bool ok() const { return ok_; }
    const std::string& Problem() const { return problem_; }

    // Starts the server on its data folder and waits until it takes connections.
    bool Start();
    // Stops it (fast shutdown: connections are cut) and waits until it is gone.
    bool Stop();
    bool Running() const { return pid_ > 0; }

    // The socket folder (libpq's host=) and a connection string for `user` on `dbname`.
    const std::string& SocketFolder() const { return folder_; }
    std::string Conninfo(const std::string& user = "pendra_admin", const std::string& dbname = "pendra") const;
    // The same over TCP (127.0.0.1 and the server's port), without any sslmode.
    std::string TcpConninfo(const std::string& user, const std::string& dbname = "pendra") const;
    int Port() const { return port_; }

    // Runs `sql` as `user` (for another role than the superuser, with `password`); the rows
    // as text, or false with the server's message in `error`.
    bool Sql(const std::string& sql, std::vector<std::vector<std::string>>* rows = nullptr,
             std::string* error = nullptr, const std::string& user = "pendra_admin",
             const std::string& password = "", const std::vector<PgParam>& params = {}) const;
    // The single value of a query run by the superuser ("" when it failed).
    std::string Value(const std::string& sql) const;

private:
    bool RunTool(const std::vector<std::string>& args, const std::string& logName, int timeoutMs);
    pid_t Spawn(const std::vector<std::string>& args, const std::string& logFile);

    bool ok_ = false;
    std::string problem_;
    std::string folder_;
    std::string data_;
    std::string bin_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool switchUser_ = false;
    pid_t pid_ = -1;
    int port_ = 5432;
};
