// pendra-test-window: reads and drives pendra.exe's windows from outside for the end-to-end
// tests, through the windows themselves, as a user sees them.
//   pendra-test-window box TITLE SECONDS
//       waits (at most SECONDS) for a message box captioned TITLE and prints its text;
//       exit 1 when none came
//   pendra-test-window rows TITLE
//       prints the rows of the device list (control 1002) of the window TITLE, one line per
//       row, its cells separated by '|'
//   pendra-test-window log TITLE
//       prints the text of the log pane (control 1004) of the window TITLE
//   pendra-test-window click TITLE ID
//       clicks the button with the control id ID of the window TITLE (1 is a box's OK)
//   pendra-test-window close TITLE
//       closes the window TITLE as its close box does
//   pendra-test-window layout TITLE
//       prints the window TITLE's place and size on its screen, in the screen's pixels:
//         dpi D                      the window's DPI
//         window L T R B / work L T R B / client W H
//         control ID L T R B         each control of the main window, in its client area
//         column N WIDTH TEXT        each device list column's width and the width its
//                                    title and widest text take in the list's font
//         listclient W               the width inside the device list
//       (a window without a device list: its dpi, window, work and client lines only)
//   pendra-test-window size TITLE WIDTH HEIGHT
//       makes the window TITLE that size, as dragging its border does
#include <windows.h>
#include <commctrl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/DeviceList.h"
#include "win32gui/resource.h"

namespace {

constexpr UINT kMessageLimitMs = 10000;

struct Search {
    const char* title;
    HWND found = nullptr;
};

// A top-level dialog window (class "#32770") captioned exactly `title`: the program's main
// window and its message boxes are such windows.
BOOL CALLBACK FindDialog(HWND window, LPARAM context) {
    auto* search = reinterpret_cast<Search*>(context);
    char name[64] = {}, caption[256] = {};
    if (::GetClassNameA(window, name, sizeof name) > 0 && std::strcmp(name, "#32770") == 0 &&
        ::GetWindowTextA(window, caption, sizeof caption) >= 0 && std::strcmp(caption, search->title) == 0 &&
        ::IsWindowVisible(window)) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

HWND FindWindowTitled(const char* title) {
    Search search{title};
    ::EnumWindows(&FindDialog, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND Require(const char* title) {
    HWND window = FindWindowTitled(title);
    if (!window) std::fprintf(stderr, "pendra-test-window: no window \"%s\"\n", title);
    return window;
}

// A control's text, asked for across the process boundary (the system carries WM_GETTEXT).
std::string TextOf(HWND control) {
    DWORD_PTR length = 0;
    if (!::SendMessageTimeoutA(control, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kMessageLimitMs, &length)) return {};
    std::vector<char> text(length + 2, '\0');
    DWORD_PTR copied = 0;
    if (!::SendMessageTimeoutA(control, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()),
                               SMTO_ABORTIFHUNG, kMessageLimitMs, &copied))
        return {};
    return std::string(text.data(), static_cast<size_t>(copied));
}

// The texts of a box's static controls that are no picture: its message.
BOOL CALLBACK CollectText(HWND child, LPARAM context) {
    char name[32] = {};
    if (::GetClassNameA(child, name, sizeof name) > 0 && _stricmp(name, "Static") == 0 &&
        (::GetWindowLongA(child, GWL_STYLE) & SS_TYPEMASK) != SS_ICON) {
        const std::string text = TextOf(child);
        auto* out = reinterpret_cast<std::string*>(context);
        if (!text.empty()) *out += (out->empty() ? "" : "\n") + text;
    }
    return TRUE;
}

int Box(const char* title, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        if (HWND box = FindWindowTitled(title)) {
            std::string text;
            ::EnumChildWindows(box, &CollectText, reinterpret_cast<LPARAM>(&text));
            if (!text.empty()) {
                std::fwrite(text.data(), 1, text.size(), stdout);
                std::fputc('\n', stdout);
                return 0;
            }
        }
        if (std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "pendra-test-window: no box \"%s\" within %d s\n", title, seconds);
    return 1;
}

// The list view belongs to another process: the item and its text buffer are placed in that
// process's memory, filled there by the list and read back.
int Rows(const char* title) {
    HWND window = Require(title);
    if (!window) return 1;
    HWND list = ::GetDlgItem(window, IDC_DEVICE_LIST);
    if (!list) return 0;  // a box or another dialog: its place only
    DWORD pid = 0;
    ::GetWindowThreadProcessId(list, &pid);
    HANDLE process = ::OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
    if (!process) {
        std::fprintf(stderr, "pendra-test-window: cannot reach the device list of \"%s\"\n", title);
        if (process) ::CloseHandle(process);
        return 1;
    }
    constexpr int kTextSize = 512;
    char* remote = static_cast<char*>(
        ::VirtualAllocEx(process, nullptr, sizeof(LVITEMA) + kTextSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    int status = remote ? 0 : 1;
    DWORD_PTR count = 0;
    if (remote && !::SendMessageTimeoutA(list, LVM_GETITEMCOUNT, 0, 0, SMTO_ABORTIFHUNG, kMessageLimitMs, &count))
        status = 1;
    for (int row = 0; status == 0 && row < static_cast<int>(count); ++row) {
        std::string line;
        for (int column = 0; column < 5; ++column) {
            LVITEMA item{};
            item.iSubItem = column;
            item.pszText = remote + sizeof(LVITEMA);
            item.cchTextMax = kTextSize;
            char text[kTextSize] = {};
            DWORD_PTR ignored = 0;
            if (!::WriteProcessMemory(process, remote, &item, sizeof item, nullptr) ||
                !::SendMessageTimeoutA(list, LVM_GETITEMTEXTA, row, reinterpret_cast<LPARAM>(remote), SMTO_ABORTIFHUNG,
                                       kMessageLimitMs, &ignored) ||
                !::ReadProcessMemory(process, remote + sizeof(LVITEMA), text, sizeof text - 1, nullptr)) {
                status = 1;
                break;
            }
            line += (column ? "|" : "") + std::string(text);
        }
        std::printf("%s\n", line.c_str());
    }
    if (remote) ::VirtualFreeEx(process, remote, 0, MEM_RELEASE);
    ::CloseHandle(process);
    if (status) std::fprintf(stderr, "pendra-test-window: cannot read the device list of \"%s\"\n", title);
    return status;
}

int Log(const char* title) {
    HWND window = Require(title);
    if (!window) return 1;
    const std::string text = TextOf(::GetDlgItem(window, IDC_LOG));
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

int Click(const char* title, int id) {
    HWND window = Require(title);
    HWND button = window ? ::GetDlgItem(window, id) : nullptr;
    // The notification a click sends to the button's window.
    if (!button || !::PostMessageA(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button))) {
        std::fprintf(stderr, "pendra-test-window: no button %d in \"%s\"\n", id, title);
        return 1;
    }
    return 0;
}

int Close(const char* title) {
    HWND window = Require(title);
    return window && ::PostMessageA(window, WM_CLOSE, 0, 0) ? 0 : 1;
}

// The width of `text` in the list's font, measured by the list in its own process.
int StringWidth(HWND list, HANDLE process, const std::string& text) {
    std::wstring wide(text.begin(), text.end());  // the column texts are ASCII
    const size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
    void* remote = ::VirtualAllocEx(process, nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!remote) return -1;
    DWORD_PTR width = 0;
    if (!::WriteProcessMemory(process, remote, wide.c_str(), bytes, nullptr) ||
        !::SendMessageTimeoutW(list, LVM_GETSTRINGWIDTHW, 0, reinterpret_cast<LPARAM>(remote), SMTO_ABORTIFHUNG,
                               kMessageLimitMs, &width))
        width = static_cast<DWORD_PTR>(-1);
    ::VirtualFreeEx(process, remote, 0, MEM_RELEASE);
    return static_cast<int>(width);
}

int Layout(const char* title) {
    HWND window = Require(title);
    if (!window) return 1;
    using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
    const auto getDpi = reinterpret_cast<GetDpiForWindowFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    std::printf("dpi %u\n", getDpi ? getDpi(window) : 0u);
    RECT rect{}, client{};
    ::GetWindowRect(window, &rect);
    ::GetClientRect(window, &client);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    ::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor);
    std::printf("window %ld %ld %ld %ld\n", rect.left, rect.top, rect.right, rect.bottom);
    std::printf("work %ld %ld %ld %ld\n", monitor.rcWork.left, monitor.rcWork.top, monitor.rcWork.right,
                monitor.rcWork.bottom);
    std::printf("client %ld %ld\n", client.right, client.bottom);
    for (int id : {IDC_DEVICE_LIST, IDC_LOG, IDC_SYNC_SELECTED, IDC_SYNC_ALL, IDC_SETTING_ALL, IDC_REFRESH,
                   IDC_PENDRA_SETTINGS, IDC_CLEAR_LOG}) {
        HWND control = ::GetDlgItem(window, id);
        RECT place{};
        if (!control || !::GetWindowRect(control, &place)) continue;
        ::MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&place), 2);
        std::printf("control %d %ld %ld %ld %ld\n", id, place.left, place.top, place.right, place.bottom);
    }
    HWND list = ::GetDlgItem(window, IDC_DEVICE_LIST);
    if (!list) return 0;  // a box or another dialog: its place only
    DWORD pid = 0;
    ::GetWindowThreadProcessId(list, &pid);
    HANDLE process = ::OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
    if (!process) {
        std::fprintf(stderr, "pendra-test-window: cannot reach the device list of \"%s\"\n", title);
        if (process) ::CloseHandle(process);
        return 1;
    }
    RECT inside{};
    ::GetClientRect(list, &inside);
    std::printf("listclient %ld\n", inside.right);
    int status = 0;
    for (int column = 0; column < kColumnCount; ++column) {
        DWORD_PTR width = 0;
        if (!::SendMessageTimeoutW(list, LVM_GETCOLUMNWIDTH, column, 0, SMTO_ABORTIFHUNG, kMessageLimitMs, &width))
            status = 1;
        int text = 0;
        for (const char* shown : {kDeviceColumns[column].title, kDeviceColumns[column].widest}) {
            const int w = StringWidth(list, process, shown);
            if (w < 0) status = 1;
            if (w > text) text = w;
        }
        std::printf("column %d %d %d\n", column, static_cast<int>(width), text);
    }
    ::CloseHandle(process);
    return status;
}

int Size(const char* title, int width, int height) {
    HWND window = Require(title);
    return window && ::SetWindowPos(window, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE)
               ? 0
               : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The windows' places in the screen's own pixels, whatever its scale.
    ::SetProcessDPIAware();
    if (argc == 3 && std::strcmp(argv[1], "layout") == 0) return Layout(argv[2]);
    if (argc == 5 && std::strcmp(argv[1], "size") == 0) return Size(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (argc == 4 && std::strcmp(argv[1], "box") == 0) return Box(argv[2], std::atoi(argv[3]));
    if (argc == 3 && std::strcmp(argv[1], "rows") == 0) return Rows(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "log") == 0) return Log(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "click") == 0) return Click(argv[2], std::atoi(argv[3]));
    if (argc == 3 && std::strcmp(argv[1], "close") == 0) return Close(argv[2]);
    std::fprintf(stderr,
                 "usage: pendra-test-window box TITLE SECONDS | rows TITLE | log TITLE | click TITLE ID | close TITLE |\n"
                 "       layout TITLE | size TITLE WIDTH HEIGHT\n");
    return 64;
}
