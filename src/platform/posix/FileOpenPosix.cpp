// Opening files on a POSIX system so that a special file can neither block Pendra nor be taken for
// a settings or destination file: the open itself never waits (O_NONBLOCK, which a FIFO
// without a writer would otherwise do for ever), and the type is checked before use.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "settings/SettingsStorage.h"

namespace {
const char* TypeProblem(mode_t mode, bool allowDevice) {
    if (S_ISREG(mode)) return nullptr;
    if (S_ISCHR(mode) && allowDevice) return nullptr;
    if (S_ISDIR(mode)) return "it is a folder";
    if (S_ISFIFO(mode)) return "it is a FIFO, not a file";
    if (S_ISSOCK(mode)) return "it is a socket, not a file";
    if (S_ISCHR(mode)) return "it is a device, not a file";
    return "it is not a regular file";
}
}  // namespace

namespace platform {

bool IsForeignLink(const std::string& path) {
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return false;
    return link.st_uid != ::geteuid() && link.st_uid != 0;
}

std::FILE* OpenFile(const std::string& path, FileOpenMode mode, bool allowDevice, std::string* why,
                    bool privateFile) {
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    const char* streamMode = "rb";
    switch (mode) {
        case FileOpenMode::Read: flags |= O_RDONLY; break;
        case FileOpenMode::CreateTruncate:
            flags |= O_WRONLY | O_CREAT;
            streamMode = "wb";
            break;
        case FileOpenMode::CreateNew:
            flags |= O_WRONLY | O_CREAT | O_EXCL;
            streamMode = "wb";
            break;
        case FileOpenMode::AppendExisting:
            flags |= O_WRONLY | O_APPEND;
            streamMode = "ab";
            break;
        case FileOpenMode::CreateNewAppend:
            flags |= O_WRONLY | O_CREAT | O_EXCL | O_APPEND;
            streamMode = "ab";
            break;
    }
    const mode_t created = privateFile ? 0600 : 0666;  // less the umask
    int fd = -1;
    if (mode == FileOpenMode::Read || mode == FileOpenMode::CreateNew || mode == FileOpenMode::CreateNewAppend) {
        fd = ::open(path.c_str(), flags, created);  // O_EXCL never follows a link
    } else {
        // Writes go through a link only when it is the user's own or the system's: opened
        // without following first, and followed only after the link's owner was checked. (A
        // link in a sticky folder cannot be swapped for another by anyone but its owner.)
        fd = ::open(path.c_str(), flags | O_NOFOLLOW, created);
        if (fd < 0 && errno == ELOOP) {
            if (IsForeignLink(path)) {
                if (why) *why = "it is a symbolic link of another user, which is not followed";
                return nullptr;
            }
            fd = ::open(path.c_str(), flags, created);
        }
    }
    if (fd < 0) {
        if (why) *why = std::strerror(errno);
        return nullptr;
    }
    struct stat info {};
    const char* problem = ::fstat(fd, &info) != 0 ? "its type cannot be read" : TypeProblem(info.st_mode, allowDevice);
    if (!problem && mode == FileOpenMode::CreateTruncate && S_ISREG(info.st_mode) && ::ftruncate(fd, 0) != 0)
        problem = "it cannot be emptied";
    // Reads and writes of a file wait as usual once it is known to be one.
    if (!problem && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) problem = "it cannot be set up";
    std::FILE* file = problem ? nullptr : ::fdopen(fd, streamMode);
    if (!file) {
        if (why) *why = problem ? problem : std::strerror(errno);
        ::close(fd);
    }
    return file;
}

bool FileNamesIgnoreCase() { return false; }

int64_t OpenFileSize(std::FILE* file) {
    struct stat info {};
    if (!file || ::fstat(::fileno(file), &info) != 0) return -1;
    return static_cast<int64_t>(info.st_size);
}

bool CutFile(std::FILE* file, int64_t size) {
    if (!file || size < 0) return false;
    while (::ftruncate(::fileno(file), static_cast<off_t>(size)) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

bool TryLockFile(std::FILE* file) {
    if (!file) return false;
    while (::flock(::fileno(file), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

void UnlockFile(std::FILE* file) {
    if (file) ::flock(::fileno(file), LOCK_UN);
}

bool IsFileAtPath(std::FILE* file, const std::string& path) {
    struct stat open {}, named {};
    if (!file || ::fstat(::fileno(file), &open) != 0 || ::stat(path.c_str(), &named) != 0) return false;
    return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

bool ReplaceFileWith(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

}  // namespace platform
