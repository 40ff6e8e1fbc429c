/*
 * Finds the COM ports the system reports, keeps their marks and link kinds in the shared port
 * tables, and connects, checks or drops ports as events and timers ask. ScanPorts rebuilds the
 * tables; the connection passes walk them one port at a time under that port's step lock, and some
 * of them rely on the tables of an earlier scan. Connecting and dropping go through ConnectPort
 * and DropPort, which tell the dialog sink. While a port downloads, the passes leave it alone, and
 * a drop or reconnect wanted meanwhile waits as a flag that OnSyncEnded carries out. Attempt
 * outcomes have their own lock and feed the log and WhyNotConnected.
 */
#include "ports/QVPort.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "device/DeviceComm.h"
#include "device/PortTables.h"
#include "settings/SettingsTable.h"

namespace {
constexpr int kPortNameSize = 7;  // six characters and the zero byte
constexpr int kDeviceSetHandle = 1;
constexpr int kBtTimer = 3;

bool StartsWithComIgnoringCase(const char* name) {
    return std::strlen(name) >= 3 && (name[0] == 'c' || name[0] == 'C') && (name[1] == 'o' || name[1] == 'O') &&
           (name[2] == 'm' || name[2] == 'M');
}

// The leading decimal digits after the first three characters; 0 when there are none.
int NumberAfterPrefix(const char* name) {
    // "COM12" gives 1, then 12; "COM5x" gives 5, as reading stops at the first other character.
    // The caller must pass at least three characters, which NextPort ensures by testing the prefix
    // first.
    int n = 0;
    for (const char* p = name + 3; *p >= '0' && *p <= '9'; ++p) {
        n = n * 10 + (*p - '0');
        // Stopping here keeps n at 1000009 or less, so a long run of digits cannot overflow the
        // int.
        if (n > 100000) break;
    }
    return n;
}

// The log line of a port that cannot be opened.
std::string OpenFailureLine(int port, const OpenError& error) {
    const std::string com = "COM" + std::to_string(port);
    const std::string path = error.path.empty() ? std::string() : " (" + error.path + ")";
    switch (error.kind) {
        case OpenFailure::InUse: return "ERROR: " + com + " is in use by another program" + path + "\r\n";
        case OpenFailure::PermissionDenied:
            return "ERROR: " + com + path +
                   " cannot be opened: permission denied. Add your user to the dialout group (then log in again), or "
                   "install Pendra's package, whose udev rule gives the maker's collectors to the user at the seat.\r\n";
        case OpenFailure::InUseOrNotAllowed:
            return "ERROR: " + com + path +
                   " cannot be opened: it is in use by another program or not allowed (access denied)\r\n";
        default: return "ERROR: " + com + path + " cannot be opened: " + OpenFailureText(error) + "\r\n";
    }
}
}  // namespace

uint8_t LinkKindOf(const std::string& name) {
    // Both marks are searched anywhere in the name, and this test comes first, so a name that
    // carries a Bluetooth mark and the maker's name counts as Bluetooth.
    if (name.find("Bluetooth") != std::string::npos || name.find("BT") != std::string::npos) return kLinkBluetooth;
    if (name.find("QuorVex") != std::string::npos || name.find("Quorvex") != std::string::npos) return kLinkMakerUsb;
    return kLinkOther;
}

// The enumerator is borrowed, not owned: one passed in must outlive this object.
CQVPort::CQVPort(IDeviceEnumerator* enumerator)
    : enumerator_(enumerator ? enumerator : &SystemDeviceEnumerator()) {}

// ---------------------------------------------------------------- enumeration

int CQVPort::OpenPortList() {
    auto devices = enumerator_->PresentDevices();
    // A failed query leaves deviceSet_ as it was and gives no handle. enumIndex is not reset here;
    // ScanPorts sets it to 0 before opening the set.
    if (!devices) return -1;
    deviceSet_ = std::move(devices);
    return kDeviceSetHandle;
}

void CQVPort::DestroyPortList() { deviceSet_.reset(); }

int CQVPort::NextPort(int deviceSet, char* name, int* port, uint8_t* kind) {
    // The handle is only a token, since the set itself lives in deviceSet_; a call after
    // DestroyPortList therefore gets -1 even with the right handle.
    if (deviceSet != kDeviceSetHandle || !deviceSet_ || name == nullptr || port == nullptr || kind == nullptr)
        return -1;
    for (;;) {
        if (enumIndex < 0 || enumIndex >= static_cast<int32_t>(deviceSet_->size())) return 0;
        const DeviceSetEntry& device = (*deviceSet_)[static_cast<size_t>(enumIndex)];
        // Without a friendly name the caller's value stays, so the kind passed in must already be
        // set.
        if (device.friendlyName) *kind = LinkKindOf(*device.friendlyName);
        // A port name that cannot be read, or that does not fit six characters, ends the
        // enumeration.
        if (!device.portName || device.portName->size() > static_cast<size_t>(kPortNameSize - 1)) return 0;
        // Clearing all seven bytes and copying at most six leaves a zero byte at the end, which
        // the prefix and number tests below need.
        std::memset(name, 0, kPortNameSize);
        std::memcpy(name, device.portName->data(), device.portName->size());
        // The index moves on before the name is judged, so a skipped device is not met again and
        // the next call resumes after the one returned. With "LPT1" then "COM12", one call passes
        // over the first and returns port 12.
        ++enumIndex;
        if (!StartsWithComIgnoringCase(name)) continue;
        const int number = NumberAfterPrefix(name);
        // "COM0", or "COM" with no digit after it, ends the enumeration instead of being skipped.
        if (number < 1) return 0;
        *port = number;
        return 1;
    }
}

void CQVPort::ScanPorts() {
    std::lock_guard guard(scanLock_);
    enumIndex = 0;
    const int set = OpenPortList();
    // Returning before the tables are cleared keeps the last scan's marks when no device set can
    // be had. Otherwise OnDeviceRemoval would take each open port for unplugged and drop it.
    if (set == -1) return;
    for (int n = 0; n < kPortCount; ++n) {
        // A port with this mark keeps both its mark and its link kind; the loop below passes over
        // it too, so finding the device does not overwrite them.
        if (g_portMark[n] == kMarkAutoSyncPending) continue;
        g_portMark[n] = kMarkAbsent;
        g_portLink[n] = kLinkNone;
    }
    char name[kPortNameSize];
    int port = 0;
    uint8_t kind = kLinkOther;  // the kind of a first device without a friendly name
    while (NextPort(set, name, &port, &kind) == 1) {
        if (!IsValidPort(port)) continue;  // COM numbers above 255 have no table entry
        if (g_portMark[port] == kMarkAutoSyncPending) continue;
        g_portMark[port] = kMarkFound;
        g_portLink[port] = kind;
    }
    DestroyPortList();
}

// ---------------------------------------------------------------- connection scans

int CQVPort::ConnectPort(int port) {
    // The sink pointer is atomic and is loaded once, so the null test and the call use the same
    // value. The sink is called with the port's step lock held; a handler that called
    // OnSyncStarted or OnSyncEnded for this port on the same thread would lock that mutex twice.
    IPortEventSink* dlg = mainDlg;
    const int result = g_device.Connect(port);
    NoteAttempt(port, result);
    if (result == kConnectOk && dlg) dlg->OnPortConnected(port);
    return result;
}

void CQVPort::NoteAttempt(int port, int result) {
    // The line is built under attemptLock_ but handed to the sink after the lock is released, so a
    // sink that calls WhyNotConnected does not block on it.
    std::string line;
    {
        std::lock_guard guard(attemptLock_);
        const auto n = static_cast<size_t>(port);
        switch (result) {
            case kConnectOk: attempts_[n] = Attempt::Connected; break;
            case kConnectThreadFailed: attempts_[n] = Attempt::ThreadFailed; break;
            case kConnectNoHandshake: attempts_[n] = Attempt::NoAnswer; break;
            default: attempts_[n] = Attempt::OpenFailed; break;
        }
        // Any outcome but a failed open forgets the logged cause. In use, in use, then permission
        // denied gives two log lines; after a successful connect, in use is logged again.
        if (attempts_[n] != Attempt::OpenFailed) {
            openErrors_[n] = {};
            logged_[n] = OpenFailure::None;
        } else {
            openErrors_[n] = g_device.transport->LastOpenError(port);
            // None is also the "nothing logged yet" value of logged_, so a failure left as None
            // would compare equal below and never reach the log.
            if (openErrors_[n].kind == OpenFailure::None) openErrors_[n].kind = OpenFailure::Other;
            // A path that is no terminal is a mistake of ports.map, which the platform layer
            // tells once with the other mistakes of that file.
            const OpenFailure kind = openErrors_[n].kind;
            if (kind != logged_[n] && kind != OpenFailure::NotATerminal) line = OpenFailureLine(port, openErrors_[n]);
            logged_[n] = kind;
        }
    }
    IPortEventSink* dlg = mainDlg;
    if (!line.empty() && dlg) dlg->AppendLog(line);
}

bool CQVPort::RenewIfReplaced(int port) {
    if (g_portState[port] != kPortOpen || !g_device.DeviceReplaced(port)) return false;
    // False is returned although the device was replaced: the port is still open, and the calling
    // scans then pass over it as such.
    if (syncing_[port]) {
        // Its download fails on the old handle; the port is dropped when it has ended.
        dropWhenIdle_[port] = true;
        return false;
    }
    DropPort(port);
    if (g_portMark[port] == kMarkFound) ConnectPort(port);
    // True tells of the drop, not of a new connection; the callers move on either way, so a failed
    // reconnect is not tried twice in one pass.
    return true;
}

std::vector<std::string> CQVPort::WhyNotConnected() {
    std::lock_guard guard(attemptLock_);
    std::vector<std::string> lines;
    bool anyTried = false;
    for (int n = 0; n < kPortCount; ++n) {
        const auto i = static_cast<size_t>(n);
        if (attempts_[i] == Attempt::None) continue;
        anyTried = true;
        std::string why;
        switch (attempts_[i]) {
            case Attempt::Skipped: why = "not tried (neither the maker's USB port nor a Bluetooth port)"; break;
            case Attempt::OpenFailed: why = OpenFailureText(openErrors_[i]); break;
            case Attempt::ThreadFailed: why = "the receive thread could not be started"; break;
            case Attempt::NoAnswer: why = "no answer to the wake-up"; break;
            // Connected ports come here after anyTried is set, so when all tried ports are
            // connected the list is empty and does not claim that no port was found.
            default: continue;
        }
        lines.push_back("COM" + std::to_string(n) + ": " + why);
    }
    if (!anyTried) lines.push_back("No serial port was found");
    return lines;
}

void CQVPort::InitialConnect() {
    IPortEventSink* dlg = mainDlg;
    if (dlg) dlg->BeginWaitCursor();
    ScanPorts();
    for (int n = 0; n < kPortCount; ++n) {
        std::unique_lock step(portStep_[n]);
        if (g_portLink[n] == kLinkOther && g_portMark[n] == kMarkFound && g_portState[n] != kPortOpen) {
            std::lock_guard guard(attemptLock_);
            // Only a port without an outcome becomes Skipped, so the result of a real attempt is
            // kept.
            if (attempts_[static_cast<size_t>(n)] == Attempt::None) attempts_[static_cast<size_t>(n)] = Attempt::Skipped;
        }
        if (g_portLink[n] == kLinkOther || g_portMark[n] != kMarkFound || g_portState[n] == kPortOpen) continue;
        g_portState[n] = kPortTried;
        if (ConnectPort(n) == kConnectOpenFailed) {
            // The step lock is released before the pause, so a download's start or another scan
            // need not wait out the 100 ms for this port.
            step.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (dlg) dlg->EndWaitCursor();
}

void CQVPort::ConnectFoundPorts() {
    for (int n = 0; n < kPortCount; ++n) {
        std::lock_guard step(portStep_[n]);
        // Unlike InitialConnect, this pass does not look at the link kind, so ports of kind
        // kLinkOther are tried here too.
        if (g_portMark[n] != kMarkFound) continue;
        if (RenewIfReplaced(n) || g_portState[n] == kPortOpen) continue;
        g_portState[n] = kPortTried;
        ConnectPort(n);
    }
}

void CQVPort::DropPort(int port) {
    IPortEventSink* dlg = mainDlg;
    // Dropped already (by another scan, or a removal): a second drop is nothing at all.
    if (g_portState[port] != kPortOpen) return;
    g_device.ClosePort(port);
    if (dlg) dlg->OnPortDisconnected(port);
}

void CQVPort::VerifyOpenPorts() {
    for (int n = 0; n < kPortCount; ++n) {
        std::lock_guard step(portStep_[n]);
        if (g_portState[n] != kPortOpen) continue;
        if (syncing_[n]) continue;  // its commands belong to the download
        if (!g_device.Handshake(n)) {
            DropPort(n);
            // The mark stays kMarkFound, so ConnectFoundPorts can still try the port without a new
            // scan.
            g_portLink[n] = kLinkNone;
        }
    }
}

void CQVPort::CheckBluetoothPorts() {
    IPortEventSink* dlg = mainDlg;
    if (dlg) dlg->AppendLog("Checking bluetooth port has started \r\n");
    for (int n = 0; n < kPortCount; ++n) {
        std::lock_guard step(portStep_[n]);
        if (g_portLink[n] != kLinkBluetooth) continue;
        if (syncing_[n]) continue;
        if (g_portState[n] == kPortOpen) {
            // The link kind is kept, unlike in VerifyOpenPorts: this loop picks its ports by it,
            // so clearing it would shut the port out of later checks until a scan set it again.
            if (!g_device.Handshake(n)) DropPort(n);
        } else {
            g_portState[n] = kPortTried;
            ConnectPort(n);
        }
    }
    if (dlg) {
        dlg->AppendLog("Checking bluetooth port has finished ...\r\n");
        // The timer is set after the pass with the interval read at that moment, so a changed
        // setting counts from the next round.
        dlg->SetJobTimer(kBtTimer, BtIntervalMs(SettingCode(g_setBtInterval, kCommonSlot)), 0, true);
    }
}

void CQVPort::OnDeviceArrival() {
    ScanPorts();
    for (int n = 0; n < kPortCount; ++n) {
        std::lock_guard step(portStep_[n]);
        if (g_portMark[n] != kMarkFound) continue;
        // Only idle ports are connected. One marked kPortTried by an earlier pass is left to
        // ConnectFoundPorts or, on a Bluetooth link, to CheckBluetoothPorts.
        if (RenewIfReplaced(n) || g_portState[n] != kPortIdle) continue;
        ConnectPort(n);
    }
}

void CQVPort::OnDeviceRemoval() {
    ScanPorts();
    for (int n = 0; n < kPortCount; ++n) {
        std::lock_guard step(portStep_[n]);
        if (g_portState[n] != kPortOpen) continue;
        // Present, but perhaps no longer the device that was opened: it went and came back
        // between two looks at the system.
        if (g_portMark[n] == kMarkFound) {
            RenewIfReplaced(n);
            continue;
        }
        // A port marked kMarkAutoSyncPending is neither found nor absent; ScanPorts did not judge
        // it, so it is not dropped here.
        if (g_portMark[n] != kMarkAbsent) continue;
        if (syncing_[n]) {
            // Unplugged mid-download: the download's commands now fail fast; the port, its
            // handle and its block buffer stay until the synchronisation has ended.
            dropWhenIdle_[n] = true;
            continue;
        }
        DropPort(n);
        g_portLink[n] = kLinkNone;
    }
}

void CQVPort::OnSyncStarted(int port) {
    if (!IsValidPort(port)) return;
    std::lock_guard step(portStep_[port]);
    syncing_[port] = true;
}

void CQVPort::ReconnectAfterSync(int port) {
    // This only leaves a request, so it must come before OnSyncEnded; made later, it would wait
    // for the end of the port's next synchronisation.
    if (IsValidPort(port)) reconnectWhenIdle_[port] = true;
}

void CQVPort::OnSyncEnded(int port) {
    if (!IsValidPort(port)) return;
    std::lock_guard step(portStep_[port]);
    syncing_[port] = false;
    // The request is taken and cleared before the removal test, so that a removed port does not
    // carry it over into its next synchronisation.
    const bool reconnect = reconnectWhenIdle_[port].exchange(false);
    if (dropWhenIdle_[port].exchange(false)) {
        DropPort(port);
        g_portLink[port] = kLinkNone;
        return;  // removed: nothing to connect again
    }
    if (!reconnect) return;
    DropPort(port);
    // As a scan connects a port it has found: a collector that answers is connected (and
    // listed) anew; one that does not leaves the port tried, for the next scan.
    g_portState[port] = kPortTried;
    ConnectPort(port);
}
