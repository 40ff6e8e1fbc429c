/*
 * Gathers written bytes in a string of its own and passes them to the FILE in blocks, so that a
 * failed block can be dropped whole. Write fills the string; reaching 64 KiB, Sync or Close
 * empties it through FlushBuffer. A failure sets a flag that refuses further writes until CutBack
 * succeeds or a file is opened anew, and Close still reports it.
 */
#include "settings/CFile.h"

#include <atomic>

#include "settings/SettingsStorage.h"

CFile::~CFile() { Close(); }

bool CFile::Open(const std::string& path, Mode mode) { return OpenAs(path, mode, false); }

bool CFile::OpenDestination(const std::string& path, Mode mode) { return OpenAs(path, mode, true); }

bool CFile::OpenAs(const std::string& path, Mode mode, bool allowDevice) {
    Close();
    failed_ = false;
    error_.clear();
    platform::FileOpenMode how = platform::FileOpenMode::Read;
    if (mode == Mode::CreateTruncate) how = platform::FileOpenMode::CreateTruncate;
    if (mode == Mode::CreateNew) how = platform::FileOpenMode::CreateNew;
    if (mode == Mode::AppendExisting) how = platform::FileOpenMode::AppendExisting;
    if (mode == Mode::CreateNewAppend) how = platform::FileOpenMode::CreateNewAppend;
    // A settings file is the user's private file; a destination is a document.
    file_ = platform::OpenFile(path, how, allowDevice, &error_, !allowDevice);
    // A written file's buffer is this object's own (see Write).
    if (file_ && mode != Mode::Read) std::setvbuf(file_, nullptr, _IONBF, 0);
    return file_ != nullptr;
}

namespace {
constexpr size_t kWriteBuffer = 64 * 1024;
}  // namespace

bool CFile::FlushBuffer() {
    // An earlier failure is still reported when nothing is left to write, which is how Close
    // returns false after a flush that failed inside Write.
    if (pending_.empty()) return !failed_;
    const bool ok = std::fwrite(pending_.data(), 1, pending_.size(), file_) == pending_.size();
    // Dropped after a failure too: fwrite may have written part of the block, and a second try
    // would repeat those bytes.
    pending_.clear();
    if (!ok) failed_ = true;
    return ok && !failed_;
}

int64_t CFile::Size() const { return file_ ? platform::OpenFileSize(file_) : -1; }

bool CFile::CutBack(int64_t size) {
    if (!file_) return false;
    // Bytes left here would be added after the cut by the next flush.
    pending_.clear();
    if (!platform::CutFile(file_, size)) return false;
    failed_ = false;  // the file is back in a state known to be whole
    // The stream's error mark outlasts the failed write, and Close would return false because of
    // it.
    std::clearerr(file_);
    return true;
}

void CFile::Discard() {
    pending_.clear();
    if (!file_) return;
    if (locked_) platform::UnlockFile(file_);
    locked_ = false;
    std::fclose(file_);
    file_ = nullptr;
    failed_ = false;
}

bool CFile::TryLock() {
    if (!file_) return false;
    if (!locked_) locked_ = platform::TryLockFile(file_);
    return locked_;
}

void CFile::Unlock() {
    if (file_ && locked_) platform::UnlockFile(file_);
    locked_ = false;
}

bool CFile::IsAt(const std::string& path) const { return file_ && platform::IsFileAtPath(file_, path); }

size_t CFile::Read(void* buffer, size_t count) {
    if (!file_) return 0;
    const size_t got = std::fread(buffer, 1, count, file_);
    // A short count alone may just be the end of the file.
    if (got < count && std::ferror(file_)) failed_ = true;
    return got;
}

bool CFile::Write(const void* buffer, size_t count) {
    if (!file_ || failed_) return false;
    if (count == 0) return true;
    pending_.append(static_cast<const char*>(buffer), count);
    // With 65,000 bytes pending, a Write of 1,000 makes 66,000, over 65,536, and all of them go
    // out at once. Below the limit true means only buffered: the failure may come from a later
    // Write, Sync or Close.
    return pending_.size() < kWriteBuffer || FlushBuffer();
}

bool CFile::Close() {
    if (!file_) return true;
    // Each later step runs even when this fails, so the lock and the handle are released whatever
    // the result.
    bool ok = FlushBuffer();
    if (locked_) platform::UnlockFile(file_);
    locked_ = false;
    if (std::fflush(file_) != 0 || std::ferror(file_)) ok = false;
    if (std::fclose(file_) != 0) ok = false;
    file_ = nullptr;
    failed_ = false;
    return ok;
}

namespace {
std::atomic<FileSyncFunction> g_fileSync{&platform::FlushFileToDisk};
}  // namespace

void SetFileSyncFunction(FileSyncFunction function) {
    g_fileSync = function ? function : &platform::FlushFileToDisk;
}

bool CFile::Sync() {
    if (!file_) return false;
    // The buffer goes first because the sync function sees only the FILE; after a failed flush it
    // is not called.
    if (!FlushBuffer() || !g_fileSync.load()(file_)) {
        failed_ = true;
        return false;
    }
    return true;
}
