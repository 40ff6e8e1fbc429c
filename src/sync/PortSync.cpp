// Synchronisation of a port and the handling of records a collector pushes on its own.
//
// The record path (destination preparation, decoding, formatting, delivery, close) lets one
// download or one pushed record through at a time. The receive thread never waits for it: a
// pushed block that finds it busy is copied aside and delivered by whoever holds the path,
// right before the path is let go.
#include <chrono>
#include <cstring>
#include <thread>

#include "app/PendraDlg.h"
#include "device/BlockBuffer.h"
#include "device/DeviceComm.h"
#include "device/PortTables.h"
#include "settings/SettingsTable.h"
#include "sync/DecodedRecord.h"
#include "sync/LineFormat.h"

namespace {
constexpr int kCountAttempts = 3;
constexpr int kCountRetryMs = 200;
}  // namespace

bool CPendraDlg::PrepareRecordBuffer(int port) { return PrepareRecordBufferFor(port); }

bool CPendraDlg::DecodeRecord(int port, DecodeResult* why) {
    DecodeResult result;
    if (decodeData_ != nullptr && decodePort_ == port) {
        result = DecodeRecordFrom(decodeData_, decodeLength_, g_longLength[port] == 1, OnOnlyIfOne(g_setBurst, port),
                                  readPos);
    } else {
        result = DecodeRecordAt(port, readPos);
    }
    if (why) *why = result;
    return result == DecodeResult::Decoded;
}

void CPendraDlg::DecodeFrom(int port, const uint8_t* data, int32_t length) {
    decodeData_ = data;
    decodeLength_ = length;
    decodePort_ = port;
}

void CPendraDlg::DecodeFromLiveBuffer() {
    decodeData_ = nullptr;
    decodePort_ = -1;
}

bool CPendraDlg::PassesRecordFilter(int port) {
    if (g_recKind[0] == 1) return OnUnlessZero(g_setNormalData, port);
    if (!OnUnlessZero(g_setAppData, port)) return false;
    if (OnUnlessZero(g_setNonCompliant, port)) return true;
    return g_recKind[1] == 0;
}

void CPendraDlg::SetStatus(int port, const char* status) {
    const int row = FindRowByPort(port);
    if (row >= 0) deviceList.SetCell(row, kColumnStatus, status);
}

int CPendraDlg::PrepareSync(int port, bool pushed) {
    if (!pushed) {
        if (g_portState[port] != kPortOpen) return kResultNotConnected;
        for (int attempt = 0; attempt < kCountAttempts; ++attempt) {
            if (!g_device.Handshake(port)) return kResultNotConnected;
            g_recordCount[port] = g_device.QueryRecordCount(port);
            if (g_recordCount[port] != 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(kCountRetryMs));
        }
        if (g_recordCount[port] == 0) return kResultNoRecords;
    }
    switch (SettingCode(g_setDest, port)) {
        case kDestFile: return OpenDestinationFile(port);
        case kDestExcel: return PrepareExcel();
        case kDestNotepad: return PrepareNotepad();
        default: return kResultOk;  // formatted, delivered nowhere
    }
}

void CPendraDlg::HandleOneRecord(int port) {
    DecodeResult why;
    if (!DecodeRecord(port, &why)) {
        if (why != DecodeResult::PassedOver) recordsMissed_ = true;  // a record not delivered
        return;
    }
    if (!PassesRecordFilter(port)) return;
    if (syncData.FormatLine(port) == kLineTooLong) {
        recordsMissed_ = true;
        return;
    }
    DeliverLine(port);
}

int CPendraDlg::SyncBurst(int port) {
    g_device.SendGS(port, true);
    const bool transferred = g_device.BurstTransfer(port);
    g_device.SendGS(port, false);
    if (!transferred) return kResultTransferFailed;

    // Decode from the block as it completed; a block arriving meanwhile goes elsewhere.
    CompletedBlock block = TakeCompletedBlock(port);
    if (block.data) DecodeFrom(port, block.data.get(), block.length);
    int result = kResultOk;
    readPos = 3;
    const int32_t count = g_recordCount[port];
    if (count < 0) recordsMissed_ = true;  // a count no block can hold
    for (int32_t i = 0; i < count; ++i) {
        if (stopping_ || writeFailed_) {
            result = kResultTransferFailed;
            break;
        }
        HandleOneRecord(port);
    }
    if (writeFailed_) result = kResultTransferFailed;
    DecodeFromLiveBuffer();
    ReturnSpareBuffer(port, std::move(block.data));
    return result;
}

int CPendraDlg::SyncNormal(int port) {
    g_device.SendGS(port, true);
    const int32_t count = g_recordCount[port];
    if (count < 0) recordsMissed_ = true;
    for (int32_t i = 0; i < count; ++i) {
        if (stopping_ || writeFailed_ || !g_device.FetchRecord(port, i)) {
            g_device.SendGS(port, false);
            return kResultTransferFailed;
        }
        CompletedBlock block = TakeCompletedBlock(port);
        if (block.data) DecodeFrom(port, block.data.get(), block.length);
        readPos = 3;
        HandleOneRecord(port);
        DecodeFromLiveBuffer();
        ReturnSpareBuffer(port, std::move(block.data));
    }
    if (writeFailed_) {
        g_device.SendGS(port, false);
        return kResultTransferFailed;
    }
    g_device.SendGS(port, false);
    return kResultOk;
}

void CPendraDlg::DeliverLine(int port) {
    switch (SettingCode(g_setDest, port)) {
        case kDestFile:
            if (!WriteLineToFile()) {
                // A line that did not reach the file: the download stops as a failed
                // transfer, so the collector keeps every record.
                destFile.Close();
                writeFailed_ = true;
                AppendLog("ERROR: Failed to write " + destPath + "\r\n");
            }
            break;
        case kDestExcel:
        case kDestNotepad: TypeLine(); break;
        default: break;
    }
}

bool CPendraDlg::WriteLineToFile() {
    if (writeFailed_ || !destFile.IsOpen()) return false;
    return destFile.Write(g_outLine, std::strlen(g_outLine));
}

bool CPendraDlg::CloseDestination(int port) {
    if (SettingCode(g_setDest, port) != kDestFile || !destFile.IsOpen()) return !writeFailed_;
    if (destFile.Close()) return !writeFailed_;
    if (!writeFailed_) AppendLog("ERROR: Failed to write " + destPath + "\r\n");
    writeFailed_ = true;
    return false;
}

void CPendraDlg::SyncPort(int port) {
    if (!IsValidPort(port)) return;
    syncingPort_ = port;
    ProvideSpareBuffer(port);
    std::unique_lock path(recordPath_);  // may wait for a pushed record being delivered
    recordsMissed_ = false;
    writeFailed_ = false;
    const int code = PrepareSync(port, false);
    if (code != kResultOk) {
        ReportEvent(code, port);
        if (code != kResultNoRecords) syncFailed_ = true;
    } else {
        ReportEvent(kEventSyncStarted, port);
        SetStatus(port, "Synchronizing");
        int result = OnOnlyIfOne(g_setBurst, port) ? SyncBurst(port) : SyncNormal(port);
        if (!CloseDestination(port)) result = kResultTransferFailed;
        // The collector is erased only when every record it reported reached the
        // destination whole (or was passed over by design) and the file closed cleanly.
        bool eraseFailed = false;
        if (result == kResultOk && !recordsMissed_ && OnOnlyIfOne(g_setClearMemory, port))
            eraseFailed = !g_device.EraseMemory(port);
        SetStatus(port, "Connected");
        if (eraseFailed) ReportEvent(kResultTransferFailed, port);
        g_device.SendGMB(port, false);
        ReportEvent(kEventSyncFinished, port);
        if (result != kResultOk || eraseFailed || recordsMissed_) syncFailed_ = true;
    }
    DropSpareBuffer(port);
    syncingPort_ = -1;
    ReleaseRecordPath(path);
    ports.OnSyncEnded(port);
}

void CPendraDlg::ReleaseRecordPath(std::unique_lock<std::mutex>& path) {
    for (;;) {
        DeferredPush push;
        {
            std::lock_guard guard(deferredLock_);
            if (deferred_.empty()) {
                // Let go while no pushed block can slip into the queue unseen: a block that
                // finds the path busy is queued under deferredLock_.
                path.unlock();
                return;
            }
            push = std::move(deferred_.front());
            deferred_.pop_front();
        }
        DecodeFrom(push.port, push.block.data(), static_cast<int32_t>(push.block.size()));
        HandlePushedRecord(push.port);
        DecodeFromLiveBuffer();
    }
}

void CPendraDlg::HandlePushedRecord(int port) {
    recordsMissed_ = false;
    writeFailed_ = false;
    const int code = PrepareSync(port, true);
    if (code != kResultOk) {
        ReportEvent(code, port);
        return;
    }
    readPos = 3;
    HandleOneRecord(port);
    CloseDestination(port);
}

void CPendraDlg::OnPushedBlock(int port) {
    if (stopping_ || !IsValidPort(port)) return;
    std::unique_lock<std::mutex> path;
    {
        std::lock_guard guard(deferredLock_);
        path = std::unique_lock<std::mutex>(recordPath_, std::try_to_lock);
        if (!path.owns_lock()) {
            // A download holds the record path: keep a copy of the block (the port's buffer
            // will hold the next one) for delivery right after it.
            const uint8_t* data = g_dataBuf[port].load();
            int32_t length = g_dataLength[port].load();
            if (length > kBlockBufferSize) length = kBlockBufferSize;
            if (data != nullptr && length > 0) deferred_.push_back({port, std::vector<uint8_t>(data, data + length)});
            return;
        }
    }
    HandlePushedRecord(port);
    ReleaseRecordPath(path);
}
