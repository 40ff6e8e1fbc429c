// Two collectors sending records on their own while synchronisations, Bluetooth checks and
// refreshes run at the same time: no record is lost or written twice.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>

#include "support/AppFixture.h"
#include "support/LineCount.h"

namespace {
// Runs two simulated collectors against the dialog for eight seconds, then reconciles the output
// file with what was sent. Each collector starts with 20 stored S lines, and one thread per port
// pushes numbered P lines while the main loop starts synchronisations, Bluetooth checks and
// refreshes. The threads are joined and the open requests drained before a last synchronisation.
// Each text names its port and number, so its line can be counted; a push that crossed a command
// may be missing but not doubled.
velsim::SimRecord Record(const std::string& data) {
    velsim::SimRecord r;
    r.type = 1;
    r.data.assign(data.begin(), data.end());
    r.stamp = velsim::PackStamp(2024, 3, 5, 14, 7, 9);
    return r;
}
}  // namespace

using StressTest = AppTest;

TEST_F(StressTest, PushesSynchronisationsChecksAndRefreshesTogether) {
    const int ports[] = {3, 4};
    std::map<int, velsim::SimulatedCollector*> sims;
    for (int port : ports) {
        sims[port] = &AddCollector(port, "Bluetooth serial port " + std::to_string(port),
                                   "QVAA00000" + std::to_string(port));
        std::vector<velsim::SimRecord> stored;
        for (int i = 0; i < 20; ++i) stored.push_back(Record("S" + std::to_string(port) + "-" + std::to_string(i)));
        sims[port]->SetRecords(stored);
    }
    {
        CSyncData data;
        g_setPath.Set(kCommonSlot, folder_.File("stress.txt"));
        // Append keeps earlier lines when a later synchronisation writes to the same file, and
        // clearing the memory keeps stored records from being downloaded again; the count of one
        // per line rests on both.
        g_setAppend[kCommonSlot] = '1';
        g_setClearMemory[kCommonSlot] = '1';
        g_settingsSlot = kCommonSlot;
        ASSERT_TRUE(data.SaveSettings());
    }
    StartAndWaitForScan();
    ASSERT_EQ(g_listCount, 2);
    g_setBurst[4] = '0';  // one in each download mode

    std::atomic<bool> stop{false};
    std::map<int, int> pushed = {{3, 0}, {4, 0}};  // every entry made before the threads start
    std::vector<std::thread> pushers;
    for (int port : ports) {
        pushers.emplace_back([&, port] {
            // Seeded by port, so each thread repeats its own sequence of pauses from run to run,
            // 30 to 89 ms.
            std::mt19937 random(port);
            int n = 0;
            while (!stop) {
                sims[port]->PushRecord(Record("P" + std::to_string(port) + "-" + std::to_string(n++)));
                std::this_thread::sleep_for(std::chrono::milliseconds(30 + random() % 60));
            }
            // Written once, to this thread's own entry, and read only after join, so a plain int
            // needs no lock.
            pushed[port] = n;
        });
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    // About 80 ticks at most: synchronisations at 0, 4, 8, checks at 1, 4, 7, refreshes at 5, 15,
    // 25, so tick 4 asks for two at once.
    for (int tick = 0; std::chrono::steady_clock::now() < end; ++tick) {
        if (tick % 4 == 0) RunOnUi([&] { dlg_->OnSyncAll(); });
        if (tick % 3 == 1) {
            g_btCheckRequest = 1;
            WakeWorkers();
        }
        if (tick % 10 == 5) RunOnUi([&] { dlg_->OnRefreshConnection(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop = true;
    for (auto& t : pushers) t.join();
    // Let the last pushes, jobs and checks run out, then one more synchronisation.
    ASSERT_TRUE(WaitFor([] { return g_syncRequest == 0 && g_btCheckRequest == 0; }, 30000));
    // Counted before the synchronisation starts, so that the wait sees a box added after it and
    // not an earlier one.
    const size_t boxes = host_->MessageBoxes().size();
    RunOnUi([&] { dlg_->OnSyncAll(); });
    ASSERT_TRUE(WaitFor([&] { return host_->MessageBoxes().size() > boxes; }, 30000));
    ASSERT_TRUE(WaitFor([] { return g_syncRequest == 0; }, 30000));
    // The last pushes may still be on their way (a slow machine, Wine): wait until every push
    // that met no command is in the file, or the deadline tells of a lost one below.
    auto allPushesArrived = [&] {
        const auto now = CountLines(ReadText(folder_.File("stress.txt")));
        for (int port : ports) {
            const auto crossed = sims[port]->CrossedPushes();
            for (int n = 0; n < pushed[port]; ++n) {
                // n is both the number in the line's text and the push's index in CrossedPushes;
                // this holds because one thread per port pushes, counting from 0.
                if (std::find(crossed.begin(), crossed.end(), n) == crossed.end() &&
                    !now.count("P" + std::to_string(port) + "-" + std::to_string(n)))
                    return false;
            }
        }
        return true;
    };
    // The result is not tested here: after a timeout the checks below name the lines that are
    // missing.
    WaitFor(allPushesArrived, 30000);

    const auto lines = CountLines(ReadText(folder_.File("stress.txt")));
    for (int port : ports) {
        EXPECT_TRUE(sims[port]->Records().empty()) << "every stored record was downloaded and erased";
        for (int i = 0; i < 20; ++i) {
            const std::string line = "S" + std::to_string(port) + "-" + std::to_string(i);
            EXPECT_EQ(lines.count(line) ? lines.at(line) : 0, 1) << line;
        }
        const auto crossed = sims[port]->CrossedPushes();
        for (int n = 0; n < pushed[port]; ++n) {
            const std::string line = "P" + std::to_string(port) + "-" + std::to_string(n);
            const int count = lines.count(line) ? lines.at(line) : 0;
            if (std::find(crossed.begin(), crossed.end(), n) != crossed.end()) {
                EXPECT_LE(count, 1) << line << " crossed a command on the line";
            } else {
                EXPECT_EQ(count, 1) << line;
            }
        }
        RecordProperty("pushes_on_COM" + std::to_string(port), pushed[port]);
        RecordProperty("crossed_on_COM" + std::to_string(port), static_cast<int>(crossed.size()));
    }
    // Goes through the file's own lines, so a doubled line that neither loop above asks for fails
    // too.
    for (const auto& [line, count] : lines) EXPECT_EQ(count, 1) << "written twice: " << line;
}
