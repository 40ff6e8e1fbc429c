// Opening files on Windows, by their wide-character names: a folder is refused before use; Windows has no FIFOs on the
// file system, so the C library's open serves the rest (devices such as NUL included). The C
// library that mingw-w64 programs use ignores fopen's "x", so an exclusive creation goes
// through _open with _O_EXCL.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/windows/WideText.h"
#include "settings/SettingsStorage.h"

namespace platform {

// Windows files take the folder's access rules; symbolic links need a privilege to be made.
bool IsForeignLink(const std::string&) { return false; }

std::FILE* OpenFile(const std::string& path, FileOpenMode mode, bool allowDevice, std::string* why,
                    bool privateFile) {
    (void)allowDevice;
    (void)privateFile;
    const std::wstring name = WidePath(path);
    struct _stat64 info {};
    if (_wstat64(name.c_str(), &info) == 0 && (info.st_mode & _S_IFDIR)) {
        if (why) *why = "it is a folder";
        return nullptr;
    }
    std::FILE* file = nullptr;
    if (mode == FileOpenMode::CreateNew || mode == FileOpenMode::CreateNewAppend) {
        const bool append = mode == FileOpenMode::CreateNewAppend;
        const int fd = _wopen(name.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | (append ? _O_APPEND : 0),
                              _S_IREAD | _S_IWRITE);
        if (fd >= 0) {
            file = _fdopen(fd, append ? "ab" : "wb");
            if (!file) _close(fd);
        }
    } else if (mode == FileOpenMode::AppendExisting) {
        // Every write goes to the file's end at the moment it is made, whatever another
        // handle wrote meanwhile (the C library seeks to the end before each write).
        const int fd = _wopen(name.c_str(), _O_WRONLY | _O_APPEND | _O_BINARY);
        if (fd >= 0) {
            file = _fdopen(fd, "ab");
            if (!file) _close(fd);
        }
    } else {
        file = _wfopen(name.c_str(), mode == FileOpenMode::CreateTruncate ? L"wb" : L"rb");
    }
    if (!file && why) *why = std::strerror(errno);
    return file;
}

bool FileNamesIgnoreCase() { return true; }

namespace {
HANDLE HandleOf(std::FILE* file) {
    if (!file) return INVALID_HANDLE_VALUE;
    const int fd = ::_fileno(file);
    return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}
}  // namespace

int64_t OpenFileSize(std::FILE* file) {
    LARGE_INTEGER size{};
    const HANDLE handle = HandleOf(file);
    if (handle == INVALID_HANDLE_VALUE || !::GetFileSizeEx(handle, &size)) return -1;
    return size.QuadPart;
}

bool CutFile(std::FILE* file, int64_t size) {
    return file && size >= 0 && ::_chsize_s(::_fileno(file), size) == 0;
}

bool TryLockFile(std::FILE* file) {
    const HANDLE handle = HandleOf(file);
    if (handle == INVALID_HANDLE_VALUE) return false;
    OVERLAPPED at{};
    return ::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at) != 0;
}

void UnlockFile(std::FILE* file) {
    const HANDLE handle = HandleOf(file);
    if (handle == INVALID_HANDLE_VALUE) return;
    OVERLAPPED at{};
    ::UnlockFileEx(handle, 0, MAXDWORD, MAXDWORD, &at);
}

// An open file cannot be removed or replaced on Windows while Pendra holds it open.
bool IsFileAtPath(std::FILE* file, const std::string&) { return file != nullptr; }

bool ReplaceFileWith(const std::string& from, const std::string& to) {
    return ::MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

}  // namespace platform
