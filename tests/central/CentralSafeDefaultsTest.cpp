// The central copy's safe defaults: no password to a server that declines TLS, no secret
// repeated from a connection string, rows that tell who wrote them and when they arrived, a
// lasting refusal told apart from an unreachable server, and a set-up lock that nobody holds
// the owner up with.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "archive/Sqlite.h"
#include "central/CentralFixture.h"
#include "central/CentralOptions.h"
#include "central/Postgres.h"
#include "e2e/Processes.h"

namespace {

// A stand-in server on a TCP port of 127.0.0.1 that declines TLS (and GSS encryption) and
// asks for the password in clear text, keeping every byte it is sent.
class ClearTextServer {
public:
    // The port is left 0 in the address, so the system picks a free one and getsockname reads it
    // back. If any step fails, port_ stays 0 and no thread is started, which the test checks
    // through Port().
    ClearTextServer() {
        socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(socket_, 8) != 0 || getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        // Started last, when port_ is set and all members are constructed, including lock_ and
        // received_, which are declared after thread_.
        thread_ = std::thread([this] { Serve(); });
    }
    // The order matters: the flag ends the loops, the join waits for the thread, and only then is
    // the socket closed, so the thread never polls a closed descriptor. With polls of 50 ms the
    // join is short.
    ~ClearTextServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (socket_ >= 0) close(socket_);
    }
    int Port() const { return port_; }
    // Returns a copy under the lock, because the serving thread may still be appending when a test
    // asks.
    std::string Received() const {
        std::lock_guard guard(lock_);
        return received_;
    }

private:
    // Reads exactly `n` bytes; false when the client went or the server stops.
    bool Read(int client, size_t n, std::string* bytes) {
        bytes->clear();
        while (bytes->size() < n) {
            pollfd p{client, POLLIN, 0};
            if (stop_) return false;
            // A poll that times out after 50 ms or is interrupted goes round again, so stop_ is
            // looked at even while a client stays silent.
            if (poll(&p, 1, 50) != 1) continue;
            char buffer[4096];
            // Asking for no more than is still missing leaves the bytes of the next message in the
            // socket for the next Read.
            const ssize_t got = read(client, buffer, std::min(sizeof buffer, n - bytes->size()));
            if (got <= 0) return false;
            bytes->append(buffer, static_cast<size_t>(got));
            std::lock_guard guard(lock_);
            // Kept as soon as it arrives, so bytes of a message that breaks off halfway are in
            // received_ too, although Read then returns false.
            received_.append(buffer, static_cast<size_t>(got));
        }
        return true;
    }
    // Reads four bytes, highest first, as the PostgreSQL protocol sends them: 00 00 00 08 gives 8.
    // The cast to uint8_t comes first because a plain char may be signed, and a byte from 0x80 up
    // would then spread ones over the higher bits.
    static uint32_t Int32(const std::string& bytes, size_t at) {
        return (uint32_t{static_cast<uint8_t>(bytes[at])} << 24) | (uint32_t{static_cast<uint8_t>(bytes[at + 1])} << 16) |
               (uint32_t{static_cast<uint8_t>(bytes[at + 2])} << 8) | uint32_t{static_cast<uint8_t>(bytes[at + 3])};
    }
    // Plays the server's side of one connection up to the password. Every return leaves the
    // closing of the client to Serve.
    void Talk(int client) {
        std::string head, rest;
        for (;;) {
            // The packets that open a connection have no type byte: four bytes of length and four
            // of code come first, whichever packet it is.
            if (!Read(client, 8, &head)) return;
            const uint32_t length = Int32(head, 0), code = Int32(head, 4);
            if (code == 80877103 || code == 80877104) {  // SSLRequest, GSSENCRequest: declined
                if (write(client, "N", 1) != 1) return;
                // After an "N" the client may go on over the same connection, with another request
                // or with its startup message, so the next eight bytes are read as a new packet.
                continue;
            }
            // The length counts the eight bytes already read, so a length of 41 leaves 33. One
            // below 8 is turned away, as the unsigned subtraction would wrap to a huge number.
            if (length < 8 || !Read(client, length - 8, &rest)) return;
            break;  // the startup message
        }
        // An authentication request: type R, then a length of 8, which counts itself and the code
        // but not the type, then code 3, the clear text password. That makes 9 bytes, and the
        // braces add no closing zero.
        const char clearText[] = {'R', 0, 0, 0, 8, 0, 0, 0, 3};
        // The reply starts with a type byte and a length that counts itself, hence the 4 taken
        // off. For "hunter2" the length is 4 + 7 + 1 for the closing zero, 12, so 8 more bytes are
        // read.
        if (write(client, clearText, sizeof clearText) != sizeof clearText) return;
        // The password message, if the client sends one; then the connection goes.
        if (Read(client, 5, &head)) Read(client, Int32(head, 1) - 4, &rest);
    }
    // Serves one client at a time until told to stop. A client that connects again, as libpq may
    // when it tries another mode, waits in the listen queue until the first is closed.
    void Serve() {
        while (!stop_) {
            pollfd p{socket_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            const int client = accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            Talk(client);
            close(client);
        }
    }

    int socket_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex lock_;
    std::string received_;
};

// Each case is checked twice: by what really reached the server, and by what CheckConninfo says of
// the same string.
TEST(CentralTlsTest, AServerThatDeclinesTlsGetsNoPasswordUnlessTheStringAsksForLess) {
    TempFolder folder;
    const std::string passfile = folder.File("pgpass");
    // The stars match any host, port, database and user, so libpq finds this password in every
    // case. That it is not sent is then the client's decision and not a missing entry.
    std::ofstream(passfile) << "*:*:*:*:hunter2\n";
    std::filesystem::permissions(passfile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    struct Case {
        const char* extra;  // added to the connection string
        bool passwordSent;
        bool warned;        // one warning line at start
    };
    // The first three cases hold the password back, the first by Pendra's defaults alone. The last
    // four ask for less, by sslmode or by channel_binding, and must both send it and be warned of.
    const Case cases[] = {
        {"", false, false},
        {" sslmode=require", false, false},
        {" channel_binding=require", false, false},
        {" sslmode=prefer", true, true},
        {" sslmode=disable", true, true},
        {" sslmode=allow", true, true},
        {" channel_binding=prefer", true, true},
    };
    for (const Case& c : cases) {
        // A new server for each case, so Received() holds the bytes of this case alone.
        ClearTextServer server;
        ASSERT_GT(server.Port(), 0);
        const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(server.Port()) +
                                     " dbname=pendra user=station3 connect_timeout=10 passfile=" + passfile + c.extra;
        platform::SocketWaiter waiter;
        PgConnection connection;
        // Connecting fails in all cases, since the server hangs up without ever accepting a
        // password. The result therefore tells nothing of TLS, and the received bytes decide.
        EXPECT_FALSE(connection.Connect(conninfo, waiter, 20000)) << c.extra;
        EXPECT_EQ(server.Received().find("hunter2") != std::string::npos, c.passwordSent)
            << c.extra << ": " << connection.LastError();
        const ConninfoCheck check = CheckConninfo(conninfo);
        // A weak string is still a usable one: ok stays true and only weakTls is filled.
        ASSERT_TRUE(check.ok) << check.why;
        EXPECT_EQ(!check.weakTls.empty(), c.warned) << c.extra << ": " << check.weakTls;
        if (c.warned) {
            EXPECT_NE(check.weakTls.find("sslmode=verify-full"), std::string::npos) << check.weakTls;
        }
    }
    // A Unix socket is left as it is: no TLS there, and nothing to warn of.
    for (const char* conninfo : {"host=/run/postgresql dbname=pendra", "host=/run/postgresql dbname=pendra sslmode=disable"})
        EXPECT_EQ(CheckConninfo(conninfo).weakTls, "") << conninfo;
}

TEST(CentralTlsTest, AWeakerSslmodeIsWarnedOfOnceAtStart) {
    TempFolder folder;
    ASSERT_TRUE(SaveRetentionDays(folder.path(), 0));
    std::ofstream(folder.File(kCentralConfigName)) << "central = host=127.0.0.1 port=1 dbname=pendra sslmode=prefer\n";
    SqliteRecordArchive archive(folder.path(), UnixTimeNow());
    CopierLog log;
    auto copier = CentralCopier::StartFor(archive, nullptr, folder.path(), log.Sink());
    ASSERT_TRUE(copier);
    // Waits for one whole pass. Failed passes count as well, as the refusal test below relies on,
    // so no server is needed here.
    ASSERT_TRUE(WaitUntil([&] { return copier->Copied().passes >= 1; }));
    // Stopped before the log is counted, so that no line can be added while the exact number is
    // checked.
    copier->Stop();
    EXPECT_EQ(log.Count("ERROR: the central database (host=127.0.0.1 port=1 dbname=pendra sslmode=prefer) is reached "
                        "with sslmode=prefer"),
              1)
        << log.Text();
}

// The same strings go through CheckConninfo and through central.conf, and both texts are searched.
// At the end the program itself is run with such a string on its command line.
TEST(CentralConninfoTest, NoSecretOfAStringIsRepeated) {
    struct Case {
        const char* conninfo;
        const char* why;  // a part of the reason
    };
    // The secret sits where a parser's message might quote it: in a bad percent escape, in the
    // value of an unknown option, behind an open quote, in sslpassword, or in a connection string
    // nested in dbname.
    const Case cases[] = {
        {"postgresql://u:sec%zzret@h/db", "the central connection string cannot be read (libpq: invalid percent-encoded token)"},
        {"postgresql://u@h/db?application_name=sec%zzret", "cannot be read (libpq: invalid percent-encoded token)"},
        {"host=h nonsense=secret", "cannot be read (libpq: invalid connection option)"},
        {"host=h password='unterminated secret", "cannot be read (libpq: unterminated quoted string"},
        {"host=h sslpassword=secret", "sslpassword"},
        {"postgresql://u@h/db?sslpassword=secret", "sslpassword"},
        {"host=h dbname='postgresql://u:secret@h/db'", "dbname is itself a connection string"},
        {"host=h dbname='postgresql://u:sec%zzret@h/db'", "dbname is itself a connection string"},
        {"host=h dbname='host=x password=secret'", "dbname is itself a connection string"},
        {"host=h dbname='user=x sslpassword=secret'", "dbname is itself a connection string"},
    };
    TempFolder folder;
    for (const Case& c : cases) {
        const ConninfoCheck check = CheckConninfo(c.conninfo);
        EXPECT_FALSE(check.ok) << c.conninfo;
        EXPECT_NE(check.why.find(c.why), std::string::npos) << c.conninfo << ": " << check.why;
        // From central.conf, as the synchronisation log gets it.
        std::ofstream(folder.File(kCentralConfigName), std::ios::trunc) << "central = " << c.conninfo << "\n";
        std::string notice;
        // A string that is turned down leaves conninfo empty, and the notice carries the reason.
        EXPECT_EQ(LoadCentralOptions(folder.path(), &notice).conninfo, "") << c.conninfo;
        // The broken secret is searched for in two halves, "sec%" and "zzret", so that a message
        // quoting only the part before or after the bad escape is found as well.
        for (const std::string& text : {check.why, notice}) {
            EXPECT_EQ(text.find("secret"), std::string::npos) << text;
            EXPECT_EQ(text.find("sec%"), std::string::npos) << text;
            EXPECT_EQ(text.find("zzret"), std::string::npos) << text;
        }
    }
    // Names that only look like one are database names.
    for (const char* conninfo : {"host=h dbname='a=b'", "host=h dbname='host=x user=y'"})
        EXPECT_TRUE(CheckConninfo(conninfo).ok) << conninfo;
    // central.conf still holds the string of the last case. The one given with --central has a bad
    // percent escape instead, and it is that error the output must show.
    ChildProcess run(PENDRA_SYNC_BIN, {"--folder", folder.path(), "--central", "postgresql://u:sec%zzret@h/db", "--sync-all"},
                     folder.File("run.out"));
    EXPECT_EQ(run.Wait(30000), 64);
    EXPECT_NE(run.Output().find("cannot be read (libpq:"), std::string::npos) << run.Output();
    EXPECT_EQ(run.Output().find("zzret"), std::string::npos) << run.Output();
}

// A download row of a station's own, with `column` given as well.
std::string ForgedDownload(const std::string& station, int download, const std::string& column,
                           const std::string& value) {
    // The columns listed here are just those MakeStationRole grants on downloads, so a refusal can
    // only be due to the added column. The value goes in as SQL, and a text must bring its own
    // quotes.
    return "INSERT INTO downloads (station, download, station_name, collector, shown_name, com_port, kind, started_at, "
           "ended_at, outcome, record_count, lines_delivered, repeats, destination, destination_path, settings_record, "
           "erased, " + column + ") VALUES ('" + station + "', " + std::to_string(download) +
           ", 'B', 'x', 'x', 5, 'download', now(), now(), 'ok', 0, 0, 0, 'File', '', ''::bytea, false, " + value + ")";
}

std::string ForgedRecord(const std::string& station, int download, int idx, const std::string& column,
                         const std::string& value) {
    // Built like ForgedDownload: apart from the added column, every column named is one a
    // station's role may insert into records.
    return "INSERT INTO records (station, download, idx, raw, type_code, data, stamp, status, line, fate, repeat, " +
           column + ") VALUES ('" + station + "', " + std::to_string(download) + ", " + std::to_string(idx) +
           ", 'x', 6, 'x', 'x', NULL, 'x', 'delivered', false, " + value + ")";
}

// The station id of the archive at `path`, as the central database writes it.
std::string StationIdText(const std::string& path) {
    // Reads the id from the archive itself, so the test can put a row for this station into the
    // central database before any copier has run.
    ArchiveCopySource source(path);
    EXPECT_TRUE(source.Open()) << source.LastError();
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < source.StationId().size(); ++i) {
        // The dashes come before bytes 4, 6, 8 and 10. With two digits a byte this gives groups of
        // 8, 4, 4, 4 and 12 digits, the usual text of a UUID.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        // The high half of the byte comes first: 0xa7 gives "a" and then "7".
        text += digits[source.StationId()[i] >> 4];
        text += digits[source.StationId()[i] & 15];
    }
    return text;
}

// First an honest copy shows which values the server fills in, then the same role tries to set
// those columns itself.
TEST_F(CentralTest, AStationCannotBackdateItsRowsNorNameAnotherRoleAsTheirWriter) {
    SetUpDatabase();
    MakeStationRole("station_b", "pb");
    const std::string passfile = PassFile("*:*:*:station_b:pb\n");
    // Taken from the server's clock before anything is copied, so the later comparisons do not
    // depend on the test's own clock.
    const std::string before = server_.Value("SELECT clock_timestamp()");
    auto archive = MakeArchive("b");
    bool ok = false;
    ArchiveData(*archive, "VEL-Kiri", LocalSeconds(2024, 3, 5, 9), {"B1", "B2"}, &ok);
    ASSERT_TRUE(ok);
    archive->Finished();
    CopierLog log;
    auto copier = StartCopier(*archive, server_.Conninfo("station_b") + " passfile=" + passfile, "B", log);
    ASSERT_TRUE(WaitUntil([&] { return Pending(*archive) == 0; })) << log.Text();
    const std::string station = server_.Value("SELECT id FROM stations WHERE db_role = 'station_b'");
    ASSERT_FALSE(station.empty());
    // What the server set itself.
    EXPECT_EQ(server_.Value("SELECT string_agg(DISTINCT inserted_by, ',') FROM downloads"), "station_b");
    // DISTINCT folds equal names into one, so a second writer would show up as a list with a
    // comma. Nulls are left out of the list.
    EXPECT_EQ(server_.Value("SELECT string_agg(DISTINCT inserted_by, ',') FROM records"), "station_b");
    // bool_and is true only when no download has a time before the copying began.
    EXPECT_EQ(server_.Value("SELECT bool_and(copied_at >= '" + before + "') FROM downloads"), "t");
    EXPECT_EQ(server_.Value("SELECT first_copied_at >= '" + before + "' FROM stations"), "t");

    struct Case {
        const char* what;
        std::string sql;
    };
    // Each statement sets one column that the role has no INSERT right on. Even its own name in
    // db_role is refused, so a station can enter itself only through the default.
    const Case cases[] = {
        {"backdate a download", ForgedDownload(station, 90, "copied_at", "'2001-01-01'")},
        {"name another role as a download's writer", ForgedDownload(station, 91, "inserted_by", "'station_a'")},
        {"name another role as a record's writer", ForgedRecord(station, 1, 50, "inserted_by", "'station_a'")},
        {"backdate a station", "INSERT INTO stations (id, name, first_copied_at) VALUES (gen_random_uuid(), 'B2', "
                               "'2001-01-01')"},
        {"enter a station for another role", "INSERT INTO stations (id, name, db_role) VALUES (gen_random_uuid(), 'B3', "
                                             "'station_b')"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(server_.Sql(c.sql, nullptr, &error, "station_b", "pb")) << c.what;
        // The reason is checked as well, since a statement could also fail for a constraint or a
        // bad value and would then prove nothing about rights.
        EXPECT_NE(error.find("permission denied"), std::string::npos) << c.what << ": " << error;
    }
    // Nothing of the five attempts may remain: there is still the one download with its records B1
    // and B2, and the one station.
    EXPECT_EQ(Count("SELECT count(*) FROM downloads"), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM records"), 2);
    EXPECT_EQ(Count("SELECT count(*) FROM stations"), 1);
}

// A central database made by the previous version, with its station roles given INSERT on
// whole tables as the set-up said then: the owner's next set-up keeps the stations copying
// and takes the forging columns away from them.
TEST_F(CentralTest, TheOwnersSetUpBringsAnEarlierDatabaseAndItsStationRolesUpToDate) {
    std::string why;
    // The second number in the braces is the schema version to stop at. With 1 the database stays
    // at the earlier version, as the next line checks.
    ASSERT_TRUE(CentralCopier::PrepareDatabase(server_.Conninfo(), &why, {10000, 1})) << why;
    ASSERT_EQ(server_.Value("SELECT version FROM pendra_schema"), "1");
    // old_station may insert into every column of the three tables, the wide rights the next
    // set-up has to narrow. reports can only read, and must not gain the station's rights by the
    // upgrade.
    ASSERT_TRUE(server_.Sql("CREATE ROLE old_station LOGIN PASSWORD 'po'; GRANT SELECT ON pendra_schema TO old_station; "
                            "GRANT INSERT ON stations, downloads, records TO old_station; "
                            "CREATE ROLE reports LOGIN PASSWORD 'pr'; GRANT SELECT ON stations, downloads, records TO reports"));
    const std::string passfile = PassFile("*:*:*:old_station:po\n");
    auto archive = MakeArchive("old");
    // Counted up with each download, so the two have different start times.
    int64_t t = LocalSeconds(2024, 3, 5, 9);
    bool ok = false;
    ArchiveData(*archive, "VEL-Nori", t++, {"O1"}, &ok);
    ASSERT_TRUE(ok);
    archive->Finished();
    CopierLog log;
    {
        // The earlier Pendra's copier: it knows of version 1 only.
        CentralCopierSettings settings;
        // Set up by hand and not with StartCopier, which has no way to pass a schema version. The
        // copier lives in this block only, so it is gone before the database is upgraded under it.
        settings.options = {server_.Conninfo("old_station") + " passfile=" + passfile, "Old"};
        settings.archivePath = archive->Path();
        settings.schemaVersion = 1;
        CentralCopier copier(settings, log.Sink());
        ASSERT_TRUE(copier.Start(archive.get()));
        ASSERT_TRUE(WaitUntil([&] { return Pending(*archive) == 0; })) << log.Text();
    }
    const std::string station = server_.Value("SELECT id FROM stations");
    // Without a version given, the set-up goes to the newest one, which SchemaVersion() names.
    ASSERT_TRUE(CentralCopier::PrepareDatabase(server_.Conninfo(), &why)) << why;
    EXPECT_EQ(server_.Value("SELECT version FROM pendra_schema"), std::to_string(CentralCopier::SchemaVersion()));
    // The download copied under version 1 keeps its row, and the new column stays null there: the
    // set-up does not make up a writer for it.
    EXPECT_EQ(Count("SELECT count(*) FROM downloads WHERE inserted_by IS NULL"), 1) << "copied before: writer unknown";

    struct Case {
        const char* what;
        std::string sql;
        const char* role;
        const char* password;
        bool ok;
    };
    // Numbers 90 and 91 are not in use by this station, so a duplicate key cannot be what stops
    // the forged rows. The last two cases ask the same question, and only the station's role gets
    // an answer.
    const Case cases[] = {
        {"a station backdates a download", ForgedDownload(station, 90, "copied_at", "'2001-01-01'"), "old_station", "po",
         false},
        {"a station names another writer", ForgedDownload(station, 91, "inserted_by", "'someone'"), "old_station", "po",
         false},
        {"a station asks who owns a station", "SELECT pendra_station_role('" + station + "')", "old_station", "po", true},
        {"a report asks who owns a station", "SELECT pendra_station_role('" + station + "')", "reports", "pr", false},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(server_.Sql(c.sql, nullptr, &error, c.role, c.password), c.ok) << c.what << ": " << error;
        // Only the refused statements have an error to look at.
        if (!c.ok) {
            EXPECT_NE(error.find("permission denied"), std::string::npos) << c.what << ": " << error;
        }
    }
    // The station copies on as before.
    ArchiveData(*archive, "VEL-Nori", t++, {"O2"}, &ok);
    ASSERT_TRUE(ok);
    archive->Finished();
    // A copier of the present version takes over the same archive with the same role, and has to
    // manage with the rights the upgrade left it.
    auto copier = StartCopier(*archive, server_.Conninfo("old_station") + " passfile=" + passfile, "Old", log);
    ASSERT_TRUE(WaitUntil([&] { return Pending(*archive) == 0; })) << log.Text();
    EXPECT_EQ(server_.Value("SELECT inserted_by FROM downloads WHERE download = 2"), "old_station");
    // The log was shared by both copiers, so this covers the time before and after the upgrade:
    // neither had anything to report.
    EXPECT_EQ(log.Text(), "");
}

// --history of the archive in `folder` (with a central database named in central.conf).
std::string History(const std::string& folder) {
    // Starts the program anew, so the answer rests on what is stored in the folder and not on the
    // state of a copier in this process.
    ChildProcess history(PENDRA_SYNC_BIN, {"--folder", folder, "--history"}, folder + "/history.out");
    EXPECT_EQ(history.Wait(30000), 0) << history.Output();
    return history.Output();
}

// Each case brings about one obstacle, lets the copier run into it several times, checks log and
// history, then removes it and expects the download to arrive without a restart of the copier.
TEST_F(CentralTest, ALastingRefusalIsToldApartFromAStoppedServer) {
    SetUpDatabase();
    MakeStationRole("station_a", "pa");
    MakeStationRole("station_b", "pb");
    ASSERT_TRUE(server_.Sql("CREATE ROLE bare LOGIN PASSWORD 'pz'"));
    const std::string passfile = PassFile("*:*:*:station_a:pa\n*:*:*:station_b:pb\n*:*:*:bare:pz\n");
    const std::string version = std::to_string(CentralCopier::SchemaVersion());
    struct Case {
        const char* what;
        std::string role;                     // the copier's
        std::string before;                   // SQL of the superuser's, before the copier starts
        bool stopServer;
        std::string refusal;                  // a part of the refusal's reason ("": unreachable)
        std::string mend;                     // SQL that ends it
        // 86400000 ms is a whole day, so a repeated refusal is logged once in the test. The case
        // with 200 ms is there to see the line come again.
        int64_t logEveryMs;
    };
    // The role bare exists already, so its mend starts at the first GRANT of StationRoleSql and
    // leaves out the CREATE ROLE, which would fail. Both version cases put the real version back,
    // which the cases after them need.
    const Case cases[] = {
        {"a station id another role has claimed", "station_b", "", false, "row-level security",
         "UPDATE stations SET db_role = 'station_b'", 86400000},
        {"a role without the rights", "bare", "", false, "permission denied",
         StationRoleSql("bare", "pz").substr(StationRoleSql("bare", "pz").find("GRANT")), 86400000},
        {"a newer central schema", "station_a", "UPDATE pendra_schema SET version = 99", false, "version 99",
         "UPDATE pendra_schema SET version = " + version, 86400000},
        {"a newer central schema, told again after its interval", "station_a", "UPDATE pendra_schema SET version = 99",
         false, "version 99", "UPDATE pendra_schema SET version = " + version, 200},
        {"a stopped server", "station_a", "", true, "", "", 86400000},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Start is called only if the server is not running, so each case begins with a live one
        // whatever the case before did.
        ASSERT_TRUE(server_.Running() || server_.Start()) << server_.Problem();
        // Records go first, then downloads, then stations, so that no row is left pointing to a
        // deleted one. Roles and schema stay for the next case.
        ASSERT_TRUE(server_.Sql("DELETE FROM records; DELETE FROM downloads; DELETE FROM stations"));
        const std::string name = "s" + std::to_string(n++);
        auto archive = MakeArchive(name);
        const std::string folder = folder_.File(name);
        // This file is for History, which learns from it that a central database is in use. The
        // copier below gets its settings directly.
        std::ofstream(folder + "/" + kCentralConfigName) << "central = " << server_.Conninfo(c.role) << "\n";
        bool ok = false;
        ArchiveData(*archive, "VEL-Nori", LocalSeconds(2024, 3, 5, 9), {"R1"}, &ok);
        ASSERT_TRUE(ok);
        archive->Finished();
        if (c.role == "station_b") {  // the id is station_a's first
            // The archive's id is entered under station_a before the copier starts, so station_b
            // finds its own station taken. The mend later hands that row over to station_b.
            ASSERT_TRUE(server_.Sql("INSERT INTO stations (id, name, db_role) VALUES ($1, 'A', 'station_a')", nullptr,
                                    nullptr, "pendra_admin", "", {PgParam::Uuid(StationIdText(archive->Path()))}));
        }
        if (!c.before.empty()) {
            ASSERT_TRUE(server_.Sql(c.before));
        }
        // Only now, because the statements above still need the server.
        if (c.stopServer) server_.Stop();
        CentralCopierSettings settings;
        settings.options = {server_.Conninfo(c.role) + " passfile=" + passfile, "Dock"};
        settings.archivePath = archive->Path();
        // Short waits between tries, 50 to 100 ms, so that six passes are over quickly.
        settings.firstRetryMs = 50;
        settings.longestRetryMs = 100;
        settings.refusalLogEveryMs = c.logEveryMs;
        CopierLog log;
        auto copier = std::make_unique<CentralCopier>(settings, log.Sink());
        ASSERT_TRUE(copier->Start(archive.get()));
        // Six passes meet the same obstacle, which is what makes a count of one below meaningful:
        // the line is not written again at each try.
        ASSERT_TRUE(WaitUntil([&] { return copier->Copied().passes >= 6; })) << log.Text();
        const int refusals = log.Count("ERROR: the central database refuses this station's downloads: ");
        if (c.refusal.empty()) {
            // A stopped server is no refusal. It gets its own line, also just once for all the
            // passes, and the history calls the download not copied.
            EXPECT_EQ(refusals, 0) << log.Text();
            EXPECT_EQ(log.Count("cannot be reached"), 1) << log.Text();
            EXPECT_NE(History(folder).find(", not copied"), std::string::npos);
        } else {
            // With an interval of 200 ms the number of lines depends on timing, so the test waits
            // for at least two. With a day it must be exactly one.
            if (c.logEveryMs < 1000) {
                EXPECT_TRUE(WaitUntil([&] {
                    return log.Count("ERROR: the central database refuses this station's downloads: ") >= 2;
                })) << log.Text();
            } else {
                EXPECT_EQ(refusals, 1) << log.Text();
            }
            EXPECT_EQ(log.Count("cannot be reached"), 0) << log.Text();
            EXPECT_NE(log.Text().find(c.refusal), std::string::npos) << log.Text();
            const std::string history = History(folder);
            // The history has two different words for the two states, and must show the one
            // without the other.
            EXPECT_NE(history.find(", copy refused"), std::string::npos) << history;
            EXPECT_EQ(history.find(", not copied"), std::string::npos) << history;
        }
        // Mended: everything is copied, and the history says nothing more.
        if (c.stopServer) {
            // Starting the server is the whole mend here, as this case has no SQL of its own.
            ASSERT_TRUE(server_.Start()) << server_.Problem();
        } else {
            std::string error;
            ASSERT_TRUE(server_.Sql(c.mend, nullptr, &error)) << error;
        }
        // The line follows the pass that copied the downloads.
        ASSERT_TRUE(WaitUntil([&] { return Pending(*archive) == 0 && log.Count("can be reached again") > 0; }))
            << log.Text();
        // The return is announced once, however many times the copier had failed before.
        EXPECT_EQ(log.Count("can be reached again"), 1) << log.Text();
        const std::string history = History(folder);
        EXPECT_EQ(history.find("copy refused"), std::string::npos) << history;
        EXPECT_EQ(history.find("not copied"), std::string::npos) << history;
    }
}

// With a retention of 10 days, downloads of 5, 15 and 25 days show the three limits: none while a
// server is only awaited, 20 days once refused, and 10 days without a central database.
TEST(CentralRefusalTest, RefusedDownloadsAreKeptTwiceTheRetentionThenRemovedWithALine) {
    struct Case {
        const char* what;
        bool central;  // central.conf names a database
        bool refused;
        std::vector<int> ageDaysLeft;
        const char* notice;  // a part of the notice ("": none about refusals)
    };
    // In the last case a refusal is noted too, but with no central.conf it must not lengthen the
    // time a download is kept, nor lead to a notice.
    const Case cases[] = {
        {"waiting for a server", true, false, {5, 15, 25}, ""},
        {"refused", true, true, {5, 15}, "without their central copy: the central database refuses"},
        {"no central database", false, true, {5}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        ASSERT_TRUE(SaveRetentionDays(folder.path(), 10));
        // The database named need not exist: no copier is started here, and only the fact that one
        // is configured counts.
        if (c.central) std::ofstream(folder.File(kCentralConfigName)) << "central = host=/nowhere dbname=pendra\n";
        const int64_t now = UnixTimeNow();
        {
            // This first archive is only filled, and closed at the end of the block. The removal
            // is seen when the folder is opened again below.
            SqliteRecordArchive archive(folder.path(), now);
            // Each download gets its age as its data, D25, D15 and D5, and starts that many days
            // of 86400 seconds before now.
            for (int age : {25, 15, 5}) {
                bool ok = false;
                ArchiveData(archive, "VEL-Nori", now - int64_t{age} * 86400, {"D" + std::to_string(age)}, &ok);
                ASSERT_TRUE(ok) << archive.LastError();
            }
            archive.Finished();
            ArchiveCopySource source(archive.Path());
            ASSERT_TRUE(source.Open()) << source.LastError();
            if (c.refused) {
                // The refusal is written down in the archive, as a copier would do it, so that the
                // next opening can act on it and quote its reason.
                ASSERT_TRUE(source.NoteRefusal("permission denied for table pendra_schema", now));
            }
        }
        // Opened with the same now, so the ages are exactly 5, 15 and 25 days and do not depend on
        // how long the filling took.
        SqliteRecordArchive archive(folder.path(), now);
        std::string notices;
        // TakeNotice hands out one notice a call and an empty text when there are no more.
        for (std::string n = archive.TakeNotice(); !n.empty(); n = archive.TakeNotice()) notices += n + "\n";
        std::vector<StoredDownload> downloads;
        ASSERT_TRUE(archive.ListDownloads({}, &downloads));
        std::vector<int> left;
        // The age is rounded to the nearest day by adding 43200 seconds, half a day: 15 days and
        // an hour less or more both give 15.
        for (auto it = downloads.rbegin(); it != downloads.rend(); ++it)
            left.push_back(static_cast<int>((now - it->download.startedAt + 43200) / 86400));
        // Sorted, so the comparison does not depend on the order in which the archive lists its
        // downloads.
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.ageDaysLeft) << notices;
        // An empty notice in the table means that no text about the central copy may appear,
        // though other notices are allowed.
        if (*c.notice) {
            EXPECT_NE(notices.find(c.notice), std::string::npos) << notices;
            // The limit is twice the 10 days of retention. Only the download of 25 days is past
            // it, hence one download, and the one of 15 days stays.
            EXPECT_NE(notices.find("1 download older than 20 days"), std::string::npos) << notices;
            EXPECT_NE(notices.find("permission denied for table pendra_schema"), std::string::npos) << notices;
        } else {
            EXPECT_EQ(notices.find("central copy"), std::string::npos) << notices;
        }
    }
}

// A station's ordinary role can take the lock, so the owner's set-up has to cope with one that is
// not released.
TEST_F(CentralTest, ASetUpLockHeldElsewhereIsWaitedForBrieflyAndItsHolderNamed) {
    std::string why;
    // Left at version 1, so that the set-up under test has something to do and a change made
    // despite the lock would show.
    ASSERT_TRUE(CentralCopier::PrepareDatabase(server_.Conninfo(), &why, {10000, 1})) << why;
    MakeStationRole("station3", "p3");
    const std::string passfile = PassFile("*:*:*:station3:p3\n");
    platform::SocketWaiter waiter;
    PgConnection holder;
    ASSERT_TRUE(holder.Connect(server_.Conninfo("station3") + " passfile=" + passfile, waiter, 30000))
        << holder.LastError();
    PgRows pid;
    // An advisory lock of this kind belongs to the session and lasts until it is released or the
    // connection ends. The number must be the key the set-up itself uses, or the held case would
    // not block. The pid is fetched in the same row for the check below.
    ASSERT_TRUE(holder.Execute("SELECT pg_backend_pid(), pg_advisory_lock(5064011)", waiter, 30000, &pid))
        << holder.LastError();
    struct Case {
        const char* what;
        bool held;
    };
    // The held case has to be first: once the lock is free the set-up succeeds, and the database
    // is no longer at version 1.
    for (const Case c : {Case{"held by a station", true}, Case{"let go", false}}) {
        if (!c.held) {
            // Only the connection that took the lock can release it, so this goes through holder
            // as well.
            ASSERT_TRUE(holder.Execute("SELECT pg_advisory_unlock_all()", waiter, 30000));
        }
        const auto start = std::chrono::steady_clock::now();
        // The 0 stands for no particular version, so a set-up that gets the lock goes to the
        // newest.
        const bool done = CentralCopier::PrepareDatabase(server_.Conninfo(), &why, {1000, 0});
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(done, !c.held) << c.what << ": " << why;
        if (c.held) {
            // The pid in the message is the holder's own, which lets the owner find the connection
            // and end it.
            EXPECT_NE(why.find("another connection holds Pendra's set-up lock (pid " + pid.rows[0][0] + ")"),
                      std::string::npos)
                << why;
            // Far more than the set-up should need, to allow for a slow machine. It is there to
            // tell a bounded wait from an endless one.
            EXPECT_LT(took, std::chrono::seconds(20)) << "a bounded wait";
            // A set-up that gave up must have changed nothing.
            EXPECT_EQ(server_.Value("SELECT version FROM pendra_schema"), "1");
        } else {
            EXPECT_EQ(server_.Value("SELECT version FROM pendra_schema"), std::to_string(CentralCopier::SchemaVersion()));
        }
    }
}

}  // namespace
