// Text between the program's byte strings and Windows' UTF-16. Inside the program every text
// and every path is UTF-8; Windows is called only through its wide-character functions, and
// this header is where the two meet.
// `Widen` reads the bytes in a code page (CP_UTF8 for UTF-8, CP_ACP for the system's ANSI
// one), `Narrow` writes them so. Bytes that are no text of the code page are taken as the
// system takes them.
// `WidePath` and `Utf8` are the program's own two directions: a path or text of the program
// as Windows takes it, and Windows' text as the program keeps it. A path that is not UTF-8
// (a settings file written by an older version in the ANSI code page) is read in the ANSI
// code page, so it still names the folder it named then.
#pragma once

#include <windows.h>

#include <string>

namespace platform {

inline std::wstring Widen(const std::string& text, UINT codePage) {
    if (text.empty()) return {};
    const int n = ::MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring wide(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

inline std::string Narrow(const std::wstring& text, UINT codePage) {
    if (text.empty()) return {};
    const int n = ::WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                        nullptr);
    if (n <= 0) return {};
    std::string bytes(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), bytes.data(), n, nullptr, nullptr);
    return bytes;
}

// True when `text` is well-formed UTF-8 (plain ASCII is).
inline bool IsUtf8(const std::string& text) {
    return text.empty() || ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                                 static_cast<int>(text.size()), nullptr, 0) > 0;
}

// The program's text (UTF-8; an older settings file's ANSI path) as Windows' wide text.
inline std::wstring WidePath(const std::string& text) { return Widen(text, IsUtf8(text) ? CP_UTF8 : CP_ACP); }

// Windows' wide text as the program's UTF-8.
inline std::string Utf8(const std::wstring& text) { return Narrow(text, CP_UTF8); }
inline std::string Utf8(const wchar_t* text) { return text ? Narrow(std::wstring(text), CP_UTF8) : std::string(); }

}  // namespace platform
