// A relay on loopback between Skerry clients and a server that counts the bare keep-alive values
// crossing it each way: a client sent to the tap's address (127.0.0.2 unless told otherwise)
// reaches the server on 127.0.0.1 through it, byte for byte. Run inside tests/netns-run.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <list>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "skwire.h"

namespace quvaro_test {

class KeepAliveTap {
public:
    explicit KeepAliveTap(std::string address = "127.0.0.2", std::uint16_t port = skcTCPPort)
        : address_(std::move(address)), port_(port)
    {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in at = Address(address_, port_);
        if (::bind(listen_, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
            ::listen(listen_, 8) != 0) {
            ::close(listen_);
            throw std::runtime_error("the keep-alive tap cannot listen on " + address_);
        }
        acceptor_ = std::thread([this] { accept(); });
    }
    ~KeepAliveTap()
    {
        stop_ = true;
        acceptor_.join();
        for (std::thread &relay : relays_)
            relay.join();
        ::close(listen_);
    }
    KeepAliveTap(const KeepAliveTap &) = delete;
    KeepAliveTap &operator=(const KeepAliveTap &) = delete;

    // The server name a client uses to go through the tap.
    std::string ServerName(const std::string &name) const { return name + "@" + address_; }
    // Closes every connection relayed so far, as a network that fails would.
    void Cut() { cut_ = true; }
    // Keep-alive values that crossed so far, from the clients and from the server.
    int FromClients() const { return fromClients_.load(); }
    int FromServer() const { return fromServer_.load(); }

private:
    // One direction of one connection: the stream cut as the receiver cuts it, a keep-alive
    // counted where a block could begin.
    struct Direction {
        int from;
        int to;
        std::atomic<int> &count;
        std::vector<std::uint8_t> held;

        // False when the connection ended.
        bool Pass()
        {
            std::uint8_t buffer[65536];
            const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
            if (n <= 0 || !SendAll(to, buffer, static_cast<std::size_t>(n)))
                return false;
            held.insert(held.end(), buffer, buffer + n);
            std::size_t at = 0;
            for (;;) {
                if (held.size() - at >= 4 && Word(at) == sknmKeepAlive) {
                    ++count;
                    at += 4;
                    continue;
                }
                if (held.size() - at < 8)
                    break;
                const std::uint32_t blockLen = Word(at + 4);
                if (blockLen < static_cast<std::uint32_t>(skcMsgHeaderSize))
                    return false; // not a stream of blocks: nothing more to count
                if (held.size() - at < blockLen)
                    break;
                at += blockLen;
            }
            held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(at));
            return true;
        }
        std::uint32_t Word(std::size_t at) const
        {
            std::uint32_t value = 0;
            std::memcpy(&value, held.data() + at, 4); // little-endian on every test machine
            return value;
        }
    };

    static sockaddr_in Address(const std::string &address, std::uint16_t port)
    {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
        return at;
    }
    static bool SendAll(int fd, const std::uint8_t *data, std::size_t size)
    {
        while (size > 0) {
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    void accept()
    {
        while (!stop_) {
            pollfd waiting{listen_, POLLIN, 0};
            if (::poll(&waiting, 1, 20) <= 0)
                continue;
            const int client = ::accept(listen_, nullptr, nullptr);
            if (client < 0)
                continue;
            const int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in to = Address("127.0.0.1", port_);
            if (::connect(server, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
                ::close(server);
                ::close(client);
                continue;
            }
            relays_.emplace_back([this, client, server] { relay(client, server); });
        }
    }

    void relay(int client, int server)
    {
        Direction up{client, server, fromClients_, {}};
        Direction down{server, client, fromServer_, {}};
        bool open = true;
        while (open && !stop_ && !cut_) {
            pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(ends, 2, 20) <= 0)
                continue;
            if (ends[0].revents != 0)
                open = up.Pass();
            if (open && ends[1].revents != 0)
                open = down.Pass();
        }
        ::close(client);
        ::close(server);
    }

    std::string address_;
    std::uint16_t port_;
    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> cut_{false};
    std::atomic<int> fromClients_{0};
    std::atomic<int> fromServer_{0};
    std::thread acceptor_;
    std::list<std::thread> relays_;
};

} // namespace quvaro_test
