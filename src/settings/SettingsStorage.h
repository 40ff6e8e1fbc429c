// Where settings live and how they reach the disk. The platform layer supplies the
// folder conventions and the atomic file replacement; the core adds the test override.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace platform {
// The platform's settings folder (not created here).
std::string DefaultSettingsFolder();
// The platform's default destination folder for output files (not created here).
std::string DefaultDataFolder();
// Replaces (or creates) the settings or archive file at `path` with exactly `size` bytes,
// through a temporary file in the same folder that is renamed over it: a reader sees the old
// or the new contents, never a part. The file is private to the user (on POSIX systems mode
// 0600, which the umask may narrow). False when anything failed; the old file is untouched.
bool WriteFileAtomically(const std::string& path, const void* data, size_t size);
// Creates `folder` and each missing folder on its way, private to the user (on POSIX
// systems mode 0700, which the umask may narrow); folders already there stay as they are.
// True when the folder is there afterwards.
bool CreatePrivateFolder(const std::string& folder);
// Flushes the stream's buffer and waits until its bytes are on the disk; false on failure.
bool FlushFileToDisk(std::FILE* file);
// Makes the folder's entries (a file just created in it) durable; false on failure.
bool SyncFolder(const std::string& folder);
}  // namespace platform

// The folder holding the settings files, created when missing. SetProgramFolder fixes it
// for the rest of the process (tests, the command-line front end); otherwise it is the
// platform's default.
std::string GetProgramFolder();
void SetProgramFolder(const std::string& folder);

// `folder` and `name` joined with the platform's separator ('/', on Windows '\').
std::string JoinPath(const std::string& folder, const std::string& name);

// The default destination: the default data folder with the "sn_timestamp.txt" template.
std::string DefaultTemplatePath();

namespace platform {
// How a file is opened (see CFile::Mode).
// CreateNewAppend: as CreateNew, and every write goes to the file's end at the moment it is
// made, as with AppendExisting (another program may append to the new file first).
enum class FileOpenMode { Read, CreateTruncate, CreateNew, AppendExisting, CreateNewAppend };
// Opens a file without ever blocking: a FIFO, a folder or any other special file is refused
// before anything is read or written (a character device only when `allowDevice`, for a
// destination such as /dev/null). An existing regular file is emptied by CreateTruncate
// only once it is known to be one. A file created is the user's document (on POSIX systems
// mode 0666 less the umask), or with `privateFile` private to the user (0600 less the umask:
// settings and archive files). A file opened for writing is not reached through a symbolic
// link that neither the user nor the system owns (as the kernel's protected_symlinks rule
// has it for shared folders): another user's link in /tmp cannot aim the writes at the
// user's files. Null on failure, with the reason in `why` (optional).
std::FILE* OpenFile(const std::string& path, FileOpenMode mode, bool allowDevice, std::string* why,
                    bool privateFile = false);
// True when `path` itself is a symbolic link owned by neither the user nor the system
// (root): one that another user may have planted. False for anything else.
bool IsForeignLink(const std::string& path);
// True where "Common.vel" and "common.vel" name the same file.
bool FileNamesIgnoreCase();

// What a destination file's delivery needs beyond reading and writing (the stream is used
// unbuffered, so the file holds exactly what was written):
// the file's size now, or -1 when it cannot be read;
int64_t OpenFileSize(std::FILE* file);
// cuts the file back to `size` bytes; false on failure;
bool CutFile(std::FILE* file, int64_t size);
// tries once to take an exclusive lock on the whole file for this process (held until
// UnlockFile or the close); false when another holds it or the file cannot be locked;
bool TryLockFile(std::FILE* file);
void UnlockFile(std::FILE* file);
// true when `path` still names the open file (it was not removed or replaced meanwhile);
bool IsFileAtPath(std::FILE* file, const std::string& path);
// renames `from` over `to`, replacing it in one step; false on failure (`to` untouched).
bool ReplaceFileWith(const std::string& from, const std::string& to);
// The program's paths are UTF-8 text on every platform. Utf8Path gives a path as SQLite
// takes file names (an older Windows settings file's path in the ANSI code page made UTF-8).
// FsPath makes the standard library's path of one and PathText the text of such a path: on
// Windows a path built from a narrow string would be read in the ANSI code page, so no
// std::filesystem call takes the program's strings directly.
std::string Utf8Path(const std::string& path);
std::filesystem::path FsPath(const std::string& path);
std::string PathText(const std::filesystem::path& path);
}  // namespace platform
