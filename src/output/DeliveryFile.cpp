#include "output/DeliveryFile.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <system_error>
#include <thread>

#include "settings/SettingsStorage.h"

namespace fs = std::filesystem;

namespace {
constexpr int kLockRetryMs = 20;
constexpr int kMostTempNames = 100;
constexpr const char* kForeignLink = "it is a symbolic link of another user, which is not followed";

std::string FolderOf(const std::string& path) {
    const std::string parent = platform::PathText(platform::FsPath(path).parent_path());
    return parent.empty() ? "." : parent;
}

bool IsDevice(const std::string& path) {
    std::error_code ec;
    return fs::is_character_file(platform::FsPath(path), ec);
}

// A name beside `path` that no other delivery uses: hidden, and marked as Pendra's.
std::string TempNameFor(const std::string& path) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    const fs::path p = platform::FsPath(path);
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    return platform::PathText(p.parent_path() / platform::FsPath("." + platform::PathText(p.filename()) + ".pendra-" + suffix));
}
}  // namespace

DeliveryFile::~DeliveryFile() {
    if (IsOpen()) RollBack();
}

void DeliveryFile::Reset() {
    file_.Discard();
    path_.clear();
    tempPath_.clear();
    error_.clear();
    exists_ = created_ = device_ = rollBackFailed_ = false;
    startSize_ = written_ = 0;
    lineEnds_.clear();
}

bool DeliveryFile::Open(const std::string& path, How how, const std::function<bool()>& stopped) {
    Reset();
    how_ = how;
    path_ = path;
    std::error_code ec;
    device_ = IsDevice(path);
    switch (how) {
        case How::CreateNew:
            if (file_.OpenDestination(path, CFile::Mode::CreateNew)) {
                created_ = true;
                return true;
            }
            exists_ = fs::exists(fs::symlink_status(platform::FsPath(path), ec));
            error_ = file_.Error();
            return false;
        case How::Append:
            if (device_) break;
            return OpenForAppend(path, stopped);
        case How::Replace: {
            if (device_) break;
            // A link the user made to the file stays a link: its target is what is replaced.
            // One that another user made (in a shared folder) is not followed.
            if (platform::IsForeignLink(path)) {
                error_ = kForeignLink;
                return false;
            }
            if (fs::is_symlink(platform::FsPath(path), ec) && fs::exists(platform::FsPath(path), ec))
                path_ = platform::PathText(fs::canonical(platform::FsPath(path), ec));
            if (ec) path_ = path;
            exists_ = fs::exists(platform::FsPath(path_), ec);
            if (exists_ && !fs::is_regular_file(platform::FsPath(path_), ec)) {
                // A folder, FIFO or socket: refused with its reason, as any destination is.
                file_.OpenDestination(path_, CFile::Mode::AppendExisting);
                error_ = file_.Error().empty() ? "it is not a regular file" : file_.Error();
                file_.Discard();
                return false;
            }
            for (int attempt = 0; attempt < kMostTempNames; ++attempt) {
                tempPath_ = TempNameFor(path_);
                if (file_.OpenDestination(tempPath_, CFile::Mode::CreateNew)) {
                    // The new contents keep the old file's permissions.
                    if (exists_) fs::permissions(platform::FsPath(tempPath_), fs::status(platform::FsPath(path_), ec).permissions(), ec);
                    created_ = !exists_;
                    return true;
                }
                if (!fs::exists(platform::FsPath(tempPath_), ec)) break;  // failed for another reason than the name
            }
            error_ = file_.Error();
            tempPath_.clear();
            return false;
        }
    }
    // A character device (/dev/null): written as it is, nothing to replace or cut back.
    if (file_.OpenDestination(path, how == How::Append ? CFile::Mode::AppendExisting : CFile::Mode::CreateTruncate))
        return true;
    error_ = file_.Error();
    return false;
}

bool DeliveryFile::OpenForAppend(const std::string& path, const std::function<bool()>& stopped) {
    std::error_code ec;
    for (int attempt = 0; attempt < kMostTempNames; ++attempt) {
        // Made with every write at its end: another program appending to the same name may
        // take the lock first and write its lines before ours (which then follow them).
        created_ = file_.OpenDestination(path, CFile::Mode::CreateNewAppend);
        if (!created_ && !file_.OpenDestination(path, CFile::Mode::AppendExisting)) {
            if (!fs::exists(fs::symlink_status(platform::FsPath(path), ec))) continue;  // removed between the two opens
            error_ = file_.Error();
            return false;
        }
        exists_ = !created_;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLockWaitMs);
        while (!file_.TryLock()) {
            if ((stopped && stopped()) || std::chrono::steady_clock::now() >= end) {
                error_ = stopped && stopped() ? "the program is stopping"
                                              : "another program kept it locked for " +
                                                    std::to_string(kLockWaitMs / 1000) + " s";
                file_.Discard();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kLockRetryMs));
        }
        // Whoever held the lock may have removed the file (a failed delivery that created
        // it): the lines must go to the file that the name now stands for.
        if (!file_.IsAt(path)) {
            file_.Discard();
            continue;
        }
        startSize_ = file_.Size();
        if (startSize_ < 0) {
            error_ = "its size cannot be read";
            file_.Discard();
            return false;
        }
        if (startSize_ > 0) created_ = false;  // another delivery wrote to it first
        return true;
    }
    error_ = "it was removed again and again while it was opened";
    return false;
}

bool DeliveryFile::WriteLine(const char* bytes, size_t length) {
    // A delivery's line ends are kept in 32 bits (a collector's records make a few hundred
    // MiB of lines at the most): a delivery that would pass 4 GiB is a failed write.
    if (written_ + static_cast<int64_t>(length) > int64_t{UINT32_MAX}) {
        error_ = "the delivery would pass 4 GiB";
        return false;
    }
    if (!file_.Write(bytes, length)) return false;
    written_ += static_cast<int64_t>(length);
    lineEnds_.push_back(static_cast<uint32_t>(written_));
    return true;
}

bool DeliveryFile::Commit() {
    if (!IsOpen()) return false;
    if (!file_.Sync()) return false;  // still open: the caller rolls it back
    bool ok = file_.Close();
    if (ok && !tempPath_.empty()) {
        ok = platform::ReplaceFileWith(tempPath_, path_);
        if (!ok) {
            std::error_code ignored;
            fs::remove(platform::FsPath(tempPath_), ignored);
        }
        tempPath_.clear();
        if (ok) ok = platform::SyncFolder(FolderOf(path_));
    } else if (ok && created_) {
        ok = platform::SyncFolder(FolderOf(path_));
    }
    return ok;
}

size_t DeliveryFile::RollBack() {
    std::error_code ignored;
    if (!IsOpen()) return 0;
    if (device_) {
        file_.Discard();
        return lineEnds_.size();
    }
    if (!tempPath_.empty()) {  // the old file was never touched
        file_.Discard();
        fs::remove(platform::FsPath(tempPath_), ignored);
        tempPath_.clear();
        return 0;
    }
    size_t kept = 0;
    int64_t keep = startSize_;
    if (created_) {
        // What reached the file of the lines written: those wholly in it stay. (Cutting the
        // file at its own size drops what is still buffered.)
        file_.CutBack(file_.Size() < 0 ? startSize_ : file_.Size());
        const int64_t inFile = file_.Size() - startSize_;
        // The lines whose end is in the file (the ends rise line by line).
        kept = inFile <= 0 ? 0
                           : static_cast<size_t>(std::upper_bound(lineEnds_.begin(), lineEnds_.end(),
                                                                  static_cast<uint64_t>(inFile),
                                                                  [](uint64_t size, uint32_t end) { return size < end; }) -
                                                 lineEnds_.begin());
        keep = startSize_ + (kept > 0 ? int64_t{lineEnds_[kept - 1]} : 0);
        if (kept == 0 && startSize_ == 0) {
            // Removed while still locked: a program waiting for the lock sees that the name
            // no longer stands for this file and opens it afresh.
            fs::remove(platform::FsPath(path_), ignored);
            file_.Discard();
            return 0;
        }
    }
    if (!file_.CutBack(keep) || !file_.Sync()) rollBackFailed_ = true;
    if (!file_.Close()) rollBackFailed_ = true;
    return kept;
}
