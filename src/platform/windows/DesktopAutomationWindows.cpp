// The desktop on Windows: top-level windows from EnumWindows, activation, programs found as
// the shell finds them and started with an environment of their own, the clipboard as CF_TEXT
// and key strokes through SendInput. After each key is released the typing waits until the
// target window's thread has come back to its message loop (a WM_NULL sent to it returns).
// That alone does not tell that a paste has been handled (a thread answers the messages sent
// to it before it takes its input, so both answers can come while the paste keys still wait
// in its queue): the clipboard's text is therefore given out on request (delayed rendering)
// by a window of this program, and after the paste keys the typing waits until the text has
// been asked for. Without that the target could paste the next piece, or the one after it.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <functional>
#include <mutex>
#include <thread>

#include "output/DesktopAutomation.h"
#include "platform/windows/WideText.h"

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

// Where the shell's "open" finds a program: on the search path, else registered under App
// Paths (whose "Path" value names folders the program wants at the front of its PATH).
bool FindProgram(const std::string& program, std::string* path, std::string* folders) {
    if (program.empty()) return false;
    const std::wstring exe = platform::WidePath(ExecutableName(program));
    wchar_t found[MAX_PATH];
    if (const DWORD n = ::SearchPathW(nullptr, exe.c_str(), nullptr, MAX_PATH, found, nullptr); n > 0 && n < MAX_PATH) {
        if (path) *path = platform::Utf8(found);
        return true;
    }
    const std::wstring key = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + exe;
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        wchar_t value[MAX_PATH * 2] = {};
        DWORD size = sizeof value - sizeof(wchar_t);
        if (::RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, nullptr, value, &size) !=
            ERROR_SUCCESS)
            continue;
        std::wstring registered = value;
        if (registered.size() >= 2 && registered.front() == L'"')
            registered = registered.substr(1, registered.find(L'"', 1) - 1);
        if (registered.empty()) continue;
        if (path) *path = platform::Utf8(registered);
        wchar_t extra[MAX_PATH * 4] = {};
        DWORD extraSize = sizeof extra - sizeof(wchar_t);
        if (folders && ::RegGetValueW(root, key.c_str(), L"Path", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, nullptr, extra,
                                      &extraSize) == ERROR_SUCCESS)
            *folders = platform::Utf8(extra);
        return true;
    }
    return false;
}

bool Installed(const std::string& program) { return FindProgram(program, nullptr, nullptr); }

// This program's environment for a program it starts: without the central database's
// variables, and with `folders` at the front of PATH when given. A block of "NAME=value"
// entries, each ended by a zero, the whole ended by one more.
std::wstring StartedEnvironment(const std::string& folders) {
    std::wstring block;
    bool pathSeen = false;
    if (wchar_t* strings = ::GetEnvironmentStringsW()) {
        for (const wchar_t* entry = strings; *entry; entry += std::wcslen(entry) + 1) {
            if (IsWithheldVariable(entry, true)) continue;
            std::wstring text = entry;
            if (!folders.empty() && ::_wcsnicmp(entry, L"PATH=", 5) == 0) {
                text = L"PATH=" + platform::WidePath(folders) + L";" + text.substr(5);
                pathSeen = true;
            }
            block += text;
            block += L'\0';
        }
        ::FreeEnvironmentStringsW(strings);
    }
    if (!folders.empty() && !pathSeen) {
        block += L"PATH=" + platform::WidePath(folders);
        block += L'\0';
    }
    block += L'\0';
    if (block.size() == 1) block += L'\0';  // an empty block is two zeros
    return block;
}

// Puts CF_TEXT on the clipboard in the name of `owner` (null: no owner), with the bytes
// given now or, with text null, promised for when a program asks for them. False when the
// clipboard is busy or refuses the data.
bool PutOnClipboard(HWND owner, const std::string* text, const std::function<void()>& emptied) {
    if (!::OpenClipboard(owner)) return false;
    bool ok = false;
    if (::EmptyClipboard()) {
        emptied();
        if (!text) {
            ::SetLastError(0);  // a promise gives no handle back: only the error tells
            ok = ::SetClipboardData(CF_TEXT, nullptr) != nullptr || ::GetLastError() == 0;
        } else if (HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, text->size() + 1)) {
            if (void* bytes = ::GlobalLock(memory)) {
                std::memcpy(bytes, text->c_str(), text->size() + 1);
                ::GlobalUnlock(memory);
                ok = ::SetClipboardData(CF_TEXT, memory) != nullptr;
            }
            if (!ok) ::GlobalFree(memory);  // owned by the system once set
        }
    }
    ::CloseClipboard();
    return ok;
}

// Hands CF_TEXT to the system (inside WM_RENDERFORMAT or WM_RENDERALLFORMATS).
void Render(const std::string& text) {
    HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, text.size() + 1);
    if (!memory) return;
    void* bytes = ::GlobalLock(memory);
    if (!bytes) {
        ::GlobalFree(memory);
        return;
    }
    std::memcpy(bytes, text.c_str(), text.size() + 1);
    ::GlobalUnlock(memory);
    if (!::SetClipboardData(CF_TEXT, memory)) ::GlobalFree(memory);
}

// The clipboard's owner: a message-only window on a thread of its own, so that the text is
// given out whichever thread typed it and whatever that thread is doing meanwhile. It counts
// the texts offered and the offers that a program has asked for.
class ClipboardOwner {
public:
    ~ClipboardOwner() {
        if (!thread_.joinable()) return;
        // Closing the window hands the last text over for good (WM_RENDERALLFORMATS), so
        // the clipboard keeps it once the program has ended.
        if (window_) ::PostMessageA(window_, WM_CLOSE, 0, 0);
        thread_.join();
    }

    // Offers the text; false when the clipboard is busy.
    bool Offer(const std::string& text) {
        HWND owner = Start();
        if (!owner) return PutOnClipboard(nullptr, &text, [] {});
        // The text is set while the clipboard is open: no program can ask for the previous
        // one then, so a request that comes after is for this text.
        return PutOnClipboard(owner, nullptr, [&] {
            std::lock_guard guard(lock_);
            text_ = text;
            ++offered_;
        });
    }

    // Waits until the last text offered has been asked for, at most `ms`; false when it was
    // not. Without a window of its own the text was given at once, and nothing tells.
    bool WaitFetched(int ms) {
        std::unique_lock guard(lock_);
        if (!window_) return true;
        return fetchedChanged_.wait_for(guard, std::chrono::milliseconds(ms), [&] { return fetched_ == offered_; });
    }

private:
    HWND Start() {
        std::unique_lock guard(lock_);
        if (!started_) {
            started_ = true;
            thread_ = std::thread([this] { Run(); });
            windowChanged_.wait(guard, [&] { return ready_; });
        }
        return window_;
    }

    void Run() {
        static const char* const kClass = "PendraClipboardOwner";
        WNDCLASSA windowClass{};
        windowClass.lpfnWndProc = &ClipboardOwner::Procedure;
        windowClass.hInstance = ::GetModuleHandleA(nullptr);
        windowClass.lpszClassName = kClass;
        ::RegisterClassA(&windowClass);
        HWND window = ::CreateWindowExA(0, kClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                        windowClass.hInstance, nullptr);
        if (window) ::SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        {
            std::lock_guard guard(lock_);
            window_ = window;
            ready_ = true;
        }
        windowChanged_.notify_all();
        if (!window) return;
        MSG message;
        while (::GetMessageA(&message, nullptr, 0, 0) > 0) ::DispatchMessageA(&message);
    }

    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<ClipboardOwner*>(::GetWindowLongPtrA(window, GWLP_USERDATA));
        switch (message) {
            case WM_RENDERFORMAT:
                if (self && wParam == CF_TEXT) self->RenderText(true);
                return 0;
            case WM_RENDERALLFORMATS:
                if (self && ::OpenClipboard(window)) {
                    if (::GetClipboardOwner() == window) self->RenderText(false);
                    ::CloseClipboard();
                }
                return 0;
            case WM_CLOSE:
                ::DestroyWindow(window);
                return 0;
            case WM_DESTROY:
                ::PostQuitMessage(0);
                return 0;
            default:
                return ::DefWindowProcA(window, message, wParam, lParam);
        }
    }

    void RenderText(bool asked) {
        std::string text;
        {
            std::lock_guard guard(lock_);
            text = text_;
            if (asked) fetched_ = offered_;
        }
        Render(text);
        if (asked) fetchedChanged_.notify_all();
    }

    /// Guards every member below but thread_ (set once, by the first offer).
    std::mutex lock_;
    std::condition_variable windowChanged_;
    std::condition_variable fetchedChanged_;
    bool started_ = false;
    bool ready_ = false;
    HWND window_ = nullptr;
    std::string text_;
    uint64_t offered_ = 0;
    uint64_t fetched_ = 0;
    std::thread thread_;
};

class WindowsDesktop : public IDesktopAutomation {
public:
    bool Available() override { return ::GetDesktopWindow() != nullptr; }

    WindowId FindWindowByTitle(const std::string& title) override {
        for (const Window& window : TopLevelWindows()) {
            if (window.title && ::lstrcmpiW(platform::WidePath(*window.title).c_str(), platform::WidePath(title).c_str()) == 0)
                return window.id;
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
        // Found as the shell's "open" finds it, and started with an environment of its own:
        // the shell would hand on Pendra's whole environment, secrets included.
        std::string path, folders;
        if (!FindProgram(program, &path, &folders)) return false;
        const std::wstring file = platform::WidePath(path);
        std::wstring commandLine = L"\"" + file + L"\"";
        std::wstring environment = StartedEnvironment(folders);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_SHOWNORMAL;
        PROCESS_INFORMATION started{};
        if (!::CreateProcessW(file.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                              environment.data(), nullptr, &startup, &started))
            return false;
        ::CloseHandle(started.hThread);
        ::CloseHandle(started.hProcess);
        return true;
    }

    bool ProgramInstalled(const std::string& program) override { return Installed(program); }

    bool TrySetClipboard(const std::string& text) override { return clipboard_.Offer(text); }

    bool WaitForPasteTaken(int ms) override { return clipboard_.WaitFetched(ms); }

    bool KeyDown(uint8_t virtualKey) override { return SendKey(virtualKey, 0); }

    bool KeyUp(uint8_t virtualKey) override {
        const bool sent = SendKey(virtualKey, KEYEVENTF_KEYUP);
        WaitForTarget();
        return sent;
    }

    bool WindowExists(WindowId id) override { return id != 0 && ::IsWindow(ToWindow(id)); }

private:
    static BOOL CALLBACK Collect(HWND window, LPARAM context) {
        auto* windows = reinterpret_cast<std::vector<Window>*>(context);
        // A title names a document in any script ("Zażółć.txt - Notepad"): read as UTF-8.
        wchar_t title[kTitleSize] = {};
        ::SetLastError(0);
        const int length = ::GetWindowTextW(window, title, kTitleSize);
        Window entry{ToId(window), std::nullopt};
        if (length > 0 || ::GetLastError() == 0)
            entry.title = platform::Utf8(std::wstring(title, static_cast<size_t>(length > 0 ? length : 0)));
        windows->push_back(std::move(entry));
        return TRUE;
    }

    // False when the system did not take the event (input blocked, or a window of a
    // higher integrity level in front).
    static bool SendKey(uint8_t virtualKey, DWORD flags) {
        INPUT input{};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = virtualKey;
        input.ki.wScan = static_cast<WORD>(::MapVirtualKeyA(virtualKey, MAPVK_VK_TO_VSC));
        input.ki.dwFlags = flags;
        return ::SendInput(1, &input, sizeof input) == 1;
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
    ClipboardOwner clipboard_;
};

}  // namespace

IDesktopAutomation& SystemDesktopAutomation() {
    static WindowsDesktop desktop;
    return desktop;
}
