#include "platform/SocketWait.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <iterator>

#include "platform/windows/WideText.h"

// Windows waits on sockets only (select() takes no pipe): the wake is a datagram that the
// waiter's own loopback socket sends to itself. The socket is connected to its own address,
// so a datagram from any other address is dropped, and its port is bound exclusively, so no
// other program can send from it.
namespace platform {

namespace {

SOCKET AsSocket(std::intptr_t s) { return static_cast<SOCKET>(s); }

}  // namespace

SocketWaiter::SocketWaiter() {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        ::WSACleanup();
        return;
    }
    BOOL exclusive = TRUE;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    u_long nonBlocking = 1;
    if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                     sizeof exclusive) != 0 ||
        ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        ::closesocket(s);
        ::WSACleanup();
        return;
    }
    wakeRead_ = wakeWrite_ = static_cast<std::intptr_t>(s);
}

SocketWaiter::~SocketWaiter() {
    if (wakeRead_ == -1) return;
    ::closesocket(AsSocket(wakeRead_));
    ::WSACleanup();
}

void SocketWaiter::Wake() {
    if (wakeWrite_ == -1) return;
    const char byte = 1;
    // A full buffer is woken already.
    ::send(AsSocket(wakeWrite_), &byte, 1, 0);
}

void SocketWaiter::Rearm() {
    if (wakeRead_ == -1) return;
    char bytes[64];
    while (::recv(AsSocket(wakeRead_), bytes, sizeof bytes, 0) > 0) {
    }
}

SocketWaitResult SocketWaiter::Wait(int socket, bool forRead, bool forWrite, int timeoutMs) {
    if (wakeRead_ == -1 || socket < 0) return SocketWaitResult::Failed;
    const SOCKET wake = AsSocket(wakeRead_);
    const SOCKET s = static_cast<SOCKET>(socket);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        fd_set reads, writes, errors;
        FD_ZERO(&reads);
        FD_ZERO(&writes);
        FD_ZERO(&errors);
        FD_SET(wake, &reads);
        if (forRead) FD_SET(s, &reads);
        if (forWrite) FD_SET(s, &writes);
        // A connection that failed is told in the error set only.
        FD_SET(s, &errors);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const long ms = left.count() < 0 ? 0 : static_cast<long>(left.count());
        timeval timeout{ms / 1000, (ms % 1000) * 1000};
        const int n = ::select(0, &reads, &writes, &errors, &timeout);
        if (n == SOCKET_ERROR) {
            if (::WSAGetLastError() == WSAEINTR) continue;
            return SocketWaitResult::Failed;
        }
        if (n == 0) return SocketWaitResult::TimedOut;
        if (FD_ISSET(wake, &reads)) return SocketWaitResult::Woken;
        return SocketWaitResult::Ready;
    }
}

std::string HostName() {
    wchar_t name[256] = {};
    DWORD size = static_cast<DWORD>(std::size(name));
    if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
    return Narrow(std::wstring(name, size), CP_UTF8);
}

const char* PasswordFileName() { return "%APPDATA%\\postgresql\\pgpass.conf"; }

}  // namespace platform
