// Windows conventions for the settings folder (the program's own folder when the program may
// write there, else %APPDATA%\Pendra, as for a program installed under Program Files), the
// data folder (c:\myData) and crash-safe file replacement.
#include <windows.h>
#include <io.h>
#include <shlobj.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/windows/WideText.h"
#include "platform/Console.h"
#include "settings/SettingsStorage.h"

namespace {

// The folder of the running executable: its full path cut before the last backslash.
std::string ExecutableFolder() {
    char path[MAX_PATH] = {};
    DWORD length = ::GetModuleFileNameA(nullptr, path, MAX_PATH - 1);
    std::string full(path, length);
    size_t slash = full.find_last_of('\\');
    return slash == std::string::npos ? std::string() : full.substr(0, slash);
}

std::string UniqueSuffix() {
    static std::atomic<unsigned> counter{0};
    char text[48];
    std::snprintf(text, sizeof text, ".tmp-%lu-%u", ::GetCurrentProcessId(), counter.fetch_add(1));
    return text;
}

// True when a file can be created in `folder` (it is removed again at once).
bool FolderWritable(const std::string& folder) {
    if (folder.empty()) return false;
    const std::string probe = JoinPath(folder, "pendra-write-check" + UniqueSuffix());
    HANDLE h = ::CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    ::CloseHandle(h);
    return true;
}

std::string RoamingAppData() {
    char path[MAX_PATH] = {};
    if (SUCCEEDED(::SHGetFolderPathA(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path))) return path;
    DWORD length = ::GetEnvironmentVariableA("APPDATA", path, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::string(path, length) : std::string();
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

}  // namespace

namespace platform {

std::string DefaultSettingsFolder() {
    // Decided once per run: the folder's writability is probed with a file of its own.
    static const std::string folder = [] {
        const std::string own = ExecutableFolder();
        if (FolderWritable(own)) return own;
        const std::string appData = RoamingAppData();
        return appData.empty() ? own : JoinPath(appData, "Pendra");
    }();
    return folder;
}

std::string DefaultDataFolder() { return "c:\\myData"; }

bool WriteFileAtomically(const std::string& path, const void* data, size_t size) {
    const std::string temp = path + UniqueSuffix();
    HANDLE file = ::CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = WriteAll(file, static_cast<const char*>(data), size) && ::FlushFileBuffers(file);
    ok = ::CloseHandle(file) && ok;
    if (ok) ok = ::MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!ok) {
        ::DeleteFileA(temp.c_str());
        return false;
    }
    return true;
}

// The folder takes the access rules of the folder it is made in.
bool CreatePrivateFolder(const std::string& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return std::filesystem::is_directory(folder, ec);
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

std::string Utf8Path(const std::string& path) {
    const std::string utf8 = Narrow(Widen(path, CP_ACP), CP_UTF8);
    return utf8.empty() ? path : utf8;  // nothing to convert, or not convertible: as it is
}

}  // namespace platform

namespace platform {
const char* SettingsFolderUsage() {
    return "  --folder DIR           the settings folder (default the program's folder, or\n"
           "                         %APPDATA%\\Pendra when that cannot be written)\n";
}
}  // namespace platform
