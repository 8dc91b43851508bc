// A peer without a password holds hundreds of idle connections and reconnects whenever one is
// dropped; meanwhile a real client logs in and works, again and again. The connections that
// never log in stay within their own budget.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dispatch_test_support.h"
#include "server_main.h"
#include "wait_for.h"

namespace sk2test {
namespace {

using namespace std::chrono_literals;

// Keeps Count connections to the server open from the given source addresses (taken in turn),
// sends nothing on them, and opens a new one whenever the server drops one.
class IdleFlood {
public:
    IdleFlood(int count, std::vector<std::string> sources)
        : count_(count), sources_(std::move(sources))
    {
        thread_ = std::thread([this] { run(); });
    }
    ~IdleFlood()
    {
        stop_ = true;
        thread_.join();
    }

    int Open() const { return open_.load(); }
    int Reconnects() const { return reconnects_.load(); }

private:
    int connect(std::size_t n)
    {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return -1;
        sockaddr_in source{};
        source.sin_family = AF_INET;
        inet_pton(AF_INET, sources_[n % sources_.size()].c_str(), &source.sin_addr);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(skcTCPPort);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0 ||
            (::connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof server) != 0 &&
             errno != EINPROGRESS)) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    void run()
    {
        std::vector<pollfd> fds(static_cast<std::size_t>(count_));
        for (std::size_t i = 0; i < fds.size(); ++i)
            fds[i] = pollfd{connect(i), POLLIN, 0};
        while (!stop_) {
            int open = 0;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].fd < 0) {
                    fds[i].fd = connect(i);
                    ++reconnects_;
                }
                open += fds[i].fd >= 0;
            }
            open_ = open;
            if (::poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            for (pollfd &p : fds) {
                if (p.fd < 0 || p.revents == 0)
                    continue;
                char byte;
                if (::recv(p.fd, &byte, 1, 0) <= 0 || (p.revents & (POLLHUP | POLLERR))) {
                    ::close(p.fd);
                    p.fd = -1;
                }
            }
        }
        for (pollfd &p : fds)
            if (p.fd >= 0)
                ::close(p.fd);
    }

    int count_;
    std::vector<std::string> sources_;
    std::atomic<bool> stop_{false};
    std::atomic<int> open_{0};
    std::atomic<int> reconnects_{0};
    std::thread thread_;
};

class LoginFloodTest : public DispatchFixture {
protected:
    quvaro_test::TestServerOptions ServerOptions() override
    {
        return Listening("Flood", {{"alice", "secret"}});
    }
    void SetUp() override
    {
        DispatchFixture::SetUp();
        DirectPort setup(*dispatcher_, 999);
        Calls calls(setup);
        ASSERT_EQ(calls.Build(calls.SessionAndDatabase(), "People", *people_), 0);
    }
    // A real client from 127.0.0.1: logs in, opens the table, adds a record and reads it back.
    void WorkAsRealClient(int round)
    {
        SocketPort port;
        ASSERT_TRUE(port.Connect());
        ASSERT_TRUE(port.Login("alice", "secret")) << "round " << round;
        Calls calls(port);
        std::uint32_t db = calls.SessionAndDatabase();
        OpenedTable people;
        ASSERT_EQ(calls.Open(db, "People", people, 2), 0);
        std::string name = "real" + std::to_string(round);
        ASSERT_EQ(calls.Insert(people, Person(*people_, 0, name, "Here", 30)), 0);
        Bytes record;
        ASSERT_EQ(calls.Read(sknmRecordGet, people, record), 0);
        EXPECT_EQ(NameOf(*people_, record), name);
    }
};

TEST_F(LoginFloodTest, RealClientsGetInWhileIdleConnectionsFloodTheServer)
{
    struct Case {
        const char *name;
        std::vector<std::string> sources;
    };
    std::vector<std::string> many;
    for (int i = 2; i < 42; ++i)
        many.push_back("127.0.1." + std::to_string(i));
    // Forty addresses first: a flood from one address leaves the loopback busy with closing
    // connections for a while.
    const Case cases[] = {
        {"forty addresses", many},
        {"one address", {"127.0.0.2"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        IdleFlood flood(300, c.sources);
        // The flood is at work: its connections are accepted and pushed out in turn.
        ASSERT_TRUE(quvaro_test::WaitFor([&] { return flood.Reconnects() > 300; }, 30s));
        Listener *listener = server_->Network().GetListener();
        for (int round = 0; round < 5; ++round)
            WorkAsRealClient(round);
        // The server's defaults: 128 connections waiting at their login, 32 per address.
        EXPECT_LE(listener->WaitingCount(), 128u);
        EXPECT_TRUE(quvaro_test::WaitFor([&] { return listener->LoggedInCount() == 0; }));
    }
}

} // namespace
} // namespace sk2test
