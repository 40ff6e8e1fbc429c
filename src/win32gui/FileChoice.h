// The common "save" dialog through which pendra.exe's dialogs let a person name a file to
// write (a ".txt" added when no extension is typed), and the folder it starts in.
#pragma once

#include <windows.h>
#include <commdlg.h>

#include <optional>
#include <string>

#include "platform/windows/WideText.h"
#include "settings/SettingsStorage.h"
#include "settings/SettingsTable.h"

namespace win32gui {

enum class ExistingFile {
    Allowed,  // may be named without a question; its folder need not exist yet
    Asked,    // replaced only after asking; its folder must exist
};

// The folder of `path` (UTF-8): up to its last separator, empty when it names no folder.
inline std::string FolderOfPath(const std::string& path) {
    const size_t slash = path.find_last_of("\\/");
    if (slash == std::string::npos) return {};
    if (slash == 2 && path.size() > 2 && path[1] == ':') return path.substr(0, 3);  // "c:\"
    return path.substr(0, slash);
}

// The folder the output files go to: that of the common settings' destination path, else
// the default data folder (c:\myData).
inline std::string OutputFolder() {
    const std::string folder = FolderOfPath(g_setPath.Get(kCommonSlot));
    return folder.empty() ? platform::DefaultDataFolder() : folder;
}

// The file named, starting from the file name `initial` in `folder` (UTF-8; a folder that is
// not there leaves the dialog where it was last); nothing when cancelled. `filter` is the
// dialog's list of name and pattern pairs, each ended by a zero.
inline std::optional<std::string> ChooseFileToWrite(HWND owner, const std::string& folder, const std::string& initial,
                                                    const wchar_t* filter, const wchar_t* title, ExistingFile existing) {
    // Long enough for any path a person may pick (the common dialog's own limit).
    // The name is given inside the folder when the folder is there: a file name with a
    // folder is where the dialog starts, whatever folder it last showed (lpstrInitialDir
    // alone may be passed over). A missing folder is left to lpstrInitialDir, so the name
    // box never holds a folder that cannot be saved in.
    const std::wstring start = platform::WidePath(folder);
    const DWORD attributes = start.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(start.c_str());
    const bool folderThere = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    std::wstring file(32768, L'\0');
    const std::wstring name = platform::WidePath(folderThere ? JoinPath(folder, initial) : initial);
    name.copy(file.data(), file.size() - 1);
    OPENFILENAMEW choice{};
    choice.lStructSize = sizeof choice;
    choice.hwndOwner = owner;
    choice.lpstrFilter = filter;
    choice.lpstrFile = file.data();
    choice.nMaxFile = static_cast<DWORD>(file.size());
    choice.lpstrInitialDir = start.empty() ? nullptr : start.c_str();
    choice.lpstrTitle = title;
    choice.lpstrDefExt = L"txt";
    choice.Flags = OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_EXPLORER;
    if (existing == ExistingFile::Asked) choice.Flags |= OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST;
    if (!::GetSaveFileNameW(&choice)) return std::nullopt;
    return platform::Utf8(file.c_str());
}

}  // namespace win32gui
