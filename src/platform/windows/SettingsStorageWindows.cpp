// Windows conventions for the settings folder (see SettingsFolderWindows.h), the data
// folder (c:\myData) and crash-safe file replacement. Every path is the program's UTF-8 and
// reaches Windows through its wide-character calls only.
#include <windows.h>
#include <io.h>
#include <shlobj.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Notices.h"
#include "platform/windows/SettingsFolderWindows.h"
#include "platform/windows/WideText.h"
#include "platform/Console.h"
#include "settings/SettingsStorage.h"

namespace {

std::string UniqueSuffix() {
    static std::atomic<unsigned> counter{0};
    char text[48];
    std::snprintf(text, sizeof text, ".tmp-%lu-%u", ::GetCurrentProcessId(), counter.fetch_add(1));
    return text;
}

std::string RoamingAppData() {
    wchar_t path[MAX_PATH] = {};
    if (SUCCEEDED(::SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path)) && path[0])
        return platform::Utf8(path);
    const DWORD length = ::GetEnvironmentVariableW(L"APPDATA", path, MAX_PATH);
    return length > 0 && length < MAX_PATH ? platform::Utf8(std::wstring(path, length)) : std::string();
}

bool WriteAll(HANDLE file, const char* data, size_t size) {
    while (size > 0) {
        DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!::WriteFile(file, data, chunk, &written, nullptr) || written == 0) return false;
        data += written;
        size -= written;
    }
    return true;
}

bool IsFile(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool EndsWithIgnoringCase(const std::wstring& name, const std::wstring& end) {
    return name.size() > end.size() &&
           ::CompareStringOrdinal(name.c_str() + (name.size() - end.size()), static_cast<int>(end.size()), end.c_str(),
                                  static_cast<int>(end.size()), TRUE) == CSTR_EQUAL;
}

constexpr const wchar_t* kArchiveName = L"archive.db";

bool IsArchiveJournal(const std::wstring& name) {
    for (const wchar_t* journal : {L"archive.db-wal", L"archive.db-shm", L"archive.db-journal"})
        if (::lstrcmpiW(name.c_str(), journal) == 0) return true;
    return false;
}

// The names of the settings folder's own files in `folder`: the settings files (*.vel), the
// archive's and the central database's settings and the download archive with its journal
// files.
std::vector<std::wstring> SettingsFilesIn(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW entry{};
    HANDLE search = ::FindFirstFileW((folder + L"\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return names;
    static const wchar_t* const kOwnNames[] = {L"archive.conf",   L"central.conf",   L"archive.db",
                                               L"archive.db-wal", L"archive.db-shm", L"archive.db-journal"};
    do {
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        const std::wstring name = entry.cFileName;
        bool own = EndsWithIgnoringCase(name, L".vel");
        for (const wchar_t* known : kOwnNames) own = own || ::lstrcmpiW(name.c_str(), known) == 0;
        if (own) names.push_back(name);
    } while (::FindNextFileW(search, &entry));
    ::FindClose(search);
    return names;
}

}  // namespace

namespace platform {

std::string ProgramFilesFolder() {
    // Long paths are allowed: the buffer grows until the whole name fits.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        if (path.size() >= 32768) return {};
        path.resize(path.size() * 2);
    }
    const size_t slash = path.find_last_of(L'\\');
    return slash == std::wstring::npos ? std::string() : Utf8(path.substr(0, slash));
}

std::string ChooseSettingsFolder(const std::string& programFolder, const std::string& appData,
                                 const std::function<void(const std::string&)>& notice) {
    if (programFolder.empty()) return appData.empty() ? std::string() : JoinPath(appData, "Pendra");
    const std::wstring own = WidePath(programFolder);
    if (IsFile(own + L"\\" + WidePath(kPortableMarkName)) || appData.empty()) return programFolder;
    const std::string folder = JoinPath(appData, "Pendra");
    const std::vector<std::wstring> names = SettingsFilesIn(own);
    if (names.empty()) return folder;
    // An older version kept the settings beside the programs when it could write there.
    // They are moved, or copied where the programs' folder cannot be changed; a file that
    // the new folder already has is newer and is kept.
    // The archive's journal files belong to the archive beside them: they go only with it,
    // after it, and never join an archive already in the new folder (SQLite would replay an
    // older archive's journal into it).
    CreatePrivateFolder(folder);
    const std::wstring target = WidePath(folder);
    int moved = 0;
    bool archiveMoved = false;
    for (const bool journals : {false, true}) {
        for (const std::wstring& name : names) {
            if (IsArchiveJournal(name) != journals || (journals && !archiveMoved)) continue;
            const std::wstring from = own + L"\\" + name;
            const std::wstring to = target + L"\\" + name;
            if (IsFile(to)) continue;
            if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH) ||
                ::CopyFileW(from.c_str(), to.c_str(), TRUE)) {
                ++moved;
                archiveMoved = archiveMoved || ::lstrcmpiW(name.c_str(), kArchiveName) == 0;
            } else if (notice) {
                notice("ERROR: Cannot move the settings file " + JoinPath(programFolder, Utf8(name)) + " to " + folder);
            }
        }
    }
    if (moved > 0 && notice)
        notice("Settings of an older version moved from " + programFolder + " to " + folder + " (" +
               std::to_string(moved) + (moved == 1 ? " file)" : " files)"));
    return folder;
}

std::string DefaultSettingsFolder() {
    // Decided once per run.
    static const std::string folder =
        ChooseSettingsFolder(ProgramFilesFolder(), RoamingAppData(), [](const std::string& text) { Notify(text); });
    return folder;
}

std::string DefaultDataFolder() { return "c:\\myData"; }

bool WriteFileAtomically(const std::string& path, const void* data, size_t size) {
    const std::wstring temp = WidePath(path + UniqueSuffix());
    HANDLE file = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = WriteAll(file, static_cast<const char*>(data), size) && ::FlushFileBuffers(file);
    ok = ::CloseHandle(file) && ok;
    if (ok) ok = ::MoveFileExW(temp.c_str(), WidePath(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!ok) {
        ::DeleteFileW(temp.c_str());
        return false;
    }
    return true;
}

// The folder takes the access rules of the folder it is made in.
bool CreatePrivateFolder(const std::string& folder) {
    std::error_code ec;
    const std::filesystem::path path = FsPath(folder);
    std::filesystem::create_directories(path, ec);
    return std::filesystem::is_directory(path, ec);
}

bool FlushFileToDisk(std::FILE* file) {
    if (file == nullptr || std::fflush(file) != 0) return false;
    const int fd = ::_fileno(file);
    if (fd < 0) return false;
    HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) return false;
    // A device (a destination such as NUL) has nothing to make durable.
    if (::GetFileType(handle) != FILE_TYPE_DISK) return true;
    return ::FlushFileBuffers(handle) != 0;
}

// A folder's entries are written through with the file that was flushed into it.
bool SyncFolder(const std::string&) { return true; }

// The program's paths are UTF-8 already; an older settings file's ANSI path is made so.
std::string Utf8Path(const std::string& path) { return IsUtf8(path) ? path : Utf8(Widen(path, CP_ACP)); }

std::filesystem::path FsPath(const std::string& path) { return std::filesystem::path(WidePath(path)); }

std::string PathText(const std::filesystem::path& path) { return Utf8(path.native()); }

}  // namespace platform

namespace platform {
const char* SettingsFolderUsage() {
    return "  --folder DIR           the settings folder (default %APPDATA%\\Pendra, or the\n"
           "                         program's folder when portable.ini is there)\n";
}
}  // namespace platform
