// One delivery's lines into a destination file, as one whole. When the delivery fails,
// the file is left as the delivery found it, never with half a record at its end:
//   - a file replaced at each delivery is written as a temporary file beside it and renamed
//     over it only once the delivery succeeded (the old file stays until then);
//   - an appended file is cut back to the size it had before the delivery;
//   - a file the delivery created is cut back to its last whole line, or removed when it
//     holds none.
// An appended file is locked for the whole delivery, so the lines of two programs (or two
// ports) never interleave in it.
// A symbolic link at the name is followed only when it is the user's own or the system's: a
// link that another user planted in a shared folder is refused, as the kernel's
// protected_symlinks rule would refuse it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "settings/CFile.h"

class DeliveryFile {
public:
    enum class How {
        Replace,    // the lines replace the file's contents (created when missing)
        Append,     // the lines go after the file's contents (created when missing)
        CreateNew,  // the file must not exist yet
    };
    // How long an appended file's lock is waited for before the delivery gives up.
    static constexpr int kLockWaitMs = 30000;

    ~DeliveryFile();

    // Opens `path` for one delivery. `stopped` is asked while another program's lock is
    // waited for. False on failure, with the reason in Error(); for CreateNew, Exists()
    // then tells whether the name was taken.
    bool Open(const std::string& path, How how, const std::function<bool()>& stopped = {});
    bool IsOpen() const { return file_.IsOpen(); }
    const std::string& Error() const { return error_; }
    bool Exists() const { return exists_; }
    // The delivery made the file (its folder entry must be made durable with it).
    bool Created() const { return created_; }

    // Writes one line; false when it could not be written (the delivery has then failed).
    bool WriteLine(const char* bytes, size_t length);
    bool Failed() const { return file_.Failed(); }
    // Ends a delivery that succeeded: the lines are on the disk (and a replaced file has
    // its new contents) when it returns true. False when that failed; RollBack then puts
    // the file back as it was, if it is still open.
    bool Commit();
    // Ends a delivery that failed, leaving the file as described above. Returns how many
    // of the delivery's lines, from its first, are still whole in the file.
    size_t RollBack();
    // True when the file (or its rollback) could not be made durable.
    bool RollBackFailed() const { return rollBackFailed_; }
    // The delivery's lines replace the file's contents (they go to a file of their own).
    bool Replaces() const { return how_ == How::Replace && !device_; }
    // The lines written so far by this delivery.
    size_t Lines() const { return lineEnds_.size(); }

private:
    bool OpenForAppend(const std::string& path, const std::function<bool()>& stopped);
    void Reset();

    CFile file_;
    How how_ = How::CreateNew;
    std::string path_;      // the destination
    std::string tempPath_;  // the file written in its place (Replace)
    std::string error_;
    bool exists_ = false;
    bool created_ = false;
    bool device_ = false;   // a character device such as /dev/null: nothing to cut back
    bool rollBackFailed_ = false;
    int64_t startSize_ = 0;
    int64_t written_ = 0;
    std::vector<uint32_t> lineEnds_;  // where each line of the delivery ends, from startSize_
};
