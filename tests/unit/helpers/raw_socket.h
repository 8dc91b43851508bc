// Test support: plain blocking BSD sockets on loopback that play a peer by hand, byte by byte.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// An owning, move-only socket handle where -1 means invalid. Moves hand the descriptor over, and
// the destructor closes whatever is still held.
class RawSocket {
public:
    RawSocket() = default;
    explicit RawSocket(int fd) : fd_(fd) {}
    RawSocket(RawSocket &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    RawSocket &operator=(RawSocket &&other) noexcept
    {
        // The swap gives this object's old descriptor to other, whose destructor then closes it.
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~RawSocket() { Close(); }

    // Connects to 127.0.0.1:Port; an invalid socket when that fails.
    static RawSocket Connect(std::uint16_t port)
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = Loopback(port);
        // If socket itself failed, fd is -1 and connect fails as well, so the result is still an
        // invalid RawSocket.
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return RawSocket();
        }
        return RawSocket(fd);
    }
    static sockaddr_in Loopback(std::uint16_t port)
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // Port and address are stored in network byte order, as sockaddr_in requires.
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return addr;
    }

    bool Valid() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    void Close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    // Ends the connection with a reset instead of an orderly close.
    void Reset()
    {
        // With lingering on and a zero timeout, the close that follows sends a reset and discards
        // unsent data.
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        Close();
    }
    bool Send(const std::vector<std::uint8_t> &bytes)
    {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // send may write only part of the bytes, so the loop resumes at the offset reached.
            // MSG_NOSIGNAL makes a closed peer give an error instead of SIGPIPE, and the call then
            // returns false.
            ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Up to Count bytes, waiting at most TimeoutMs in all; fewer when the time ran out or the
    // peer closed.
    std::vector<std::uint8_t> Read(std::size_t count, int timeoutMs)
    {
        std::vector<std::uint8_t> bytes;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // All polls share one deadline, so the total wait stays near TimeoutMs however many chunks
        // arrive.
        while (bytes.size() < count) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
                break;
            std::uint8_t chunk[65536];
            // Each recv asks only for what is still missing, so the result never exceeds Count.
            // For example, with Count 10 and 4 bytes already read, the next recv asks for at most
            // 6.
            ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, count - bytes.size()), 0);
            if (n <= 0)
                break;
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        return bytes;
    }
    // True when the peer ends the connection within TimeoutMs (bytes still arriving are read
    // and counted in Extra).
    bool WaitForEnd(int timeoutMs, std::size_t *extra = nullptr)
    {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // Extra is added to and never zeroed here, so the caller has to start it at zero.
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
                return false;
            std::uint8_t chunk[4096];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            // Zero means an orderly close and a negative value means an error such as a reset.
            // Both count as the connection ending.
            if (n <= 0)
                return true;
            if (extra != nullptr)
                *extra += static_cast<std::size_t>(n);
        }
    }

private:
    int fd_ = -1;
};

// A listening socket on 127.0.0.1.
class RawListener {
public:
    explicit RawListener(std::uint16_t port)
    {
        // SO_REUSEADDR lets a test bind a port again soon after an earlier socket on it closed.
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr = RawSocket::Loopback(port);
        // Ok is false when bind or listen fails. The descriptor is still closed by the destructor.
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
              ::listen(fd_, 5) == 0;
    }
    ~RawListener() { ::close(fd_); }
    bool Ok() const { return ok_; }
    RawSocket Accept(int timeoutMs)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return RawSocket();
        // A failed accept gives -1, which becomes an invalid RawSocket.
        return RawSocket(::accept(fd_, nullptr, nullptr));
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};
