// The set of serial devices present, as the enumeration walks it: per device its friendly
// name (when it can be read) and its port name such as "COM5" (when it can be read). The
// platform supplies the set; the enumeration rules run unchanged over any platform's set.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct DeviceSetEntry {
    std::optional<std::string> friendlyName;
    std::optional<std::string> portName;  // none: the device's key or name could not be read
};

class IDeviceEnumerator {
public:
    virtual ~IDeviceEnumerator() = default;
    // The devices present now, or nothing when no device set can be had at all.
    virtual std::optional<std::vector<DeviceSetEntry>> PresentDevices() = 0;
};

// The platform's enumerator (on Linux: /sys/class/tty and ports.map).
IDeviceEnumerator& SystemDeviceEnumerator();
