// A small file object over the C library's FILE: opened and closed within the operation
// that uses it, and reporting every failure as a return value (nothing is thrown).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// What CFile::Sync calls to make a file durable: platform::FlushFileToDisk, unless a test
// has put another in place (to fail it, or to see when it happens).
using FileSyncFunction = bool (*)(std::FILE* file);
void SetFileSyncFunction(FileSyncFunction function);

class CFile {
public:
    enum class Mode {
        Read,             // existing file, reading
        CreateTruncate,   // create or empty, writing
        CreateNew,        // create a file that does not exist yet (fails when it does), writing
        AppendExisting,   // existing file, writing at its end
        CreateNewAppend,  // as CreateNew, each write at the file's end whoever else writes to it
    };

    CFile() = default;
    ~CFile();
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    // Opens a regular file; a folder, FIFO, device or other special file is refused at
    // once (never waited on). A file it creates is private to the user (a settings file).
    // False on failure, with the reason in Error().
    bool Open(const std::string& path, Mode mode);
    // The same for a destination, which may also be a character device (/dev/null); a file
    // it creates is a document (0666 less the umask on POSIX systems).
    bool OpenDestination(const std::string& path, Mode mode);
    // Why the last Open failed.
    const std::string& Error() const { return error_; }
    bool IsOpen() const { return file_ != nullptr; }
    // Reads up to `count` bytes; returns the number read (0 at the end or on failure).
    size_t Read(void* buffer, size_t count);
    // True once a read or write of the open file has failed (not merely reached the end).
    bool Failed() const { return failed_; }
    // Writes all `count` bytes; false when any of them could not be written.
    bool Write(const void* buffer, size_t count);
    // Closes the file, flushing what is buffered; false when the flush or close failed.
    // Closing a closed file returns true.
    bool Close();
    // Flushes what is buffered and makes the file's bytes durable on the disk before it
    // returns; false when any of it failed (the file stays open).
    bool Sync();

    // For a file being written. Its bytes on the file system are exactly those written
    // and flushed: the buffer is the object's own, so a flush that failed leaves nothing
    // behind that a later flush or the close could still add.
    // The file's size as it stands (what is buffered not counted); -1 when unknown.
    int64_t Size() const;
    // Drops what is buffered and cuts the file back to `size` bytes; false on failure.
    bool CutBack(int64_t size);
    // Closes without writing what is still buffered.
    void Discard();
    // An exclusive lock on the whole file, held until Unlock or the close; TryLock tries once.
    bool TryLock();
    void Unlock();
    // True while `path` still names this open file.
    bool IsAt(const std::string& path) const;

private:
    bool OpenAs(const std::string& path, Mode mode, bool allowDevice);
    bool FlushBuffer();

    std::FILE* file_ = nullptr;
    bool failed_ = false;
    bool locked_ = false;
    std::string error_;
    std::string pending_;  // bytes written and not yet handed to the file
};
