// Linux conventions for the settings folder ($XDG_CONFIG_HOME/pendra, else
// ~/.config/pendra), the data folder (~/myData) and crash-safe file replacement.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "platform/Console.h"
#include "settings/SettingsStorage.h"

namespace {
std::string HomeFolder() {
    const char* home = std::getenv("HOME");
    if (home && *home) return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return ".";
}

constexpr mode_t kPrivateFileMode = 0600;

// Sixteen hex digits that no other writer of the same folder is likely to pick.
std::string UniqueSuffix() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    return suffix;
}

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}
}  // namespace

namespace platform {

std::string DefaultSettingsFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string base = (config && *config) ? std::string(config) : HomeFolder() + "/.config";
    return base + "/pendra";
}

std::string DefaultDataFolder() { return HomeFolder() + "/myData"; }

bool WriteFileAtomically(const std::string& path, const void* data, size_t size) {
    // The temporary file is created with the settings' mode, 0600 less the umask: the umask
    // may narrow it, nothing widens it, and the rename keeps it.
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = path + ".tmp-" + UniqueSuffix();
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    bool ok = WriteAll(fd, static_cast<const char*>(data), size) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    size_t slash = path.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

bool CreatePrivateFolder(const std::string& folder) {
    if (folder.empty()) return false;
    // Each folder on the way that is missing is made 0700 (less the umask), the settings
    // folder and a ~/.config made for it alike; folders already there are left as they are.
    for (size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
        const std::string part = folder.substr(0, end);
        struct stat there {};
        const bool exists = ::stat(part.c_str(), &there) == 0 && S_ISDIR(there.st_mode);
        if (!part.empty() && !exists && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (end == std::string::npos) break;
    }
    struct stat info {};
    return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool FlushFileToDisk(std::FILE* file) {
    if (file == nullptr || std::fflush(file) != 0) return false;
    const int fd = ::fileno(file);
    if (fd < 0) return false;
    // A character device (a destination such as /dev/null) has nothing to make durable.
    struct stat info {};
    if (::fstat(fd, &info) == 0 && !S_ISREG(info.st_mode)) return true;
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

bool SyncFolder(const std::string& folder) {
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    const bool ok = ::fsync(dir) == 0;
    ::close(dir);
    return ok;
}

std::string Utf8Path(const std::string& path) { return path; }

std::filesystem::path FsPath(const std::string& path) { return std::filesystem::path(path); }

std::string PathText(const std::filesystem::path& path) { return path.string(); }

}  // namespace platform

namespace platform {
const char* SettingsFolderUsage() {
    return "  --folder DIR           the settings folder (default $XDG_CONFIG_HOME/pendra, or\n"
           "                         ~/.config/pendra)\n"
           "  --port COMn=PATH[,NAME]\n"
           "                         attach the serial device PATH as COMn for this run, with the\n"
           "                         friendly name NAME (repeatable; laid over ports.map)\n";
}
}  // namespace platform
