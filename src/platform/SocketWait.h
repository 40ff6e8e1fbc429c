// Waiting on a network socket that another thread can cut short: a network client on a
// thread of its own (the central database's copier) waits here for its socket, and the
// thread that stops it wakes the wait at once instead of waiting for the network.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

enum class SocketWaitResult { Ready, Woken, TimedOut, Failed };

class SocketWaiter {
public:
    SocketWaiter();
    ~SocketWaiter();
    SocketWaiter(const SocketWaiter&) = delete;
    SocketWaiter& operator=(const SocketWaiter&) = delete;

    bool ok() const { return wakeRead_ != -1; }
    // Waits at most `timeoutMs` until `socket` can be read (and, with `forWrite`, written),
    // or until Wake. A socket with an error or a hang-up counts as ready (the read tells).
    SocketWaitResult Wait(int socket, bool forRead, bool forWrite, int timeoutMs);
    // Ends the wait under way and every later one (until Rearm); any thread, any time.
    void Wake();
    void Rearm();

private:
    // What the wake goes through: a pipe's two ends on POSIX, one loopback datagram socket
    // sending to itself on Windows (whose select() waits on sockets only). -1 when none.
    std::intptr_t wakeRead_ = -1;
    std::intptr_t wakeWrite_ = -1;
};

// The computer's host name ("" when it has none).
std::string HostName();

// Where libpq reads a password from when PGPASSWORD is not set, as a user writes it:
// ~/.pgpass, or %APPDATA%\postgresql\pgpass.conf on Windows.
const char* PasswordFileName();

}  // namespace platform
