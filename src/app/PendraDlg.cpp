// The main dialog's shell: start-up and exit, the log, the device list and the port events,
// the buttons, the timers and the worker jobs.
#include "app/PendraDlg.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "device/BlockBuffer.h"
#include "device/DeviceComm.h"
#include "device/PortTables.h"
#include "settings/CollectorText.h"
#include "settings/SettingsStorage.h"
#include "settings/SettingsTable.h"

std::string g_settingsTitle;

namespace {
std::string PortText(int port) { return "COM" + std::to_string(port); }
}  // namespace

CPendraDlg::CPendraDlg(CDialogHost* host, IDeviceEnumerator* enumerator, IDesktopAutomation* automation)
    : ports(enumerator),
      app(automation),
      engine_(*this, host, ports, syncData, util, app, stopping_),
      destFile(engine_.File().file),
      destPath(engine_.File().path),
      appExe(engine_.Typing().program),
      appTitle(engine_.Typing().title),
      readPos(engine_.readPos),
      host_(host) {
    // The program's shared state starts here, once: the job flags, the list count and,
    // while no port has been opened yet, the port tables. The receive thread's run flag
    // belongs to g_device alone.
    g_listCount = 0;
    g_btCheckRequest = 0;
    g_syncRequest = 0;
    g_syncBusy = 0;
    if (g_device.receiveThread == nullptr) ResetPortTables();
    deviceList.SetChangedCallback([this] {
        if (!shutDown_) host_->DeviceListChanged();
    });
}

CPendraDlg::~CPendraDlg() { Shutdown(); }

// ---------------------------------------------------------------- start-up and exit

bool CPendraDlg::OnInitDialog(IHotPlugMonitor* monitor) {
    g_device.ResumeCommands();
    ports.mainDlg = this;
    g_device.mainDlg = this;
    g_device.noticeSink = this;
    host_->SetTimer(kStartupTimer, kStartupTimerMs);

    g_btCheckRequest = 0;
    btThread = std::make_unique<CBTThread>();
    btThread->mainDlg = this;
    g_syncRequest = 0;
    syncThread = std::make_unique<CSyncThread>();
    syncThread->mainDlg = this;
    if (!btThread->Start() || !syncThread->Start()) return false;
    if (!engine_.StartPushThread()) return false;

    monitor_ = monitor;
    if (monitor_) {
        monitor_->Start([this](uint32_t event) {
            if (!stopping_) host_->PostToUi([this, event] {
                if (!stopping_) OnDeviceChange(event, 0);
            });
        });
    }
    return true;
}

void CPendraDlg::Shutdown() {
    if (shutDown_.exchange(true)) return;
    stopping_ = true;
    g_device.AbortCommands();  // a download waiting for its block ends now
    app.Cancel();              // and so does a wait for a destination program's window
    if (IRecordArchive* archive = engine_.Archive()) archive->StopWaiting();  // and for another program's lock on the archive
    if (monitor_) monitor_->Stop();
    for (int timer : {kStartupTimer, kSyncTimer, kBtTimer}) host_->KillTimer(timer);
    if (syncThread) syncThread->Stop();
    if (btThread) btThread->Stop();
    // The receive thread hands on to the end what it reads: a record whose last bytes come
    // in its final read is queued like any other (handed to no one, it would be lost).
    g_device.StopReceiveThread();
    g_device.mainDlg = nullptr;
    g_device.noticeSink = nullptr;
    // Records a collector pushed are delivered before the program ends: it sent them once.
    engine_.StopPushThread();
    ports.mainDlg = nullptr;
    for (int n = 0; n < kPortCount; ++n) {
        if (g_portState[n] != kPortOpen) continue;
        g_device.ClosePort(n);
        g_portState[n] = kPortIdle;
        g_portHandle[n] = -1;
        ReleaseBlockBuffer(n);
    }
    engine_.RollBackOpenDelivery();
    // What the threads said on their way out (an interrupted download, a pushed record's
    // fate) is in the log; nothing more is.
    logClosed_ = true;
}

// ---------------------------------------------------------------- log

void CPendraDlg::AppendLog(const std::string& text) {
    if (logClosed_) return;
    std::lock_guard guard(logHold_);
    // A text of another thread while a synchronisation's line is being written waits, so
    // that it never splits "... has started on" from its " and finished[N]".
    if (logHolder_ != std::thread::id() && logHolder_ != std::this_thread::get_id()) {
        heldLog_.push_back(text);
        return;
    }
    host_->AppendLogText(text);
}

void CPendraDlg::HoldLog() {
    std::lock_guard guard(logHold_);
    logHolder_ = std::this_thread::get_id();
}

void CPendraDlg::ReleaseLog() {
    std::lock_guard guard(logHold_);
    logHolder_ = std::thread::id();
    // In their order, and before any text that comes after the release.
    if (!logClosed_)
        for (const std::string& text : heldLog_) host_->AppendLogText(text);
    heldLog_.clear();
}

void CPendraDlg::ReportEvent(int code, int port) {
    const int row = FindRowByPort(port);
    const std::string model = row >= 0 ? deviceList.Cell(row, kColumnVel) : std::string();
    std::string line;
    switch (code) {
        case kEventConnected: line = model + ": Connected to COM" + std::to_string(port) + "\r\n"; break;
        case kEventDisconnected: line = model + ": Disconnected from COM" + std::to_string(port) + "\r\n"; break;
        case kResultNotConnected:
            // The collector the row named, when there is one; the line names the port anyway.
            line = "ERROR: " + (model.empty() ? std::string() : model + ": ") + "VEL is not connected at COM" +
                   std::to_string(port) + "\r\n";
            break;
        case kResultNoRecords:
            if (row >= 0) line = "ERROR: No barcode stored in " + model + "\r\n";
            break;
        case kResultCountFailed:
            line = "ERROR: " + CollectorName(port) +
                   (engine_.LastCountFailure() == CountOutcome::Refused     ? " refused to report its record count"
                    : engine_.LastCountFailure() == CountOutcome::Malformed ? " sent a record count that cannot be read"
                                                               : " did not report its record count") +
                   "; nothing was downloaded\r\n";
            break;
        case kResultCountImpossible:
            line = "ERROR: " + CollectorName(port) + " reported " + std::to_string(g_recordCount[port].load()) +
                   " records, more than it can hold; nothing was downloaded\r\n";
            break;
        case kResultUnknownDestination: {
            char value[8];
            std::snprintf(value, sizeof value, "0x%02X", static_cast<unsigned>(static_cast<uint8_t>(engine_.PathSettings().dest)));
            line = "ERROR: The settings of " + CollectorName(port) + " name an unknown destination (" + value +
                   "); nothing was delivered\r\n";
            break;
        }
        case kEventSyncStarted:
            if (row >= 0) line = model + ": Synchronization has started on";
            break;
        case kEventSyncFinished:
            if (row >= 0) {
                line = " and finished[" + std::to_string(g_recordCount[port].load()) + "]";
                // Records archived before from this collector, which was not erased since.
                if (engine_.Repeats(port) > 0) line += " (" + std::to_string(engine_.Repeats(port)) + " delivered before)";
                line += "\r\n";
            }
            break;
        default:
            // A destination that could not be prepared says why in its own words; other codes
            // (12: its causes are logged where they happen) and unknown ones say nothing here.
            if (const DestinationKind* kind = DestinationKindFailingWith(code))
                if (const IDestination* destination = engine_.Destination(kind->code))
                    line = destination->PrepareFailedText(model.empty() ? "COM" + std::to_string(port) : model,
                                                          CollectorName(port));
            break;
    }
    if (!line.empty()) AppendLog(line);
}

void CPendraDlg::OnClearLog() { host_->ClearLogText(); }

void CPendraDlg::OnLateBytesDropped(int port, int32_t bytes) {
    AppendLog(CollectorName(port) + ": " + std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes") +
              " of a late reply dropped\r\n");
}

void CPendraDlg::OnStrayBytesDropped(int port) {
    AppendLog("ERROR: " + CollectorName(port) + " sent bytes that are no reply and no record; they were dropped\r\n");
}

void CPendraDlg::OnDuplicateDropped(int port) {
    AppendLog("ERROR: " + CollectorName(port) + " sent a record block again after it had been read; the copy was dropped\r\n");
}

void CPendraDlg::SetStatus(int port, const std::string& status) {
    const int row = FindRowByPort(port);
    if (row >= 0) deviceList.SetCell(row, kColumnStatus, status);
}

std::string CPendraDlg::CollectorName(int port) {
    const int row = FindRowByPort(port);
    if (row >= 0) return deviceList.Cell(row, kColumnVel);
    return ModelName(port) + "[" + ShownText(IdentTextFrom(g_modelReply[port], 4)) + "]";
}

// ---------------------------------------------------------------- device list

std::string CPendraDlg::ModelName(int port) {
    const auto& v = g_versionReply[port];
    const auto& m = g_modelReply[port];
    const char v5 = IdentByte(v, 5), v6 = IdentByte(v, 6), v2 = IdentByte(v, 2), m2 = IdentByte(m, 2);
    if (v5 == '0' && v6 == '2') return "VEL-Tamo";
    if (v5 == '0' && v6 == '3') return "VEL-Rilu";
    if (v5 == '1') return "VEL-Senu";
    if (v5 == '2') return v6 == '5' ? "VEL-Nori" : "VEL-Palu";
    if (v5 == '3' && v6 == '5' && v2 == '1') return "VEL-Fosa";
    if (v5 == '3' && v6 == '5' && v2 == '2') return "VEL-Gesi";
    if (v5 == '3' && v6 != '5') return "VEL-Lemi";
    if (v5 == '4' && v6 == '1') return m2 == 'A' ? "VEL-Jato" : "VEL-Hubo";
    if (v5 == '4' && v6 == '2') return m2 == 'B' ? "VEL-Waro" : "VEL-Mepu";
    if (v5 == '4' && v6 == '3') return "VEL-Yuni";
    if (v5 == '4' && v6 == '5') return "VEL-Zobi";
    return PortText(port);
}

std::string CPendraDlg::DestinationText(char code) {
    if (const char* name = DestinationKindName(code)) return name;
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(static_cast<int32_t>(static_cast<int8_t>(code))));
    return text;
}

void CPendraDlg::AddDeviceRow(int port) {
    DeviceListModel::Cells cells;
    cells[kColumnPort] = PortText(port);
    cells[kColumnVel] = ModelName(port) + "[" + ShownText(IdentTextFrom(g_modelReply[port], 4)) + "]";
    cells[kColumnStatus] = "Connected";
    cells[kColumnDestination] = DestinationText(SettingCode(g_setDest, port));
    cells[kColumnType] = g_portLink[port] == kLinkMakerUsb ? "USB" : "BT";
    deviceList.AppendRow(cells);
    g_listCount = deviceList.Count();
}

int CPendraDlg::FindRowByPort(int port) { return deviceList.FindByPortText(PortText(port)); }

int CPendraDlg::PortOfRow(int row) {
    const std::string text = deviceList.Cell(row, kColumnPort);
    if (text.size() <= 3) return 0;
    return std::atoi(text.c_str() + 3);
}

int CPendraDlg::FirstSelectedRow() {
    const auto rows = deviceList.Rows();
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].selected) return static_cast<int>(i);
    return -1;
}

int CPendraDlg::NextAutoSyncRow() {
    const int count = deviceList.Count();
    for (int row = 0; row < count; ++row) {
        const int port = PortOfRow(row);
        if (!IsValidPort(port)) continue;
        uint8_t pending = kMarkAutoSyncPending;
        if (g_portMark[port].compare_exchange_strong(pending, kMarkAbsent)) return row;
    }
    return -1;
}

void CPendraDlg::SetDestinationCell(int row, char code) { deviceList.SetCell(row, kColumnDestination, DestinationText(code)); }

void CPendraDlg::RefreshDestinations() {
    const int count = deviceList.Count();
    for (int row = 0; row < count; ++row) {
        const int port = PortOfRow(row);
        if (IsValidPort(port)) SetDestinationCell(row, SettingCode(g_setDest, port));
    }
}

void CPendraDlg::OnPortConnected(int port) {
    PrepareRecordBuffer(port);
    // A device file that cannot be read must not leave the slot with another collector's
    // rows (or none): the collector runs on the common settings and is never erased.
    const bool settingsRead = syncData.LoadSettings(port);
    settingsUnread_[port] = !settingsRead;
    if (!settingsRead) CopySlot(kCommonSlot, port);
    AddDeviceRow(port);
    ReportEvent(kEventConnected, port);
    if (!settingsRead) {
        AppendLog("ERROR: Cannot read the settings file " + JoinPath(GetProgramFolder(), GetSettingsFileName(port)) +
                  " of " + CollectorName(port) + "; it uses the common settings and will not be erased\r\n");
        syncFailed_ = true;  // the run cannot end well; no synchronisation has failed yet
    }
    if (OnOnlyIfOne(g_setClock, port)) util.SetDeviceClock(port);
    if (OnOnlyIfOne(g_setAutoSync, port)) {
        g_portMark[port] = kMarkAutoSyncPending;
        jobKind = kJobAutoSync;
        host_->SetTimer(kSyncTimer, kSyncTimerMs);
    }
}

void CPendraDlg::OnPortDisconnected(int port) {
    ReportEvent(kEventDisconnected, port);
    g_portState[port] = kPortIdle;
    g_portHandle[port] = -1;
    ReleaseBlockBuffer(port);
    const int row = FindRowByPort(port);
    if (row >= 0 && deviceList.RemoveRow(row)) g_listCount = deviceList.Count();
}

// ---------------------------------------------------------------- commands and timers

void CPendraDlg::OnSyncSelected() {
    jobKind = kJobSelected;
    host_->SetTimer(kSyncTimer, kSyncTimerMs);
    host_->FocusDeviceList();
}

void CPendraDlg::OnSyncAll() {
    jobKind = kJobAll;
    host_->SetTimer(kSyncTimer, kSyncTimerMs);
    host_->FocusDeviceList();
}

void CPendraDlg::OnRefreshConnection() {
    AppendLog("Refreshing started...\r\n");
    ports.ConnectFoundPorts();
    ports.VerifyOpenPorts();
    ports.CheckBluetoothPorts();
    AppendLog("Refreshing finished...\r\n");
}

int CPendraDlg::OnDeviceChange(uint32_t event, uintptr_t) {
    if (event == kDeviceArrival) {
        ports.ScanPorts();
        ports.OnDeviceArrival();
    } else if (event == kDeviceRemoval) {
        ports.OnDeviceRemoval();
    }
    return 0;
}

void CPendraDlg::OnTimer(int timerId) {
    if (stopping_) return;
    AppendLog("Timer happened[" + std::to_string(timerId) + "," + std::to_string(jobKind.load()) + "]\r\n");
    host_->KillTimer(timerId);
    const char interval = SettingCode(g_setBtInterval, kCommonSlot);
    if (timerId == kStartupTimer) {
        ports.InitialConnect();
        host_->SetTimer(kBtTimer, BtIntervalMs(interval));
        AppendLog("Initialization has finished..\r\n");
        startupDone_ = true;
    } else if (timerId == kSyncTimer) {
        g_syncRequest = 1;
        WakeWorkers();
    } else if (timerId == kBtTimer) {
        if (BtCheckEnabled(interval)) g_btCheckRequest = 1;
        WakeWorkers();
    }
}

void CPendraDlg::SetJobTimer(int timerId, int intervalMs, int kind, bool start) {
    if (stopping_) return;
    if (start) {
        if (timerId == kSyncTimer) jobKind = kind;
        host_->SetTimer(timerId, intervalMs);
    } else {
        host_->KillTimer(timerId);
    }
}

void CPendraDlg::RunSyncJob() {
    if (jobKind == kJobSelected) SyncSelectedRows();
    if (jobKind == kJobAll) SyncAllRows();
    if (jobKind == kJobAutoSync) {
        // Every collector waiting for its synchronisation on connect, together; each such
        // round is a job of its own for the desktop's notification.
        for (;;) {
            if (stopping_) return;
            std::vector<int> list;
            for (int row = NextAutoSyncRow(); row >= 0; row = NextAutoSyncRow()) list.push_back(PortOfRow(row));
            if (list.empty()) break;
            {
                std::lock_guard guard(jobNamesLock_);
                jobFailedNames_.clear();
            }
            const int before = jobCollectors_;
            SyncPorts(list);
            if (!stopping_) NotifyJobEnd(jobCollectors_ - before);
        }
    }
}

void CPendraDlg::SyncAllRows() {
    std::vector<int> list;
    for (int row = 0; row < g_listCount; ++row) list.push_back(PortOfRow(row));
    RunJobWithOutcome(list);
}

void CPendraDlg::SyncSelectedRows() {
    std::vector<int> list;
    for (int row = 0; row < g_listCount; ++row)
        if (deviceList.Selected(row)) list.push_back(PortOfRow(row));
    RunJobWithOutcome(list);
}

void CPendraDlg::CountFailure(int port) {
    syncFailed_ = true;
    ++jobFailed_;
    if (!notifier_) return;
    const std::string name = CollectorName(port);
    std::lock_guard guard(jobNamesLock_);
    jobFailedNames_.push_back(name);
}

void CPendraDlg::NotifyJobEnd(int collectors) {
    if (!notifier_ || collectors <= 0) return;
    std::vector<std::string> failed;
    {
        std::lock_guard guard(jobNamesLock_);
        failed.swap(jobFailedNames_);
    }
    notifier_->Notify("Pendra", NotificationSafeText(JobNotificationText(collectors, failed)));
}

void CPendraDlg::PushedRecordNotDelivered(int port) {
    if (notifier_) notifier_->Notify("Pendra", NotificationSafeText(PushNotDeliveredText(CollectorName(port))));
}

std::string JobOutcomeText(int collectors, int failed) {
    if (collectors == 0) return "No collector was found.";
    if (failed == 0) return "Synchronization has been finished !!!";
    return "Synchronization has finished with errors: " + std::to_string(failed) + " of " + std::to_string(collectors) +
           (collectors == 1 ? " collector" : " collectors") + " failed. See the log.";
}

void CPendraDlg::RunJobWithOutcome(const std::vector<int>& list) {
    jobCollectors_ = 0;
    jobFailed_ = 0;
    {
        std::lock_guard guard(jobNamesLock_);
        jobFailedNames_.clear();
    }
    if (!stopping_) SyncPorts(list);
    if (stopping_) return;
    NotifyJobEnd(jobCollectors_);
    // Success keeps its box; a job with a failure, or with nothing to synchronise, says so
    // with a warning.
    const int collectors = jobCollectors_, failed = jobFailed_;
    host_->ShowMessageBox(JobOutcomeText(collectors, failed), "Pendra",
                          collectors > 0 && failed == 0 ? MessageBoxKind::Finished : MessageBoxKind::Error);
}

void CPendraDlg::RunBluetoothCheck() {
    if (!stopping_) ports.CheckBluetoothPorts();
}

void CPendraDlg::BeginWaitCursor() { host_->BeginWaitCursor(); }
void CPendraDlg::EndWaitCursor() { host_->EndWaitCursor(); }
bool CPendraDlg::IsPortSyncing(int port) { return ports.IsSyncing(port); }
