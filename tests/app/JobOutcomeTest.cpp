// The end of a "Synchronize all" job as the user sees it: its box, and each row's Status.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "RecordFile.h"
#include "support/AppFixture.h"
#include "support/SimRecords.h"

namespace {
velsim::SimRecord Normal(const std::string& data) { return NormalRecord(data); }

struct Collector {
    int records;        // stored records (0: an empty collector)
    const char* fault;  // "" or a vel-sim fault during the download
};

struct OutcomeCase {
    const char* name;
    std::vector<Collector> collectors;
    const char* box;
    MessageBoxKind kind;
    std::vector<std::string> statuses;  // each row's Status afterwards
    std::vector<std::string> notifications;  // what the desktop was told
};

class RecordingNotifier : public IDesktopNotifier {
public:
    void Notify(const std::string& summary, const std::string& body) override {
        std::lock_guard guard(lock_);
        told_.push_back(summary + ": " + body);
    }
    std::vector<std::string> Told() {
        std::lock_guard guard(lock_);
        return told_;
    }

private:
    std::mutex lock_;
    std::vector<std::string> told_;
};

class JobOutcomeTest : public AppTest, public testing::WithParamInterface<OutcomeCase> {};

TEST_P(JobOutcomeTest, TheBoxAndTheRowsTellHowTheJobEnded) {
    const OutcomeCase& c = GetParam();
    std::vector<velsim::SimulatedCollector*> sims;
    for (size_t i = 0; i < c.collectors.size(); ++i) {
        const int port = 3 + static_cast<int>(i);
        auto& sim = AddCollector(port, "Bluetooth serial port", "QVAA000" + std::to_string(port));
        std::vector<velsim::SimRecord> records;
        for (int r = 0; r < c.collectors[i].records; ++r) records.push_back(Normal("R" + std::to_string(r)));
        sim.SetRecords(records);
        if (*c.collectors[i].fault) sim.AddFault(*velsim::ParseFault(c.collectors[i].fault, nullptr));
        sims.push_back(&sim);
    }
    CSyncData data;  // loads the common settings: changed after it
    g_setPath.Set(kCommonSlot, folder_.File("sn_timestamp.txt"));
    g_settingsSlot = kCommonSlot;
    ASSERT_TRUE(data.SaveSettings());
    RecordingNotifier notifier;
    dlg_->SetNotifier(&notifier);
    StartAndWaitForScan();
    RunOnUi([&] { dlg_->OnSyncAll(); });
    // The job's box: the first after the default folder's prompt, which comes first.
    const auto jobBox = [&] {
        const auto kinds = host_->MessageBoxKinds();
        return static_cast<size_t>(
            std::find_if(kinds.begin(), kinds.end(), [](MessageBoxKind k) { return k != MessageBoxKind::CreateFolder; }) -
            kinds.begin());
    };
    ASSERT_TRUE(WaitFor([&] { return jobBox() < host_->MessageBoxes().size(); }, 30000)) << Log();
    EXPECT_EQ(host_->MessageBoxes()[jobBox()], c.box) << Log();
    EXPECT_EQ(host_->MessageBoxKinds()[jobBox()], c.kind);
    std::vector<std::string> statuses;
    for (int row = 0; row < g_listCount; ++row) statuses.push_back(dlg_->deviceList.Cell(row, kColumnStatus));
    EXPECT_EQ(statuses, c.statuses);
    EXPECT_EQ(notifier.Told(), c.notifications) << "told before the box";
    EXPECT_EQ(dlg_->AnySyncFailed(), c.kind != MessageBoxKind::Finished && !c.collectors.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, JobOutcomeTest,
    testing::Values(
        OutcomeCase{"every_collector_synchronised", {{3, ""}, {2, ""}}, "Synchronization has been finished !!!",
                    MessageBoxKind::Finished, {"Connected", "Connected"}, {"Pendra: 2 collectors synchronised"}},
        OutcomeCase{"an_empty_collector_counts_as_success", {{3, ""}, {0, ""}}, "Synchronization has been finished !!!",
                    MessageBoxKind::Finished, {"Connected", "Connected"}, {"Pendra: 2 collectors synchronised"}},
        OutcomeCase{"one_of_three_failed",
                    {{3, ""}, {2, "P:refuse"}, {1, ""}},
                    "Synchronization has finished with errors: 1 of 3 collectors failed. See the log.",
                    MessageBoxKind::Error,
                    {"Connected", "Failed", "Connected"},
                    {"Pendra: 3 collectors synchronised, 1 failed: VEL-Palu[0004]"}},
        OutcomeCase{"a_collector_whose_count_fails", {{2, "N:refuse"}},
                    "Synchronization has finished with errors: 1 of 1 collector failed. See the log.",
                    MessageBoxKind::Error, {"Failed"},
                    {"Pendra: 1 collector synchronised, 1 failed: VEL-Palu[0003]"}},
        OutcomeCase{"nothing_found", {}, "No collector was found.", MessageBoxKind::Error, {}, {}}),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

// The desktop is told at most three failed names, in printable ASCII only, and never more
// than a bounded text whatever a collector calls itself.
TEST(NotificationTextTest, NamesAFewFailuresAndKeepsTheTextSafe) {
    const std::vector<std::string> five = {"A", "B", "C", "D", "E"};
    struct Case {
        std::string text, expected;
    };
    const Case cases[] = {
        {JobNotificationText(1, {}), "1 collector synchronised"},
        {JobNotificationText(5, five), "5 collectors synchronised, 5 failed: A, B, C and 2 more"},
        {NotificationSafeText("VEL-\x01Nori[\xC3\xA4]\n"), "VEL-?Nori[??]?"},
        {NotificationSafeText(std::string(5000, 'x')), std::string(kMaxNotificationText, 'x')},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

// "Failed" stays in the row until its next synchronisation, which shows its own outcome: a
// good one, or one that finds the collector empty (no failure either), gives "Connected"
// back; alone and in a job of two.
TEST_F(AppTest, AFailedRowShowsConnectedAgainAfterAGoodSynchronisation) {
    struct Case {
        const char* name;
        bool job;           // in a job of two (else alone)
        bool emptied;       // the collector is empty at its next synchronisation
        std::string lines;  // in the file afterwards
    };
    const Case cases[] = {
        {"alone, records", false, false, "A\r\n"},
        {"alone, empty", false, true, ""},
        {"job of two, records", true, false, "B\r\nA\r\nB\r\n"},
        {"job of two, empty", true, true, "B\r\nB\r\n"},
    };
    CSyncData data;
    g_setPath.Set(kCommonSlot, folder_.File("out.txt"));
    g_setAppend[kCommonSlot] = '1';
    g_setClearMemory[kCommonSlot] = '0';
    g_settingsSlot = kCommonSlot;
    ASSERT_TRUE(data.SaveSettings());
    auto& sim = AddCollector(3, "Bluetooth serial port", "QVAA0003");
    auto& other = AddCollector(4, "Bluetooth serial port", "QVAA0004");
    StartAndWaitForScan();
    ASSERT_EQ(g_listCount, 2) << Log();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(folder_.File("out.txt"));
        sim.SetRecords({Normal("A")});
        other.SetRecords({Normal("B")});
        sim.AddFault(*velsim::ParseFault("P:refuse:times=1", nullptr));
        const std::vector<int> ports = c.job ? std::vector<int>{3, 4} : std::vector<int>{3};
        dlg_->SyncPorts(ports);
        ASSERT_EQ(dlg_->deviceList.Cell(0, kColumnStatus), "Failed") << Log();
        if (c.emptied) sim.SetRecords({});
        dlg_->SyncPorts(ports);
        EXPECT_EQ(dlg_->deviceList.Cell(0, kColumnStatus), "Connected") << Log();
        EXPECT_EQ(dlg_->deviceList.Cell(1, kColumnStatus), "Connected") << Log();
        EXPECT_EQ(ReadText(folder_.File("out.txt")), c.lines) << Log();
    }
}
}  // namespace
