// One synchronisation of one port, from its checks to its outcome: the port, the copy of
// its slot's settings it works from, the blocks it downloaded (kept in memory until they
// are delivered) and how each step ended. A job of several ports downloads them all at
// once, each into its own object, and then delivers them one after another in row order.
// The outcome of its delivery (records missed, a failed write, the archive's transaction) is
// noted here by the record path.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/DeviceComm.h"
#include "settings/SettingsTable.h"
#include "sync/RecordArchive.h"

struct DownloadedBlock {
    std::shared_ptr<uint8_t[]> owner;  // keeps `data` alive (a port's set-aside buffer)
    std::vector<uint8_t> copy;         // or the block's own bytes
    const uint8_t* data = nullptr;
    int32_t length = 0;
};

// The index of the record of each line delivered, in line order, kept as runs of consecutive
// records (a download's lines mostly are one run): a few bytes a download, not 4 a line.
class LineRecords {
public:
    void clear() {
        runs_.clear();
        count_ = 0;
    }
    size_t size() const { return count_; }
    void push_back(int32_t record) {
        if (runs_.empty() || record != (*this)[count_ - 1] + 1) runs_.push_back({count_, record});
        ++count_;
    }
    // The record of line `line` (< size()).
    int32_t operator[](size_t line) const {
        auto run = std::upper_bound(runs_.begin(), runs_.end(), line,
                                    [](size_t l, const Run& r) { return l < r.firstLine; });
        --run;
        return run->firstRecord + static_cast<int32_t>(line - run->firstLine);
    }

private:
    struct Run {
        size_t firstLine;
        int32_t firstRecord;
    };
    std::vector<Run> runs_;
    size_t count_ = 0;
};

struct CPortSynchronization {
    explicit CPortSynchronization(int port) : port(port) {}

    int port;
    SlotSettings settings;
    int64_t startedAt = 0;   // when the synchronisation began (seconds since 1970 UTC)
    int32_t received = 0;    // records received whole so far
    // The checks before the download: kResultOk, or the code to report (not connected,
    // no records, no count, an impossible count).
    int checkCode = 0;
    CountOutcome countFailure = CountOutcome::Counted;
    // The download: kResultOk, or kResultTransferFailed with the error line it gave.
    int transferResult = 0;
    std::vector<DownloadedBlock> blocks;  // one burst block, or one block per record
    std::vector<std::string> errors;      // error lines of the download, logged at delivery

    // The delivery, as the record path notes it (a pushed record has an object of its own).
    // A record could not be decoded or its line did not fit: it was not delivered, so the
    // collector must not be erased.
    bool recordsMissed = false;
    int32_t recordsUnread = 0;
    // The block held more than the records the collector reported.
    bool extraData = false;
    // A line did not reach the file or the window, or the file's close failed: the download
    // stops as a failed transfer.
    bool writeFailed = false;
    // The index of each record whose line went into the destination, in order; and the
    // first record whose line did not reach the destination (-1: none).
    LineRecords lineRecords;
    int32_t firstUndelivered = -1;
    // Some record's barcode data held a zero byte, where its line's data was cut.
    std::vector<int32_t> dataCut;
    // The archive's transaction of the delivery: open, for a pushed record, the index of the
    // next record, the lines delivered, the records delivered before (of an earlier download
    // not erased since) and why the archive failed.
    bool archiving = false;
    // Its destination was prepared for this delivery (an interrupted job's download never
    // reaches it, and the destination still names the delivery before).
    bool destinationPrepared = false;
    bool archivePushed = false;
    int32_t archiveIndex = 0;
    int32_t linesDelivered = 0;
    int repeats = 0;
    std::string archiveError;
    // Of a burst, its records written to the archive while they arrived (none: none were).
    std::shared_ptr<IReceivedRecords> receivedEarly;
    // The download's records handed over for their commit after the delivery (none: not
    // archived).
    std::unique_ptr<IDownloadCommit> archived;
    // What the delivery left for the rest of the synchronisation: its result code, whether
    // the program's stop cut it short; and how the synchronisation ended.
    int deliveryResult = 0;
    bool interrupted = false;
    bool failed = false;
    bool eraseFailed = false;
    // Error lines, written after the finished line so that each stands on a line of its
    // own; of them, notices that fail nothing (an archive repaired, a record's data cut at a
    // zero byte: every record was still delivered as its line).
    std::vector<std::string> queuedErrors;
    int queuedNotices = 0;
};
