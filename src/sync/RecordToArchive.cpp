/*
 * Judges the record last decoded and fills its archive entry. The record is read from the
 * decoder's globals, so this must run on the decoding thread before the next record is decoded.
 * Each way out sets a fate, and only a delivered one leaves a line to write.
 */
#include "sync/RecordToArchive.h"

#include <algorithm>

#include "settings/SyncData.h"
#include "sync/DecodedRecord.h"
#include "sync/LineFormat.h"

bool PassesRecordFilter(const SlotSettings& settings) {
    if (g_recKind[0] == 1) return SlotSettings::OnUnlessZero(settings.normalData);
    if (!SlotSettings::OnUnlessZero(settings.appData)) return false;
    if (SlotSettings::OnUnlessZero(settings.nonCompliant)) return true;
    // g_recKind[1] is 0 when the status byte had its high bit set: with nonCompliant off, 0x85
    // passes and 0x05 does not.
    return g_recKind[1] == 0;
}

RecordMade FillArchivedRecord(CSyncData& syncData, int port, const SlotSettings& settings, DecodeResult why,
                              ArchivedRecord& archived) {
    RecordMade made;
    if (why != DecodeResult::Decoded) {
        made.unread = why != DecodeResult::PassedOver;  // a record not delivered
        archived.fate = why == DecodeResult::PassedOver ? ArchivedFate::Filtered : ArchivedFate::Undecodable;
        return made;
    }
    // The fields are filled before the filter is asked, so a filtered record still keeps them in
    // its entry.
    archived.typeCode = g_recType;
    archived.data.assign(g_recData, g_recLength > 0 ? static_cast<size_t>(g_recLength) : 0);
    std::copy(g_recStamp, g_recStamp + 4, archived.stamp.begin());
    archived.status = g_recKind[0] == 0 ? g_recExtra : -1;
    if (!PassesRecordFilter(settings)) {
        archived.fate = ArchivedFate::Filtered;
        return made;
    }
    if (syncData.FormatLine(port, settings, &made.dataCut) == kLineTooLong) {
        made.unread = true;
        made.dataCut = false;
        archived.fate = ArchivedFate::Undecodable;
        return made;
    }
    archived.line = g_outLine;
    archived.fate = ArchivedFate::Delivered;
    made.hasLine = true;
    return made;
}
