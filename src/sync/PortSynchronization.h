// One synchronisation of one port, from its checks to its outcome: the port, the copy of
// its slot's settings it works from, the blocks it downloaded (kept in memory until they
// are delivered) and how each step ended. A job of several ports downloads them all at
// once, each into its own object, and then delivers them one after another in row order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/DeviceComm.h"
#include "settings/SettingsTable.h"

struct DownloadedBlock {
    std::shared_ptr<uint8_t[]> owner;  // keeps `data` alive (a port's set-aside buffer)
    std::vector<uint8_t> copy;         // or the block's own bytes
    const uint8_t* data = nullptr;
    int32_t length = 0;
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
};
