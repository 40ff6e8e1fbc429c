// Hot-plug on Windows: device-interface notifications for USB devices, COM port interfaces and
// the Ports setup class, received by a message-only window on the monitor's own thread.
// Arrivals and completed removals are gathered for about 250 ms, then each kind seen is
// delivered once. A front end with a window of its own registers that window instead
// (RegisterDeviceNotifications) and hands WM_DEVICECHANGE to the dialog itself.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <thread>

#include "ports/HotPlug.h"

namespace platform {

// Registers `window` for the three device classes, in the order USB device, COM port
// interface, Ports class. The registrations are never undone; they end with the window.
void RegisterDeviceNotifications(HWND window);

class WindowsHotPlugMonitor : public IHotPlugMonitor {
public:
    explicit WindowsHotPlugMonitor(int debounceMs = 250);
    ~WindowsHotPlugMonitor() override;

    bool Start(std::function<void(uint32_t)> deliver) override;
    void Stop() override;

    // The monitor's window (null before Start and after Stop): tests post WM_DEVICECHANGE
    // to it, as Wine itself sends none.
    HWND Window() const { return window_.load(); }

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void Run(HANDLE ready);

    int debounceMs_;
    std::function<void(uint32_t)> deliver_;
    std::thread thread_;
    std::atomic<HWND> window_{nullptr};
    DWORD threadId_ = 0;
    bool arrival_ = false;  // seen since the last delivery (monitor thread only)
    bool removal_ = false;
};

}  // namespace platform
