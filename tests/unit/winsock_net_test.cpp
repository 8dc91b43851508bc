// Windows Sockets over BSD sockets on loopback inside a private network namespace: the
// asynchronous notifications and their re-enabling rules, broadcast datagrams, error numbers,
// protocol enumeration and the look-ups.
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pump_until.h"
#include "winsock/Winsock.h"

namespace {

using namespace std::chrono_literals;
using namespace winsock;
using quvaro_test::PumpUntil;

// Message number that every WSAAsyncSelect here asks for; the window procedure records only this
// one.
constexpr UINT kNotify = 0x13F1;
// Fixed loopback ports; the tests also use kTcpPort + 1 and + 2 as ports where nothing listens,
// and kTcpPort + 3 for a UDP socket.
constexpr std::uint16_t kTcpPort = 25445;
constexpr std::uint16_t kUdpReplyPort = 25701;

// socket comes from wParam, event and error are unpacked from lParam, and thread is the one the
// window procedure ran on.
struct Notice {
    SOCKET socket;
    long event;
    int error;
    std::thread::id thread;
    std::uint32_t available = 0; // bytes waiting when an FD_READ was handled
};

sockaddr_in Loopback(std::uint16_t port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

const sockaddr *Addr(const sockaddr_in &addr)
{
    return reinterpret_cast<const sockaddr *>(&addr);
}

// A window on the test's thread that records every socket notification it gets.
class SocketNotifications : public ::testing::Test {
protected:
    void SetUp() override
    {
        // For FD_READ the handler only asks how many bytes are waiting and never calls recv, so
        // handling a notice re-enables nothing by itself.
        window_ = AllocateHWnd([this](HWND, UINT m, WPARAM w, LPARAM l) -> LRESULT {
            if (m == kNotify) {
                Notice notice{static_cast<SOCKET>(w), WSAGETSELECTEVENT(l), WSAGETSELECTERROR(l),
                              std::this_thread::get_id()};
                if (notice.event == FD_READ) {
                    winsock::ioctlsocket(notice.socket, FIONREAD, &notice.available);
                }
                notices_.push_back(notice);
            }
            return 0;
        });
        // Every test needs the window, so a failed allocation stops the test here.
        ASSERT_NE(window_, 0u);
    }
    // Closes every socket still listed; tests that close one themselves erase it first, so no
    // socket is closed twice.
    void TearDown() override
    {
        for (SOCKET s : sockets_) {
            winsock::closesocket(s);
        }
        DeallocateHWnd(window_);
    }

    // EXPECT rather than ASSERT, so a value is always returned; even a failed socket is recorded
    // for TearDown.
    SOCKET Make(int type)
    {
        const SOCKET s = winsock::socket(AF_INET, type, 0);
        EXPECT_NE(s, INVALID_SOCKET);
        sockets_.push_back(s);
        return s;
    }
    // Dispatches this thread's messages for ms milliseconds, waiting at most 5 ms for input
    // between rounds; it gives unwanted extra notices time to arrive before a count is checked.
    void Pump(int ms)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            MSG msg;
            while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) {
                DispatchMessage(&msg);
            }
            MsgWaitForInput(5);
        }
    }
    int Count(SOCKET s, long event) const
    {
        int n = 0;
        for (const Notice &notice : notices_) {
            // The comparison adds 0 or 1 per notice.
            n += notice.socket == s && notice.event == event;
        }
        return n;
    }
    // The pointer points into notices_ and is valid only until the next push_back, which may
    // reallocate the vector.
    const Notice *First(SOCKET s, long event) const
    {
        for (const Notice &notice : notices_) {
            if (notice.socket == s && notice.event == event) {
                return &notice;
            }
        }
        return nullptr;
    }
    // A connected pair: Server side accepted from a listener on the TCP port.
    std::pair<SOCKET, SOCKET> ConnectedPair()
    {
        // No WSAAsyncSelect is made on these sockets, so connect and accept complete before
        // returning and the pair is connected when handed back.
        const SOCKET listener = Make(SOCK_STREAM);
        const sockaddr_in addr = Loopback(kTcpPort);
        EXPECT_EQ(winsock::bind(listener, Addr(addr), sizeof addr), 0);
        EXPECT_EQ(winsock::listen(listener, 5), 0);
        const SOCKET client = Make(SOCK_STREAM);
        EXPECT_EQ(winsock::connect(client, Addr(addr), sizeof addr), 0);
        const SOCKET server = winsock::accept(listener, nullptr, nullptr);
        EXPECT_NE(server, INVALID_SOCKET);
        sockets_.push_back(server);
        // The listener is closed and erased from sockets_ at once, so TearDown does not close it
        // again.
        winsock::closesocket(listener);
        std::erase(sockets_, listener);
        return {server, client};
    }

    HWND window_ = 0;
    std::vector<Notice> notices_;
    std::vector<SOCKET> sockets_;
};

TEST_F(SocketNotifications, ConnectAcceptReadAndCloseFollowTheRearmingRules)
{
    const SOCKET listener = Make(SOCK_STREAM);
    const sockaddr_in addr = Loopback(kTcpPort);
    ASSERT_EQ(winsock::bind(listener, Addr(addr), sizeof addr), 0);
    // Selected before listen, so the first pending connection raises FD_ACCEPT on the listener.
    ASSERT_EQ(WSAAsyncSelect(listener, window_, kNotify, FD_ACCEPT), 0);
    ASSERT_EQ(winsock::listen(listener, 5), 0);

    const SOCKET client = Make(SOCK_STREAM);
    ASSERT_EQ(WSAAsyncSelect(client, window_, kNotify, FD_CONNECT), 0);
    // WSAAsyncSelect makes the socket non-blocking, so connect may return 0 or fail with
    // WSAEWOULDBLOCK while it completes.
    const int rc = winsock::connect(client, Addr(addr), sizeof addr);
    EXPECT_TRUE(rc == 0 || WSAGetLastError() == WSAEWOULDBLOCK);
    // This socket has no selection, so its connect completes before returning; two connections now
    // wait on the listener.
    const SOCKET second = Make(SOCK_STREAM);
    ASSERT_EQ(winsock::connect(second, Addr(addr), sizeof addr), 0);

    ASSERT_TRUE(PumpUntil([&] { return Count(client, FD_CONNECT) && Count(listener, FD_ACCEPT); }));
    EXPECT_EQ(First(client, FD_CONNECT)->error, 0);
    // The pause gives a second FD_ACCEPT time to appear; the check below shows it did not.
    Pump(100);
    // Two connections wait, but FD_ACCEPT comes again only after accept.
    EXPECT_EQ(Count(listener, FD_ACCEPT), 1);
    const SOCKET server = winsock::accept(listener, nullptr, nullptr);
    ASSERT_NE(server, INVALID_SOCKET);
    sockets_.push_back(server);
    // Accept is called while the second connection still waits, so it re-enables FD_ACCEPT and a
    // second notice comes.
    ASSERT_TRUE(PumpUntil([&] { return Count(listener, FD_ACCEPT) == 2; }));
    const SOCKET server2 = winsock::accept(listener, nullptr, nullptr);
    ASSERT_NE(server2, INVALID_SOCKET);
    sockets_.push_back(server2);
    // After the second accept nothing waits, so no third FD_ACCEPT comes.
    Pump(100);
    EXPECT_EQ(Count(listener, FD_ACCEPT), 2);

    ASSERT_EQ(WSAAsyncSelect(server, window_, kNotify, FD_READ | FD_WRITE | FD_CLOSE), 0);
    // A connected socket with room to send gets one FD_WRITE right after selecting it.
    ASSERT_TRUE(PumpUntil([&] { return Count(server, FD_WRITE) == 1; }));

    // Data arriving twice before a recv gives one FD_READ; a recv that leaves bytes behind
    // gives the next one.
    ASSERT_EQ(winsock::send(client, "abc", 3, 0), 3);
    ASSERT_TRUE(PumpUntil([&] { return Count(server, FD_READ) == 1; }));
    // The second send arrives before any recv, so it raises no new FD_READ.
    ASSERT_EQ(winsock::send(client, "def", 3, 0), 3);
    Pump(100);
    EXPECT_EQ(Count(server, FD_READ), 1);
    char buffer[16] = {};
    // Taking 2 of the 6 bytes leaves 4 behind, and that recv re-enables FD_READ, so a second
    // notice comes.
    ASSERT_EQ(winsock::recv(server, buffer, 2, 0), 2);
    ASSERT_TRUE(PumpUntil([&] { return Count(server, FD_READ) == 2; }));
    // The 4 bytes are the leftover "c" and "def".
    ASSERT_EQ(winsock::recv(server, buffer, sizeof buffer, 0), 4);
    EXPECT_EQ(std::string(buffer, 4), "cdef");

    // The peer's last bytes come before FD_CLOSE, which waits until they have been read.
    ASSERT_EQ(winsock::send(client, "xyz", 3, 0), 3);
    // The client closes with "xyz" still in flight, so FD_READ must come before FD_CLOSE.
    ASSERT_EQ(winsock::closesocket(client), 0);
    std::erase(sockets_, client);
    ASSERT_TRUE(PumpUntil([&] { return Count(server, FD_READ) == 3; }));
    Pump(100);
    // FD_CLOSE is held back while unread data remains.
    EXPECT_EQ(Count(server, FD_CLOSE), 0);
    ASSERT_EQ(winsock::recv(server, buffer, sizeof buffer, 0), 3);
    EXPECT_EQ(std::string(buffer, 3), "xyz");
    // Once the data has been read, FD_CLOSE comes, with error 0 for an orderly close.
    ASSERT_TRUE(PumpUntil([&] { return Count(server, FD_CLOSE) == 1; }));
    EXPECT_EQ(First(server, FD_CLOSE)->error, 0);
    // recv returning 0 marks the end of the stream.
    EXPECT_EQ(winsock::recv(server, buffer, sizeof buffer, 0), 0);
    // The 0-byte recv re-enables nothing: one FD_CLOSE and three FD_READs in all.
    Pump(100);
    EXPECT_EQ(Count(server, FD_CLOSE), 1);
    EXPECT_EQ(Count(server, FD_READ), 3);
}

TEST_F(SocketNotifications, EveryReadNoticeHasBytesBehindIt)
{
    // A handler that finds nothing waiting leaves the socket alone (no recv), so a notice with
    // nothing behind it would leave FD_READ disabled for good.
    const auto [serverSocket, clientSocket] = ConnectedPair();
    const SOCKET server = serverSocket;
    const SOCKET client = clientSocket;
    ASSERT_EQ(WSAAsyncSelect(server, window_, kNotify, FD_READ), 0);
    ASSERT_EQ(winsock::send(client, "a", 1, 0), 1);
    // The first byte raises the first FD_READ, which stays unanswered until the recv below.
    ASSERT_TRUE(PumpUntil([&] { return Count(server, FD_READ) == 1; }));
    ASSERT_EQ(winsock::send(client, "b", 1, 0), 1);
    // The second byte arrives while the queue is not being read, so any notice for it waits in the
    // queue.
    std::this_thread::sleep_for(50ms); // arrives while nobody looks at the queue
    char buffer[16];
    // One recv takes both bytes; a notice queued meanwhile would find nothing waiting when Pump
    // dispatches it.
    ASSERT_EQ(winsock::recv(server, buffer, sizeof buffer, 0), 2);
    Pump(100);
    ASSERT_EQ(winsock::send(client, "c", 1, 0), 1);
    // A later byte must still raise FD_READ, which shows reading was not left disabled.
    ASSERT_TRUE(PumpUntil([&] { return Count(server, FD_READ) == 2; }));
    // Every recorded FD_READ found at least one byte waiting when it was handled.
    for (const Notice &notice : notices_) {
        EXPECT_GT(notice.available, 0u);
    }
    ASSERT_EQ(winsock::recv(server, buffer, sizeof buffer, 0), 1);
    EXPECT_EQ(buffer[0], 'c');
}

TEST_F(SocketNotifications, WriteComesBackOnlyAfterASendThatWouldBlock)
{
    const auto [serverSocket, clientSocket] = ConnectedPair();
    const SOCKET server = serverSocket;
    const SOCKET client = clientSocket;
    ASSERT_EQ(WSAAsyncSelect(server, window_, kNotify, FD_WRITE), 0);
    // The initial FD_WRITE comes once after selecting.
    ASSERT_TRUE(PumpUntil([&] { return Count(server, FD_WRITE) == 1; }));
    std::vector<char> chunk(16384, 'q');
    ASSERT_EQ(winsock::send(server, chunk.data(), 100, 0), 100);
    Pump(50);
    EXPECT_EQ(Count(server, FD_WRITE), 1); // a send that went through re-arms nothing
    long total = 100;
    // Sends 16384-byte chunks until the send buffer is full and send fails with WSAEWOULDBLOCK;
    // total counts every byte accepted, and the count of 10000 only bounds the loop.
    for (int i = 0; i < 10000; ++i) {
        const int n = winsock::send(server, chunk.data(), static_cast<int>(chunk.size()), 0);
        if (n == SOCKET_ERROR) {
            ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
            break;
        }
        total += n;
    }
    Pump(50);
    // The failed send alone raises no FD_WRITE while the buffer is still full.
    EXPECT_EQ(Count(server, FD_WRITE), 1);
    // The peer drains everything; then the buffer has room and FD_WRITE comes once.
    std::vector<char> sink(65536);
    long drained = 0;
    // The client has no selection, so its recv waits for data; it drains until all total bytes
    // have been read.
    while (drained < total) {
        const int n = winsock::recv(client, sink.data(), static_cast<int>(sink.size()), 0);
        ASSERT_GT(n, 0);
        drained += n;
    }
    // With room again, FD_WRITE comes exactly once, as the pause and second check confirm.
    ASSERT_TRUE(PumpUntil([&] { return Count(server, FD_WRITE) == 2; }));
    Pump(50);
    EXPECT_EQ(Count(server, FD_WRITE), 2);
}

TEST_F(SocketNotifications, RefusedConnectCarriesItsError)
{
    const SOCKET client = Make(SOCK_STREAM);
    // Selected before connect, so connect is non-blocking and its failure arrives as a notice
    // rather than a return code.
    ASSERT_EQ(WSAAsyncSelect(client, window_, kNotify, FD_CONNECT | FD_WRITE | FD_CLOSE), 0);
    const sockaddr_in nobody = Loopback(kTcpPort + 1);
    const int rc = winsock::connect(client, Addr(nobody), sizeof nobody);
    ASSERT_EQ(rc, SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    ASSERT_TRUE(PumpUntil([&] { return Count(client, FD_CONNECT) == 1; }));
    // The refusal arrives as the error of the FD_CONNECT notice.
    EXPECT_EQ(First(client, FD_CONNECT)->error, WSAECONNREFUSED);
    Pump(100);
    // A connection that never opened raises neither FD_WRITE nor FD_CLOSE.
    EXPECT_EQ(Count(client, FD_WRITE), 0);
    EXPECT_EQ(Count(client, FD_CLOSE), 0);
    EXPECT_EQ(Count(client, FD_CONNECT), 1);
}

TEST_F(SocketNotifications, RaisedOnTheThreadThatOwnsTheWindow)
{
    std::promise<HWND> made;
    std::promise<void> stop;
    std::vector<Notice> seen;
    // The owner thread makes its own window and pumps its own queue; notices are gathered in local
    // and copied to seen only after the window is gone, and seen is read only after join.
    std::thread owner([&] {
        std::vector<Notice> local;
        const HWND hwnd = AllocateHWnd([&local](HWND, UINT m, WPARAM w, LPARAM l) -> LRESULT {
            if (m == kNotify) {
                local.push_back({static_cast<SOCKET>(w), WSAGETSELECTEVENT(l), WSAGETSELECTERROR(l),
                                 std::this_thread::get_id()});
            }
            return 0;
        });
        made.set_value(hwnd);
        auto stopped = stop.get_future();
        // Checks for the stop signal between rounds, waiting at most 1 ms for input each time.
        while (stopped.wait_for(0s) != std::future_status::ready) {
            MSG msg;
            while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) {
                DispatchMessage(&msg);
            }
            MsgWaitForInput(1);
        }
        DeallocateHWnd(hwnd);
        seen = local;
    });
    // Blocks until the owner thread has made its window.
    const HWND other = made.get_future().get();
    const auto [serverSocket, clientSocket] = ConnectedPair();
    const SOCKET server = serverSocket;
    const SOCKET client = clientSocket;
    // Asked for on this thread, raised on the owner's.
    ASSERT_EQ(WSAAsyncSelect(server, other, kNotify, FD_READ), 0);
    ASSERT_EQ(winsock::send(client, "ping", 4, 0), 4);
    // The notice is handled on the other thread, whose queue this thread cannot pump, so a fixed
    // pause gives it time to arrive.
    std::this_thread::sleep_for(300ms);
    stop.set_value();
    owner.join();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].socket, server);
    EXPECT_EQ(seen[0].event, FD_READ);
    // The notice was handled on the owner thread, not on the thread that made the WSAAsyncSelect
    // call.
    EXPECT_NE(seen[0].thread, std::this_thread::get_id());
    // A handle that no AllocateHWnd call returned is refused with SOCKET_ERROR.
    EXPECT_EQ(WSAAsyncSelect(server, 0x7777, kNotify, FD_READ), SOCKET_ERROR);
}

TEST_F(SocketNotifications, BroadcastDatagramsReachTheReplyPort)
{
    const SOCKET receiver = Make(SOCK_DGRAM);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kUdpReplyPort);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(winsock::bind(receiver, Addr(any), sizeof any), 0);
    ASSERT_EQ(WSAAsyncSelect(receiver, window_, kNotify, FD_READ), 0);
    // A second discovery on the same host cannot take the port.
    const SOCKET rival = Make(SOCK_DGRAM);
    // Without a reuse option a second bind to the same port fails with WSAEADDRINUSE.
    EXPECT_EQ(winsock::bind(rival, Addr(any), sizeof any), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);

    const SOCKET sender = Make(SOCK_DGRAM);
    sockaddr_in broadcast{};
    broadcast.sin_family = AF_INET;
    broadcast.sin_port = htons(kUdpReplyPort);
    broadcast.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    // The value travels as its 4 raw bytes, in host byte order.
    const std::uint32_t request = 6;
    // Sending to the broadcast address without SO_BROADCAST fails with WSAEACCES.
    EXPECT_EQ(winsock::sendto(sender, reinterpret_cast<const char *>(&request), 4, 0,
                              Addr(broadcast), sizeof broadcast),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEACCES);
    const int on = 1;
    ASSERT_EQ(winsock::setsockopt(sender, SOL_SOCKET, SO_BROADCAST,
                                  reinterpret_cast<const char *>(&on), sizeof on),
              0);
    ASSERT_EQ(winsock::sendto(sender, reinterpret_cast<const char *>(&request), 4, 0,
                              Addr(broadcast), sizeof broadcast),
              4);
    ASSERT_TRUE(PumpUntil([&] { return Count(receiver, FD_READ) == 1; }));
    std::uint32_t waiting = 0;
    // For a datagram socket FIONREAD reports the 4 bytes that are waiting.
    ASSERT_EQ(winsock::ioctlsocket(receiver, FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 4u);
    char buffer[128];
    sockaddr_in from{};
    int fromLen = sizeof from;
    ASSERT_EQ(winsock::recvfrom(receiver, buffer, sizeof buffer, 0,
                                reinterpret_cast<sockaddr *>(&from), &fromLen),
              4);
    std::uint32_t value = 0;
    // Copied out with memcpy, since buffer need not be aligned for a uint32_t.
    std::memcpy(&value, buffer, 4);
    EXPECT_EQ(value, 6u);
    // The sender's address as seen by the receiver is loopback.
    EXPECT_STREQ(winsock::inet_ntoa(from.sin_addr), "127.0.0.1");

    // An over-long datagram fills the buffer and reports its size problem.
    std::vector<char> big(200, 'z');
    // Sent straight to loopback, so it needs no broadcast option.
    const sockaddr_in direct = Loopback(kUdpReplyPort);
    ASSERT_EQ(winsock::sendto(sender, big.data(), static_cast<int>(big.size()), 0, Addr(direct),
                              sizeof direct),
              200);
    ASSERT_TRUE(PumpUntil([&] { return Count(receiver, FD_READ) == 2; }));
    std::memset(buffer, 0, sizeof buffer);
    // The 200-byte datagram is bigger than the 128-byte buffer: recvfrom fails with WSAEMSGSIZE,
    // yet it fills the buffer, so its last byte is 'z'.
    EXPECT_EQ(winsock::recvfrom(receiver, buffer, sizeof buffer, 0, nullptr, nullptr),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
    EXPECT_EQ(buffer[127], 'z');
}

TEST(WinsockErrors, CallsReportWindowsSocketsNumbers)
{
    // IPX sockets cannot be made; the error is WSAEAFNOSUPPORT.
    EXPECT_EQ(winsock::socket(WSA_AF_IPX, SOCK_DGRAM, NSPROTO_IPX), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
    EXPECT_EQ(winsock::socket(WSA_AF_IPX, SOCK_STREAM, NSPROTO_SPXII), INVALID_SOCKET);
    // The literal checks the Windows numbering: 10047 is WSAEAFNOSUPPORT.
    EXPECT_EQ(WSAGetLastError(), 10047);

    char byte = 0;
    // A handle that no socket call returned gives WSAENOTSOCK.
    EXPECT_EQ(winsock::recv(0x12345, &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);

    const SOCKET refused = winsock::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in nobody = Loopback(kTcpPort + 2);
    // Nothing listens on this port and the socket has no selection, so connect fails at once with
    // WSAECONNREFUSED.
    EXPECT_EQ(winsock::connect(refused, Addr(nobody), sizeof nobody), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    // Reading the error again still gives 10061, so WSAGetLastError does not clear it.
    EXPECT_EQ(WSAGetLastError(), 10061);
    winsock::closesocket(refused);

    const SOCKET idle = winsock::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in port = Loopback(kTcpPort + 3);
    ASSERT_EQ(winsock::bind(idle, Addr(port), sizeof port), 0);
    std::uint32_t on = 1;
    // FIONBIO makes the UDP socket non-blocking, so recv with nothing queued fails with
    // WSAEWOULDBLOCK instead of waiting.
    ASSERT_EQ(winsock::ioctlsocket(idle, FIONBIO, &on), 0);
    EXPECT_EQ(winsock::recv(idle, &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    EXPECT_EQ(winsock::closesocket(idle), 0);
    // Closing the same socket a second time fails with WSAENOTSOCK.
    EXPECT_EQ(winsock::closesocket(idle), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);

    // errno values mapped to Windows Sockets numbers; 0 stays 0, and EAGAIN and EINPROGRESS both
    // become WSAEWOULDBLOCK.
    struct {
        int error;
        int expected;
    } const table[] = {
        {0, 0},
        {EINTR, WSAEINTR},
        {EAGAIN, WSAEWOULDBLOCK},
        {EINPROGRESS, WSAEWOULDBLOCK},
        {EALREADY, WSAEALREADY},
        {EISCONN, WSAEISCONN},
        {EINVAL, WSAEINVAL},
        {EMSGSIZE, WSAEMSGSIZE},
        {EAFNOSUPPORT, WSAEAFNOSUPPORT},
        {EADDRINUSE, WSAEADDRINUSE},
        {ENETUNREACH, WSAENETUNREACH},
        {ECONNRESET, WSAECONNRESET},
        {ENOBUFS, WSAENOBUFS},
        {ENOTCONN, WSAENOTCONN},
        {ETIMEDOUT, WSAETIMEDOUT},
        {ECONNREFUSED, WSAECONNREFUSED},
        {EHOSTUNREACH, WSAEHOSTUNREACH},
    };
    for (const auto &row : table) {
        EXPECT_EQ(ErrorFromErrno(row.error), row.expected) << row.error;
    }
}

TEST(WinsockProtocols, TcpIpIsInstalledAndIpxIsNot)
{
    std::uint32_t length = 0;
    // With no buffer the call fails with WSAENOBUFS and stores in length the number of bytes
    // needed.
    EXPECT_EQ(WSAEnumProtocols(nullptr, nullptr, &length), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOBUFS);
    ASSERT_GT(length, 0u);
    // The record count comes from the byte count that the first call reported.
    std::vector<WSAPROTOCOL_INFO> records(length / sizeof(WSAPROTOCOL_INFO));
    const int count = WSAEnumProtocols(nullptr, records.data(), &length);
    ASSERT_GT(count, 0);
    bool tcp = false;
    for (int i = 0; i < count; ++i) {
        // No returned record may be for IPX.
        EXPECT_NE(records[i].iAddressFamily, WSA_AF_IPX);
        tcp = tcp || (records[i].iAddressFamily == AF_INET &&
                      records[i].iSocketType == SOCK_STREAM && records[i].iProtocol == IPPROTO_TCP);
    }
    EXPECT_TRUE(tcp);
    // The filter list ends with 0 and names only UDP, so exactly one record is returned, into
    // records[0].
    const int udpOnly[] = {IPPROTO_UDP, 0};
    // Copied so the UDP call cannot change length.
    std::uint32_t udpLength = length;
    ASSERT_EQ(WSAEnumProtocols(udpOnly, records.data(), &udpLength), 1);
    EXPECT_EQ(records[0].iProtocol, IPPROTO_UDP);

    WSADATA data;
    // Version 2.2 is accepted and reported back in wVersion.
    EXPECT_EQ(WSAStartup(0x0202, &data), 0);
    EXPECT_EQ(data.wVersion, 0x0202);
    // Version 1.0 is refused with WSAVERNOTSUPPORTED.
    EXPECT_EQ(WSAStartup(0x0001, &data), WSAVERNOTSUPPORTED);
    EXPECT_EQ(WSACleanup(), 0);
}

TEST(WinsockNames, LookupsAndAddressTexts)
{
    // The broadcast text cannot be told apart from INADDR_NONE; a host name and the empty text
    // also give INADDR_NONE.
    struct {
        const char *text;
        std::uint32_t expected;
    } const addresses[] = {
        {"127.0.0.1", htonl(0x7F000001)},
        {"10.0.0.5", htonl(0x0A000005)},
        {"255.255.255.255", INADDR_NONE},
        {"ALPHA", INADDR_NONE},
        {"", INADDR_NONE},
    };
    for (const auto &row : addresses) {
        EXPECT_EQ(winsock::inet_addr(row.text), row.expected) << row.text;
    }
    // A null text gives INADDR_NONE as well.
    EXPECT_EQ(winsock::inet_addr(nullptr), INADDR_NONE);

    // The first address that localhost resolves to is 127.0.0.1.
    const hostent *local = winsock::gethostbyname("localhost");
    ASSERT_NE(local, nullptr);
    ASSERT_NE(local->h_addr_list[0], nullptr);
    in_addr first;
    std::memcpy(&first, local->h_addr_list[0], sizeof first);
    EXPECT_STREQ(winsock::inet_ntoa(first), "127.0.0.1");
    char name[256];
    ASSERT_EQ(winsock::gethostname(name, sizeof name), 0);
    EXPECT_GT(std::strlen(name), 0u);
    char tiny[1];
    // A zero-length buffer fails with WSAEFAULT.
    EXPECT_EQ(winsock::gethostname(tiny, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);

    // Each thread reads its own texts, whatever the others do meanwhile.
    auto spin = [](std::uint32_t base) {
        for (std::uint32_t i = 0; i < 2000; ++i) {
            in_addr a;
            a.s_addr = htonl(base + (i & 0xFF));
            const std::string text = winsock::inet_ntoa(a);
            const std::string expected =
                std::to_string(base >> 24) + ".0.0." + std::to_string(i & 0xFF);
            if (text != expected) {
                return false;
            }
        }
        return true;
    };
    // Two threads at once with first parts 10 and 11, so each would see the other's text if they
    // shared one.
    auto one = std::async(std::launch::async, spin, 0x0A000000u);
    auto two = std::async(std::launch::async, spin, 0x0B000000u);
    EXPECT_TRUE(one.get());
    EXPECT_TRUE(two.get());
    // The host reports at least one interface address.
    EXPECT_FALSE(GetInterfaceAddresses().empty());
}

TEST_F(SocketNotifications, GatheredSendArrivesInOrder)
{
    const auto [serverSocket, clientSocket] = ConnectedPair();
    const SOCKET server = serverSocket;
    const SOCKET client = clientSocket;
    char a[] = "head-";
    char b[] = "body-";
    char c[] = "tail";
    // Each WSABUF is {length, pointer}: 5 + 5 + 4 = 14 bytes, and the string terminators are not
    // sent.
    const WSABUF buffers[] = {{5, a}, {5, b}, {4, c}};
    std::uint32_t sent = 0;
    // A gathered send returns 0 on success and reports the total number of bytes sent.
    ASSERT_EQ(WSASend(client, buffers, 3, &sent, 0), 0);
    EXPECT_EQ(sent, 14u);
    char buffer[32] = {};
    int got = 0;
    // TCP may deliver the bytes in parts, so recv repeats at the next free offset until all 14
    // have come.
    while (got < 14) {
        const int n = winsock::recv(server, buffer + got, sizeof buffer - got, 0);
        ASSERT_GT(n, 0);
        got += n;
    }
    EXPECT_EQ(std::string(buffer, 14), "head-body-tail");
}

} // namespace
