// The serial devices of a Linux machine, found by walking /sys/class/tty (no udev daemon
// needed), and the device set the enumeration walks: real devices with their COM numbers
// and every ports.map entry whose device exists.
#pragma once

#include <string>
#include <vector>

#include "platform/posix/ComPortMap.h"
#include "ports/DeviceSet.h"

namespace platform {

struct SerialDevice {
    std::string node;          // "ttyUSB0"
    std::string devicePath;    // "/dev/ttyUSB0"
    std::string friendlyName;  // "FTDI FT232R USB UART (ttyUSB0)"
    std::string identityKey;   // "usb:0403:6001:A1B2C3:00", "rfcomm0", "ttyS0"
};

// USB serial devices (ttyUSB*, ttyACM*), RFCOMM ports (rfcomm*, bound or connected) and real
// UARTs (ttyS* that exist), sorted by node name; only those whose node is in `devRoot`.
std::vector<SerialDevice> FindSerialDevices(const std::string& sysClassTty = "/sys/class/tty",
                                            const std::string& devRoot = "/dev");

class LinuxDeviceEnumerator : public IDeviceEnumerator {
public:
    LinuxDeviceEnumerator(std::string sysClassTty = "/sys/class/tty", std::string devRoot = "/dev",
                          ComPortMap* map = nullptr);
    std::optional<std::vector<DeviceSetEntry>> PresentDevices() override;

private:
    std::string sysClassTty_;
    std::string devRoot_;
    ComPortMap* map_;
};

}  // namespace platform
