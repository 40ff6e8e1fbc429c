// The serial devices of a Windows machine: the present devices of the "Ports" setup class,
// each with its friendly name and the port name ("COM5") from its hardware registry key.
// The key is opened with CM_Open_DevNode_Key, looked up in cfgmgr32 at run time; where that
// gives no usable key (Wine answers success with a null one) SetupDiOpenDevRegKey opens it.
#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>

#include <vector>

#include "platform/windows/WideText.h"
#include "ports/DeviceSet.h"

namespace {

constexpr DWORD kFriendlyNameSize = 300;
// Longer names than fit the enumeration's six characters are read whole, so that the
// enumeration sees them as too long rather than cut.
constexpr DWORD kPortNameSize = 64;

using OpenDevNodeKey = CONFIGRET(WINAPI*)(DEVINST, REGSAM, ULONG, REGDISPOSITION, PHKEY, ULONG);

class ConfigManager {
public:
    ConfigManager() : library_(::LoadLibraryA("cfgmgr32")) {
        if (library_) {
            openKey_ = reinterpret_cast<OpenDevNodeKey>(
                reinterpret_cast<void*>(::GetProcAddress(library_, "CM_Open_DevNode_Key")));
        }
    }
    ~ConfigManager() {
        if (library_) ::FreeLibrary(library_);
    }
    ConfigManager(const ConfigManager&) = delete;
    ConfigManager& operator=(const ConfigManager&) = delete;

    // The device's hardware key opened for reading, or null.
    HKEY OpenHardwareKey(HDEVINFO set, SP_DEVINFO_DATA* device) const {
        HKEY key = nullptr;
        if (openKey_ && openKey_(device->DevInst, KEY_QUERY_VALUE, 0, RegDisposition_OpenExisting, &key,
                                 CM_REGISTRY_HARDWARE) == CR_SUCCESS && key) {
            return key;
        }
        key = ::SetupDiOpenDevRegKey(set, device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
        return key == INVALID_HANDLE_VALUE ? nullptr : key;
    }

private:
    HMODULE library_;
    OpenDevNodeKey openKey_ = nullptr;
};

std::optional<std::string> ReadPortName(HKEY key) {
    wchar_t name[kPortNameSize] = {};
    DWORD size = sizeof name - sizeof(wchar_t);
    DWORD type = 0;
    LONG result = ::RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size);
    if (result != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
    return platform::Utf8(name);
}

class SetupApiEnumerator : public IDeviceEnumerator {
public:
    std::optional<std::vector<DeviceSetEntry>> PresentDevices() override {
        DWORD count = 0;
        ::SetupDiClassGuidsFromNameA("Ports", nullptr, 0, &count);
        if (count == 0) return std::nullopt;
        std::vector<GUID> classes(count);
        if (!::SetupDiClassGuidsFromNameA("Ports", classes.data(), count, &count) || count == 0) return std::nullopt;
        HDEVINFO set = ::SetupDiGetClassDevsA(&classes[0], nullptr, nullptr, DIGCF_PRESENT);
        if (set == INVALID_HANDLE_VALUE) return std::nullopt;

        ConfigManager configManager;
        std::vector<DeviceSetEntry> devices;
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        for (DWORD index = 0; ::SetupDiEnumDeviceInfo(set, index, &device); ++index) {
            DeviceSetEntry entry;
            // The driver's name in any language, as UTF-8.
            wchar_t friendly[kFriendlyNameSize] = {};
            if (::SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_FRIENDLYNAME, nullptr,
                                                    reinterpret_cast<BYTE*>(friendly),
                                                    sizeof friendly - sizeof(wchar_t), nullptr)) {
                entry.friendlyName = platform::Utf8(friendly);
            }
            if (HKEY key = configManager.OpenHardwareKey(set, &device)) {
                entry.portName = ReadPortName(key);
                ::RegCloseKey(key);
            }
            devices.push_back(std::move(entry));
        }
        ::SetupDiDestroyDeviceInfoList(set);
        return devices;
    }
};

}  // namespace

IDeviceEnumerator& SystemDeviceEnumerator() {
    static SetupApiEnumerator enumerator;
    return enumerator;
}
