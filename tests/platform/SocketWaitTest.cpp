// The socket wait of the central copy, on each platform's own sockets: a wait ends when its
// socket is ready, when the connection failed, when it is woken from another thread (at
// once, and every later wait until Rearm) and at its deadline, never before.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/SocketWait.h"

namespace {

using platform::SocketWaiter;
using platform::SocketWaitResult;
using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// TCP sockets of 127.0.0.1 as the platform makes them; each closed with its object.
class Tcp {
public:
    Tcp() {
#ifdef _WIN32
        WSADATA data;
        started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
#endif
    }
    ~Tcp() {
        for (auto s : sockets_) Close(s);
#ifdef _WIN32
        if (started_) ::WSACleanup();
#endif
    }
    // A listening socket; its port in `port`.
    int Listen(int* port) {
        const int s = Open();
        sockaddr_in a = Loopback(0);
        socklen_t length = sizeof a;
        if (::bind(Native(s), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(Native(s), 4) != 0 ||
            ::getsockname(Native(s), reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return -1;
        *port = ntohs(a.sin_port);
        return s;
    }
    // A socket connecting without blocking to `port` (the connection may still be under way).
    int ConnectTo(int port) {
        const int s = Open();
#ifdef _WIN32
        u_long on = 1;
        ::ioctlsocket(Native(s), FIONBIO, &on);
#else
        ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
#endif
        const sockaddr_in a = Loopback(port);
        ::connect(Native(s), reinterpret_cast<const sockaddr*>(&a), sizeof a);
        return s;
    }
    int Accept(int listener) {
        const auto s = ::accept(Native(listener), nullptr, nullptr);
        const int accepted = static_cast<int>(s);
        sockets_.push_back(accepted);
        return accepted;
    }
    static bool SendByte(int s) {
        const char byte = 'x';
        return ::send(Native(s), &byte, 1, 0) == 1;
    }
    static bool ReadByte(int s) {
        char byte = 0;
        return ::recv(Native(s), &byte, 1, 0) == 1;
    }
    void CloseNow(int s) {
        Close(s);
        for (auto& kept : sockets_)
            if (kept == s) kept = -1;
    }

private:
#ifdef _WIN32
    static SOCKET Native(int s) { return static_cast<SOCKET>(s); }
    static void Close(int s) {
        if (s != -1) ::closesocket(Native(s));
    }
#else
    static int Native(int s) { return s; }
    static void Close(int s) {
        if (s >= 0) ::close(s);
    }
#endif
    static sockaddr_in Loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        return a;
    }
    int Open() {
        const int s = static_cast<int>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        sockets_.push_back(s);
        return s;
    }
    std::vector<int> sockets_;
#ifdef _WIN32
    bool started_ = false;
#endif
};

TEST(SocketWait, ReadyWhenTheSocketIsAndTimesOutOnlyAtTheDeadline) {
    Tcp tcp;
    SocketWaiter waiter;
    ASSERT_TRUE(waiter.ok());
    int port = 0;
    const int listener = tcp.Listen(&port);
    ASSERT_GE(listener, 0);
    const int client = tcp.ConnectTo(port);
    EXPECT_EQ(waiter.Wait(client, false, true, 10000), SocketWaitResult::Ready) << "connected, writable";
    const int server = tcp.Accept(listener);
    ASSERT_GE(server, 0);

    // Nothing to read: the wait lasts its time, not less.
    auto start = Clock::now();
    EXPECT_EQ(waiter.Wait(client, true, false, 200), SocketWaitResult::TimedOut);
    EXPECT_GE(MsSince(start), 150);

    ASSERT_TRUE(Tcp::SendByte(server));
    EXPECT_EQ(waiter.Wait(client, true, false, 10000), SocketWaitResult::Ready) << "a byte to read";

    // A hang-up counts as ready: the read tells.
    ASSERT_TRUE(Tcp::ReadByte(client));
    tcp.CloseNow(server);
    EXPECT_EQ(waiter.Wait(client, true, false, 10000), SocketWaitResult::Ready) << "the other end closed";
    EXPECT_EQ(waiter.Wait(-1, true, false, 10), SocketWaitResult::Failed) << "no socket";
}

TEST(SocketWait, AConnectionRefusedEndsTheWaitAtOnce) {
    Tcp tcp;
    SocketWaiter waiter;
    int port = 0;
    const int listener = tcp.Listen(&port);
    ASSERT_GE(listener, 0);
    tcp.CloseNow(listener);  // nobody listens on the port any more
    const int client = tcp.ConnectTo(port);
    const auto start = Clock::now();
    EXPECT_EQ(waiter.Wait(client, false, true, 20000), SocketWaitResult::Ready);
    EXPECT_LT(MsSince(start), 15000) << "the refusal, not the deadline, ended the wait";
}

TEST(SocketWait, AWakeFromAnotherThreadEndsThisWaitAndEveryLaterOneUntilRearmed) {
    Tcp tcp;
    SocketWaiter waiter;
    int port = 0;
    const int listener = tcp.Listen(&port);
    const int client = tcp.ConnectTo(port);
    ASSERT_EQ(waiter.Wait(client, false, true, 10000), SocketWaitResult::Ready);
    ASSERT_GE(tcp.Accept(listener), 0);

    const auto start = Clock::now();
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        waiter.Wake();
    });
    EXPECT_EQ(waiter.Wait(client, true, false, 30000), SocketWaitResult::Woken);
    EXPECT_LT(MsSince(start), 20000);
    waker.join();

    // Woken stays woken, twice over, until Rearm; then the wait lasts again.
    waiter.Wake();
    EXPECT_EQ(waiter.Wait(client, true, false, 30000), SocketWaitResult::Woken);
    EXPECT_EQ(waiter.Wait(client, true, false, 30000), SocketWaitResult::Woken);
    waiter.Rearm();
    EXPECT_EQ(waiter.Wait(client, true, false, 100), SocketWaitResult::TimedOut);
    waiter.Rearm();  // nothing to drain
    EXPECT_EQ(waiter.Wait(client, true, false, 50), SocketWaitResult::TimedOut);
}

}  // namespace
