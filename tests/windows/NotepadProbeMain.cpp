// pendra-test-notepad: looks at the Notepad windows of the Wine prefix for the end-to-end
// tests, through the windows themselves (no menus, no files of Notepad's).
//   pendra-test-notepad count
//       prints the number of Notepad main windows
//   pendra-test-notepad text EXPECTED OUT SECONDS
//       waits (at most SECONDS) until the one Notepad window's edit control holds exactly
//       the bytes of the file EXPECTED; writes the last text read (UTF-8) to OUT; exit 0
//       when they were equal, 1 when not, 2 when there was not exactly one window
//   pendra-test-notepad clipboard OUT
//       writes the clipboard's CF_TEXT to OUT; exit 1 when it holds none
//   pendra-test-notepad close
//       closes every Notepad window with its text discarded and waits for each process to
//       end (ending it by its process id when it does not); prints how many there were
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/WideText.h"

namespace {

constexpr UINT kMessageLimitMs = 5000;
constexpr DWORD kExitLimitMs = 30000;

BOOL CALLBACK CollectNotepad(HWND window, LPARAM context) {
    char name[64] = {};
    if (::GetClassNameA(window, name, sizeof name) > 0 && std::strcmp(name, "Notepad") == 0)
        reinterpret_cast<std::vector<HWND>*>(context)->push_back(window);
    return TRUE;
}

std::vector<HWND> NotepadWindows() {
    std::vector<HWND> windows;
    ::EnumWindows(&CollectNotepad, reinterpret_cast<LPARAM>(&windows));
    return windows;
}

HWND EditOf(HWND notepad) { return ::FindWindowExA(notepad, nullptr, "Edit", nullptr); }

// The edit control's text as UTF-8, read as UTF-16 from the window so that no code page
// stands between what Notepad holds and what is compared. False when it cannot be read.
bool ReadText(HWND edit, std::string* text) {
    DWORD_PTR length = 0;
    if (!::SendMessageTimeoutW(edit, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kMessageLimitMs, &length))
        return false;
    std::vector<wchar_t> wide(length + 2, L'\0');
    DWORD_PTR copied = 0;
    if (!::SendMessageTimeoutW(edit, WM_GETTEXT, wide.size(), reinterpret_cast<LPARAM>(wide.data()),
                               SMTO_ABORTIFHUNG, kMessageLimitMs, &copied))
        return false;
    text->clear();
    if (copied == 0) return true;
    *text = platform::Narrow(std::wstring(wide.data(), static_cast<size_t>(copied)), CP_UTF8);
    return !text->empty();
}

bool ReadFile(const char* path, std::string* bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool WriteFile(const char* path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

int Text(const char* expectedPath, const char* outPath, int seconds) {
    std::string expected;
    if (!ReadFile(expectedPath, &expected)) {
        std::fprintf(stderr, "pendra-test-notepad: cannot read %s\n", expectedPath);
        return 64;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string held;
    size_t windows = 0;
    for (;;) {
        const std::vector<HWND> found = NotepadWindows();
        windows = found.size();
        if (windows == 1) {
            HWND edit = EditOf(found[0]);
            if (edit && ReadText(edit, &held) && held == expected) break;
        }
        if (std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    WriteFile(outPath, held);
    if (windows != 1) {
        std::fprintf(stderr, "pendra-test-notepad: %u Notepad windows, not one\n", static_cast<unsigned>(windows));
        return 2;
    }
    return held == expected ? 0 : 1;
}

int Clipboard(const char* outPath) {
    std::string text;
    bool held = false;
    // Another program may hold the clipboard open for a moment.
    for (int attempt = 0; attempt < 200 && !::OpenClipboard(nullptr); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (HANDLE data = ::GetClipboardData(CF_TEXT)) {
        if (const char* bytes = static_cast<const char*>(::GlobalLock(data))) {
            text = bytes;
            held = true;
            ::GlobalUnlock(data);
        }
    }
    ::CloseClipboard();
    WriteFile(outPath, text);
    return held ? 0 : 1;
}

int Close() {
    const std::vector<HWND> windows = NotepadWindows();
    for (HWND window : windows) {
        DWORD pid = 0;
        ::GetWindowThreadProcessId(window, &pid);
        HANDLE process = pid ? ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid) : nullptr;
        // Unmodified text closes without the question whether to save it.
        if (HWND edit = EditOf(window)) {
            DWORD_PTR ignored = 0;
            ::SendMessageTimeoutW(edit, EM_SETMODIFY, FALSE, 0, SMTO_ABORTIFHUNG, kMessageLimitMs, &ignored);
        }
        ::PostMessageW(window, WM_CLOSE, 0, 0);
        if (process) {
            if (::WaitForSingleObject(process, kExitLimitMs) != WAIT_OBJECT_0) {
                std::fprintf(stderr, "pendra-test-notepad: Notepad (process %lu) did not close; ending it\n",
                             static_cast<unsigned long>(pid));
                ::TerminateProcess(process, 1);
                ::WaitForSingleObject(process, kExitLimitMs);
            }
            ::CloseHandle(process);
        }
    }
    std::printf("%u\n", static_cast<unsigned>(windows.size()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "count") == 0) {
        std::printf("%u\n", static_cast<unsigned>(NotepadWindows().size()));
        return 0;
    }
    if (argc == 5 && std::strcmp(argv[1], "text") == 0) return Text(argv[2], argv[3], std::atoi(argv[4]));
    if (argc == 3 && std::strcmp(argv[1], "clipboard") == 0) return Clipboard(argv[2]);
    if (argc == 2 && std::strcmp(argv[1], "close") == 0) return Close();
    std::fprintf(stderr, "usage: pendra-test-notepad count | text EXPECTED OUT SECONDS | clipboard OUT | close\n");
    return 64;
}
