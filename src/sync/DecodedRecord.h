// The decoded record: one for each thread, written by the decoder and read right afterwards
// by the record filter and the line formatter on the same thread. The record path lets one
// record at a time through; a download's own thread decodes its records for the archive
// while the block still arrives, beside another collector's delivery, with records of its own.
// Defined here, inline: a thread-local object declared extern makes GCC's undefined-behaviour
// checks take its address for null.
#pragma once

#include <cstdint>

inline constexpr int kRecordDataSize = 10240;  // data bytes plus the zero byte
inline constexpr int kMaxRecordData = kRecordDataSize - 1;

inline thread_local uint8_t g_recType;
inline thread_local char g_recData[kRecordDataSize];
inline thread_local int32_t g_recLength;
inline thread_local uint8_t g_recStamp[4];
inline thread_local uint8_t g_recKind[2];  // [0] normal flag, [1] non-compliant flag
inline thread_local uint8_t g_recExtra;

inline constexpr int kOutLineSize = 10240;
inline thread_local char g_outLine[kOutLineSize];

// Barcode type names: one-byte-form codes index from 0, two-byte-form codes from 16.
inline constexpr int kTypeNameCount = 61;
extern const char* const g_typeNames[kTypeNameCount];
