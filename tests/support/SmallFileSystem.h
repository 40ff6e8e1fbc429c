// A small file system of a test's own (a tmpfs mounted at a folder), to be filled up as a
// full disk is or made read-only. Mounting needs root; without it Mounted() is false and
// WhyNot() says why, for the test to skip with that reason.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

class SmallFileSystem {
public:
    explicit SmallFileSystem(const std::string& folder, const std::string& size = "4m") : folder_(folder) {
        std::filesystem::create_directories(folder_);
        const std::string options = "size=" + size + ",mode=0777";
        if (::geteuid() != 0) {
            why_ = "mounting a file system needs root";
        } else if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            why_ = std::string("a tmpfs cannot be mounted here: ") + std::strerror(errno);
        } else {
            mounted_ = true;
        }
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool Mounted() const { return mounted_; }
    const std::string& WhyNot() const { return why_; }
    // Writes a file until there is no room left; true once a write found none.
    bool Fill() { return LeaveFree(0); }
    // Fills the file system until only `pages` pages of 4096 bytes are free; true once a
    // write found no room.
    bool LeaveFree(int pages) {
        const int fd = ::open((folder_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const std::vector<char> page(4096, 'f');
        off_t size = 0;
        bool full = false;
        for (int i = 0; i < 100000 && !full; ++i) {
            full = ::write(fd, page.data(), page.size()) != static_cast<ssize_t>(page.size());
            if (!full) size += static_cast<off_t>(page.size());
        }
        const off_t keep = size > off_t{pages} * 4096 ? size - off_t{pages} * 4096 : 0;
        const bool cut = ::ftruncate(fd, keep) == 0;
        ::close(fd);
        return full && cut;
    }
    bool MakeReadOnly() { return ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }

private:
    std::string folder_;
    bool mounted_ = false;
    std::string why_;
};
