// Opening files on Windows: a folder is refused before use; Windows has no FIFOs on the
// file system, so the C library's open serves the rest (devices such as NUL included).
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
    const char* how = "rb";
    if (mode == FileOpenMode::CreateTruncate) how = "wb";
    if (mode == FileOpenMode::CreateNew) how = "wbx";
    if (mode == FileOpenMode::AppendExisting) how = "r+b";
    std::FILE* file = std::fopen(path.c_str(), how);
    if (file && mode == FileOpenMode::AppendExisting && std::fseek(file, 0, SEEK_END) != 0) {
        std::fclose(file);
        file = nullptr;
    }
    if (!file && why) *why = std::strerror(errno);
    return file;
}

bool FileNamesIgnoreCase() { return true; }

}  // namespace platform
