// Text form of simulated records, one per line:
//   normal <type> <stamp: 8 hex digits> <data>
//   app    <type> <stamp: 8 hex digits> <status: 2 hex digits> <data>
// <type> is the whole type byte, decimal or 0x-prefixed hex. <data> is the rest of the line;
// \xHH stands for any byte and \\ for a backslash. '#' lines and blank lines are skipped.
#pragma once

#include <string>
#include <vector>

#include "SimulatedCollector.h"

namespace velsim {

// Parses the text; false (with a message naming the line) on a malformed line.
bool ParseRecords(const std::string& text, std::vector<SimRecord>* records, std::string* error);
std::string FormatRecords(const std::vector<SimRecord>& records);
// `count` records of varied types and data; every `appEvery`-th one (0: none) is an
// application record, alternating compliant and not.
std::vector<SimRecord> GenerateRecords(int count, int appEvery);

}  // namespace velsim
