// The desktop on Windows: top-level windows from EnumWindows, activation, programs started
// through the shell, the clipboard as CF_TEXT and key strokes through SendInput. After each
// key is released the typing waits until the target window's thread has taken its input
// (a WM_NULL sent to it returns): without that wait a paste can be handled after the
// clipboard already holds the next piece.
#include <windows.h>
#include <shellapi.h>

#include <cstring>
#include <mutex>

#include "output/DesktopAutomation.h"

namespace {

constexpr int kTitleSize = 300;
constexpr UINT kInputWaitMs = 1000;

HWND ToWindow(WindowId id) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(id)); }
WindowId ToId(HWND window) { return static_cast<WindowId>(reinterpret_cast<uintptr_t>(window)); }

std::string ExecutableName(const std::string& program) {
    const size_t dot = program.find_last_of('.');
    const size_t slash = program.find_last_of("\\/");
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    return hasExtension ? program : program + ".exe";
}

// A program the shell's "open" can start: on the search path or registered under App Paths.
bool Installed(const std::string& program) {
    if (program.empty()) return false;
    const std::string exe = ExecutableName(program);
    char found[MAX_PATH];
    if (::SearchPathA(nullptr, exe.c_str(), nullptr, MAX_PATH, found, nullptr) > 0) return true;
    const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + exe;
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        HKEY opened = nullptr;
        if (::RegOpenKeyExA(root, key.c_str(), 0, KEY_QUERY_VALUE, &opened) == ERROR_SUCCESS) {
            ::RegCloseKey(opened);
            return true;
        }
    }
    return false;
}

class WindowsDesktop : public IDesktopAutomation {
public:
    bool Available() override { return ::GetDesktopWindow() != nullptr; }

    WindowId FindWindowByTitle(const std::string& title) override {
        for (const Window& window : TopLevelWindows()) {
            if (window.title && ::lstrcmpiA(window.title->c_str(), title.c_str()) == 0) return window.id;
        }
        return 0;
    }

    std::vector<Window> TopLevelWindows() override {
        std::vector<Window> windows;
        ::EnumWindows(&WindowsDesktop::Collect, reinterpret_cast<LPARAM>(&windows));
        return windows;
    }

    void Activate(WindowId id) override {
        HWND window = ToWindow(id);
        if (::IsIconic(window)) ::ShowWindow(window, SW_RESTORE);
        ::SetForegroundWindow(window);
        ::BringWindowToTop(window);
        std::lock_guard guard(lock_);
        target_ = window;
    }

    bool StartProgram(const std::string& program) override {
        HINSTANCE result = ::ShellExecuteA(nullptr, "open", program.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
        return reinterpret_cast<INT_PTR>(result) > 32;
    }

    bool ProgramInstalled(const std::string& program) override { return Installed(program); }

    bool TrySetClipboard(const std::string& text) override {
        if (!::OpenClipboard(nullptr)) return false;
        bool ok = false;
        if (::EmptyClipboard()) {
            if (HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, text.size() + 1)) {
                if (void* bytes = ::GlobalLock(memory)) {
                    std::memcpy(bytes, text.c_str(), text.size() + 1);
                    ::GlobalUnlock(memory);
                    ok = ::SetClipboardData(CF_TEXT, memory) != nullptr;
                }
                if (!ok) ::GlobalFree(memory);  // owned by the system once set
            }
        }
        ::CloseClipboard();
        return ok;
    }

    void KeyDown(uint8_t virtualKey) override { SendKey(virtualKey, 0); }

    void KeyUp(uint8_t virtualKey) override {
        SendKey(virtualKey, KEYEVENTF_KEYUP);
        WaitForTarget();
    }

private:
    static BOOL CALLBACK Collect(HWND window, LPARAM context) {
        auto* windows = reinterpret_cast<std::vector<Window>*>(context);
        char title[kTitleSize] = {};
        ::SetLastError(0);
        const int length = ::GetWindowTextA(window, title, kTitleSize);
        Window entry{ToId(window), std::nullopt};
        if (length > 0 || ::GetLastError() == 0) entry.title = std::string(title, static_cast<size_t>(length));
        windows->push_back(std::move(entry));
        return TRUE;
    }

    static void SendKey(uint8_t virtualKey, DWORD flags) {
        INPUT input{};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = virtualKey;
        input.ki.wScan = static_cast<WORD>(::MapVirtualKeyA(virtualKey, MAPVK_VK_TO_VSC));
        input.ki.dwFlags = flags;
        ::SendInput(1, &input, sizeof input);
    }

    // Returns once the thread of the activated window (else of the foreground window) has
    // come back to its message loop, twice: the first answer may come before the key was
    // taken from the queue, the second comes after it was handled.
    void WaitForTarget() {
        HWND target;
        {
            std::lock_guard guard(lock_);
            target = target_;
        }
        if (!target || !::IsWindow(target)) target = ::GetForegroundWindow();
        if (!target) return;
        for (int i = 0; i < 2; ++i) {
            DWORD_PTR ignored = 0;
            ::SendMessageTimeoutA(target, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, kInputWaitMs, &ignored);
        }
    }

    /// Guards target_.
    std::mutex lock_;
    HWND target_ = nullptr;
};

}  // namespace

IDesktopAutomation& SystemDesktopAutomation() {
    static WindowsDesktop desktop;
    return desktop;
}
