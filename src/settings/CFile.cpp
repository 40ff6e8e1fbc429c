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
    file_ = platform::OpenFile(path, how, allowDevice, &error_);
    return file_ != nullptr;
}

size_t CFile::Read(void* buffer, size_t count) {
    if (!file_) return 0;
    const size_t got = std::fread(buffer, 1, count, file_);
    if (got < count && std::ferror(file_)) failed_ = true;
    return got;
}

bool CFile::Write(const void* buffer, size_t count) {
    if (!file_) return false;
    if (count == 0) return true;
    bool ok = std::fwrite(buffer, 1, count, file_) == count;
    if (!ok) failed_ = true;
    return ok;
}

bool CFile::Close() {
    if (!file_) return true;
    bool ok = !failed_;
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
    if (failed_ || !g_fileSync.load()(file_)) {
        failed_ = true;
        return false;
    }
    return true;
}
