// The central database option: one for the whole program, in central.conf beside the
// download archive (not in the settings records):
//
//   central = host=db.example dbname=pendra user=station3
//   station = Warehouse PC 3
//
// `central` is a libpq connection string; the password comes from libpq's own sources
// (PGPASSWORD, ~/.pgpass or %APPDATA%\postgresql\pgpass.conf), never from this file.
// `station` names this PC in the central database (default: the host name). Lines starting
// with # are comments.
#pragma once

#include <string>

#include "archive/ArchiveText.h"  // kCentralConfigName, ReadOptionLines
// The longest station name taken.
inline constexpr size_t kMaxStationNameLength = 200;

struct CentralOptions {
    std::string conninfo;  // empty: no central database
    std::string station;   // the station's name
};

// The options of central.conf in `folder`; a file that is missing gives no central database.
// A line that cannot be used gives a sentence in `notice` (the central database is then not
// used when it is the connection string).
CentralOptions LoadCentralOptions(const std::string& folder, std::string* notice);
// The station's name when none is set: the host name, or "station" without one.
std::string DefaultStationName();
// Empty when `name` can name a station, else why not.
std::string CheckStationName(const std::string& name);
