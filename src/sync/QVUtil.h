// CQVUtil: small utilities of the synchronisation engine and the file destination.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "sync/LocalClock.h"

class CQVUtil {
public:
    // Sets the collector's clock on `port` to the PC's local time; true when acknowledged.
    bool SetDeviceClock(int port);
    // The six clock bytes of a local time: year - 2000 (mod 256), month, day, hour,
    // minute, second.
    static std::array<uint8_t, 6> ClockBytes(const LocalDateTime& time);
};
