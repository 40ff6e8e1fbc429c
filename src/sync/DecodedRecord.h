// The decoded record: one for the whole program, written by the decoder and read right
// afterwards by the record filter and the line formatter. The record path lets one record
// at a time through, so these need no lock of their own.
#pragma once

#include <cstdint>

inline constexpr int kRecordDataSize = 10240;  // data bytes plus the zero byte
inline constexpr int kMaxRecordData = kRecordDataSize - 1;

extern uint8_t g_recType;
extern char g_recData[kRecordDataSize];
extern int32_t g_recLength;
extern uint8_t g_recStamp[4];
extern uint8_t g_recKind[2];  // [0] normal flag, [1] non-compliant flag
extern uint8_t g_recExtra;

inline constexpr int kOutLineSize = 10240;
extern char g_outLine[kOutLineSize];

// Barcode type names: one-byte-form codes index from 0, two-byte-form codes from 16.
inline constexpr int kTypeNameCount = 61;
extern const char* const g_typeNames[kTypeNameCount];
