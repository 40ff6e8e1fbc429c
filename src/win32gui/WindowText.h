// The program's UTF-8 texts in and out of windows: every text a window shows or a person
// types goes through Windows' wide-character messages, so a path in any script (a folder
// named "Zażółć 王") is shown and read back as it is.
#pragma once

#include <windows.h>

#include <string>

#include "platform/windows/WideText.h"

namespace win32gui {

inline std::wstring Wide(const std::string& text) { return platform::WidePath(text); }

inline std::string WindowText(HWND window) {
    std::wstring text(static_cast<size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<size_t>(::GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return platform::Utf8(text);
}

inline void SetText(HWND window, const std::string& text) { ::SetWindowTextW(window, Wide(text).c_str()); }

inline std::string LoadText(HINSTANCE instance, UINT id) {
    wchar_t text[128] = {};
    const int length = ::LoadStringW(instance, id, text, 128);
    return length > 0 ? platform::Utf8(std::wstring(text, static_cast<size_t>(length))) : std::string();
}

inline int ShowMessage(HWND owner, const std::string& text, const std::string& caption, UINT type) {
    return ::MessageBoxW(owner, Wide(text).c_str(), Wide(caption).c_str(), type);
}

}  // namespace win32gui
