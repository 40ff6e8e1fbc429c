#include "platform/linux/SysfsDeviceSet.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace platform {

namespace {

std::string ReadAttribute(const fs::path& file) {
    std::ifstream in(file);
    std::string value;
    std::getline(in, value);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ')) value.pop_back();
    return value;
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The nearest folder at or above `from` that holds `attribute`, or an empty path.
fs::path AncestorWith(fs::path from, const char* attribute) {
    std::error_code ec;
    for (int depth = 0; depth < 12 && !from.empty(); ++depth) {
        if (fs::exists(from / attribute, ec)) return from;
        if (from == from.parent_path()) break;
        from = from.parent_path();
    }
    return {};
}

bool DescribeUsb(const fs::path& ttyEntry, const std::string& node, SerialDevice* out) {
    std::error_code ec;
    fs::path device = fs::canonical(ttyEntry / "device", ec);
    if (ec) return false;
    fs::path usb = AncestorWith(device, "idVendor");
    if (usb.empty()) return false;
    fs::path interface = AncestorWith(device, "bInterfaceNumber");
    std::string iface = interface.empty() ? "00" : ReadAttribute(interface / "bInterfaceNumber");
    std::string manufacturer = ReadAttribute(usb / "manufacturer");
    std::string product = ReadAttribute(usb / "product");
    std::string serial = ReadAttribute(usb / "serial");
    std::string label = manufacturer;
    if (!product.empty()) label += (label.empty() ? "" : " ") + product;
    if (label.empty()) label = "USB serial port";
    out->friendlyName = label + " (" + node + ")";
    out->identityKey = serial.empty() ? "usb-path:" + usb.filename().string() + ":" + iface
                                      : "usb:" + ReadAttribute(usb / "idVendor") + ":" +
                                            ReadAttribute(usb / "idProduct") + ":" + serial + ":" + iface;
    return true;
}

// A ttyS entry is a real UART when the kernel says its type is known: from the sysfs
// attribute where there is one, else by asking the driver (TIOCGSERIAL).
bool UartExists(const fs::path& ttyEntry, const std::string& devicePath) {
    std::error_code ec;
    if (!fs::exists(ttyEntry / "device", ec)) return false;
    if (fs::exists(ttyEntry / "type", ec)) return ReadAttribute(ttyEntry / "type") != "0";
    int fd = ::open(devicePath.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    serial_struct info{};
    bool exists = ::ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
    ::close(fd);
    return exists;
}

}  // namespace

std::vector<SerialDevice> FindSerialDevices(const std::string& sysClassTty, const std::string& devRoot) {
    std::vector<SerialDevice> devices;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(sysClassTty, ec)) {
        const std::string node = entry.path().filename().string();
        SerialDevice device;
        device.node = node;
        device.devicePath = devRoot + "/" + node;
        struct stat st {};
        if (::stat(device.devicePath.c_str(), &st) != 0) continue;  // no device node
        if (StartsWith(node, "ttyUSB") || StartsWith(node, "ttyACM")) {
            if (!DescribeUsb(entry.path(), node, &device)) continue;
        } else if (StartsWith(node, "rfcomm")) {
            device.friendlyName = "Bluetooth serial port (" + node + ")";
            device.identityKey = node;
        } else if (StartsWith(node, "ttyS") && node.size() > 4 &&
                   std::all_of(node.begin() + 4, node.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            if (!UartExists(entry.path(), device.devicePath)) continue;
            device.friendlyName = "Communications Port (" + node + ")";
            device.identityKey = node;
        } else {
            continue;
        }
        devices.push_back(device);
    }
    std::sort(devices.begin(), devices.end(), [](auto& a, auto& b) { return a.node < b.node; });
    return devices;
}

LinuxDeviceEnumerator::LinuxDeviceEnumerator(std::string sysClassTty, std::string devRoot, ComPortMap* map)
    : sysClassTty_(std::move(sysClassTty)), devRoot_(std::move(devRoot)), map_(map ? map : &ComPortMap::System()) {}

std::optional<std::vector<DeviceSetEntry>> LinuxDeviceEnumerator::PresentDevices() {
    std::vector<DeviceSetEntry> set;
    const auto entries = map_->Entries();
    auto mappedExplicitly = [&](const std::string& path) {
        return std::any_of(entries.begin(), entries.end(),
                           [&](const ComPortEntry& e) { return !e.IsIdentity() && e.target == path; });
    };
    for (const auto& device : FindSerialDevices(sysClassTty_, devRoot_)) {
        if (mappedExplicitly(device.devicePath)) continue;  // the person's own entry wins
        const int com = map_->NumberForIdentity(device.identityKey);
        if (com == 0) continue;  // no COM number left
        map_->SetCurrentNode(device.identityKey, device.devicePath);
        set.push_back({device.friendlyName, "COM" + std::to_string(com)});
    }
    for (const auto& entry : entries) {
        if (entry.IsIdentity()) continue;
        struct stat st {};
        if (::stat(entry.target.c_str(), &st) != 0) continue;
        DeviceSetEntry device;
        if (!entry.friendlyName.empty()) device.friendlyName = entry.friendlyName;
        device.portName = "COM" + std::to_string(entry.com);
        set.push_back(device);
    }
    return set;
}

}  // namespace platform

IDeviceEnumerator& SystemDeviceEnumerator() {
    static platform::LinuxDeviceEnumerator enumerator;
    return enumerator;
}
