// Two stations as a warehouse runs them: each a pendra-sync with its own settings folder and
// a simulated collector on a pseudo-terminal, both copying to one central server over TCP
// with TLS as roles of their own, set up as the README says.
#include <signal.h>

#include <fstream>

#include "RecordFile.h"
#include "central/CentralFixture.h"
#include "e2e/Processes.h"

namespace {

// Each record gets the same type and the same stamp, 5 March 2024 at 14:07:09, so the records of a
// station can be told apart by their data alone.
velsim::SimRecord Scan(const std::string& data) {
    velsim::SimRecord r;
    r.type = 6;
    r.data.assign(data.begin(), data.end());
    r.stamp = velsim::PackStamp(2024, 3, 5, 14, 7, 9);
    return r;
}

// The stations run one after the other through sync, watch and history, and the database is looked
// at as a whole only after both are done.
TEST_F(CentralTest, TwoStationsSynchroniseCollectorsAndEveryRecordArrivesOnceWithItsStation) {
    {
        // This must come before any MakeStationRole: the GRANTs there name the central tables and
        // the function pendra_station_role, and would fail while these do not exist.
        ChildProcess setup(PENDRA_SYNC_BIN, {"--central", server_.Conninfo(), "--central-setup"}, folder_.File("setup.out"));
        ASSERT_EQ(setup.Wait(60000), 0) << setup.Output();
    }
    struct Station {
        std::string name, role, password, identity;
        std::vector<std::string> data;
    };
    const std::vector<Station> stations = {
        {"Dock 1", "dock1", "p-one", "QVBAA1B2C3", {"4006381333931", "96385074", "SHELF-A-017"}},
        {"Dock 2", "dock2", "p-two", "QVBAD4E5F6", {"9783161484100", "PALLET 7"}},
    };
    // Held outside the loop, so that the first station's simulator object lives on while the
    // second station is at work.
    std::vector<std::unique_ptr<ChildProcess>> sims;
    for (size_t i = 0; i < stations.size(); ++i) {
        const Station& s = stations[i];
        MakeStationRole(s.role, s.password);
        const std::string config = folder_.File("config" + std::to_string(i));
        // Each station gets a HOME of its own, so its processes share no files there with the
        // other station or with whoever runs the test.
        const std::string home = folder_.File("home" + std::to_string(i));
        std::filesystem::create_directories(config);
        std::filesystem::create_directories(home);
        // Over TCP, where the test's server takes TLS only: the connection string names no
        // sslmode, and Pendra's default (TLS, SCRAM with channel binding) is what gets through.
        std::ofstream(config + "/central.conf") << "# the office's database\ncentral = " << server_.TcpConninfo(s.role)
                                                << "\nstation = " << s.name << "\n";
        std::vector<velsim::SimRecord> records;
        for (const auto& d : s.data) records.push_back(Scan(d));
        const std::string recordFile = folder_.File("records" + std::to_string(i) + ".txt");
        // The stream is a temporary: it is closed at the end of this statement, so the file is
        // complete before the simulator is started with it.
        std::ofstream(recordFile) << velsim::FormatRecords(records);
        sims.push_back(std::make_unique<ChildProcess>(
            VEL_SIM_BIN, std::vector<std::string>{"--identity", s.identity, "--version", "V1.0025", "--records", recordFile},
            folder_.File("sim" + std::to_string(i) + ".out")));
        // The simulator's first line of output is the path of its pseudo-terminal, which goes into
        // --port below as what stands behind COM5.
        const std::string device = WaitForFirstLine(*sims.back());
        ASSERT_FALSE(device.empty()) << sims.back()->Output();
        const std::vector<std::string> environment = {"HOME=" + home, "PGPASSWORD=" + s.password};
        // The password travels in PGPASSWORD only. It is neither in central.conf nor among the
        // arguments.
        ChildProcess sync(PENDRA_SYNC_BIN, {"--folder", config, "--assume-yes", "--port", "COM5=" + device + ",QuorVex VEL USB collector", "--sync-all"},
                          folder_.File("sync" + std::to_string(i) + ".out"), environment);
        ASSERT_EQ(sync.Wait(60000), 0) << sync.Output();
        EXPECT_EQ(sync.Output().find("ERROR"), std::string::npos) << sync.Output();
        // The next start copies whatever the last run had no time for.
        ChildProcess watch(PENDRA_SYNC_BIN, {"--folder", config, "--watch"}, folder_.File("watch" + std::to_string(i) + ".out"),
                           environment);
        // Two waits come before the signal: one for the start to finish, one for the download to
        // be in the central database. Stopping sooner could end the run before the copy is made.
        EXPECT_TRUE(WaitUntil([&] { return watch.Output().find("Initialization has finished") != std::string::npos; }))
            << watch.Output();
        // Counting by db_role keeps the stations apart: for Dock 2 the download of Dock 1 is there
        // already and must not satisfy the wait.
        EXPECT_TRUE(WaitUntil([&] {
            return Count("SELECT count(*) FROM downloads d JOIN stations s ON s.id = d.station WHERE s.db_role = '" +
                         s.role + "'") == 1;
        })) << watch.Output();
        watch.Signal(SIGTERM);
        // Exit code 0 shows that SIGTERM led to an orderly end and did not simply kill the
        // process.
        EXPECT_EQ(watch.Wait(30000), 0) << watch.Output();
        ChildProcess history(PENDRA_SYNC_BIN, {"--folder", config, "--history"}, folder_.File("history" + std::to_string(i) + ".out"));
        EXPECT_EQ(history.Wait(30000), 0);
        EXPECT_EQ(history.Output().find("not copied"), std::string::npos) << history.Output();
        // The count comes from the station's own data: "3 records" for Dock 1 and "2 records" for
        // Dock 2.
        EXPECT_NE(history.Output().find(std::to_string(s.data.size()) + " records"), std::string::npos) << history.Output();
    }
    for (const Station& s : stations) {
        std::vector<std::vector<std::string>> rows;
        // A record belongs to its download by station and download number together. Ordering by
        // idx puts the rows in the order of s.data, so they can be compared position by position.
        ASSERT_TRUE(server_.Sql("SELECT s.name, d.collector, convert_from(r.data, 'UTF8') FROM records r JOIN downloads d "
                                "USING (station, download) JOIN stations s ON s.id = r.station WHERE s.db_role = $1 "
                                "ORDER BY r.idx",
                                &rows, nullptr, "pendra_admin", "", {PgParam::Text(s.role)}));
        ASSERT_EQ(rows.size(), s.data.size()) << s.name;
        for (size_t i = 0; i < rows.size(); ++i)
            EXPECT_EQ(rows[i], (std::vector<std::string>{s.name, s.identity, s.data[i]})) << s.name;
    }
    // 3 records of Dock 1 and 2 of Dock 2 make 5. Counting without a role also finds rows that
    // ended up under some other station.
    EXPECT_EQ(Count("SELECT count(*) FROM records"), 5) << "every record once";
}

}  // namespace
