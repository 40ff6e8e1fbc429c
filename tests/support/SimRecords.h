// Records for the simulated collectors of the tests: a normal record with a fixed stamp
// (2024-03-05 14:07:09), and numbered ones ("R0", "R1", ...).
#pragma once

#include <string>
#include <vector>

#include "RecordFile.h"

inline velsim::SimRecord NormalRecord(const std::string& data, uint8_t type = 1) {
    velsim::SimRecord r;
    r.type = type;
    r.data.assign(data.begin(), data.end());
    r.stamp = velsim::PackStamp(2024, 3, 5, 14, 7, 9);
    return r;
}

inline std::vector<velsim::SimRecord> NumberedRecords(const std::string& stem, int count) {
    std::vector<velsim::SimRecord> records;
    for (int i = 0; i < count; ++i) records.push_back(NormalRecord(stem + std::to_string(i)));
    return records;
}
