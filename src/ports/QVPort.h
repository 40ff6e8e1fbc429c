// CQVPort: port discovery. It finds the COM ports present with their link kinds
// (g_portMark, g_portLink) and runs the connection scans that connect and drop ports at
// start-up, on Refresh, on device arrival and removal, and for the periodic Bluetooth check.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/Serial.h"
#include "ports/DeviceSet.h"
#include "device/PortTables.h"
#include "ports/PortEvents.h"

// Link kind of a friendly name: 1 Bluetooth ("Bluetooth" or "BT"), 2 the maker's USB
// collector ("QuorVex" or "Quorvex"), 3 anything else; case-sensitive, first match wins.
uint8_t LinkKindOf(const std::string& friendlyName);

class CQVPort {
public:
    // `enumerator` defaults to the platform's.
    explicit CQVPort(IDeviceEnumerator* enumerator = nullptr);

    // --- enumeration ---
    // A device set handle (1), or -1 when there is none.
    int OpenPortList();
    // 1 when a COM port was found (port and kind set), 0 at the end of the set or on a
    // failure that ends the enumeration, -1 when the set or the buffer is missing. `name`
    // must hold 7 bytes.
    int NextPort(int deviceSet, char* name, int* port, uint8_t* kind);
    // Rebuilds g_portMark and g_portLink from a fresh device set (marks of 3 untouched).
    void ScanPorts();

    // --- connection scans ---
    void InitialConnect();
    void ConnectFoundPorts();
    void VerifyOpenPorts();
    void CheckBluetoothPorts();
    void OnDeviceArrival();
    void OnDeviceRemoval();
    // A synchronisation of the port begins: from now on no scan connects, checks or drops
    // it. Waits for a connect or drop of the port in progress to end first.
    void OnSyncStarted(int port);
    // Called when the synchronisation of a port has ended: a removal seen meanwhile drops
    // the port now.
    void OnSyncEnded(int port);
    bool IsSyncing(int port) const { return IsValidPort(port) && syncing_[port].load(); }
    // The port's collector could not be brought back to order during its synchronisation
    // (it kept sending): when the synchronisation ends, the port is dropped and connected
    // again as a scan connects it.
    void ReconnectAfterSync(int port);

    // Why the ports found since the start are not connected, one line a port in port
    // order, for a search that found no collector: "COM5: in use by another program",
    // "COM7: no answer to the wake-up", "COM9: permission denied". Ports that connected are
    // left out; when no port was found at all, the one line says so.
    std::vector<std::string> WhyNotConnected();

    std::atomic<IPortEventSink*> mainDlg{nullptr};
    int32_t enumIndex = 0;

private:
    void DestroyPortList();
    // Closes an open port and runs the disconnected handling; nothing (and no log line)
    // when the port is no longer open. The caller holds the port's step lock.
    void DropPort(int port);
    // Connects a port and runs the connected handling; the caller holds the step lock.
    // Notes the outcome and logs why the port cannot be opened (once per cause). The
    // Connect result.
    int ConnectPort(int port);
    // An open port whose handle no longer reaches the device its COM number stands for
    // (the device went and came back between two looks at the system, or another device
    // took the number) is dropped and, unless its download runs, connected afresh at once.
    // True when the port was dropped. The caller holds the step lock.
    bool RenewIfReplaced(int port);

    // How the last attempt on a port ended.
    enum class Attempt : uint8_t { None, Skipped, OpenFailed, ThreadFailed, NoAnswer, Connected };
    void NoteAttempt(int port, int result);

    IDeviceEnumerator* enumerator_;
    /// One per port: held for each connect, check or drop of the port and while its
    /// synchronisation is marked as begun, so two threads (Refresh on the user-interface
    /// thread, the periodic Bluetooth check, a device event, the end of a download) never
    /// interleave on one port, and no scan acts on a port whose download has begun.
    std::array<std::mutex, 256> portStep_;
    std::array<std::atomic<bool>, 256> syncing_{};
    /// Guards deviceSet_ and enumIndex between the user-interface thread's scans.
    std::mutex scanLock_;
    std::optional<std::vector<DeviceSetEntry>> deviceSet_;
    // Ports found removed while their synchronisation ran; dropped when it ends.
    std::array<std::atomic<bool>, 256> dropWhenIdle_{};
    /// Guards attempts_, openErrors_ and logged_.
    std::mutex attemptLock_;
    std::array<Attempt, 256> attempts_{};
    std::array<OpenError, 256> openErrors_{};
    // The cause of an open failure last logged for each port: the next failure of the same
    // cause is not logged again (the Bluetooth check tries a port every few seconds); a
    // successful open clears it.
    std::array<OpenFailure, 256> logged_{};
    std::array<std::atomic<bool>, 256> reconnectWhenIdle_{};
};
