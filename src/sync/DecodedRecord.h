// The decoded record: one for each thread, written by the decoder and read right afterwards
// by the record filter and the line formatter on the same thread. The record path lets one
// record at a time through; a download's own thread decodes its records for the archive
// while the block still arrives, beside another collector's delivery, with records of its own.
#pragma once

#include <cstdint>

inline constexpr int kRecordDataSize = 10240;  // data bytes plus the zero byte
inline constexpr int kMaxRecordData = kRecordDataSize - 1;

extern thread_local uint8_t g_recType;
extern thread_local char g_recData[kRecordDataSize];
extern thread_local int32_t g_recLength;
extern thread_local uint8_t g_recStamp[4];
extern thread_local uint8_t g_recKind[2];  // [0] normal flag, [1] non-compliant flag
extern thread_local uint8_t g_recExtra;

inline constexpr int kOutLineSize = 10240;
extern thread_local char g_outLine[kOutLineSize];

// Barcode type names: one-byte-form codes index from 0, two-byte-form codes from 16.
inline constexpr int kTypeNameCount = 61;
extern const char* const g_typeNames[kTypeNameCount];
