// A burst's records archived while its block still arrives. Each time the download's thread
// looks at the burst (its progress, about every 100 ms), the records received whole since
// the last look are decoded with that thread's own decoded record, made as the delivery
// makes them, and written to the archive, so that the commit after the delivery has only
// the records of the last moments left to write. The download's commit checks that the
// delivery added the very same records; whatever this does not write is written there.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "settings/SettingsTable.h"
#include "sync/RecordArchive.h"

class CSyncData;

class CArchiveWhileReceiving {
public:
    CArchiveWhileReceiving(IRecordArchive& archive, CSyncData& syncData, int port, const SlotSettings& settings,
                           ArchivedDownload download, int32_t count);

    // Takes what has arrived of the port's burst since the last look, and writes the records
    // it completes once enough are waiting.
    void Look();
    // What was written while the burst arrived, for the download's commit (null: nothing).
    std::shared_ptr<IReceivedRecords> Received() const { return written_ > 0 ? received_ : nullptr; }

private:
    IRecordArchive& archive_;
    CSyncData& syncData_;
    const int port_;
    const SlotSettings settings_;
    const ArchivedDownload download_;
    const int32_t count_;
    const bool longLength_;
    const bool passOver_;
    std::shared_ptr<IReceivedRecords> received_;
    // The burst's bytes from index `windowAt_` on that are not decoded yet.
    std::vector<uint8_t> window_;
    int32_t windowAt_ = 3;  // a burst's records follow its 3-byte length header
    int32_t made_ = 0;      // records decoded so far
    int32_t written_ = 0;   // of them, written
    bool ended_ = false;    // nothing more is decoded or written
    std::vector<ArchivedRecord> waiting_;
};
