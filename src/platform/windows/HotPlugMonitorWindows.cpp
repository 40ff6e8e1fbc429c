/*
 * Turns bursts of Windows device messages into at most one removal and one arrival callback per
 * burst. Start launches a thread and blocks until that thread has tried to create its window; Run
 * then pumps messages until Stop posts WM_QUIT and joins. WindowProc records what it saw in two
 * flags and calls back from a timer, so callbacks run on the monitor thread, and Stop must be
 * called from another one because it joins.
 */
#include "platform/windows/HotPlugMonitorWindows.h"

#include <dbt.h>

namespace {

constexpr UINT_PTR kDebounceTimer = 1;
const char kWindowClass[] = "PendraHotPlugMonitor";

// The device classes, in registration order: USB devices, COM port interfaces, the Ports
// (COM and LPT) setup class.
const GUID kDeviceClasses[] = {
    {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}},
    {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}},
    {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}},
};

}  // namespace

namespace platform {

void RegisterDeviceNotifications(HWND window) {
    for (const GUID& deviceClass : kDeviceClasses) {
        DEV_BROADCAST_DEVICEINTERFACE_A filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = deviceClass;
        ::RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    }
}

WindowsHotPlugMonitor::WindowsHotPlugMonitor(int debounceMs) : debounceMs_(debounceMs) {}

WindowsHotPlugMonitor::~WindowsHotPlugMonitor() { Stop(); }

bool WindowsHotPlugMonitor::Start(std::function<void(uint32_t)> deliver) {
    // While the thread is held, a second Start succeeds but keeps the first callback.
    if (thread_.joinable()) return true;
    deliver_ = std::move(deliver);
    HANDLE ready = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!ready) return false;
    thread_ = std::thread([this, ready] { Run(ready); });
    ::WaitForSingleObject(ready, INFINITE);
    ::CloseHandle(ready);
    if (window_.load()) return true;
    // Joining here leaves the thread unjoinable, so a later Start can try again and Stop has
    // nothing to do.
    thread_.join();
    return false;
}

void WindowsHotPlugMonitor::Stop() {
    if (!thread_.joinable()) return;
    ::PostThreadMessageA(threadId_, WM_QUIT, 0, 0);
    thread_.join();
}

void WindowsHotPlugMonitor::Run(HANDLE ready) {
    threadId_ = ::GetCurrentThreadId();
    HINSTANCE instance = ::GetModuleHandleA(nullptr);
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = &WindowsHotPlugMonitor::WindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = kWindowClass;
    ::RegisterClassA(&windowClass);  // fails harmlessly when a second monitor registers it again
    HWND window = ::CreateWindowExA(0, kWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
    if (window) {
        ::SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        // A message-only window gets no broadcasts, so device messages reach it only through this
        // registration.
        RegisterDeviceNotifications(window);
    }
    // The message queue exists now, so a Stop right after Start finds it.
    MSG message;
    ::PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);
    // Stored before the event is set, because Start reads it on waking to tell success from
    // failure.
    window_ = window;
    ::SetEvent(ready);
    if (!window) return;
    while (::GetMessageA(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageA(&message);
    }
    window_ = nullptr;
    ::DestroyWindow(window);
}

LRESULT CALLBACK WindowsHotPlugMonitor::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Null for messages sent during window creation, which therefore get default handling.
    auto* self = reinterpret_cast<WindowsHotPlugMonitor*>(::GetWindowLongPtrA(window, GWLP_USERDATA));
    if (self && message == WM_DEVICECHANGE) {
        if (wParam == DBT_DEVICEARRIVAL) self->arrival_ = true;
        if (wParam == DBT_DEVICEREMOVECOMPLETE) self->removal_ = true;
        // Setting the same timer again restarts it: with 250 ms, events at 0 and 100 ms are
        // delivered at about 350 ms.
        if (self->arrival_ || self->removal_) ::SetTimer(window, kDebounceTimer, static_cast<UINT>(self->debounceMs_), nullptr);
        return TRUE;
    }
    if (self && message == WM_TIMER && wParam == kDebounceTimer) {
        ::KillTimer(window, kDebounceTimer);
        const bool arrival = self->arrival_, removal = self->removal_;
        self->arrival_ = self->removal_ = false;
        // Removal goes first, so a device replugged within one burst is reported as gone, then
        // back.
        if (removal) self->deliver_(kDeviceRemoval);
        if (arrival) self->deliver_(kDeviceArrival);
        return 0;
    }
    return ::DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace platform

std::unique_ptr<IHotPlugMonitor> CreateSystemHotPlugMonitor() {
    return std::make_unique<platform::WindowsHotPlugMonitor>();
}
