/*
 * Replaces a file's contents as a whole: the new contents go to a temporary file beside the
 * destination, which takes its place only at Commit. The order is Open, writes to the stream, then
 * Commit; leaving out Commit drops the new contents, since the destructor abandons them. A
 * character device is written directly instead, and an empty tempPath_ is what tells the later
 * steps so.
 */
#include "output/ReplacementFile.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "settings/SettingsStorage.h"

namespace fs = std::filesystem;

namespace {
constexpr int kMostTempNames = 100;

std::string FolderOf(const fs::path& path) {
    const std::string parent = platform::PathText(path.parent_path());
    return parent.empty() ? "." : parent;
}

// A hidden name beside `path`, marked as Pendra's.
std::string TempNameFor(const fs::path& path) {
    // One generator per thread, so concurrent calls need no lock.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    // For "data/a.txt" this gives "data/.a.txt.pendra-" and 16 hex digits. Staying in the same
    // folder keeps the later replacement within one file system.
    return platform::PathText(path.parent_path() / platform::FsPath("." + platform::PathText(path.filename()) + ".pendra-" + suffix));
}

// Why the entry at `path` (not followed) cannot be replaced by a file; null when it can.
const char* EntryProblem(const fs::file_status& entry) {
    // A link passes because the entry itself is judged, not what it points to. A status that could
    // not be read falls to the default and is refused.
    switch (entry.type()) {
        case fs::file_type::not_found:
        case fs::file_type::regular:
        case fs::file_type::symlink: return nullptr;
        case fs::file_type::directory: return "it is a folder";
        case fs::file_type::fifo: return "it is a FIFO, not a file";
        case fs::file_type::socket: return "it is a socket, not a file";
        default: return "it is not a regular file";
    }
}
}  // namespace

ReplacementFile::~ReplacementFile() { Abandon(); }

bool ReplacementFile::Open(const std::string& path, std::string* why) {
    Abandon();
    std::string reason;
    const fs::path name = platform::FsPath(path);
    std::error_code ec;
    const fs::file_status entry = fs::symlink_status(name, ec);
    // "data/" has an empty file name, so a trailing slash is refused here as well.
    if (name.filename().empty() || name.filename() == "." || name.filename() == "..") {
        if (why) *why = "it is a folder";
        return false;
    }
    // A device is written as it is (through a link only when the user's own or the system's).
    if (fs::is_character_file(entry) || (fs::is_symlink(entry) && !platform::IsForeignLink(path) &&
                                         fs::is_character_file(fs::status(name, ec)))) {
        // tempPath_ stays empty after the Abandon above, so Commit only flushes and closes, and
        // Abandon has nothing to remove.
        file_ = platform::OpenFile(path, platform::FileOpenMode::CreateTruncate, true, &reason);
        if (!file_ && why) *why = reason;
        path_ = path;
        return file_ != nullptr;
    }
    if (const char* problem = EntryProblem(entry)) {
        if (why) *why = problem;
        return false;
    }
    for (int attempt = 0; attempt < kMostTempNames; ++attempt) {
        const std::string temp = TempNameFor(name);
        reason.clear();
        file_ = platform::OpenFile(temp, platform::FileOpenMode::CreateNew, false, &reason);
        if (file_) {
            tempPath_ = temp;
            path_ = path;
            // A file replaced keeps its permissions; a new one (or one in place of a link)
            // is a document: 0666 less the umask.
            if (fs::is_regular_file(entry)) fs::permissions(platform::FsPath(tempPath_), entry.permissions() & fs::perms::all, ec);
            return true;
        }
        // A temporary name that exists was taken by another file, so the next attempt draws a new
        // one; when it does not exist, another name would not help.
        if (!fs::exists(fs::symlink_status(platform::FsPath(temp), ec))) break;  // failed for another reason than the name
    }
    if (why) *why = reason.empty() ? "no file can be made in its folder" : reason;
    return false;
}

bool ReplacementFile::Commit(std::string* why) {
    if (!file_) {
        if (why) *why = "it is not open";
        return false;
    }
    // Cleared before each step so that a stale value from an earlier call is not reported as the
    // reason.
    errno = 0;
    bool ok = platform::FlushFileToDisk(file_);
    if (!ok && why) *why = errno ? std::strerror(errno) : "it could not be written to the disk";
    errno = 0;
    // The stream is closed even when the flush failed; testing ok afterwards keeps the flush's
    // reason from being overwritten.
    if (std::fclose(file_) != 0 && ok) {
        ok = false;
        if (why) *why = errno ? std::strerror(errno) : "it could not be closed";
    }
    file_ = nullptr;
    if (tempPath_.empty()) return ok;  // a device
    errno = 0;
    // Reached only with the contents flushed and the stream closed, so a failed write never
    // touches the old file.
    if (ok && !platform::ReplaceFileWith(tempPath_, path_)) {
        ok = false;
        if (why) *why = errno ? std::strerror(errno) : "it could not be replaced";
    }
    if (!ok) {
        std::error_code ignored;
        fs::remove(platform::FsPath(tempPath_), ignored);
    } else if (!platform::SyncFolder(FolderOf(platform::FsPath(path_)))) {
        // The new contents are already in place here: false then means the change may not outlast
        // a crash, not that the old file is still there.
        ok = false;
        if (why) *why = "its folder could not be written to the disk";
    }
    // Forgotten on every outcome, so the destructor's Abandon does not try to remove it again.
    tempPath_.clear();
    return ok;
}

// Can be called repeatedly, and after Commit does nothing, because both members are reset once
// dealt with.
void ReplacementFile::Abandon() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    if (!tempPath_.empty()) {
        std::error_code ignored;
        fs::remove(platform::FsPath(tempPath_), ignored);
    }
    tempPath_.clear();
}

bool WriteReplacementFile(const std::string& path, const void* data, size_t size, std::string* why) {
    ReplacementFile file;
    if (!file.Open(path, why)) return false;
    // A size of 0 skips the write, so data may then be null and the file ends up empty. On a short
    // write the return destroys `file`, which removes the temporary file.
    if (size > 0 && std::fwrite(data, 1, size, file.Stream()) != size) {
        if (why) *why = errno ? std::strerror(errno) : "it could not be written";
        return false;
    }
    return file.Commit(why);
}
