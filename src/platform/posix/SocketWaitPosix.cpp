/*
 * Waits on a socket and a private pipe together, so that a byte written into the pipe ends the
 * wait. Wait leaves that byte unread: a Wake that comes before it still counts, and each later
 * Wait returns Woken until Rearm empties the pipe.
 */
#include "platform/SocketWait.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace platform {

SocketWaiter::SocketWaiter() {
    int fds[2];
    // Without O_NONBLOCK, Rearm's read would hang on the emptied pipe and Wake's write on a full
    // one.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead_ = fds[0];
        wakeWrite_ = fds[1];
    }
}

SocketWaiter::~SocketWaiter() {
    if (wakeRead_ >= 0) close(static_cast<int>(wakeRead_));
    if (wakeWrite_ >= 0) close(static_cast<int>(wakeWrite_));
}

void SocketWaiter::Wake() {
    if (wakeWrite_ < 0) return;
    const char byte = 1;
    // A full pipe is woken already.
    while (write(static_cast<int>(wakeWrite_), &byte, 1) < 0 && errno == EINTR) {
    }
}

void SocketWaiter::Rearm() {
    if (wakeRead_ < 0) return;
    char bytes[64];
    while (read(static_cast<int>(wakeRead_), bytes, sizeof bytes) > 0) {
    }
}

SocketWaitResult SocketWaiter::Wait(int socket, bool forRead, bool forWrite, int timeoutMs) {
    if (wakeRead_ < 0 || socket < 0) return SocketWaitResult::Failed;
    pollfd fds[2] = {};
    fds[0].fd = static_cast<int>(wakeRead_);
    fds[0].events = POLLIN;
    fds[1].fd = socket;
    fds[1].events = static_cast<short>((forRead ? POLLIN : 0) | (forWrite ? POLLOUT : 0));
    // A signal may end a poll early: the wait goes on for what is left of the time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Clamped because poll takes a negative time as endless; a signal 200 ms into a 500 ms
        // wait leaves about 300.
        const int n = poll(fds, 2, left.count() < 0 ? 0 : static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return SocketWaitResult::Failed;
        if (n == 0) return SocketWaitResult::TimedOut;
        // A wake wins over a socket that is ready too.
        if (fds[0].revents != 0) return SocketWaitResult::Woken;
        // Ready includes POLLERR and POLLHUP, which poll reports unasked.
        return SocketWaitResult::Ready;
    }
}

std::string HostName() {
    char name[256] = {};
    // The byte held back keeps a cut-off name zero-terminated.
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

const char* PasswordFileName() { return "~/.pgpass"; }

}  // namespace platform
