// Synchronising several collectors: they download at the same time, and are delivered
// one after another in row order, exactly as one at a time would deliver them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "RecordFile.h"
#include "support/AppFixture.h"
#include "support/SimRecords.h"

namespace {
using velsim::SimRecord;

std::vector<SimRecord> Numbered(const std::string& prefix, int count) { return NumberedRecords(prefix, count); }

std::string Lines(const std::vector<SimRecord>& records) {
    std::string lines;
    for (const auto& r : records) lines += std::string(r.data.begin(), r.data.end()) + "\r\n";
    return lines;
}

size_t CountOf(velsim::SimulatedCollector& sim, char first) {
    size_t n = 0;
    for (const auto& c : sim.Commands()) n += !c.empty() && c[0] == first;
    return n;
}

class ParallelSyncTest : public AppTest {
protected:
    // Three collectors whose lines all go to one file, appended, then erased.
    void SetUpCollectors(char burst) {
        first_ = &AddCollector(3, "QuorVex VEL USB (COM3)", "QVAA000003");
        middle_ = &AddCollector(5, "QuorVex VEL USB (COM5)", "QVAA000005");
        last_ = &AddCollector(7, "QuorVex VEL USB (COM7)", "QVAA000007");
        first_->SetRecords(Numbered("A", 40));
        middle_->SetRecords(Numbered("B", 3));
        last_->SetRecords(Numbered("C", 40));
        CSyncData data;
        g_setPath.Set(kCommonSlot, folder_.File("all.txt"));
        g_setAppend[kCommonSlot] = '1';
        g_setClearMemory[kCommonSlot] = '1';
        g_setBurst[kCommonSlot] = burst;
        g_settingsSlot = kCommonSlot;
        ASSERT_TRUE(data.SaveSettings());
        StartAndWaitForScan();
        ASSERT_EQ(g_listCount, 3);
        WaitFor([&] { return Log().find("Timer happened[3,0]") != std::string::npos; });
        host_->ClearLogText();
    }
    // The job's end-of-job box was shown, whatever its outcome.
    bool Finished() {
        const auto kinds = host_->MessageBoxKinds();
        return !kinds.empty() && kinds.back() != MessageBoxKind::CreateFolder;
    }
    velsim::SimulatedCollector* first_ = nullptr;
    velsim::SimulatedCollector* middle_ = nullptr;
    velsim::SimulatedCollector* last_ = nullptr;
};
}  // namespace

TEST_F(ParallelSyncTest, DownloadsTogetherAndDeliversInRowOrder) {
    SetUpCollectors('0');  // normal mode: 40 requests each, about 1.6 s
    std::atomic<bool> done{false};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> progressShown{false};
    std::thread watcher([&] {
        while (!done) {
            const size_t a = CountOf(*first_, 'p'), c = CountOf(*last_, 'p');
            if (a > 0 && a < 40 && c > 0 && c < 40) overlapped = true;
            const std::string status = dlg_->deviceList.Cell(0, kColumnStatus);
            if (status.rfind("Synchronizing ", 0) == 0 && status != "Synchronizing 40/40" &&
                status.size() > 16 && status.substr(status.size() - 3) == "/40")
                progressShown = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    RunOnUi([&] { dlg_->OnSyncAll(); });
    ASSERT_TRUE(WaitFor([&] { return Finished(); }, 30000));
    done = true;
    watcher.join();
    EXPECT_TRUE(overlapped) << "the two downloads ran at the same time";
    EXPECT_TRUE(progressShown) << "the row's Status showed the download's progress (\"Synchronizing 12/40\")";
    EXPECT_EQ(dlg_->deviceList.Cell(0, kColumnStatus), "Connected");
    EXPECT_EQ(ReadText(folder_.File("all.txt")), Lines(Numbered("A", 40)) + Lines(Numbered("B", 3)) + Lines(Numbered("C", 40)))
        << "delivered one collector after another, in row order";
    const std::string log = Log();
    EXPECT_NE(log.find("VEL-Palu[000003]: Synchronization has started on and finished[40]\r\n"
                       "VEL-Palu[000005]: Synchronization has started on and finished[3]\r\n"
                       "VEL-Palu[000007]: Synchronization has started on and finished[40]\r\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(first_->EraseCount() + middle_->EraseCount() + last_->EraseCount(), 3);
}

TEST_F(ParallelSyncTest, AFailureOnOnePortLeavesTheOthersUntouched) {
    SetUpCollectors('1');
    middle_->AddFault(*velsim::ParseFault("P:refuse", nullptr));
    RunOnUi([&] { dlg_->OnSyncAll(); });
    ASSERT_TRUE(WaitFor([&] { return Finished(); }, 30000));
    EXPECT_EQ(ReadText(folder_.File("all.txt")), Lines(Numbered("A", 40)) + Lines(Numbered("C", 40)));
    EXPECT_EQ(Log(), "Timer happened[2,2]\r\n"
                     "VEL-Palu[000003]: Synchronization has started on and finished[40]\r\n"
                     "VEL-Palu[000005]: Synchronization has started on and finished[3]\r\n"
                     "ERROR: Transfer from VEL-Palu[000005] failed: the collector refused it; it was not erased\r\n"
                     "VEL-Palu[000007]: Synchronization has started on and finished[40]\r\n");
    EXPECT_EQ(first_->EraseCount(), 1);
    EXPECT_EQ(middle_->EraseCount(), 0);
    EXPECT_EQ(middle_->Records().size(), 3u);
    EXPECT_EQ(last_->EraseCount(), 1);
    EXPECT_TRUE(dlg_->AnySyncFailed());
    EXPECT_EQ(host_->MessageBoxes().back(),
              "Synchronization has finished with errors: 1 of 3 collectors failed. See the log.");
    EXPECT_EQ(dlg_->deviceList.Cell(1, kColumnStatus), "Failed");
}
