// Device arrival and removal notifications from the platform.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

inline constexpr uint32_t kDeviceArrival = 0x8000;
inline constexpr uint32_t kDeviceRemoval = 0x8004;

class IHotPlugMonitor {
public:
    virtual ~IHotPlugMonitor() = default;
    // Starts watching; `deliver` is called from the monitor's own thread with
    // kDeviceArrival or kDeviceRemoval, at most once per kind for a burst of changes. The
    // caller hands the event on to the user-interface thread.
    virtual bool Start(std::function<void(uint32_t event)> deliver) = 0;
    // Stops watching and waits for the monitor's thread; no call of `deliver` follows.
    virtual void Stop() = 0;
};

std::unique_ptr<IHotPlugMonitor> CreateSystemHotPlugMonitor();
