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
#include <vector>

#include "ports/DeviceSet.h"
#include "ports/PortEvents.h"
#include "settings/SyncData.h"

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
    // Called when the synchronisation of a port has ended: a removal seen meanwhile drops
    // the port now.
    void OnSyncEnded(int port);

    std::atomic<IPortEventSink*> mainDlg{nullptr};
    int32_t enumIndex = 0;

private:
    void DestroyPortList();
    void DropPort(int port);

    CSyncData syncData_;
    IDeviceEnumerator* enumerator_;
    /// Guards deviceSet_ and enumIndex between the user-interface thread's scans.
    std::mutex scanLock_;
    std::optional<std::vector<DeviceSetEntry>> deviceSet_;
    // Ports found removed while their synchronisation ran; dropped when it ends.
    std::array<std::atomic<bool>, 256> dropWhenIdle_{};
};
