// CQVUtil: small utilities of the synchronisation engine and the file destination.
#pragma once

#include <array>
#include <cstdint>
#include <cstddef>
#include <string>

#include "sync/LocalClock.h"

class CQVUtil {
public:
    // Sets the collector's clock on `port` to the PC's local time; true when acknowledged.
    bool SetDeviceClock(int port);
    // The six clock bytes of a local time: year - 2000 (mod 256), month, day, hour,
    // minute, second.
    static std::array<uint8_t, 6> ClockBytes(const LocalDateTime& time);

    // The file name of a "sn_timestamp.txt" template at the current local time: the month
    // folder "%d_%02d" (created, one level) and the name "<model reply>_<yyyymm><dd right
    // aligned>_<hhmmss>". The model reply comes from the collector, so bytes that could
    // change the path are replaced.
    std::string BuildFileName(const std::string& pathTemplate, int port);
    // The same at a given time; `copy` 2, 3, ... adds "_2", "_3", ... to the name (before
    // the template's extension), for a name that is already taken.
    std::string BuildFileNameAt(const std::string& pathTemplate, int port, const LocalDateTime& time, int copy = 1);
    // Copies the text and its zero byte into `buffer` of `size` bytes; false (nothing
    // copied) when it does not fit.
    static bool CopyText(const std::string& text, char* buffer, size_t size);
};
