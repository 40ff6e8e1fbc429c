#include "sync/ArchiveWhileReceiving.h"

#include <utility>

#include "device/CollectorForm.h"
#include "device/DeviceComm.h"
#include "sync/RecordDecoder.h"
#include "sync/RecordToArchive.h"

namespace {
// Bounds of one look: the bytes taken (so a burst that arrives all at once is not copied
// whole) and the records made. Records are written once this many wait, by whole statements
// of the archive's (each write has a cost of its own, a statement's preparing and its
// transaction): at line rate about every 400 ms.
constexpr int32_t kBytesPerLook = 16 * 1024;
constexpr size_t kRecordsPerLook = 256;
constexpr size_t kRecordsPerWrite = 256;
constexpr size_t kRecordsPerStatement = 64;
}  // namespace

CArchiveWhileReceiving::CArchiveWhileReceiving(IRecordArchive& archive, CSyncData& syncData, int port,
                                               const SlotSettings& settings, ArchivedDownload download, int32_t count)
    : archive_(archive),
      syncData_(syncData),
      port_(port),
      settings_(settings),
      download_(std::move(download)),
      count_(count),
      longLength_(CollectorFormOf(port).longLength),
      passOver_(SlotSettings::OnOnlyIfOne(settings.burst)) {}

void CArchiveWhileReceiving::Look() {
    if (ended_ || (made_ >= count_ && waiting_.empty())) return;
    if (window_.size() < static_cast<size_t>(kBytesPerLook)) {
        const size_t kept = window_.size();
        window_.resize(kept + kBytesPerLook);
        const int32_t from = windowAt_ + static_cast<int32_t>(kept);
        const int32_t copied = g_device.CopyArrivingBurst(port_, from, kBytesPerLook, window_.data() + kept);
        window_.resize(kept + static_cast<size_t>(copied));
    }
    int32_t pos = 0;
    while (made_ < count_ && waiting_.size() < kRecordsPerLook) {
        const int32_t start = pos;
        const DecodeResult why =
            DecodeRecordFrom(window_.data(), static_cast<int32_t>(window_.size()), longLength_, passOver_, pos);
        if (why == DecodeResult::PastBlockEnd) break;  // its bytes have not all arrived
        if (pos <= start) {
            // A record that never moves on is left to the delivery, with all after it.
            ended_ = true;
            break;
        }
        ArchivedRecord record;
        record.index = made_++;
        record.raw.assign(window_.begin() + start, window_.begin() + pos);
        FillArchivedRecord(syncData_, port_, settings_, why, record);
        waiting_.push_back(std::move(record));
    }
    window_.erase(window_.begin(), window_.begin() + pos);
    windowAt_ += pos;
    const bool last = made_ >= count_ || ended_;
    if (waiting_.empty() || (waiting_.size() < kRecordsPerWrite && !last)) return;
    const auto n = static_cast<ptrdiff_t>(last ? waiting_.size()
                                               : waiting_.size() / kRecordsPerStatement * kRecordsPerStatement);
    if (!received_) received_ = archive_.BeginReceiving(download_);
    const IReceivedRecords::Result result =
        !received_ ? IReceivedRecords::Result::Refused
        : n == static_cast<ptrdiff_t>(waiting_.size())
            ? received_->Write(waiting_)
            : received_->Write(std::vector<ArchivedRecord>(waiting_.begin(), waiting_.begin() + n));
    if (result == IReceivedRecords::Result::Written) {
        written_ += static_cast<int32_t>(n);
        waiting_.erase(waiting_.begin(), waiting_.begin() + n);
    } else if (result == IReceivedRecords::Result::Refused) {
        ended_ = true;  // the commit writes them all
    }
    // Busy: they wait for the next look (which makes no more meanwhile than a look holds).
    if (ended_) {
        waiting_ = {};
        window_ = {};
    }
}
