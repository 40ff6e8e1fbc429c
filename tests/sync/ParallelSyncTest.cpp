// Synchronising several collectors: they download at the same time, and are delivered
// one after another in row order, exactly as one at a time would deliver them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "RecordFile.h"
#include "support/AppFixture.h"
#include "support/SimRecords.h"
#include "sync/RecordArchive.h"

namespace {
using velsim::SimRecord;

std::vector<SimRecord> Numbered(const std::string& prefix, int count) { return NumberedRecords(prefix, count); }

// Builds the file text expected for these records: the data alone with CR LF after each, as the
// settings in these tests deliver it.
std::string Lines(const std::vector<SimRecord>& records) {
    std::string lines;
    for (const auto& r : records) lines += std::string(r.data.begin(), r.data.end()) + "\r\n";
    return lines;
}

// Counts the commands received so far by their first character, and case matters: 'p' is a request
// for one record in normal mode, 'P' the request for a burst. The simulator keeps its list
// growing, so a count covers everything since the collector was attached.
size_t CountOf(velsim::SimulatedCollector& sim, char first) {
    size_t n = 0;
    for (const auto& c : sim.Commands()) n += !c.empty() && c[0] == first;
    return n;
}

// An archive whose commits fail for the downloads of one port, and that tells which
// downloads were committed, marked erased and finished.
class OnePortFailsArchive : public IRecordArchive {
public:
    explicit OnePortFailsArchive(int failingPort) : failingPort_(failingPort) {}
    bool Begin(const ArchivedDownload& download) override {
        std::lock_guard guard(lock_);
        // Remembers the port only until Detach hands the download over; the next Begin overwrites
        // it.
        open_ = download.comPort;
        return true;
    }
    bool Add(const ArchivedRecord&) override { return true; }
    // The archive's own Commit fails for every port. A success can therefore come only from the
    // object that Detach returns, which shows that the job commits through it.
    bool Commit(const std::string&, int64_t, int32_t, int*) override { return false; }
    void Abandon() override {}
    void MarkErased() override {}
    std::string LastError() const override { return "the disk is full"; }
    std::unique_ptr<IDownloadCommit> Detach() override {
        std::lock_guard guard(lock_);
        // The port is copied into the handed-over object. A commit that runs after another
        // collector's Begin thus still judges and names its own port.
        return std::make_unique<Handed>(*this, open_);
    }
    std::vector<std::string> Events() {
        std::lock_guard guard(lock_);
        return events_;
    }

private:
    // Holds a reference to the archive and writes its events there, so the archive must live until
    // the last of these objects is done.
    class Handed : public IDownloadCommit {
    public:
        Handed(OnePortFailsArchive& archive, int port) : archive_(archive), port_(port) {}
        bool Commit(const std::string& outcome, int64_t, int32_t, int* repeats) override {
            *repeats = 0;
            const bool ok = port_ != archive_.failingPort_;
            // The outcome text passed in is recorded beside the commit's own result. "failed ok
            // COM5" therefore means a download that went well and a commit that did not.
            archive_.Note((ok ? "committed " : "failed ") + outcome + " COM" + std::to_string(port_));
            return ok;
        }
        void MarkErased() override { archive_.Note("erased COM" + std::to_string(port_)); }
        void Finished() override { archive_.Note("finished COM" + std::to_string(port_)); }
        std::string LastError() const override { return "the disk is full"; }
        std::string TakeRepairNotice() override { return {}; }

    private:
        OnePortFailsArchive& archive_;
        int port_;
    };
    // Takes the lock because the finishes of several ports can overlap and report at the same
    // time.
    void Note(const std::string& event) {
        std::lock_guard guard(lock_);
        events_.push_back(event);
    }
    const int failingPort_;
    // Guards both open_ and events_; Events returns a copy so that the caller can go through it
    // without holding the lock.
    std::mutex lock_;
    int open_ = 0;
    std::vector<std::string> events_;
};
class ParallelSyncTest : public AppTest {
protected:
    // Three collectors whose lines all go to one file, appended, then erased.
    void SetUpCollectors(char burst) {
        // Ports 3, 5 and 7 become rows 0, 1 and 2 of the device list. The expected file, log and
        // status cells of the tests rest on that order.
        first_ = &AddCollector(3, "QuorVex VEL USB (COM3)", "QVAA000003");
        middle_ = &AddCollector(5, "QuorVex VEL USB (COM5)", "QVAA000005");
        last_ = &AddCollector(7, "QuorVex VEL USB (COM7)", "QVAA000007");
        first_->SetRecords(Numbered("A", 40));
        middle_->SetRecords(Numbered("B", 3));
        last_->SetRecords(Numbered("C", 40));
        CSyncData data;
        g_setPath.Set(kCommonSlot, folder_.File("all.txt"));
        // Append is needed because three deliveries share one file: with replace, each would empty
        // it and only the last collector's lines would remain.
        g_setAppend[kCommonSlot] = '1';
        g_setClearMemory[kCommonSlot] = '1';
        g_setBurst[kCommonSlot] = burst;
        g_settingsSlot = kCommonSlot;
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(data.SaveSettings());
        StartAndWaitForScan();
        ASSERT_EQ(g_listCount, 3);
        // The log is cleared only after this entry has come. Otherwise it could arrive later and
        // upset the tests that compare the whole log.
        WaitFor([&] { return Log().find("Timer happened[3,0]") != std::string::npos; });
        host_->ClearLogText();
    }
    // The job's end-of-job box was shown, whatever its outcome.
    bool Finished() {
        const auto kinds = host_->MessageBoxKinds();
        // A question about creating a folder can also put up a box while the job is running, so a
        // box of that kind does not count as the end.
        return !kinds.empty() && kinds.back() != MessageBoxKind::CreateFolder;
    }
    // The three pointers are null until SetUpCollectors has run, so faults and records can be set
    // only after it.
    velsim::SimulatedCollector* first_ = nullptr;
    velsim::SimulatedCollector* middle_ = nullptr;
    velsim::SimulatedCollector* last_ = nullptr;
    std::unique_ptr<IRecordArchive> archive_;  // outlives the dialog
};
}  // namespace

TEST_F(ParallelSyncTest, DownloadsTogetherAndDeliversInRowOrder) {
    SetUpCollectors('0');  // normal mode: 40 requests each, about 1.6 s
    std::atomic<bool> done{false};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> progressShown{false};
    // Overlap and progress exist only while the job runs, so a second thread samples them every 5
    // ms and keeps what it saw in atomic flags.
    std::thread watcher([&] {
        while (!done) {
            const size_t a = CountOf(*first_, 'p'), c = CountOf(*last_, 'p');
            // Both counts must lie strictly between 0 and 40 in one sample: each download has
            // begun and neither has sent its last request. Two downloads run one after the other
            // could not give such a sample.
            if (a > 0 && a < 40 && c > 0 && c < 40) overlapped = true;
            const std::string status = dlg_->deviceList.Cell(0, kColumnStatus);
            // The final "40/40" is excluded, so only a value from the middle of the download
            // counts. The size test comes before substr, which would throw on a text shorter than
            // the three characters it steps back; "Synchronizing 12/40" has 19.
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
    // The three lines are searched for as one block, so nothing may stand between them, while
    // other entries before or after are allowed.
    EXPECT_NE(log.find("VEL-Palu[000003]: Synchronization has started on and finished[40]\r\n"
                       "VEL-Palu[000005]: Synchronization has started on and finished[3]\r\n"
                       "VEL-Palu[000007]: Synchronization has started on and finished[40]\r\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(first_->EraseCount() + middle_->EraseCount() + last_->EraseCount(), 3);
}

TEST_F(ParallelSyncTest, AFailureOnOnePortLeavesTheOthersUntouched) {
    SetUpCollectors('1');
    // Refuses only the burst request. The count before it is still answered, which is why the log
    // says finished[3] for a collector that delivered nothing.
    middle_->AddFault(*velsim::ParseFault("P:refuse", nullptr));
    RunOnUi([&] { dlg_->OnSyncAll(); });
    ASSERT_TRUE(WaitFor([&] { return Finished(); }, 30000));
    // No line of the B records is in the file, and the C lines follow the A lines directly: the
    // failed port leaves neither a gap nor a part of its data.
    EXPECT_EQ(ReadText(folder_.File("all.txt")), Lines(Numbered("A", 40)) + Lines(Numbered("C", 40)));
    // The whole log is compared, so the error has to stand right behind the line of its own
    // collector and before that of the next row.
    EXPECT_EQ(Log(), "Timer happened[2,2]\r\n"
                     "VEL-Palu[000003]: Synchronization has started on and finished[40]\r\n"
                     "VEL-Palu[000005]: Synchronization has started on and finished[3]\r\n"
                     "ERROR: Transfer from VEL-Palu[000005] failed: the collector refused it; it was not erased\r\n"
                     "VEL-Palu[000007]: Synchronization has started on and finished[40]\r\n");
    EXPECT_EQ(first_->EraseCount(), 1);
    EXPECT_EQ(middle_->EraseCount(), 0);
    // The records are checked as well as the erase count, since keeping them on the collector is
    // what allows another attempt.
    EXPECT_EQ(middle_->Records().size(), 3u);
    EXPECT_EQ(last_->EraseCount(), 1);
    EXPECT_TRUE(dlg_->AnySyncFailed());
    EXPECT_EQ(host_->MessageBoxes().back(),
              "Synchronization has finished with errors: 1 of 3 collectors failed. See the log.");
    EXPECT_EQ(dlg_->deviceList.Cell(1, kColumnStatus), "Failed");
}

namespace {
// The tail of a collector's commands from its burst request on.
std::vector<std::string> CommandsFromBurst(velsim::SimulatedCollector& sim) {
    const std::vector<std::string> all = sim.Commands();
    std::vector<std::string> tail;
    // Walks back from the newest command to the last one that is exactly "P", putting each in
    // front so that the result keeps the order of sending. Without any "P" the whole list comes
    // back.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        tail.insert(tail.begin(), *it);
        if (*it == "P") break;
    }
    return tail;
}
}  // namespace

TEST_F(ParallelSyncTest, ACollectorsFinishOverlapsTheNextDeliveriesAndEachPortKeepsItsOrder) {
    SetUpCollectors('1');
    // The first collector answers its count before the erase 600 ms late, and its closing
    // GMB0 150 ms late: the two after it are delivered, checked and erased meanwhile.
    first_->AddFault(*velsim::ParseFault("N:stall-after=0:stall-ms=600:skip=1", nullptr));
    // With skip=1 the fault above lets the first "N", the count before the download, pass and
    // delays only the second, which is asked before the erase.
    first_->AddFault(*velsim::ParseFault("GMB:stall-after=0:stall-ms=150", nullptr));
    std::atomic<bool> done{false};
    // Stays at -1 until the last collector's erase has been seen, so a run in which the watcher
    // never saw one fails the comparison with 0 too.
    std::atomic<int> firstErasesWhenLastErased{-1};
    std::thread watcher([&] {
        while (!done && firstErasesWhenLastErased < 0) {
            // Read in this order: the first collector's erase seen after the last one's.
            const size_t firstErases = CountOf(*first_, 'E');
            if (CountOf(*last_, 'E') > 0) firstErasesWhenLastErased = static_cast<int>(firstErases);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    RunOnUi([&] { dlg_->OnSyncAll(); });
    ASSERT_TRUE(WaitFor([&] { return Finished(); }, 30000));
    done = true;
    watcher.join();
    EXPECT_EQ(firstErasesWhenLastErased, 0) << "the last collector was erased while the first one's finish still waited";
    EXPECT_EQ(ReadText(folder_.File("all.txt")), Lines(Numbered("A", 40)) + Lines(Numbered("B", 3)) + Lines(Numbered("C", 40)));
    // Each port's commands in the order a one-at-a-time run gives them.
    const std::vector<std::string> order = {"P", "GS0", "N", "E", "GMB0"};
    for (velsim::SimulatedCollector* sim : {first_, middle_, last_}) EXPECT_EQ(CommandsFromBurst(*sim), order);
    // The log in row order, each collector's line whole, although the first finished last.
    EXPECT_EQ(Log(), "Timer happened[2,2]\r\n"
                     "VEL-Palu[000003]: Synchronization has started on and finished[40]\r\n"
                     "VEL-Palu[000005]: Synchronization has started on and finished[3]\r\n"
                     "VEL-Palu[000007]: Synchronization has started on and finished[40]\r\n");
    EXPECT_EQ(first_->EraseCount() + middle_->EraseCount() + last_->EraseCount(), 3);
    EXPECT_EQ(host_->MessageBoxes().back(), "Synchronization has been finished !!!");
}

TEST_F(ParallelSyncTest, AFailedCommitKeepsItsCollectorUnerasedWhileTheOthersGoOn) {
    // The fixture's archive_ owns the object; the raw pointer is kept to read the events at the
    // end. The archive is set before SetUpCollectors starts the scan, so it is in place for the
    // whole run.
    auto* archive = new OnePortFailsArchive(5);
    archive_.reset(archive);
    dlg_->SetArchive(archive);
    SetUpCollectors('1');
    RunOnUi([&] { dlg_->OnSyncAll(); });
    ASSERT_TRUE(WaitFor([&] { return Finished(); }, 30000));
    EXPECT_EQ(first_->EraseCount(), 1);
    EXPECT_EQ(middle_->EraseCount(), 0);
    EXPECT_EQ(middle_->Records().size(), 3u);
    // An erase count of 0 would also result from an erase that was asked for and refused. Counting
    // the commands shows that none was sent.
    EXPECT_EQ(CountOf(*middle_, 'E'), 0u) << "not even asked";
    EXPECT_EQ(last_->EraseCount(), 1);
    // The B lines are in the file although their commit failed: a failed commit takes back no
    // delivery, it only withholds the erase.
    EXPECT_EQ(ReadText(folder_.File("all.txt")), Lines(Numbered("A", 40)) + Lines(Numbered("B", 3)) + Lines(Numbered("C", 40)));
    EXPECT_EQ(Log(), "Timer happened[2,2]\r\n"
                     "VEL-Palu[000003]: Synchronization has started on and finished[40]\r\n"
                     "VEL-Palu[000005]: Synchronization has started on and finished[3]\r\n"
                     "ERROR: The download from VEL-Palu[000005] could not be archived (the disk is full); it was not erased\r\n"
                     "VEL-Palu[000007]: Synchronization has started on and finished[40]\r\n");
    EXPECT_EQ(dlg_->deviceList.Cell(1, kColumnStatus), "Failed");
    EXPECT_EQ(host_->MessageBoxes().back(),
              "Synchronization has finished with errors: 1 of 3 collectors failed. See the log.");
    // Each port's archive calls in their order; the ports' among them in any order.
    std::vector<std::string> events = archive->Events();
    // The finishes of different ports may interleave, so the events are sorted by port and only
    // the order within each port is compared.
    std::vector<std::string> of3, of5, of7;
    for (const std::string& e : events) {
        if (e.ends_with("COM3")) of3.push_back(e);
        if (e.ends_with("COM5")) of5.push_back(e);
        if (e.ends_with("COM7")) of7.push_back(e);
    }
    EXPECT_EQ(of3, (std::vector<std::string>{"committed ok COM3", "erased COM3", "finished COM3"}));
    // Finished comes after a failed commit as well, only "erased" is missing. An archive can
    // therefore rely on Finished to end its work on a download.
    EXPECT_EQ(of5, (std::vector<std::string>{"failed ok COM5", "finished COM5"}));
    EXPECT_EQ(of7, (std::vector<std::string>{"committed ok COM7", "erased COM7", "finished COM7"}));
}

// The program stops while a collector's finish still waits for its count before the erase,
// the collectors after it finished: the stop ends that wait, every port's thread has ended
// once the stop returns, the collector is not erased and its line says why, whole and in
// its row's place.
TEST_F(ParallelSyncTest, AStopDuringAnOverlappedFinishEndsItWithoutAnErase) {
    SetUpCollectors('1');
    // The stall of 20 s is longer than the 10 s allowed for the shutdown below, so a stop that
    // merely sat out the wait would fail the test.
    first_->AddFault(*velsim::ParseFault("N:stall-after=0:stall-ms=20000:skip=1", nullptr));
    RunOnUi([&] { dlg_->OnSyncAll(); });
    // Two "N" commands mean that the first collector is now waiting for its second count, and both
    // others have been erased. Only in this state does the stop meet a single unfinished port.
    ASSERT_TRUE(WaitFor([&] { return CountOf(*first_, 'N') == 2 && last_->EraseCount() == 1 && middle_->EraseCount() == 1; },
                        30000));
    ASSERT_TRUE(WaitFor([&] { return Log().find("VEL-Palu[000007]") != std::string::npos; }, 30000))
        << "the collectors after it are told while it waits";
    const auto start = std::chrono::steady_clock::now();
    dlg_->Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "the stop ended the wait";
    EXPECT_EQ(CountOf(*first_, 'E'), 0u);
    EXPECT_EQ(first_->Records().size(), 40u);
    // The error for row 0 was decided last, at the stop, and still stands before the lines of rows
    // 1 and 2, which were already in the log.
    EXPECT_EQ(Log(), "Timer happened[2,2]\r\n"
                     "VEL-Palu[000003]: Synchronization has started on and finished[40]\r\n"
                     "ERROR: VEL-Palu[000003] did not confirm its record count before the erase; it was not erased\r\n"
                     "VEL-Palu[000005]: Synchronization has started on and finished[3]\r\n"
                     "VEL-Palu[000007]: Synchronization has started on and finished[40]\r\n");
    EXPECT_EQ(dlg_->deviceList.Cell(0, kColumnStatus), "Failed");
    EXPECT_TRUE(dlg_->AnySyncFailed());
}

namespace {
// An archive whose writes of a burst's records while they arrive take long: an export or a
// check of a large archive holds its lock, or the writer writes other collectors' commits.
class SlowEarlyWritesArchive : public IRecordArchive {
public:
    bool Begin(const ArchivedDownload&) override { return true; }
    bool Add(const ArchivedRecord&) override { return true; }
    bool Commit(const std::string&, int64_t, int32_t, int* repeats) override {
        if (repeats) *repeats = 0;
        return true;
    }
    void Abandon() override {}
    void MarkErased() override {}
    std::string LastError() const override { return {}; }
    std::unique_ptr<IDownloadCommit> Detach() override { return std::make_unique<Handed>(); }
    // Hands out the object that takes records while a burst is still arriving. The commit itself
    // is instant in this archive, so all the delay sits in the early writes.
    std::shared_ptr<IReceivedRecords> BeginReceiving(const ArchivedDownload&) override {
        return std::make_shared<SlowWrites>(*this);
    }
    // Written by the thread that does the early write and read by the test, hence atomic.
    std::atomic<int> writes{0};

private:
    class SlowWrites : public IReceivedRecords {
    public:
        explicit SlowWrites(SlowEarlyWritesArchive& archive) : archive_(archive) {}
        Result Write(const std::vector<ArchivedRecord>&) override {
            // Counted before the sleep, so a write that has begun is visible at once.
            ++archive_.writes;
            std::this_thread::sleep_for(std::chrono::seconds(11));
            return Result::Written;
        }

    private:
        SlowEarlyWritesArchive& archive_;
    };
    class Handed : public IDownloadCommit {
    public:
        bool Commit(const std::string&, int64_t, int32_t, int* repeats) override {
            *repeats = 0;
            return true;
        }
        void MarkErased() override {}
        void Finished() override {}
        std::string LastError() const override { return {}; }
        std::string TakeRepairNotice() override { return {}; }
    };
};
}  // namespace

// A write of the records received so far that takes longer than the quiet that ends a block
// (the block has meanwhile arrived whole) must not turn the burst into a failed transfer.
TEST_F(ParallelSyncTest, ABurstWhoseEarlyWriteTakesLongStillCompletes) {
    auto* archive = new SlowEarlyWritesArchive;
    archive_.reset(archive);
    dlg_->SetArchive(archive);
    // The collector is attached by hand because it needs pacing at line rate: the burst must take
    // real time to arrive, or no early write could start while it is under way.
    velsim::CollectorConfig config;
    config.identity = "QVAA000003";
    config.version = "V1.0023";
    config.paceAtLineRate = true;
    velsim::SimulatedCollector& sim = transport_.Attach(3, config);
    // Attaching alone does not announce the port; the device list has to name COM3 too for the
    // scan to find it.
    listed_.push_back({"QuorVex VEL USB (COM3)", "COM3"});
    devices_.Set(listed_);
    sim.SetRecords(Numbered("A", 600));
    CSyncData data;
    g_setPath.Set(kCommonSlot, folder_.File("all.txt"));
    g_setClearMemory[kCommonSlot] = '1';
    g_setBurst[kCommonSlot] = '1';
    g_settingsSlot = kCommonSlot;
    ASSERT_TRUE(data.SaveSettings());
    StartAndWaitForScan();
    RunOnUi([&] { dlg_->OnSyncAll(); });
    // The limit is twice that of the other tests, since one early write alone already takes 11 s.
    ASSERT_TRUE(WaitFor([&] { return Finished(); }, 60000));
    // Without at least one early write the test would pass without having met the delay it is
    // about.
    EXPECT_GE(archive->writes.load(), 1) << "a write while the burst arrived";
    EXPECT_EQ(sim.EraseCount(), 1) << Log();
    // Compared inside EXPECT_TRUE so that a failure does not print two texts of 600 lines.
    EXPECT_TRUE(ReadText(folder_.File("all.txt")) == Lines(Numbered("A", 600))) << "every line delivered";
}
