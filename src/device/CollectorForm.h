// The record form of a collector, chosen once at its connection from its version reply
// (PrepareRecordBufferFor sets the port's g_longLength): how its records give their length,
// where its type codes start in the type-name table, and its smallest record.
#pragma once

#include <cstdint>

#include "device/PortTables.h"

struct CollectorForm {
    bool longLength;         // two-byte record lengths (else one byte, the length minus 1)
    int typeNameOffset;      // the type-name table's index of type code 0
    int32_t smallestRecord;  // length, type and the four timestamp bytes
};

inline constexpr CollectorForm kShortLengthForm{false, 0, 6};
inline constexpr CollectorForm kLongLengthForm{true, 16, 7};

inline const CollectorForm& FormOfLength(bool longLength) { return longLength ? kLongLengthForm : kShortLengthForm; }

// The form of the collector on the port.
inline const CollectorForm& CollectorFormOf(int port) { return FormOfLength(g_longLength[port] == 1); }
