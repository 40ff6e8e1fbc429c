// A test's own PostgreSQL server, archives of stations and their copiers, and the log lines
// the copiers write.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "archive/ArchiveFixture.h"
#include "archive/ArchiveText.h"
#include "central/CentralCopier.h"
#include "central/PostgresServer.h"
#include "support/TempFolder.h"

// The copier's log texts, kept in order.
class CopierLog {
public:
    CentralCopier::LogSink Sink() {
        return [this](const std::string& text) {
            std::lock_guard guard(lock_);
            text_ += text;
        };
    }
    std::string Text() const {
        std::lock_guard guard(lock_);
        return text_;
    }
    int Count(const std::string& part) const {
        const std::string text = Text();
        int n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
        return n;
    }

private:
    mutable std::mutex lock_;
    std::string text_;
};

inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 60000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class CentralTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.Problem(); }

    // A station's archive in a folder of its own.
    std::unique_ptr<SqliteRecordArchive> MakeArchive(const std::string& name) {
        const std::string folder = folder_.File(name);
        std::filesystem::create_directories(folder);
        EXPECT_TRUE(SaveRetentionDays(folder, 0));  // the downloads of the tests are old
        return std::make_unique<SqliteRecordArchive>(folder, UnixTimeNow());
    }

    // A copier of `archive` to `conninfo`, trying again quickly after a failure.
    std::unique_ptr<CentralCopier> StartCopier(SqliteRecordArchive& archive, const std::string& conninfo,
                                               const std::string& station, CopierLog& log,
                                               int recordsPerStatement = 0) {
        CentralCopierSettings settings;
        if (recordsPerStatement > 0) settings.recordsPerStatement = recordsPerStatement;
        settings.options.conninfo = conninfo;
        settings.options.station = station;
        settings.archivePath = archive.Path();
        settings.firstRetryMs = 100;
        settings.longestRetryMs = 400;
        auto copier = std::make_unique<CentralCopier>(settings, log.Sink());
        EXPECT_TRUE(copier->Start(&archive));
        return copier;
    }

    // Downloads of the archive not yet copied (-1 when it cannot be read).
    static int64_t Pending(const SqliteRecordArchive& archive) {
        ArchiveCopySource source(archive.Path());
        int64_t n = -1;
        if (!source.Open() || !source.CountPending(&n)) return -1;
        return n;
    }

    int64_t Count(const std::string& sql) const {
        const std::string value = server_.Value(sql);
        return value.empty() ? -1 : std::stoll(value);
    }

    // Makes the central tables as their owner would (pendra-sync --central-setup).
    void SetUpDatabase() {
        std::string why;
        ASSERT_TRUE(CentralCopier::PrepareDatabase(server_.Conninfo(), &why)) << why;
    }

    // A station's role as docs/design.md gives it, with its password.
    void MakeStationRole(const std::string& role, const std::string& password) {
        std::string error;
        ASSERT_TRUE(server_.Sql(StationRoleSql(role, password), nullptr, &error)) << error;
    }
    static std::string StationRoleSql(const std::string& role, const std::string& password) {
        return "REVOKE TEMPORARY ON DATABASE pendra FROM PUBLIC;"
               "CREATE ROLE " + role + " LOGIN PASSWORD '" + password + "' CONNECTION LIMIT 4;"
               "ALTER ROLE " + role + " SET statement_timeout = '60s';"
               "ALTER ROLE " + role + " SET idle_in_transaction_session_timeout = '60s';"
               "GRANT SELECT ON pendra_schema TO " + role + ";"
               "GRANT INSERT (id, name) ON stations TO " + role + ";"
               "GRANT INSERT (station, download, station_name, collector, shown_name, com_port, kind, started_at, "
               "ended_at, outcome, record_count, lines_delivered, repeats, destination, destination_path, "
               "settings_record, erased) ON downloads TO " + role + ";"
               "GRANT INSERT (station, download, idx, raw, type_code, data, stamp, status, line, fate, repeat) "
               "ON records TO " + role + ";"
               "GRANT EXECUTE ON FUNCTION pendra_station_role(uuid) TO " + role;
    }

    // A password file for libpq holding `lines` ("*:*:*:role:password"), readable by its owner only.
    std::string PassFile(const std::string& lines) {
        const std::string path = folder_.File("pgpass");
        std::ofstream(path, std::ios::trunc) << lines;
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        return path;
    }

    TempFolder folder_;
    PostgresServer server_;
};
