// Where pendra.exe's windows open and how big they are on screens of any scale: the main
// window within the work area of its screen and centred there, every dialog centred on its
// owner, and the screen's DPI of a window (96 is 100 %).
#pragma once

#include <windows.h>

namespace win32gui {

// The DPI of the screen `window` is on, as the window sees it (Windows 10's GetDpiForWindow
// where there is one; the system's otherwise).
inline UINT WindowDpi(HWND window) {
    using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
    static const auto getDpiForWindow = reinterpret_cast<GetDpiForWindowFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    if (getDpiForWindow && window) {
        if (const UINT dpi = getDpiForWindow(window)) return dpi;
    }
    HDC screen = ::GetDC(nullptr);
    const int dpi = screen ? ::GetDeviceCaps(screen, LOGPIXELSX) : 96;
    if (screen) ::ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

// The work area (the screen less the task bar) of the screen nearest `window`.
inline RECT WorkAreaOf(HWND window) {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &info)) return info.rcWork;
    RECT area{};
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    return area;
}

// `window`'s rectangle `rect` moved (and, when larger, cut) so that it lies within `area`.
inline RECT Within(RECT rect, const RECT& area) {
    const LONG width = rect.right - rect.left < area.right - area.left ? rect.right - rect.left : area.right - area.left;
    const LONG height = rect.bottom - rect.top < area.bottom - area.top ? rect.bottom - rect.top : area.bottom - area.top;
    if (rect.left < area.left) rect.left = area.left;
    if (rect.top < area.top) rect.top = area.top;
    if (rect.left + width > area.right) rect.left = area.right - width;
    if (rect.top + height > area.bottom) rect.top = area.bottom - height;
    rect.right = rect.left + width;
    rect.bottom = rect.top + height;
    return rect;
}

// `window` centred on `over` and within the work area of its screen.
inline void CenterOver(HWND window, const RECT& over) {
    RECT rect{};
    if (!::GetWindowRect(window, &rect)) return;
    const LONG width = rect.right - rect.left, height = rect.bottom - rect.top;
    rect.left = over.left + ((over.right - over.left) - width) / 2;
    rect.top = over.top + ((over.bottom - over.top) - height) / 2;
    rect.right = rect.left + width;
    rect.bottom = rect.top + height;
    rect = Within(rect, WorkAreaOf(window));
    ::SetWindowPos(window, nullptr, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
}

// A top-level window centred in the work area of its screen, made smaller when it is larger.
inline void CenterInWorkArea(HWND window) { CenterOver(window, WorkAreaOf(window)); }

// A dialog centred on the window that owns it (in the work area when it has none).
inline void CenterOnOwner(HWND dialog) {
    HWND owner = ::GetWindow(dialog, GW_OWNER);
    RECT over{};
    if (owner && !::IsIconic(owner) && ::GetWindowRect(owner, &over))
        CenterOver(dialog, over);
    else
        CenterInWorkArea(dialog);
}

}  // namespace win32gui
