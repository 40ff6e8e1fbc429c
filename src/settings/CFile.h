// A small file object over the C library's FILE: opened and closed within the operation
// that uses it, and reporting every failure as a return value (nothing is thrown).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

class CFile {
public:
    enum class Mode {
        Read,             // existing file, reading
        CreateTruncate,   // create or empty, writing
        AppendExisting,   // existing file, writing at its end
    };

    CFile() = default;
    ~CFile();
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    bool Open(const std::string& path, Mode mode);
    bool IsOpen() const { return file_ != nullptr; }
    // Reads up to `count` bytes; returns the number read (0 at the end or on failure).
    size_t Read(void* buffer, size_t count);
    // Writes all `count` bytes; false when any of them could not be written.
    bool Write(const void* buffer, size_t count);
    // Closes the file, flushing what is buffered; false when the flush or close failed.
    // Closing a closed file returns true.
    bool Close();

private:
    std::FILE* file_ = nullptr;
    bool failed_ = false;
};
