// Opening files on Windows: a folder is refused before use; Windows has no FIFOs on the
// file system, so the C library's open serves the rest (devices such as NUL included). The C
// library that mingw-w64 programs use ignores fopen's "x", so an exclusive creation goes
// through _open with _O_EXCL.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "settings/SettingsStorage.h"

namespace platform {

std::FILE* OpenFile(const std::string& path, FileOpenMode mode, bool allowDevice, std::string* why) {
    (void)allowDevice;
    struct _stat64 info {};
    if (_stat64(path.c_str(), &info) == 0 && (info.st_mode & _S_IFDIR)) {
        if (why) *why = "it is a folder";
        return nullptr;
    }
    std::FILE* file = nullptr;
    if (mode == FileOpenMode::CreateNew) {
        const int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (fd >= 0) {
            file = _fdopen(fd, "wb");
            if (!file) _close(fd);
        }
    } else {
        const char* how = "rb";
        if (mode == FileOpenMode::CreateTruncate) how = "wb";
        if (mode == FileOpenMode::AppendExisting) how = "r+b";
        file = std::fopen(path.c_str(), how);
    }
    if (file && mode == FileOpenMode::AppendExisting && std::fseek(file, 0, SEEK_END) != 0) {
        std::fclose(file);
        file = nullptr;
    }
    if (!file && why) *why = std::strerror(errno);
    return file;
}

bool FileNamesIgnoreCase() { return true; }

}  // namespace platform
