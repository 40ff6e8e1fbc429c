// Record decoding: the length form of a port and the decoding of one record at a time
// from a block (3-byte length header, records back to back) into the decoded record.
#pragma once

#include <cstdint>

#include "device/PortTables.h"

enum class DecodeResult {
    Decoded,       // the decoded record holds the record
    PassedOver,    // burst mode and type byte 0xFF: skipped by design, counts as handled
    PastBlockEnd,  // the record, or the bytes it names, run past the received block
    Oversize,      // more data bytes than the decoded record holds (skipped)
    Malformed,     // a length of 0, which would never move on
    TooShort,      // a length shorter than the record's fixed fields (skipped)
};

// True for version texts whose collectors store two-byte record lengths.
bool VersionSelectsLongLength(const IdentEntry& version);

// Decodes the record at `readPos` of a block of `blockLength` stored bytes and moves
// `readPos` past it. Never reads at or past blockLength. `burstPassOver` is the port's
// burst setting ('1'). The decoded record changes only for Decoded.
DecodeResult DecodeRecordFrom(const uint8_t* block, int32_t blockLength, bool longLength, bool burstPassOver,
                              int32_t& readPos);

// True when a pushed block (its 3-byte length header and body, as stored) is exactly one
// record: the header gives the stored length and the record at index 3 decodes to the
// block's very end. Changes nothing (the decoded record above is left alone), so the
// receive thread may ask it while a download is being delivered.
bool IsWholeRecordBlock(const uint8_t* block, int32_t length, bool longLength);

// The same on port `port`'s block buffer (g_dataBuf, g_dataLength, g_longLength and the
// slot's g_setBurst).
DecodeResult DecodeRecordAt(int port, int32_t& readPos);

// Sets the port's g_longLength from its version reply and gives the port its block
// buffer; false when the buffer cannot be allocated.
bool PrepareRecordBufferFor(int port);
