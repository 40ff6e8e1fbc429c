// What the archive keeps of the record just decoded (on this thread): its fields, its line
// and its fate, made the same way by the delivery and by a download's own thread that
// archives its records while they arrive.
#pragma once

#include "settings/SettingsTable.h"
#include "sync/RecordArchive.h"
#include "sync/RecordDecoder.h"

class CSyncData;

// True when the record filter of `settings` lets the decoded record through.
bool PassesRecordFilter(const SlotSettings& settings);

struct RecordMade {
    bool hasLine = false;  // its line is in g_outLine and `line`, to be delivered
    bool unread = false;   // it could not be read, or its line could not be made
    bool dataCut = false;  // its data held a zero byte (the line's data ends there)
};

// Fills `archived` (all but its index and raw bytes) from the decode's result `why` and,
// when decoded, the decoded record, formatting its line for `port` by `settings`.
RecordMade FillArchivedRecord(CSyncData& syncData, int port, const SlotSettings& settings, DecodeResult why,
                              ArchivedRecord& archived);
