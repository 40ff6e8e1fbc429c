// The common "save" dialog through which pendra.exe's dialogs let a person name a file to
// write (a ".txt" added when no extension is typed).
#pragma once

#include <windows.h>
#include <commdlg.h>

#include <optional>
#include <string>

namespace win32gui {

enum class ExistingFile {
    Allowed,  // may be named without a question; its folder need not exist yet
    Asked,    // replaced only after asking; its folder must exist
};

// The file named, starting from `initial`; nothing when cancelled. `filter` is the dialog's
// list of name and pattern pairs, each ended by a zero byte.
inline std::optional<std::string> ChooseFileToWrite(HWND owner, const std::string& initial, const char* filter,
                                                    const char* title, ExistingFile existing) {
    char file[MAX_PATH] = {};
    initial.copy(file, sizeof file - 1);
    OPENFILENAMEA choice{};
    choice.lStructSize = sizeof choice;
    choice.hwndOwner = owner;
    choice.lpstrFilter = filter;
    choice.lpstrFile = file;
    choice.nMaxFile = sizeof file;
    choice.lpstrTitle = title;
    choice.lpstrDefExt = "txt";
    choice.Flags = OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_EXPLORER;
    if (existing == ExistingFile::Asked) choice.Flags |= OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST;
    if (!::GetSaveFileNameA(&choice)) return std::nullopt;
    return std::string(file);
}

}  // namespace win32gui
