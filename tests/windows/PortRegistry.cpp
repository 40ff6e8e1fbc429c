/*
 * Creates and deletes test serial ports through the SetupDi device-installation API. Add registers
 * one device from a fresh set, then writes its properties, and undoes the registration if a write
 * fails. Remove lists the whole class, recognises its own devices by instance id and filters them
 * by the "PortName" that Add stored. Registered devices outlast the process, so they stay until
 * Remove takes them away.
 */
#include "PortRegistry.h"

#include <windows.h>
#include <setupapi.h>

#include <cstring>
#include <vector>

namespace testports {
namespace {

constexpr char kDeviceName[] = "PENDRA_TEST_PORT";
// Windows builds a generated id from kDeviceName, as in ROOT\PENDRA_TEST_PORT\0000, so change both
// constants together or Remove finds nothing.
constexpr char kInstancePrefix[] = "ROOT\\PENDRA_TEST_PORT\\";

bool PortsClass(GUID* ports) {
    DWORD count = 0;
    return ::SetupDiClassGuidsFromNameA("Ports", ports, 1, &count) && count > 0;
}

std::string InstanceId(HDEVINFO set, SP_DEVINFO_DATA* device) {
    char id[256] = {};
    if (!::SetupDiGetDeviceInstanceIdA(set, device, id, sizeof id, nullptr)) return "";
    return id;
}

std::string PortNameOf(HDEVINFO set, SP_DEVINFO_DATA* device) {
    HKEY key = ::SetupDiOpenDevRegKey(set, device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
    if (key == INVALID_HANDLE_VALUE) return "";
    char name[64] = {};
    // The byte held back keeps the name terminated even if the stored value has no null; a failed
    // read yields "".
    DWORD size = sizeof name - 1;
    ::RegQueryValueExA(key, "PortName", nullptr, nullptr, reinterpret_cast<BYTE*>(name), &size);
    ::RegCloseKey(key);
    return name;
}

}  // namespace

bool Add(const std::string& portName, const std::string& friendlyName) {
    GUID ports;
    if (!PortsClass(&ports)) return false;
    HDEVINFO set = ::SetupDiCreateDeviceInfoList(&ports, nullptr);
    if (set == INVALID_HANDLE_VALUE) return false;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    bool ok = ::SetupDiCreateDeviceInfoA(set, kDeviceName, &ports, friendlyName.c_str(), nullptr, DICD_GENERATE_ID,
                                         &device) &&
              ::SetupDiRegisterDeviceInfo(set, &device, 0, nullptr, nullptr, nullptr);
    if (ok) {
        ok = ::SetupDiSetDeviceRegistryPropertyA(set, &device, SPDRP_FRIENDLYNAME,
                                                 reinterpret_cast<const BYTE*>(friendlyName.c_str()),
                                                 static_cast<DWORD>(friendlyName.size() + 1));
        HKEY key = ::SetupDiCreateDevRegKeyA(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr);
        ok = ok && key != INVALID_HANDLE_VALUE &&
             ::RegSetValueExA(key, "PortName", 0, REG_SZ, reinterpret_cast<const BYTE*>(portName.c_str()),
                              static_cast<DWORD>(portName.size() + 1)) == ERROR_SUCCESS;
        if (key != INVALID_HANDLE_VALUE) ::RegCloseKey(key);
        // The device is already registered here, so a half-written one must be taken out again.
        if (!ok) ::SetupDiRemoveDevice(set, &device);
    }
    ::SetupDiDestroyDeviceInfoList(set);
    return ok;
}

int Remove(const std::string& portName) {
    GUID ports;
    if (!PortsClass(&ports)) return 0;
    // Without DIGCF_PRESENT the set also holds devices that are not present.
    HDEVINFO set = ::SetupDiGetClassDevsA(&ports, nullptr, nullptr, 0);
    if (set == INVALID_HANDLE_VALUE) return 0;
    std::vector<SP_DEVINFO_DATA> doomed;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        // A failed id lookup gives "", which lacks the prefix, so that device is left alone.
        if (InstanceId(set, &device).rfind(kInstancePrefix, 0) != 0) continue;
        if (!portName.empty() && ::lstrcmpiA(PortNameOf(set, &device).c_str(), portName.c_str()) != 0) continue;
        doomed.push_back(device);
    }
    int removed = 0;
    // Removal waits until enumeration is over, so it cannot disturb the index; the set must still
    // be open.
    for (auto& d : doomed) removed += ::SetupDiRemoveDevice(set, &d) ? 1 : 0;
    ::SetupDiDestroyDeviceInfoList(set);
    return removed;
}

}  // namespace testports
