#include "PtyLink.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <functional>

namespace velsim {

PtyLink::PtyLink(SimulatedCollector& collector, std::chrono::microseconds batch)
    : collector_(collector), batch_(std::clamp(batch, std::chrono::microseconds::zero(), std::chrono::microseconds(1000000))) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        error_ = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        if (master_ >= 0) ::close(master_);
        master_ = -1;
        return;
    }
    char name[256] = {};
    if (::ptsname_r(master_, name, sizeof name) != 0) {
        error_ = "cannot name the pseudo-terminal";
        ::close(master_);
        master_ = -1;
        return;
    }
    slaveKeeper_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slaveKeeper_ < 0) {
        error_ = std::string("cannot open ") + name + ": " + std::strerror(errno);
        ::close(master_);
        master_ = -1;
        return;
    }
    termios tio{};
    ::tcgetattr(slaveKeeper_, &tio);
    ::cfmakeraw(&tio);  // no echo, no line editing: bytes pass unchanged from the start
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    ::tcsetattr(slaveKeeper_, TCSANOW, &tio);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    slavePath_ = name;
    pump_ = std::thread([this] { Pump(); });
}

PtyLink::~PtyLink() {
    stop_ = true;
    if (pump_.joinable()) pump_.join();
    if (master_ >= 0) ::close(master_);
    if (slaveKeeper_ >= 0) ::close(slaveKeeper_);
}

void PtyLink::Close() {
    stop_ = true;
    if (pump_.joinable()) pump_.join();
    if (slaveKeeper_ >= 0) ::close(slaveKeeper_);
    slaveKeeper_ = -1;
    if (master_ >= 0) ::close(master_);
    master_ = -1;
}

void PtyLink::Pump() {
    // With nothing queued the pump still looks round this often: bytes queued meanwhile by
    // another thread (a pushed record, noise) and the stop are seen within it.
    constexpr auto kIdleWait = std::chrono::milliseconds(5);
    uint8_t buffer[4096];
    Clock::time_point lastWritten{};
    while (!stop_) {
        // Sleeps until the next queued byte is due (with a batch time: and that time has
        // passed since the last write) or the PC writes. A paced byte is due about 87 us
        // after the one before: the wait is to the nanosecond, not rounded to the
        // millisecond (a wait of 0 until the byte is due would spin a core). Due times are
        // absolute, so a wake-up that comes late delays that byte only, never the line's
        // rate over a whole reply.
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(kIdleWait);
        if (auto next = collector_.NextArrival()) {
            const auto wake = std::max(*next, lastWritten + batch_);
            left = std::clamp(std::chrono::duration_cast<std::chrono::nanoseconds>(wake - Clock::now()),
                              std::chrono::nanoseconds::zero(), left);
        }
        const timespec timeout{static_cast<time_t>(left.count() / 1000000000),
                               static_cast<long>(left.count() % 1000000000)};
        pollfd p{master_, POLLIN, 0};
        int r = ::ppoll(&p, 1, &timeout, nullptr);
        if (r > 0 && (p.revents & POLLIN)) {
            ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n > 0) collector_.HostWrite(buffer, static_cast<size_t>(n));
        }
        for (;;) {
            size_t n = collector_.HostRead(buffer, sizeof buffer, std::chrono::milliseconds(0));
            if (n == 0) break;
            lastWritten = Clock::now();
            size_t off = 0;
            while (off < n && !stop_) {
                ssize_t w = ::write(master_, buffer + off, n - off);
                if (w > 0) {
                    off += static_cast<size_t>(w);
                } else if (w < 0 && errno == EAGAIN) {
                    pollfd out{master_, POLLOUT, 0};  // the reader is behind: wait for room
                    ::poll(&out, 1, 5);
                } else if (w < 0 && errno != EINTR) {
                    break;
                }
            }
        }
        if (collector_.Unplugged()) {
            hungUp_ = true;
            ::close(slaveKeeper_);
            slaveKeeper_ = -1;
            ::close(master_);
            master_ = -1;
            return;
        }
    }
}

namespace {

bool WriteAll(int fd, const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Runs `change` on the file's text under the file's lock and puts the result in place;
// `change` returns false to leave the file as it is. The error text, empty on success.
std::string RewriteLocked(const std::string& path, const std::function<bool(std::string&)>& change) {
    int fd = -1;
    struct stat locked {};
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);  // a settings file: private
        if (fd < 0) return std::string("cannot open ") + path + ": " + std::strerror(errno);
        struct stat named {};
        if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &locked) != 0 || ::stat(path.c_str(), &named) != 0 ||
            locked.st_dev != named.st_dev || locked.st_ino != named.st_ino) {
            ::close(fd);  // replaced while we waited for the lock: take the file there now
            fd = -1;
        }
    }
    if (fd < 0) return "cannot lock " + path;
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return "cannot read " + path + ": " + std::strerror(errno);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    std::string error;
    if (change(text)) {
        std::string temp = path + ".vel-sim-XXXXXX";
        const int out = ::mkstemp(temp.data());
        if (out < 0) {
            error = std::string("cannot write beside ") + path + ": " + std::strerror(errno);
        } else {
            bool ok = WriteAll(out, text) && ::fchmod(out, locked.st_mode & 07777) == 0;
            ok = ::close(out) == 0 && ok;
            ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
            if (!ok) {
                error = std::string("cannot replace ") + path + ": " + std::strerror(errno);
                ::unlink(temp.c_str());
            }
        }
    }
    ::close(fd);  // releases the lock, after the rename
    return error;
}

}  // namespace

bool PortMapLine::Add(const std::string& mapFile, const std::string& line) {
    Remove();
    bool separated = false;
    error_ = RewriteLocked(mapFile, [&](std::string& text) {
        separated = !text.empty() && text.back() != '\n';
        if (separated) text += '\n';
        text += line + "\n";
        return true;
    });
    if (!error_.empty()) return false;
    file_ = mapFile;
    line_ = line;
    separated_ = separated;
    return true;
}

void PortMapLine::Remove() {
    if (file_.empty()) return;
    RewriteLocked(file_, [&](std::string& text) {
        for (size_t start = 0; start < text.size();) {
            const size_t end = std::min(text.find('\n', start), text.size());
            if (text.compare(start, end - start, line_) == 0) {
                const bool last = end + 1 >= text.size();
                text.erase(start, std::min(end + 1, text.size()) - start);
                // The line end added before the line to a file that had none goes too.
                if (last && separated_ && start > 0) text.erase(start - 1, 1);
                return true;
            }
            start = end + 1;
        }
        return false;  // someone took it out already
    });
    file_.clear();
    line_.clear();
}

}  // namespace velsim
