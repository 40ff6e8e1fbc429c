// The PC's local time on Windows.
#include <windows.h>

#include "sync/LocalClock.h"

namespace platform {
LocalDateTime SystemLocalTime() {
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}
}  // namespace platform
