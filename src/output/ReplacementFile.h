// A file named by the user (on the command line or in a dialog) written whole, in place of
// whatever the name stood for: the bytes go to a new file beside it, which is made durable
// and then renamed over the name. A reader never sees half a file; a failure leaves the old
// file as it was; and a symbolic link at the name is itself replaced, never followed, so a
// link that another user planted in a shared folder cannot aim the bytes at a file of the
// user's. A character device (/dev/null, a terminal) is written as it is.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

class ReplacementFile {
public:
    ReplacementFile() = default;
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // Starts the file for `path`; false with the reason in `why`.
    bool Open(const std::string& path, std::string* why);
    // The stream to write to while open.
    std::FILE* Stream() const { return file_; }
    // Makes the bytes durable and puts them in place; false with the reason in `why` (the
    // old file is then untouched and nothing is left beside it).
    bool Commit(std::string* why);
    // Drops what was written; the old file stays as it was.
    void Abandon();

private:
    std::FILE* file_ = nullptr;
    std::string path_;
    std::string tempPath_;  // empty for a device, written as it is
};

// Writes `size` bytes as the whole of the file named `path`, as ReplacementFile does.
bool WriteReplacementFile(const std::string& path, const void* data, size_t size, std::string* why);
