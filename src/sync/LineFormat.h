// Pieces of the output line, shared by the formatter and its tests.
#pragma once

#include <cstdint>
#include <string>

// FormatLine's result for a line that would not fit g_outLine with its zero byte; the
// line is then empty, never cut.
inline constexpr int kLineTooLong = -1;

// The type name of a code: index code (one-byte form) or code + 16 (two-byte form);
// "Unknown" beyond the table.
const char* TypeName(uint8_t code, bool longLength);
// "[yyyy/mm/dd:hh:mm:ss]" from the packed stamp, values printed as computed.
std::string FormatStamp(const uint8_t stamp[4]);
