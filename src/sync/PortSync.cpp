// Synchronisation of a port and the handling of records a collector pushes on its own.
//
// The record path (destination preparation, decoding, formatting, delivery, close) lets one
// download or one pushed record through at a time. The receive thread never waits for it: a
// pushed block that finds it busy is copied aside and delivered by whoever holds the path,
// right before the path is let go.
//
// A collector is erased only when every record it reported is known to be in its
// destination: the transfer completed, every record was read and delivered whole, the block
// held nothing beyond them, the file is on the disk, and the collector still reports the
// same count right before the erase. Whatever stops that is said in the log.
#include <array>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "sync/SyncEngine.h"

#include "app/DialogHost.h"
#include "device/BlockBuffer.h"
#include "device/CollectorForm.h"
#include "device/DeviceComm.h"
#include "device/PortTables.h"
#include "ports/QVPort.h"
#include "settings/SettingsStorage.h"
#include "settings/SettingsTable.h"
#include "settings/SyncData.h"
#include "sync/DecodedRecord.h"
#include "sync/LineFormat.h"
#include "sync/PortSynchronization.h"
#include "sync/ArchiveWhileReceiving.h"
#include "sync/RecordDecoder.h"
#include "sync/RecordToArchive.h"

namespace {
int64_t UtcSecondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

constexpr int kCountAttempts = 3;
constexpr int kCountRetryMs = 200;

// The most records one burst block could hold.
int32_t MostRecordsInABlock(const CollectorForm& form) { return (kBlockBufferSize - 3) / form.smallestRecord; }

std::string TransferFailureText(TransferOutcome how) {
    switch (how) {
        case TransferOutcome::Complete: return "it completed";
        case TransferOutcome::Refused: return "the collector refused it";
        case TransferOutcome::BadHeader: return "the block's length header cannot be right";
        case TransferOutcome::NoData: return "the collector stopped sending";
        case TransferOutcome::TimedOut: return "it did not complete within its time-out";
        case TransferOutcome::LineDropped: return "the collector was disconnected";
        case TransferOutcome::Aborted: return "the program is stopping";
        case TransferOutcome::SendFailed: return "the request could not be sent";
    }
    return "unknown";
}
}  // namespace

CSyncEngine::CSyncEngine(ISyncShell& shell, CDialogHost* host, CQVPort& ports, CSyncData& syncData, CQVUtil& util,
                         CQVApp& app, const std::atomic<bool>& stopping)
    : shell_(shell),
      host_(host),
      ports_(ports),
      syncData_(syncData),
      stopping_(stopping),
      typing_(app),
      services_{util, app, typing_, [this] { CheckDefaultFolder(*host_); }, stopping} {
    for (const DestinationKind& kind : DestinationKinds()) destinations_.push_back(kind.make(kind, services_));
    file_ = dynamic_cast<FileDestination*>(Destination(kDestFile));
}

bool CSyncEngine::StartPushThread() {
    {
        std::lock_guard guard(deferredLock_);
        pushThreadStop_ = false;
    }
    try {
        pushThread_ = std::thread([this] { DeliverPushedRecords(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void CSyncEngine::StopPushThread() {
    // Records a collector pushed are delivered before the program ends: it sent them once.
    {
        std::lock_guard guard(deferredLock_);
        pushThreadStop_ = true;
    }
    pushArrived_.notify_all();
    if (pushThread_.joinable()) pushThread_.join();
}

void CSyncEngine::RollBackOpenDelivery() {
    for (auto& destination : destinations_) destination->Abandon();  // a delivery cut short by the end
}

bool CSyncEngine::PrepareRecordBuffer(int port) { return PrepareRecordBufferFor(port); }

bool CSyncEngine::DecodeRecord(int port, DecodeResult* why) {
    DecodeResult result;
    if (decodeData_ != nullptr && decodePort_ == port) {
        result = DecodeRecordFrom(decodeData_, decodeLength_, CollectorFormOf(port).longLength,
                                  SlotSettings::OnOnlyIfOne(pathSettings_.burst), readPos);
    } else {
        int32_t stored = g_dataLength[port].load(std::memory_order_acquire);
        if (stored > kBlockBufferSize) stored = kBlockBufferSize;
        result = DecodeRecordFrom(g_dataBuf[port].load(), stored, CollectorFormOf(port).longLength,
                                  SlotSettings::OnOnlyIfOne(pathSettings_.burst), readPos);
    }
    if (why) *why = result;
    return result == DecodeResult::Decoded;
}

void CSyncEngine::DecodeFrom(int port, const uint8_t* data, int32_t length) {
    decodeData_ = data;
    decodeLength_ = length;
    decodePort_ = port;
}

void CSyncEngine::DecodeFromLiveBuffer() {
    decodeData_ = nullptr;
    decodePort_ = -1;
}

bool CSyncEngine::PassesRecordFilter(const SlotSettings& settings) { return ::PassesRecordFilter(settings); }

void CSyncEngine::QueueError(const std::string& line) { delivery_->queuedErrors.push_back(line); }

void CSyncEngine::QueueRepairNotice(CPortSynchronization& sync, const std::string& text) {
    // Told as an error, but the download it concerns went into the new archive: it does not
    // fail the synchronisation.
    sync.queuedErrors.push_back("ERROR: " + text + "\r\n");
    ++sync.queuedNotices;
}

void CSyncEngine::FlushQueuedErrors(CPortSynchronization& sync) {
    for (const auto& line : sync.queuedErrors) shell_.AppendLog(line);
    sync.queuedErrors.clear();
    sync.queuedNotices = 0;
}

void CSyncEngine::BeginRecordPath(CPortSynchronization& delivery) {
    delivery_ = &delivery;
    pathSettings_ = SlotSettings::Capture(delivery.port);
    delivery_->recordsMissed = false;
    delivery_->recordsUnread = 0;
    delivery_->extraData = false;
    delivery_->writeFailed = false;
    delivery_->lineRecords.clear();
    delivery_->firstUndelivered = -1;
    delivery_->dataCut.clear();
    delivery_->queuedErrors.clear();
    delivery_->queuedNotices = 0;
    delivery_->destinationPrepared = false;
}

int CSyncEngine::CheckCollector(CPortSynchronization& sync) {
    const int port = sync.port;
    if (g_portState[port] != kPortOpen) return kResultNotConnected;
    // The collector is empty only when every attempt answered a count of 0; a refusal or
    // silence is no count at all.
    bool everyAnswerCounted = true;
    for (int attempt = 0; attempt < kCountAttempts; ++attempt) {
        if (!g_device.Handshake(port)) return kResultNotConnected;
        CountOutcome how = CountOutcome::Counted;
        g_recordCount[port] = g_device.QueryRecordCount(port, &how);
        if (how != CountOutcome::Counted) {
            everyAnswerCounted = false;
            sync.countFailure = how;
        }
        if (g_recordCount[port] != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kCountRetryMs));
    }
    const int32_t count = g_recordCount[port];
    if (count == 0) return everyAnswerCounted ? kResultNoRecords : kResultCountFailed;
    // No collector holds more records than one block can carry at the smallest record
    // size (nor a count past 2^31); such a count is a damaged reply.
    if (count < 0 || count > MostRecordsInABlock(CollectorFormOf(port))) return kResultCountImpossible;
    return kResultOk;
}

int CSyncEngine::PrepareDestination(int port) {
    const int code = PrepareDestinationOf(pathSettings_.dest, port);
    if (delivery_ != nullptr) delivery_->destinationPrepared = code == kResultOk;
    return code;
}

IDestination* CSyncEngine::Destination(char code) {
    const auto kinds = DestinationKinds();
    for (size_t i = 0; i < kinds.size(); ++i)
        if (kinds[i].code == code) return destinations_[i].get();
    return nullptr;
}

int CSyncEngine::PrepareDestinationOf(char code, int port) {
    IDestination* destination = Destination(code);
    return destination ? destination->Prepare(port, pathSettings_) : kResultUnknownDestination;
}

int CSyncEngine::PrepareSync(int port, bool pushed) {
    if (!pushed) {
        CPortSynchronization sync(port);
        const int code = CheckCollector(sync);
        countFailure_ = sync.countFailure;
        if (code != kResultOk) return code;
    }
    return PrepareDestination(port);
}

bool CSyncEngine::MakeRecordLine(int port, ArchivedRecord& archived, DecodeResult& why) {
    const int32_t start = readPos;
    DecodeRecord(port, &why);
    archived.index = delivery_->archiveIndex++;
    if (delivery_->archiving && decodeData_ != nullptr) {
        // The record's bytes as received: up to where the decode moved on, or the rest of
        // the block when it could not.
        const int32_t end = readPos > start ? readPos : decodeLength_;
        if (start >= 0 && start < end && end <= decodeLength_) archived.raw.assign(decodeData_ + start, decodeData_ + end);
    }
    const RecordMade made = FillArchivedRecord(syncData_, port, pathSettings_, why, archived);
    if (made.unread) {
        delivery_->recordsMissed = true;
        ++delivery_->recordsUnread;
    }
    if (made.dataCut) delivery_->dataCut.push_back(archived.index);
    return made.hasLine;
}

void CSyncEngine::ReportDataCut(int port) {
    // Told as an error, but the record was delivered as its line reads (its text ends at the
    // zero byte; the archive keeps its bytes): it fails nothing, so the collector's erase and
    // the end-of-job box follow the rest of the synchronisation.
    for (int32_t index : delivery_->dataCut) {
        QueueError("ERROR: " + shell_.CollectorName(port) + ": the barcode data of record " + std::to_string(index + 1) +
                   " holds a zero byte; its line holds the data up to that byte\r\n");
        ++delivery_->queuedNotices;
    }
    delivery_->dataCut.clear();
}

void CSyncEngine::NoteUndelivered(int32_t index) {
    if (delivery_->firstUndelivered < 0 || index < delivery_->firstUndelivered) delivery_->firstUndelivered = index;
}

DecodeResult CSyncEngine::HandleOneRecord(int port) {
    DecodeResult why;
    ArchivedRecord archived;
    const bool hasLine = MakeRecordLine(port, archived, why);
    ArchiveRecord(archived);
    if (!hasLine) return why;
    DeliverLine(port);
    if (delivery_->writeFailed) {
        NoteUndelivered(archived.index);
    } else {
        if (IDestination* destination = PathDestination(); destination && destination->TakesLinesBack())
            delivery_->lineRecords.push_back(archived.index);
        ++delivery_->linesDelivered;
    }
    return why;
}

ArchivedDownload CSyncEngine::DownloadToArchive(int port, const SlotSettings& settings, bool pushed,
                                                int64_t startedAt) {
    ArchivedDownload download;
    download.collector = ModelText(port);
    download.shownName = shell_.CollectorName(port);
    download.comPort = port;
    download.pushed = pushed;
    download.startedAt = startedAt;
    // The settings the synchronisation works from: its own copy, not the rows as they are
    // now (a dialog may have saved others meanwhile).
    if (auto record = BuildSettingsRecord(settings)) download.settingsRecord = *record;
    download.destination = settings.dest;
    download.recordCount = pushed ? 1 : g_recordCount[port].load();
    return download;
}

void CSyncEngine::BeginArchive(int port, bool pushed, int64_t startedAt) {
    delivery_->archiving = false;
    delivery_->archivePushed = pushed;
    delivery_->archiveIndex = 0;
    delivery_->linesDelivered = 0;
    delivery_->archiveError.clear();
    if (!archive_) return;
    ArchivedDownload download = DownloadToArchive(port, pathSettings_, pushed, startedAt);
    // A pushed record is archived before its destination is prepared: its path is the
    // settings' until its delivery names the file. A download whose destination was never
    // prepared (a job stopped before its delivery) went nowhere.
    IDestination* destination = PathDestination();
    download.destinationPath = pushed                                            ? pathSettings_.path
                               : destination && delivery_->destinationPrepared ? destination->Where()
                                                                               : std::string();
    delivery_->archiving = archive_->Begin(download);
    if (!delivery_->archiving) delivery_->archiveError = archive_->LastError();
    if (const std::string repair = archive_->TakeRepairNotice(); !repair.empty()) QueueRepairNotice(*delivery_, repair);
}

void CSyncEngine::ArchiveRecord(const ArchivedRecord& record) {
    if (!delivery_->archiving) return;
    if (!archive_->Add(record)) {
        delivery_->archiveError = archive_->LastError();
        archive_->Abandon();
        delivery_->archiving = false;
    }
}

bool CSyncEngine::CommitArchive(const std::string& outcome, int32_t lines) {
    if (!archive_) return true;  // no archive kept: nothing to wait for
    if (!delivery_->archiving) return false;
    delivery_->archiving = false;
    int repeats = 0;
    const bool committed = archive_->Commit(outcome, UtcSecondsNow(), lines, &repeats);
    if (const std::string repair = archive_->TakeRepairNotice(); !repair.empty()) QueueRepairNotice(*delivery_, repair);
    if (!committed) {
        delivery_->archiveError = archive_->LastError();
        return false;
    }
    delivery_->repeats = repeats;
    return true;
}

void CSyncEngine::HandleTransferFailure(CPortSynchronization& sync, int index) {
    const int port = sync.port;
    const TransferOutcome how = g_device.LastTransfer(port);
    if (how == TransferOutcome::Aborted) return;  // the program is stopping
    std::string where = index < 0 ? "" : " at record " + std::to_string(index + 1) + " of " +
                                             std::to_string(g_recordCount[port].load());
    sync.errors.push_back("ERROR: Transfer from " + shell_.CollectorName(port) + " failed" + where + ": " +
                          TransferFailureText(how) + "; it was not erased\r\n");
    // Whatever still comes of the failed block must not be read as a reply or a pushed block.
    if (how == TransferOutcome::LineDropped || how == TransferOutcome::SendFailed) return;
    if (g_device.DiscardUntilQuiet(port, timing::kDiscardQuiet, timing::kDiscardLimit) == QuietOutcome::StillSending) {
        // A port that never goes quiet holds no synchronisation: it is closed now (the
        // commands that follow fail at once) and connected again once this one has ended.
        sync.errors.push_back("ERROR: " + shell_.CollectorName(port) + " kept sending for " +
                              std::to_string(timing::kDiscardLimit / 1000) +
                              " s after the failed transfer; it was disconnected to be connected again\r\n");
        g_device.ClosePort(port);
        ports_.ReconnectAfterSync(port);
    }
}

void CSyncEngine::ShowProgress(int port, int32_t done, int32_t count) {
    shell_.SetStatus(port, "Synchronizing " + std::to_string(done) + "/" + std::to_string(count));
    host_->ShowProgress(shell_.CollectorName(port), done, count);
}

int CSyncEngine::SyncBurst(CPortSynchronization& sync) {
    const int port = sync.port;
    const int32_t count = g_recordCount[port];
    // The records are archived as they arrive, so that the commit after the delivery finds
    // little left to write (many collectors' downloads end together).
    std::optional<CArchiveWhileReceiving> early;
    if (archive_ && count > 0) early.emplace(*archive_, syncData_, port, sync.settings,
                                             DownloadToArchive(port, sync.settings, false, sync.startedAt), count);
    g_device.SendGS(port, true);
    const bool transferred = g_device.BurstTransfer(port, [&](int32_t received, int32_t blockLength) {
        // The records received so far, as far as the bytes of the block tell.
        if (blockLength > 3) {
            sync.received = static_cast<int32_t>(int64_t(count) * (received - 3 < 0 ? 0 : received - 3) / (blockLength - 3));
            ShowProgress(port, sync.received, count);
        }
        if (early && !stopping_) early->Look();
    });
    if (early) sync.receivedEarly = early->Received();
    if (!transferred) HandleTransferFailure(sync, -1);
    g_device.SendGS(port, false);
    if (!transferred) return kResultTransferFailed;
    sync.received = count;
    ShowProgress(port, count, count);
    // The block as it completed, set aside from the port's buffer: a block arriving
    // meanwhile (a pushed one) goes elsewhere.
    CompletedBlock block = TakeCompletedBlock(port);
    DownloadedBlock downloaded;
    if (block.data) {
        downloaded.owner = std::move(block.data);
        downloaded.data = downloaded.owner.get();
        downloaded.length = block.length;
    } else {
        int32_t length = g_dataLength[port].load();
        if (length > kBlockBufferSize) length = kBlockBufferSize;
        const uint8_t* live = g_dataBuf[port].load();
        if (live && length > 0) downloaded.copy.assign(live, live + length);
        downloaded.data = downloaded.copy.data();
        downloaded.length = static_cast<int32_t>(downloaded.copy.size());
    }
    sync.blocks.push_back(std::move(downloaded));
    return kResultOk;
}

int CSyncEngine::SyncNormal(CPortSynchronization& sync) {
    const int port = sync.port;
    g_device.SendGS(port, true);
    const int32_t count = g_recordCount[port];
    int result = kResultOk;
    for (int32_t i = 0; i < count; ++i) {
        if (stopping_) {
            result = kResultTransferFailed;
            break;
        }
        if (!g_device.FetchRecord(port, i)) {
            HandleTransferFailure(sync, i);
            result = kResultTransferFailed;
            break;
        }
        // Each record's block is kept (its bytes copied out of the port's buffer) for the
        // delivery after the download.
        CompletedBlock block = TakeCompletedBlock(port);
        const uint8_t* data = block.data ? block.data.get() : g_dataBuf[port].load();
        int32_t length = block.data ? block.length : g_dataLength[port].load();
        if (length > kBlockBufferSize) length = kBlockBufferSize;
        DownloadedBlock downloaded;
        if (data && length > 0) downloaded.copy.assign(data, data + length);
        downloaded.data = downloaded.copy.data();
        downloaded.length = static_cast<int32_t>(downloaded.copy.size());
        sync.blocks.push_back(std::move(downloaded));
        ReturnSpareBuffer(port, std::move(block.data));
        sync.received = i + 1;
        ShowProgress(port, i + 1, count);
    }
    g_device.SendGS(port, false);
    return result;
}

void CSyncEngine::Download(CPortSynchronization& sync) {
    sync.transferResult = SlotSettings::OnOnlyIfOne(sync.settings.burst) ? SyncBurst(sync) : SyncNormal(sync);
}

void CSyncEngine::DeliverBlocks(CPortSynchronization& sync) {
    const int port = sync.port;
    const int32_t count = g_recordCount[port];
    if (SlotSettings::OnOnlyIfOne(pathSettings_.burst)) {
        if (sync.blocks.empty()) return;
        const DownloadedBlock& block = sync.blocks.front();
        DecodeFrom(port, block.data, block.length);
        readPos = 3;
        int32_t read = 0;
        for (; read < count && !stopping_ && !delivery_->writeFailed; ++read) {
            if (HandleOneRecord(port) == DecodeResult::PastBlockEnd) {
                // The block ends before the counted records do: none of the rest is there.
                delivery_->recordsUnread += count - read - 1;
                break;
            }
        }
        // Records beyond the count (scanned after the count was asked) are neither
        // delivered nor may they be erased. Only a block read to its counted end tells.
        if (read == count && !delivery_->recordsMissed && readPos != block.length) delivery_->extraData = true;
    } else {
        for (const DownloadedBlock& block : sync.blocks) {
            if (stopping_ || delivery_->writeFailed) break;
            DecodeFrom(port, block.data, block.length);
            readPos = 3;
            const DecodeResult how = HandleOneRecord(port);
            if ((how == DecodeResult::Decoded || how == DecodeResult::PassedOver) && readPos != block.length)
                delivery_->extraData = true;
        }
    }
    DecodeFromLiveBuffer();
}

void CSyncEngine::DeliverLine(int port) {
    IDestination* destination = PathDestination();
    if (destination == nullptr || delivery_->writeFailed) return;
    if (!destination->DeliverLine(g_outLine)) {
        // A line that did not reach the file or that the window did not take: the download
        // stops as a failed transfer, so the collector keeps every record.
        delivery_->writeFailed = true;
        QueueError(destination->LineFailedText(shell_.CollectorName(port), delivery_->archivePushed ? 0 : delivery_->linesDelivered + 1));
    }
}

bool CSyncEngine::CloseDestination(int port, bool succeeded) {
    IDestination* destination = PathDestination();
    const DestinationClose close = destination ? destination->Close(succeeded, delivery_->writeFailed) : DestinationClose{};
    if (!close.held) return succeeded && !delivery_->writeFailed;
    if (close.kept) return succeeded;
    if (close.closeFailed) {
        delivery_->writeFailed = true;
        QueueError(destination->LineFailedText(shell_.CollectorName(port), 0));
    }
    if (close.keptLines < delivery_->lineRecords.size()) {
        NoteUndelivered(delivery_->lineRecords[close.keptLines]);
        delivery_->linesDelivered = static_cast<int32_t>(close.keptLines);
    }
    if (close.rollBackFailed)
        QueueError("ERROR: " + shell_.CollectorName(port) + ": " + destination->Where() +
                   " could not be put back as it was before the delivery; it may end in part of a line\r\n");
    return false;
}

std::string CSyncEngine::TypingFailedLine(int port) {
    // The application destination of the settings copy (any other: the last of them).
    IDestination* destination = PathDestination();
    if (destination == nullptr || destination->TakesLinesBack()) destination = destinations_.back().get();
    return destination->LineFailedText(shell_.CollectorName(port), delivery_->archivePushed ? 0 : delivery_->linesDelivered + 1);
}

bool CSyncEngine::CountUnchangedBeforeErase(CPortSynchronization& sync) {
    const int port = sync.port;
    CountOutcome how = CountOutcome::Counted;
    const int32_t now = g_device.QueryRecordCount(port, &how);
    const int32_t downloaded = g_recordCount[port];
    if (how == CountOutcome::Counted && now == downloaded) return true;
    if (how == CountOutcome::Counted) {
        sync.queuedErrors.push_back("ERROR: " + shell_.CollectorName(port) + " holds " + std::to_string(now) +
                                    " records now, " + std::to_string(downloaded) +
                                    " when the download began; it was not erased\r\n");
    } else {
        sync.queuedErrors.push_back("ERROR: " + shell_.CollectorName(port) +
                                    " did not confirm its record count before the erase; it was not erased\r\n");
    }
    return false;
}

void CSyncEngine::DeliverSynchronization(CPortSynchronization& sync) {
    const int port = sync.port;
    host_->ShowProgress(shell_.CollectorName(port), -1, -1);
    delivery_->repeats = 0;
    BeginArchive(port, false, sync.startedAt);
    if (delivery_->archiving && sync.receivedEarly) archive_->TakeReceived(std::move(sync.receivedEarly));
    sync.receivedEarly.reset();
    DeliverBlocks(sync);
    int result = sync.transferResult;
    sync.interrupted = stopping_;
    if (stopping_ || delivery_->writeFailed) result = kResultTransferFailed;
    for (const auto& line : sync.errors) QueueError(line);
    if (!CloseDestination(port, result == kResultOk)) result = kResultTransferFailed;
    // Lines that did not reach the destination (or were taken back out of it) are archived
    // as not delivered.
    if (delivery_->firstUndelivered >= 0 && delivery_->archiving) archive_->MarkNotDelivered(delivery_->firstUndelivered);
    ReportDataCut(port);
    sync.deliveryResult = result;
    // The download's records go to their commit with the rest of the finish, off the record
    // path: the next collector's delivery begins meanwhile.
    if (delivery_->archiving) {
        delivery_->archiving = false;
        sync.archived = archive_->Detach();
        if (!sync.archived) delivery_->archiveError = archive_->LastError();
    }
    sync.blocks.clear();
}

void CSyncEngine::CompleteSynchronization(CPortSynchronization& sync) {
    const int port = sync.port;
    int result = sync.deliveryResult;
    const bool interrupted = sync.interrupted;
    const auto queue = [&](const std::string& line) { sync.queuedErrors.push_back(line); };
    // The download is in the archive (committed, on the disk) before anything may erase the
    // collector; an archive that cannot be written keeps the collector's records.
    bool archived = archive_ == nullptr;  // no archive kept: nothing to wait for
    if (sync.archived) {
        int repeats = 0;
        archived = sync.archived->Commit(interrupted                                     ? "interrupted"
                                         : result == kResultOk && !sync.recordsMissed ? "ok"
                                                                                         : "failed",
                                         UtcSecondsNow(), sync.linesDelivered, &repeats);
        if (const std::string repair = sync.archived->TakeRepairNotice(); !repair.empty()) QueueRepairNotice(sync, repair);
        if (archived) {
            sync.repeats = repeats;
        } else {
            sync.archiveError = sync.archived->LastError();
        }
    }
    repeats_[port] = sync.repeats;
    if (interrupted) {
        // Where the stop found it: in the download, the first record not received whole; in
        // the delivery, the first record not handled.
        const int32_t count = g_recordCount[port];
        const int32_t at = std::min(count, (sync.transferResult != kResultOk ? sync.received : sync.archiveIndex) + 1);
        queue("ERROR: " + shell_.CollectorName(port) + ": Synchronization was interrupted at record " + std::to_string(at) +
              " of " + std::to_string(count) + "; the collector was not erased\r\n");
    }
    if (!archived) {
        queue("ERROR: The download from " + shell_.CollectorName(port) + " could not be archived (" + sync.archiveError +
              "); it was not erased\r\n");
    }
    if (sync.recordsUnread > 0) {
        queue("ERROR: " + std::to_string(sync.recordsUnread) + " of " + std::to_string(g_recordCount[port].load()) +
              " records from " + shell_.CollectorName(port) + " could not be read; it was not erased\r\n");
    }
    if (sync.extraData) {
        queue("ERROR: " + shell_.CollectorName(port) + " sent more than the " + std::to_string(g_recordCount[port].load()) +
              " records it reported (scanned during the download?); it was not erased\r\n");
    }
    bool eraseFailed = false;
    const bool delivered = result == kResultOk && !sync.recordsMissed && !sync.extraData;
    bool erased = false;
    if (delivered && SlotSettings::OnOnlyIfOne(sync.settings.clearMemory)) {
        if (!archived) {
            result = kResultTransferFailed;
        } else if (shell_.SettingsUnread(port)) {
            queue("ERROR: " + shell_.CollectorName(port) + " was not erased: its own settings file could not be read\r\n");
            result = kResultTransferFailed;
        } else if (!CountUnchangedBeforeErase(sync)) {
            result = kResultTransferFailed;
        } else if (!g_device.EraseMemory(port)) {
            eraseFailed = true;
            queue("ERROR: " + shell_.CollectorName(port) + " did not confirm the erase; its records may still be on it\r\n");
        } else {
            erased = true;
        }
    }
    if (sync.archived) {
        if (erased) sync.archived->MarkErased();
        sync.archived->Finished();
        sync.archived.reset();
    }
    sync.failed = result != kResultOk || eraseFailed || sync.recordsMissed || sync.extraData ||
                  sync.queuedErrors.size() > static_cast<size_t>(sync.queuedNotices);
    sync.eraseFailed = eraseFailed;
    // The row tells how its synchronisation ended until the next one begins.
    shell_.SetStatus(port, sync.failed ? "Failed" : "Connected");
    g_device.SendGMB(port, false);
}

void CSyncEngine::LogSynchronization(CPortSynchronization& sync) {
    const int port = sync.port;
    // The collector's line and its error lines go into the log together; what other threads
    // log meanwhile waits for their end, so that nothing splits them.
    shell_.HoldLog();
    shell_.ReportEvent(kEventSyncStarted, port);
    if (sync.eraseFailed) shell_.ReportEvent(kResultTransferFailed, port);
    shell_.ReportEvent(kEventSyncFinished, port);
    if (sync.failed) shell_.CountFailure(port);
    FlushQueuedErrors(sync);
    shell_.ReleaseLog();
}

void CSyncEngine::TellNotSynchronised(int code, int port) {
    shell_.ReportEvent(code, port);
    if (code != kResultNoRecords) {
        shell_.SetStatus(port, "Failed");  // not downloaded, or downloaded and not delivered
        shell_.CountFailure(port);
    } else {
        shell_.SetStatus(port, "Connected");  // an empty collector is no failure
    }
}

void CSyncEngine::FinishSynchronization(CPortSynchronization& sync) {
    DeliverSynchronization(sync);
    CompleteSynchronization(sync);
    LogSynchronization(sync);
}

void CSyncEngine::SyncPort(int port) {
    if (!IsValidPort(port)) return;
    ports_.OnSyncStarted(port);  // waits for a scan's connect or drop of this port to end
    ProvideSpareBuffer(port);
    {
        std::unique_lock path(recordPath_);  // may wait for a pushed record being delivered
        CPortSynchronization sync(port);
        BeginRecordPath(sync);
        sync.settings = pathSettings_;
        sync.startedAt = UtcSecondsNow();
        // One port: its destination is prepared before anything is downloaded, so a
        // destination that cannot be had leaves the collector untouched.
        shell_.CountSynchronisation();
        const int code = PrepareSync(port, false);
        if (code != kResultOk) {
            TellNotSynchronised(code, port);
        } else {
            shell_.SetStatus(port, "Synchronizing");
            Download(sync);
            FinishSynchronization(sync);
        }
        DropSpareBuffer(port);
        ReleaseRecordPath(path);
    }
    ports_.OnSyncEnded(port);
}

void CSyncEngine::SyncPorts(const std::vector<int>& list) {
    if (list.size() == 1) {
        SyncPort(list.front());
        return;
    }
    // Every collector downloads at once, each on its own thread and into its own object
    // (their commands and blocks are independent lines); then the downloads are delivered
    // one after another in row order through the record path, with the files a one-at-a-time
    // run would give. What follows a delivery on its collector (the archive's commit, the
    // count check, the erase, "GMB0") runs on that collector's thread while the next one is
    // delivered; the log takes each collector's lines whole, in row order.
    struct PortJob {
        std::unique_ptr<CPortSynchronization> sync;
        std::thread thread;
        bool downloaded = false;
        bool delivered = false;
        enum class Finish { None, Complete, CloseOnly } finish = Finish::None;
    };
    std::vector<PortJob> jobs;
    std::array<bool, kPortCount> listed{};
    for (int port : list) {
        if (!IsValidPort(port) || listed[port]) continue;  // one synchronisation per port
        listed[port] = true;
        ports_.OnSyncStarted(port);
        ProvideSpareBuffer(port);
        PortJob job;
        job.sync = std::make_unique<CPortSynchronization>(port);
        job.sync->settings = SlotSettings::Capture(port);
        job.sync->startedAt = UtcSecondsNow();
        jobs.push_back(std::move(job));
    }
    /// Guards each job's downloaded, delivered and finish, and logTurn: the row whose log
    /// lines are written next.
    std::mutex stepLock;
    std::condition_variable stepChanged;
    size_t logTurn = 0;
    const auto awaitLogTurn = [&](size_t i) {
        std::unique_lock guard(stepLock);
        stepChanged.wait(guard, [&] { return logTurn == i; });
    };
    const auto passLogTurn = [&] {
        {
            std::lock_guard guard(stepLock);
            ++logTurn;
        }
        stepChanged.notify_all();
    };
    // The end of a collector's synchronisation once it is delivered, on its own port.
    const auto finish = [&](size_t i) {
        PortJob& job = jobs[i];
        CPortSynchronization& s = *job.sync;
        PortJob::Finish what;
        {
            std::unique_lock guard(stepLock);
            stepChanged.wait(guard, [&] { return job.delivered; });
            what = job.finish;
        }
        if (what == PortJob::Finish::Complete) {
            CompleteSynchronization(s);
            awaitLogTurn(i);
            LogSynchronization(s);
            passLogTurn();
        } else if (what == PortJob::Finish::CloseOnly) {
            g_device.SendGMB(s.port, false);
        }
        DropSpareBuffer(s.port);
        ports_.OnSyncEnded(s.port);
    };
    const auto download = [&](size_t i) {
        CPortSynchronization* s = jobs[i].sync.get();
        s->checkCode = CheckCollector(*s);
        if (s->checkCode == kResultOk) {
            shell_.SetStatus(s->port, "Synchronizing");
            Download(*s);
        }
        {
            std::lock_guard guard(stepLock);
            jobs[i].downloaded = true;
        }
        stepChanged.notify_all();
    };
    for (size_t i = 0; i < jobs.size(); ++i) {
        try {
            jobs[i].thread = std::thread([&, i] {
                download(i);
                finish(i);
            });
        } catch (const std::system_error&) {
            download(i);  // no thread to be had: this one downloads (and finishes) here
        }
    }

    for (size_t i = 0; i < jobs.size(); ++i) {
        PortJob& job = jobs[i];
        auto& sync = job.sync;
        const int port = sync->port;
        {
            // Each is delivered as soon as it and every row before it have downloaded.
            std::unique_lock guard(stepLock);
            stepChanged.wait(guard, [&] { return job.downloaded; });
        }
        PortJob::Finish what = PortJob::Finish::None;
        {
            std::unique_lock path(recordPath_);
            BeginRecordPath(*sync);
            pathSettings_ = sync->settings;
            countFailure_ = sync->countFailure;
            int code = sync->checkCode;
            // A download the stop cut short (or that ended as the program stops) is told
            // and archived as interrupted; nothing of it is delivered.
            const bool interrupted = code == kResultOk && stopping_;
            if (code == kResultOk && !interrupted) code = PrepareDestination(port);
            shell_.CountSynchronisation();
            if (interrupted || code == kResultOk) {
                DeliverSynchronization(*sync);
                what = PortJob::Finish::Complete;
            } else {
                // Told in its row's turn, while the record path still holds what the line
                // names (the destination, the count's failure).
                awaitLogTurn(i);
                TellNotSynchronised(code, port);
                passLogTurn();
                sync->blocks.clear();
                if (sync->checkCode == kResultOk) what = PortJob::Finish::CloseOnly;
            }
            ReleaseRecordPath(path);
        }
        {
            std::lock_guard guard(stepLock);
            job.finish = what;
            job.delivered = true;
        }
        stepChanged.notify_all();
        if (!job.thread.joinable()) finish(i);
    }
    // The job ends (its outcome, its box) once every collector has finished.
    for (PortJob& job : jobs)
        if (job.thread.joinable()) job.thread.join();
}

void CSyncEngine::ReleaseRecordPath(std::unique_lock<std::mutex>& path) {
    for (;;) {
        DeferredPush push;
        {
            std::lock_guard guard(deferredLock_);
            if (deferred_.empty()) {
                // Let go while no pushed block can slip into the queue unseen: a block that
                // finds the path busy is queued under deferredLock_.
                delivery_ = &idle_;
                path.unlock();
                return;
            }
            push = std::move(deferred_.front());
            deferred_.pop_front();
        }
        DecodeFrom(push.port, push.block.data(), static_cast<int32_t>(push.block.size()));
        HandlePushedRecord(push.port);
        DecodeFromLiveBuffer();
        delivery_ = &idle_;
    }
}

void CSyncEngine::HandlePushedRecord(int port) {
    CPortSynchronization pushed(port);
    BeginRecordPath(pushed);
    // The record is in the archive before anything else is tried: the collector sent it
    // once, and a destination that cannot be had must not lose it. It is archived as not
    // delivered until its delivery is confirmed.
    BeginArchive(port, true, UtcSecondsNow());
    readPos = 3;
    DecodeResult why;
    ArchivedRecord archived;
    const bool hasLine = MakeRecordLine(port, archived, why);
    if (hasLine) archived.fate = ArchivedFate::NotDelivered;
    ArchiveRecord(archived);
    const bool wasArchiving = delivery_->archiving;
    const bool inArchive = wasArchiving && CommitArchive(hasLine || delivery_->recordsUnread > 0 ? "failed" : "ok", 0);
    const std::string name = shell_.CollectorName(port);
    const std::string notArchived = archive_ && !inArchive ? " could not be archived (" + delivery_->archiveError + ")" : "";
    if (delivery_->recordsUnread > 0) {
        QueueError("ERROR: A record pushed by " + name + " could not be read\r\n");
        shell_.PushedRecordNotDelivered(port);
    }
    if (!hasLine) {
        if (!notArchived.empty()) QueueError("ERROR: A record pushed by " + name + notArchived + "\r\n");
        if (archive_) archive_->Finished();
        FlushQueuedErrors(*delivery_);
        return;
    }
    const int code = PrepareDestination(port);
    bool delivered = false;
    if (code != kResultOk) {
        shell_.ReportEvent(code, port);
    } else {
        DeliverLine(port);
        delivered = CloseDestination(port, !delivery_->writeFailed);
    }
    ReportDataCut(port);
    if (!delivered) shell_.PushedRecordNotDelivered(port);
    if (delivered) {
        ++delivery_->linesDelivered;
        IDestination* destination = PathDestination();
        const std::string where = destination ? destination->Where() : std::string();
        if (!notArchived.empty()) {
            QueueError("ERROR: A record pushed by " + name + notArchived + "; it was delivered all the same\r\n");
        } else if (inArchive && !archive_->ConfirmDelivered(where, 1)) {
            QueueError("ERROR: " + name + ": the delivery of the record it pushed could not be noted in the archive (" +
                       archive_->LastError() + "); it is archived as not delivered\r\n");
        }
    } else if (inArchive) {
        QueueError("ERROR: " + name +
                   ": the record it pushed was not delivered; it is in the download archive as not delivered\r\n");
    } else {
        QueueError("ERROR: A record pushed by " + name + " was not delivered and" +
                   (notArchived.empty() ? std::string(" is not archived") : notArchived) + "\r\n");
    }
    if (archive_) archive_->Finished();
    FlushQueuedErrors(*delivery_);
}

void CSyncEngine::OnPushedBlock(int port) {
    // Also while the program is stopping: the record is archived (and delivered) before the
    // pushed-record thread ends.
    if (!IsValidPort(port)) return;
    // The receive thread only copies the block and goes on reading every port: the record's
    // delivery (a file made durable, a window typed into, the archive) runs on the pushed-
    // record thread, after a download that holds the record path if one does.
    const uint8_t* data = g_dataBuf[port].load();
    int32_t length = g_dataLength[port].load();
    if (length > kBlockBufferSize) length = kBlockBufferSize;
    if (data == nullptr || length <= 0) return;
    // Only a whole record is a pushed record: bytes that merely began with a block start
    // (noise) are dropped, and told once per burst by the device link.
    if (!IsWholeRecordBlock(data, length, CollectorFormOf(port).longLength)) {
        g_device.DropPushedBlock(port);
        return;
    }
    {
        std::lock_guard guard(deferredLock_);
        deferred_.push_back({port, std::vector<uint8_t>(data, data + length)});
    }
    pushArrived_.notify_one();
}

void CSyncEngine::DeliverPushedRecords() {
    for (;;) {
        {
            std::unique_lock guard(deferredLock_);
            pushArrived_.wait(guard, [&] { return !deferred_.empty() || pushThreadStop_; });
            if (deferred_.empty()) return;  // told to stop, and nothing left to deliver
        }
        std::unique_lock path(recordPath_);  // may wait for a download
        ReleaseRecordPath(path);             // delivers every queued block, then lets go
    }
}
