// The PC's local time, from one provider that tests can replace.
#pragma once

#include <functional>

struct LocalDateTime {
    int year = 2000, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

LocalDateTime CurrentLocalTime();
// Replaces the provider (tests); an empty function restores the system clock.
void SetLocalTimeProvider(std::function<LocalDateTime()> provider);

namespace platform {
LocalDateTime SystemLocalTime();
}
