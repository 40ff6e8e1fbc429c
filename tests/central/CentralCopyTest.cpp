// The archive's copy to a central PostgreSQL server of the test's own: what arrives, once,
// with its station; a server that goes away and comes back; a copy made twice; a wrong
// password; the rights of a station's role; and how fast a copier lets go at exit.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "central/CentralFixture.h"
#include "archive/Sqlite.h"
#include "central/Postgres.h"
#include "e2e/Processes.h"

namespace {

std::vector<std::string> Numbered(const std::string& prefix, int n) {
    std::vector<std::string> data;
    for (int i = 0; i < n; ++i) data.push_back(prefix + std::to_string(i));
    return data;
}

// The data of a station's records centrally, in download and index order.
std::string CentralData(const PostgresServer& server, const std::string& stationId) {
    std::vector<std::vector<std::string>> rows;
    std::string error;
    EXPECT_TRUE(server.Sql("SELECT convert_from(data, 'UTF8') FROM records WHERE station = $1 ORDER BY download, idx",
                           &rows, &error, "pendra_admin", "", {PgParam::Uuid(stationId)}))
        << error;
    std::string text;
    for (const auto& row : rows) text += row[0] + ",";
    return text;
}

std::string Joined(const std::vector<std::vector<std::string>>& data) {
    std::string text;
    for (const auto& download : data)
        for (const auto& d : download) text += d + ",";
    return text;
}

TEST_F(CentralTest, TwoStationsOfOneNameKeepTheirOwnRowsAndEveryRecordArrivesOnce) {
    // The same name on two PCs (or one PC set up again): the archives' ids keep them apart,
    // also where their local download ids are the same.
    auto first = MakeArchive("first");
    auto second = MakeArchive("second");
    const std::vector<std::vector<std::string>> firstData = {Numbered("A", 5), {"PUSH-A"}, Numbered("AA", 3)};
    const std::vector<std::vector<std::string>> secondData = {Numbered("B", 4), Numbered("BB", 7)};
    CopierLog log;
    auto a = StartCopier(*first, server_.Conninfo(), "Dock", log);
    auto b = StartCopier(*second, server_.Conninfo(), "Dock", log);
    int64_t t = LocalSeconds(2024, 3, 5, 9);
    for (const auto& data : firstData) {
        bool ok = false;
        ArchiveData(*first, "VEL-Nori", t += 60, data, &ok);
        ASSERT_TRUE(ok) << first->LastError();
        first->Finished();
    }
    for (const auto& data : secondData) {
        bool ok = false;
        ArchiveData(*second, "VEL-Kiri", t += 60, data, &ok);
        ASSERT_TRUE(ok) << second->LastError();
        second->Finished();
    }
    ASSERT_TRUE(WaitUntil([&] { return Count("SELECT count(*) FROM downloads") == 5; }))
        << server_.Value("SELECT count(*) FROM downloads") << log.Text();
    EXPECT_TRUE(WaitUntil([&] { return Pending(*first) == 0 && Pending(*second) == 0; })) << "marked copied";

    std::vector<std::vector<std::string>> stations;
    ASSERT_TRUE(server_.Sql("SELECT s.id, s.name, min(d.collector) FROM stations s JOIN downloads d ON d.station = s.id "
                            "GROUP BY s.id, s.name ORDER BY min(d.collector)",
                            &stations));
    ASSERT_EQ(stations.size(), 2u);
    EXPECT_NE(stations[0][0], stations[1][0]);
    EXPECT_EQ(stations[0][1], "Dock");
    EXPECT_EQ(stations[0][2], "VEL-Kiri");
    EXPECT_EQ(CentralData(server_, stations[0][0]), Joined(secondData));
    EXPECT_EQ(CentralData(server_, stations[1][0]), Joined(firstData));
    EXPECT_EQ(Count("SELECT count(*) FROM records"), 20);
    // Every field of a record as the archive holds it.
    std::vector<std::vector<std::string>> record;
    ASSERT_TRUE(server_.Sql("SELECT encode(raw, 'hex'), type_code, encode(stamp, 'hex'), status IS NULL, "
                            "convert_from(line, 'UTF8'), fate, repeat, d.station_name, d.kind, d.outcome, d.com_port, "
                            "d.destination, d.record_count FROM records r JOIN downloads d USING (station, download) "
                            "WHERE convert_from(r.data, 'UTF8') = 'A3'",
                            &record));
    ASSERT_EQ(record.size(), 1u);
    EXPECT_EQ(record[0], (std::vector<std::string>{"0706413360cb21c9", "6", "60cb21c9", "t", "A3\r\n", "delivered", "f",
                                                   "Dock", "download", "ok", "5", "File", "0"}));
    EXPECT_EQ(log.Text(), "") << "nothing to say while it works";
}

TEST_F(CentralTest, AServerStoppedWhileCopyingGetsEverythingOnceWhenItIsBack) {
    auto archive = MakeArchive("station");
    int64_t t = LocalSeconds(2024, 3, 5, 9);
    const int downloads = 300;
    for (int i = 0; i < downloads; ++i) {
        bool ok = false;
        ArchiveData(*archive, "VEL-Nori", t++, Numbered("R" + std::to_string(i) + "-", 20), &ok);
        ASSERT_TRUE(ok) << archive->LastError();
    }
    CopierLog log;
    auto copier = StartCopier(*archive, server_.Conninfo(), "Dock", log);
    ASSERT_TRUE(WaitUntil([&] { return copier->Copied().downloads >= 5; })) << log.Text();
    server_.Stop();
    ASSERT_TRUE(WaitUntil([&] { return copier->Copied().failing; })) << log.Text();
    EXPECT_LT(copier->Copied().downloads, downloads) << "stopped while copying";
    // Some retries while it is away: still one line.
    const int64_t passes = copier->Copied().passes;
    ASSERT_TRUE(WaitUntil([&] { return copier->Copied().passes >= passes + 3; }));
    EXPECT_EQ(log.Count("\r\n"), 1) << log.Text();
    EXPECT_EQ(log.Count("ERROR: The central database (host="), 1) << log.Text();
    // Local work goes on meanwhile.
    bool ok = false;
    ArchiveData(*archive, "VEL-Nori", t++, {"WHILE-AWAY"}, &ok);
    EXPECT_TRUE(ok) << archive->LastError();
    archive->Finished();

    ASSERT_TRUE(server_.Start()) << server_.Problem();
    ASSERT_TRUE(WaitUntil([&] { return Pending(*archive) == 0; })) << log.Text();
    EXPECT_EQ(Count("SELECT count(*) FROM downloads"), downloads + 1);
    EXPECT_EQ(Count("SELECT count(*) FROM records"), downloads * 20 + 1);
    EXPECT_EQ(Count("SELECT count(DISTINCT data) FROM records"), downloads * 20 + 1) << "nothing doubled";
    EXPECT_EQ(log.Count("can be reached again"), 1) << log.Text();
    EXPECT_EQ(log.Count("\r\n"), 2) << log.Text();
}

TEST_F(CentralTest, ADownloadCopiedAgainAfterACrashBeforeItsLocalMarkIsStoredOnce) {
    auto archive = MakeArchive("station");
    int64_t t = LocalSeconds(2024, 3, 5, 9);
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        ArchiveData(*archive, "VEL-Nori", t++, Numbered("C" + std::to_string(i) + "-", 4), &ok);
        ASSERT_TRUE(ok);
    }
    CopierLog log;
    {
        auto copier = StartCopier(*archive, server_.Conninfo(), "Dock", log);
        ASSERT_TRUE(WaitUntil([&] { return Pending(*archive) == 0; })) << log.Text();
    }
    const std::string copiedAt = server_.Value("SELECT string_agg(copied_at::text, ',' ORDER BY download) FROM downloads");
    // The central transaction committed, the program ended before the local marks: the
    // archive (opened again, as by the next start) says nothing was copied.
    archive.reset();
    {
        SqliteDatabase db;
        ASSERT_TRUE(db.Open(folder_.File("station/archive.db")));
        ASSERT_TRUE(db.Execute("UPDATE downloads SET copied = 0")) << db.LastMessage();
    }
    archive = MakeArchive("station");
    EXPECT_EQ(Pending(*archive), 3);
    auto copier = StartCopier(*archive, server_.Conninfo(), "Dock", log);
    ASSERT_TRUE(WaitUntil([&] { return Pending(*archive) == 0; })) << log.Text();
    EXPECT_EQ(copier->Copied().downloads, 3) << "copied again";
    EXPECT_EQ(Count("SELECT count(*) FROM stations"), 1) << "the same station id";
    EXPECT_EQ(Count("SELECT count(*) FROM downloads"), 3);
    EXPECT_EQ(Count("SELECT count(*) FROM records"), 12);
    EXPECT_EQ(server_.Value("SELECT string_agg(copied_at::text, ',' ORDER BY download) FROM downloads"), copiedAt)
        << "the rows first stored are kept as they were";
}

TEST_F(CentralTest, ADownloadIsCopiedWithItsEraseMarkOnceItIsFinished) {
    auto archive = MakeArchive("station");
    CopierLog log;
    auto copier = StartCopier(*archive, server_.Conninfo(), "Dock", log);
    ASSERT_TRUE(WaitUntil([&] { return copier->Copied().passes >= 1; }));
    bool ok = false;
    const int64_t passes = copier->Copied().passes;
    ArchiveData(*archive, "VEL-Nori", UnixTimeNow(), {"E1", "E2"}, &ok);
    ASSERT_TRUE(ok);
    // The copier has seen the commit and gone through a pass: the download, whose erase may
    // still follow, waits.
    ASSERT_TRUE(WaitUntil([&] { return copier->Copied().passes > passes; }));
    EXPECT_EQ(copier->Copied().downloads, 0);
    archive->MarkErased();
    archive->Finished();
    ASSERT_TRUE(WaitUntil([&] { return Pending(*archive) == 0; })) << log.Text();
    EXPECT_EQ(server_.Value("SELECT erased FROM downloads"), "t");
    // A pushed record waits for nothing.
    ArchivedDownload pushed = MakeDownload("VEL-Nori", LocalSeconds(2024, 3, 5, 10), true);
    ASSERT_TRUE(archive->Begin(pushed));
    ASSERT_TRUE(archive->Add(MakeRecord(0, RawRecord("P1"), "P1", "P1\r\n")));
    ASSERT_TRUE(archive->Commit("ok", LocalSeconds(2024, 3, 5, 10), 1, nullptr));
    ASSERT_TRUE(WaitUntil([&] { return Count("SELECT count(*) FROM downloads WHERE kind = 'pushed'") == 1; }));
}

// A download committed while a pass copies a backlog (another port's download, or what
// start-up found) still waits for its erase mark: its central row is never mended.
TEST_F(CentralTest, ADownloadCommittedDuringAPassWaitsForItsEraseMark) {
    auto archive = MakeArchive("station");
    int64_t t = LocalSeconds(2024, 3, 5, 9);
    std::vector<std::string> records;
    for (int i = 0; i < 50; ++i) records.push_back("R" + std::to_string(i));
    for (int i = 0; i < 200; ++i) {
        bool ok = false;
        ArchiveData(*archive, "VEL-Nori", t++, records, &ok);
        ASSERT_TRUE(ok);
    }
    archive->Finished();
    CopierLog log;
    auto copier = StartCopier(*archive, server_.Conninfo(), "Dock", log);
    ASSERT_TRUE(WaitUntil([&] { return copier->Copied().downloads >= 1; })) << log.Text();
    bool ok = false;
    ArchiveData(*archive, "VEL-Nori", UnixTimeNow(), {"LAST1", "LAST2"}, &ok);  // its erase follows
    ASSERT_TRUE(ok);
    // The backlog is copied meanwhile; the new download is not.
    ASSERT_TRUE(WaitUntil([&] { return copier->Copied().downloads >= 200; })) << log.Text();
    EXPECT_EQ(Count("SELECT count(*) FROM downloads WHERE download = 201"), 0);
    archive->MarkErased();
    archive->Finished();
    ASSERT_TRUE(WaitUntil([&] { return Pending(*archive) == 0; })) << log.Text();
    EXPECT_EQ(server_.Value("SELECT erased FROM downloads WHERE download = 201"), "t");
}

// Two programs on one settings folder: a copier knows of the other program's download only
// from the archive file, which says when no erase mark can follow any more. A download left
// unsettled by a program that ended between its commit and its erase is copied later.
TEST_F(CentralTest, AnotherProgramsDownloadIsCopiedOnceItIsSettled) {
    auto mine = MakeArchive("station");
    SqliteRecordArchive other(std::filesystem::path(mine->Path()).parent_path().string(), UnixTimeNow());
    CopierLog log;
    auto copier = StartCopier(*mine, server_.Conninfo(), "Dock", log);
    const auto push = [&](const std::string& data) {  // news for this program's copier
        ArchivedDownload pushed = MakeDownload("VEL-Kiri", UnixTimeNow(), true);
        ASSERT_TRUE(mine->Begin(pushed));
        ASSERT_TRUE(mine->Add(MakeRecord(0, RawRecord(data), data, data + "\r\n")));
        ASSERT_TRUE(mine->Commit("ok", UnixTimeNow(), 1, nullptr));
        mine->Finished();  // its delivery is over
    };
    bool ok = false;
    ArchiveData(other, "VEL-Nori", UnixTimeNow(), {"O1", "O2"}, &ok);  // its erase follows
    ASSERT_TRUE(ok);
    push("P1");
    ASSERT_TRUE(WaitUntil([&] { return Count("SELECT count(*) FROM downloads") == 1; })) << log.Text();
    const int64_t passes = copier->Copied().passes;
    push("P2");
    ASSERT_TRUE(WaitUntil([&] { return copier->Copied().passes > passes && Count("SELECT count(*) FROM downloads") == 2; }));
    EXPECT_EQ(Count("SELECT count(*) FROM downloads WHERE kind = 'download'"), 0) << "copied before its erase mark";
    other.MarkErased();
    other.Finished();
    push("P3");
    ASSERT_TRUE(WaitUntil([&] { return Pending(*mine) == 0; })) << log.Text();
    EXPECT_EQ(server_.Value("SELECT erased FROM downloads WHERE kind = 'download'"), "t");

    // Left unsettled long ago: its program is gone, no erase can follow.
    ArchiveData(other, "VEL-Nori", UnixTimeNow() - 3600, {"O3"}, &ok);
    ASSERT_TRUE(ok);
    {
        SqliteDatabase db;
        ASSERT_TRUE(db.Open(mine->Path()));
        ASSERT_TRUE(db.Execute("UPDATE downloads SET ended_at = ended_at - 3600 WHERE kind = 'download' AND settled = 0"));
    }
    push("P4");
    ASSERT_TRUE(WaitUntil([&] { return Pending(*mine) == 0; })) << log.Text();
    EXPECT_EQ(Count("SELECT count(*) FROM downloads WHERE kind = 'download'"), 2);
}

// Records go in whole batches and the rest in smaller pieces: every size arrives whole.
TEST_F(CentralTest, DownloadsOfEverySizeArriveWhole) {
    auto archive = MakeArchive("station");
    int64_t t = LocalSeconds(2024, 3, 5, 9);
    for (int size = 0; size <= 19; ++size) {
        std::vector<std::string> data;
        for (int i = 0; i < size; ++i) data.push_back("S" + std::to_string(size) + "-" + std::to_string(i));
        bool ok = false;
        ArchiveData(*archive, "VEL-Nori", t++, data, &ok);
        ASSERT_TRUE(ok);
    }
    archive->Finished();
    CopierLog log;
    auto copier = StartCopier(*archive, server_.Conninfo(), "Dock", log, 8);
    ASSERT_TRUE(WaitUntil([&] { return Pending(*archive) == 0; })) << log.Text();
    for (int size = 0; size <= 19; ++size) {
        const std::string download = std::to_string(size + 1);
        EXPECT_EQ(Count("SELECT count(*) FROM records WHERE download = " + download), size) << size;
        EXPECT_EQ(Count("SELECT count(DISTINCT idx) FROM records WHERE download = " + download), size) << size;
        if (size > 0) {
            EXPECT_EQ(server_.Value("SELECT encode(data, 'escape') FROM records WHERE download = " + download +
                                    " AND idx = " + std::to_string(size - 1)),
                      "S" + std::to_string(size) + "-" + std::to_string(size - 1));
        }
    }
}

TEST_F(CentralTest, AWrongPasswordGivesOneClearLineAndLocalWorkGoesOn) {
    SetUpDatabase();
    MakeStationRole("station3", "right-one");
    const std::string passfile = folder_.File("pgpass");
    std::ofstream(passfile) << "*:*:*:station3:wrong-one\n";
    std::filesystem::permissions(passfile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto archive = MakeArchive("station");
    CopierLog log;
    auto copier = StartCopier(*archive, server_.Conninfo("station3") + " passfile=" + passfile, "Dock", log);
    int64_t t = LocalSeconds(2024, 3, 5, 9);
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        ArchiveData(*archive, "VEL-Nori", t++, {"W" + std::to_string(i)}, &ok);
        EXPECT_TRUE(ok) << "the archive takes downloads all the same: " << archive->LastError();
        archive->Finished();
    }
    ASSERT_TRUE(WaitUntil([&] { return copier->Copied().failing && copier->Copied().passes >= 4; })) << log.Text();
    EXPECT_EQ(log.Count("\r\n"), 1) << log.Text();
    EXPECT_EQ(log.Count("password authentication failed for user \"station3\""), 1) << log.Text();
    EXPECT_EQ(log.Count("PGPASSWORD or ~/.pgpass"), 1) << log.Text();
    EXPECT_EQ(log.Count("wrong-one"), 0) << "no password in the log";
    EXPECT_EQ(Pending(*archive), 3);
    EXPECT_EQ(Count("SELECT count(*) FROM downloads"), 0);

    // The right one in its place: everything arrives.
    std::ofstream(passfile, std::ios::trunc) << "*:*:*:station3:right-one\n";
    // The line follows the pass that copied the downloads.
    ASSERT_TRUE(WaitUntil([&] { return Pending(*archive) == 0 && log.Count("can be reached again") > 0; }))
        << log.Text();
    EXPECT_EQ(Count("SELECT count(*) FROM downloads"), 3);
    EXPECT_EQ(server_.Value("SELECT db_role FROM stations"), "station3");
    EXPECT_EQ(log.Count("can be reached again"), 1) << log.Text();
}

TEST_F(CentralTest, AStationsRoleWritesItsOwnRowsOnlyAndNeverChangesAny) {
    SetUpDatabase();
    MakeStationRole("station_a", "pa");
    MakeStationRole("station_b", "pb");
    const std::string passfile = folder_.File("pgpass");
    std::ofstream(passfile) << "*:*:*:station_a:pa\n*:*:*:station_b:pb\n";
    std::filesystem::permissions(passfile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto first = MakeArchive("a");
    auto second = MakeArchive("b");
    CopierLog log;
    auto a = StartCopier(*first, server_.Conninfo("station_a") + " passfile=" + passfile, "A", log);
    auto b = StartCopier(*second, server_.Conninfo("station_b") + " passfile=" + passfile, "B", log);
    bool ok = false;
    ArchiveData(*first, "VEL-Nori", LocalSeconds(2024, 3, 5, 9), {"A1", "A2"}, &ok);
    first->Finished();
    ArchiveData(*second, "VEL-Kiri", LocalSeconds(2024, 3, 5, 9), {"B1"}, &ok);
    second->Finished();
    ASSERT_TRUE(WaitUntil([&] { return Pending(*first) == 0 && Pending(*second) == 0; })) << log.Text();
    const std::string stationA = server_.Value("SELECT id FROM stations WHERE db_role = 'station_a'");
    ASSERT_FALSE(stationA.empty());

    struct Case {
        const char* what;
        std::string sql;
    };
    const Case cases[] = {
        {"change a download", "UPDATE downloads SET outcome = 'forged' WHERE station = '" + stationA + "'"},
        {"delete a download", "DELETE FROM downloads WHERE station = '" + stationA + "'"},
        {"change a record", "UPDATE records SET data = 'x' WHERE station = '" + stationA + "'"},
        {"delete a record", "DELETE FROM records WHERE station = '" + stationA + "'"},
        {"rename a station", "UPDATE stations SET name = 'forged'"},
        {"add a download to another station",
         "INSERT INTO downloads SELECT station, 99, station_name, collector, shown_name, com_port, kind, started_at, "
         "ended_at, outcome, record_count, lines_delivered, repeats, destination, destination_path, settings_record, "
         "erased FROM (SELECT '" + stationA + "'::uuid AS station, 'A' AS station_name, 'x' AS collector, 'x' AS "
         "shown_name, 5 AS com_port, 'download' AS kind, now() AS started_at, now() AS ended_at, 'ok' AS outcome, 1 AS "
         "record_count, 1 AS lines_delivered, 0 AS repeats, 'File' AS destination, '' AS destination_path, ''::bytea "
         "AS settings_record, false AS erased) v"},
        {"add a record to another station's download",
         "INSERT INTO records VALUES ('" + stationA + "', 1, 7, 'x', 6, 'x', 'x', NULL, 'x', 'delivered', false)"},
        {"enter a station under another role",
         "INSERT INTO stations (id, name, db_role) VALUES (gen_random_uuid(), 'A too', 'station_a')"},
        {"read the rows", "SELECT count(*) FROM records"},
        // A table of one's own, searched before the real one, must not make the role's
        // check answer "yours" for another station (even for a role given TEMPORARY again).
        {"pass as another station through a temporary table",
         "CREATE TEMP TABLE stations (id uuid, db_role name); INSERT INTO pg_temp.stations VALUES ('" + stationA +
             "', 'station_b'); INSERT INTO records VALUES ('" + stationA +
             "', 1, 8, 'x', 6, 'x', 'x', NULL, 'x', 'delivered', false)"},
    };
    ASSERT_TRUE(server_.Sql("GRANT TEMPORARY ON DATABASE pendra TO station_b"));
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(server_.Sql(c.sql, nullptr, &error, "station_b", "pb")) << c.what;
        EXPECT_TRUE(error.find("permission denied") != std::string::npos ||
                    error.find("row-level security") != std::string::npos)
            << c.what << ": " << error;
    }
    EXPECT_EQ(Count("SELECT count(*) FROM downloads"), 2);
    EXPECT_EQ(server_.Value("SELECT string_agg(outcome, ',') FROM downloads"), "ok,ok");
    EXPECT_EQ(Count("SELECT count(*) FROM records"), 3);
    // A report's role reads everything and writes nothing.
    ASSERT_TRUE(server_.Sql("CREATE ROLE reports LOGIN PASSWORD 'pr'; GRANT SELECT ON stations, downloads, records TO reports"));
    std::vector<std::vector<std::string>> rows;
    EXPECT_TRUE(server_.Sql("SELECT count(*) FROM records", &rows, nullptr, "reports", "pr"));
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"3"}}));
    EXPECT_FALSE(server_.Sql("DELETE FROM records", nullptr, nullptr, "reports", "pr"));
}

TEST(CentralConninfoTest, APasswordIsRefusedAndNeverShown) {
    struct Case {
        const char* conninfo;
        bool ok;
        const char* shown;  // or a part of the reason
    };
    const Case cases[] = {
        {"user=station3 dbname=pendra host=db.example", true, "host=db.example dbname=pendra user=station3"},
        {"host=db.example dbname=pendra sslmode=verify-full", true, "host=db.example dbname=pendra sslmode=verify-full"},
        {"postgresql://station3@db.example:5433/pendra", true, "host=db.example port=5433 dbname=pendra user=station3"},
        {"host=db.example password=secret", false, "PGPASSWORD or ~/.pgpass"},
        {"host=db.example password = 'se cret'", false, "PGPASSWORD or ~/.pgpass"},
        {"postgresql://station3:secret@db.example/pendra", false, "PGPASSWORD or ~/.pgpass"},
        {"host=db.example nonsense=1", false, "cannot be read"},
        {"host='unterminated", false, "cannot be read"},
        {"   ", false, "empty"},
    };
    for (const Case& c : cases) {
        const ConninfoCheck check = CheckConninfo(c.conninfo);
        EXPECT_EQ(check.ok, c.ok) << c.conninfo;
        if (c.ok) {
            EXPECT_EQ(check.shown, c.shown) << c.conninfo;
        } else {
            EXPECT_NE(check.why.find(c.shown), std::string::npos) << c.conninfo << ": " << check.why;
            EXPECT_EQ(check.why.find("secret"), std::string::npos) << check.why;
        }
    }
}

TEST(CentralConninfoTest, PendraSyncRefusesAPasswordOnItsCommandLine) {
    TempFolder folder;
    for (const char* conninfo : {"host=db.example password=hunter2", "postgresql://station3:hunter2@db.example/pendra"}) {
        for (const char* action : {"--sync-all", "--history", "--central-setup"}) {
            ChildProcess run(PENDRA_SYNC_BIN, {"--folder", folder.path(), "--central", conninfo, action},
                             folder.File("run.out"));
            EXPECT_EQ(run.Wait(30000), 64) << conninfo << " " << action;
            EXPECT_NE(run.Output().find("give the password in PGPASSWORD or ~/.pgpass"), std::string::npos) << run.Output();
            EXPECT_EQ(run.Output().find("hunter2"), std::string::npos) << run.Output();
        }
    }
}

// A server that takes the connection and never answers.
class SilentServer {
public:
    explicit SilentServer(const std::string& folder) {
        socket_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = folder + "/.s.PGSQL.5432";
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        ok_ = socket_ >= 0 && bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              listen(socket_, 8) == 0;
    }
    ~SilentServer() {
        if (client_ >= 0) close(client_);
        if (socket_ >= 0) close(socket_);
    }
    bool ok() const { return ok_; }
    // Waits until a client has connected, and keeps its connection open, unanswered.
    bool WaitForClient(int timeoutMs) {
        pollfd waiting{socket_, POLLIN, 0};
        if (poll(&waiting, 1, timeoutMs) != 1) return false;
        client_ = accept(socket_, nullptr, nullptr);
        return client_ >= 0;
    }

private:
    int socket_ = -1;
    int client_ = -1;
    bool ok_ = false;
};

TEST(CentralStopTest, StoppingTakesAtMostTwoSecondsWhateverTheServerDoes) {
    struct Case {
        const char* what;
        bool silent;  // a server that never answers, else none at all (waiting to try again)
    };
    for (const Case c : {Case{"a connection that gets no answer", true}, Case{"waiting to try again", false}}) {
        TempFolder folder;
        ASSERT_TRUE(SaveRetentionDays(folder.path(), 0));
        SilentServer server(folder.path());
        if (c.silent) {
            ASSERT_TRUE(server.ok());
        }
        SqliteRecordArchive archive(folder.path(), UnixTimeNow());
        bool ok = false;
        ArchiveData(archive, "VEL-Nori", LocalSeconds(2024, 3, 5, 9), {"S1"}, &ok);
        ASSERT_TRUE(ok);
        CopierLog log;
        CentralCopierSettings settings;
        settings.options = {"host=" + (c.silent ? folder.path() : folder.File("none")) + " dbname=pendra", "Dock"};
        settings.archivePath = archive.Path();
        CentralCopier copier(settings, log.Sink());
        ASSERT_TRUE(copier.Start(&archive));
        if (!c.silent) {
            ASSERT_TRUE(WaitUntil([&] { return copier.Copied().failing; })) << c.what;
        } else {
            ASSERT_TRUE(server.WaitForClient(30000)) << "the copier never connected";
        }
        const auto start = std::chrono::steady_clock::now();
        copier.Stop();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_LE(took.count(), 2100) << c.what;
        ArchiveCopySource source(archive.Path());
        int64_t pending = 0;
        ASSERT_TRUE(source.Open() && source.CountPending(&pending));
        EXPECT_EQ(pending, 1) << c.what << ": left for the next start";
    }
}

}  // namespace
