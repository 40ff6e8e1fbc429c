// The serial transport of a POSIX system: termios on the device node that the COM number maps to.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "device/Serial.h"
#include "platform/Notices.h"
#include "platform/posix/ComPortMap.h"

namespace {

constexpr int kFirstByteWaitMs = 10;
constexpr int kWriteWaitPerByteMs = 3000;

using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on fd until the deadline; the revents seen, 0 on time-out.
short PollUntil(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, MillisecondsLeft(deadline));
        if (r > 0) return p.revents;
        if (r == 0) return 0;
        if (errno != EINTR) return POLLERR;
    }
}

void Configure(int fd) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return;
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    // Failures of the configuration are ignored, as on every platform: the port is used as
    // the driver left it.
    if (::tcsetattr(fd, TCSANOW, &tio) == 0) {
        termios check{};
        ::tcgetattr(fd, &check);
    }
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(fd, TIOCMBIC, &lines);  // ptys and some drivers answer EINVAL/ENOTTY
    ::tcflush(fd, TCIOFLUSH);
}

// How a terminal was before Open changed it, put back by Close: a port path may name a
// terminal that other programs use too (a pseudo-terminal number is reused as soon as its
// program ends), and those must find it as they left it.
struct SavedTerminal {
    bool haveSettings = false;
    termios settings{};
    bool wasExclusive = false;
};

struct OpenTerminals {
    /// Guards saved and refused; Open and Close run on several threads.
    std::mutex lock;
    std::map<int, SavedTerminal> saved;  // by descriptor, from Open to Close
    std::set<std::string> refused;       // the paths already reported as no terminal
};

OpenTerminals& Terminals() {
    static OpenTerminals terminals;
    return terminals;
}

// Tells once per path and run that a port path is not opened, and why.
void ReportRefusal(int port, const std::string& path, const std::string& why) {
    auto& terminals = Terminals();
    {
        std::lock_guard guard(terminals.lock);
        if (!terminals.refused.insert(path).second) return;
    }
    platform::Notify("COM" + std::to_string(port) + ": " + path + " " + why + "; the port is not opened");
}

// What an errno of open() says about the port.
OpenError ErrorOf(int error, const std::string& path) {
    OpenError e;
    e.path = path;
    e.code = error;
    switch (error) {
        case EACCES:
        case EPERM: e.kind = OpenFailure::PermissionDenied; break;
        case EBUSY:
        case EWOULDBLOCK: e.kind = OpenFailure::InUse; break;
        case ENOENT:
        case ENODEV:
        case ENXIO: e.kind = OpenFailure::NoDevice; break;
        case EIO: e.kind = OpenFailure::IoError; break;
        default:
            e.kind = OpenFailure::Other;
            e.detail = std::strerror(error);
            break;
    }
    return e;
}

}  // namespace

int CSerial::Close(int32_t handle) {
    if (handle == -1) return 1;
    SavedTerminal saved;
    bool known = false;
    {
        auto& terminals = Terminals();
        std::lock_guard guard(terminals.lock);
        auto it = terminals.saved.find(handle);
        if (it != terminals.saved.end()) {
            saved = it->second;
            known = true;
            terminals.saved.erase(it);
        }
    }
    if (known) {
        // Failures are ignored: a line that has gone keeps no settings anyway.
        if (saved.haveSettings) ::tcsetattr(handle, TCSANOW, &saved.settings);
        if (!saved.wasExclusive) ::ioctl(handle, TIOCNXCL);
    }
    return ::close(handle) == 0 ? 1 : 0;
}

int32_t CSerial::Open(int port, int baud) {
    (void)baud;  // the collectors speak 115200 only; Configure sets it
    lastHandle = -1;
    auto path = platform::ComPortMap::System().DevicePath(port);
    if (!path) {
        SetOpenError(port, OpenError(OpenFailure::NoDevice));
        return -1;
    }
    // Only terminals are ports. Anything else is refused before a byte is written: a
    // regular file would be "connected" and written into, /dev/null and /dev/zero and a
    // FIFO would be tried for the whole handshake. Other kinds of file are not even opened
    // (opening some devices does something by itself); a character device is opened
    // without waiting (O_NONBLOCK) and kept only when it is a terminal.
    struct stat info {};
    if (::stat(path->c_str(), &info) != 0) {
        SetOpenError(port, ErrorOf(errno, *path));
        return -1;
    }
    const OpenError notATerminal(OpenFailure::NotATerminal, *path);
    if (!S_ISCHR(info.st_mode)) {
        ReportRefusal(port, *path, "is not a serial device (a terminal)");
        SetOpenError(port, notATerminal);
        return -1;
    }
    int fd = ::open(path->c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        SetOpenError(port, ErrorOf(errno, *path));
        return -1;
    }
    if (::isatty(fd) != 1) {
        ::close(fd);
        ReportRefusal(port, *path, "is not a serial device (a terminal)");
        SetOpenError(port, notATerminal);
        return -1;
    }
    // Exclusive like a no-sharing open: TIOCEXCL keeps other programs out (root excepted),
    // the lock keeps out every program that takes it too, a second Pendra included.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        SetOpenError(port, ErrorOf(error, *path));
        return -1;
    }
    SavedTerminal saved;
    saved.haveSettings = ::tcgetattr(fd, &saved.settings) == 0;
    int exclusive = 0;
    saved.wasExclusive = ::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
    {
        auto& terminals = Terminals();
        std::lock_guard guard(terminals.lock);
        terminals.saved[fd] = saved;
    }
    ::ioctl(fd, TIOCEXCL);
    Configure(fd);
    SetOpenError(port, OpenError());
    lastHandle = fd;
    return fd;
}

bool CSerial::StillAt(int32_t handle, int port) {
    if (handle < 0) return false;
    const auto path = platform::ComPortMap::System().DevicePath(port);
    struct stat now {}, opened {};
    if (!path || ::stat(path->c_str(), &now) != 0 || ::fstat(handle, &opened) != 0) return false;
    // A device node made anew (a USB device plugged in again) is another inode even where
    // it gets the same name and device number.
    return now.st_dev == opened.st_dev && now.st_ino == opened.st_ino && now.st_rdev == opened.st_rdev;
}

int CSerial::Purge(int32_t handle) {
    if (handle < 0) return 0;
    return ::tcflush(handle, TCIOFLUSH) == 0 ? 1 : 0;
}

int CSerial::Write(int32_t handle, const uint8_t* buffer, int count) {
    if (handle < 0 || buffer == nullptr || count <= 0) return 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(int64_t(kWriteWaitPerByteMs) * count);
    int written = 0;
    while (written < count) {
        ssize_t n = ::write(handle, buffer + written, static_cast<size_t>(count - written));
        if (n > 0) {
            written += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            short ev = PollUntil(handle, POLLOUT, deadline);
            if (ev & POLLOUT) continue;
        }
        break;
    }
    return written;
}

int CSerial::Read(int32_t handle, uint8_t* buffer, int count) {
    if (handle < 0 || buffer == nullptr || count <= 0) return 0;
    for (bool waited = false;; waited = true) {
        ssize_t n = ::read(handle, buffer, static_cast<size_t>(count));
        if (n > 0) return static_cast<int>(n);
        if (n < 0 && errno == EINTR) continue;
        // Nothing waiting: 0 (a raw tty with VMIN = VTIME = 0) or EAGAIN. Any other error,
        // EIO after a hang-up above all, ends the read.
        if (n < 0 && errno != EAGAIN) return 0;
        if (waited) return 0;
        short ev = PollUntil(handle, POLLIN, Clock::now() + std::chrono::milliseconds(kFirstByteWaitMs));
        if (!(ev & POLLIN)) return 0;
    }
}

int CSerial::ReadWaiting(int32_t handle, uint8_t* buffer, int count) {
    if (handle < 0 || buffer == nullptr || count <= 0) return 0;
    for (;;) {
        ssize_t n = ::read(handle, buffer, static_cast<size_t>(count));
        if (n > 0) return static_cast<int>(n);
        if (n < 0 && errno == EINTR) continue;
        return 0;
    }
}

namespace {
// The pipe whose read end ends a WaitForInput early (both ends non-blocking, closed on
// exec), made on first use; [0] is -1 when it could not be made.
struct InputWakePipe {
    int ends[2] = {-1, -1};
    InputWakePipe() {
        if (::pipe(ends) != 0) {
            ends[0] = ends[1] = -1;
            return;
        }
        for (int fd : ends) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
};
const InputWakePipe& InputWake() {
    static const InputWakePipe wake;
    return wake;
}
}  // namespace

bool CSerial::WaitForInput(const int32_t* handles, int count, bool* readable, int timeoutMs) {
    const int wake = InputWake().ends[0];
    if (wake < 0 || count < 0 || count > 4096) return false;
    pollfd fds[4097];
    for (int i = 0; i < count; ++i) fds[i] = {handles[i], POLLIN, 0};
    fds[count] = {wake, POLLIN, 0};
    int ready = ::poll(fds, static_cast<nfds_t>(count + 1), timeoutMs);
    if (ready < 0 && errno != EINTR) return false;
    for (int i = 0; i < count; ++i) readable[i] = ready > 0 && fds[i].revents != 0;
    if (ready > 0 && fds[count].revents != 0) {
        // Every wake so far is taken at once, as one.
        char drained[64];
        while (::read(wake, drained, sizeof drained) > 0) {
        }
    }
    return true;
}

void CSerial::WakeInputWait() {
    const int wake = InputWake().ends[1];
    if (wake < 0) return;
    const char one = 1;
    // A full pipe already holds a wake: a write that would block is not needed.
    [[maybe_unused]] ssize_t ignored = ::write(wake, &one, sizeof one);
}

bool CSerial::LineDropped(int32_t handle) {
    if (handle < 0) return false;
    pollfd p{handle, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}
