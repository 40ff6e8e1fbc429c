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
#include <windows.h>
#include <commctrl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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
    DWORD pid = 0;
    ::GetWindowThreadProcessId(list, &pid);
    HANDLE process = ::OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
    if (!list || !process) {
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

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "box") == 0) return Box(argv[2], std::atoi(argv[3]));
    if (argc == 3 && std::strcmp(argv[1], "rows") == 0) return Rows(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "log") == 0) return Log(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "click") == 0) return Click(argv[2], std::atoi(argv[3]));
    if (argc == 3 && std::strcmp(argv[1], "close") == 0) return Close(argv[2]);
    std::fprintf(stderr,
                 "usage: pendra-test-window box TITLE SECONDS | rows TITLE | log TITLE | click TITLE ID | close TITLE\n");
    return 64;
}
