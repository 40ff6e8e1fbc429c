#include "PtyLink.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velsim {

PtyLink::PtyLink(SimulatedCollector& collector) : collector_(collector) {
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
    uint8_t buffer[4096];
    while (!stop_) {
        int timeout = 5;
        if (auto next = collector_.NextArrival()) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count();
            timeout = ms < 0 ? 0 : ms < timeout ? static_cast<int>(ms) : timeout;
        }
        pollfd p{master_, POLLIN, 0};
        int r = ::poll(&p, 1, timeout);
        if (r > 0 && (p.revents & POLLIN)) {
            ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n > 0) collector_.HostWrite(buffer, static_cast<size_t>(n));
        }
        for (;;) {
            size_t n = collector_.HostRead(buffer, sizeof buffer, std::chrono::milliseconds(0));
            if (n == 0) break;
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

}  // namespace velsim
