// The server's process runs out of descriptors while clients are connecting: the listener cannot
// accept them, says so in a few log lines rather than one per attempt, and takes the clients in
// once descriptors are free again, without a restart.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch_test_support.h"
#include "server_main.h"
#include "wait_for.h"

namespace sk2test {
namespace {

using namespace std::chrono_literals;

constexpr int kClients = 6;

// Answers every request with an empty reply.
class EmptyHandler : public RequestHandler {
public:
    Reply Handle(const ClientInfo &, const IncomingRequest &) override { return {}; }
    void ConnectionClosed(std::uint32_t) override {}
};

// Takes every descriptor the process may still open (under a soft limit of 256) until Release.
class DescriptorFiller {
public:
    DescriptorFiller()
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (;;) {
            int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            fds_.push_back(fd);
        }
    }
    ~DescriptorFiller() { Release(); }

    void Release()
    {
        for (int fd : fds_)
            ::close(fd);
        fds_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    std::size_t Taken() const { return fds_.size(); }

private:
    rlimit saved_{};
    std::vector<int> fds_;
};

int Count(const std::vector<std::string> &lines, const std::string &part)
{
    int n = 0;
    for (const std::string &line : lines)
        n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
}

std::string Joined(const std::vector<std::string> &lines, std::mutex &mutex)
{
    std::lock_guard<std::mutex> lock(mutex);
    std::string all;
    for (const std::string &line : lines)
        all += line + "\n";
    return all;
}

TEST(AcceptFailureTest, ClientsGetInOnceDescriptorsAreFreeAndTheLogStaysShort)
{
    quvaro_test::ServerFolder folder({.users = {{"alice", "secret"}}});
    std::mutex mutex;
    std::vector<std::string> log;
    auto logged = [&](const std::string &part) {
        std::lock_guard<std::mutex> lock(mutex);
        return Count(log, part);
    };
    EmptyHandler handler;
    quvaro_test::TestServer server(
        folder, {.name = "Starved", .handler = &handler, .log = [&](const std::string &text) {
                     std::lock_guard<std::mutex> lock(mutex);
                     log.push_back(text);
                 }});

    Listener *listener = server.Network().GetListener();
    {
        // The server at work once before: its threads run and have met every type they use.
        SocketPort first;
        ASSERT_TRUE(first.Connect());
        ASSERT_TRUE(first.Login("alice", "secret"));
        ASSERT_EQ(first.Call(0x7777, Bytes{1}).error, 0);
    }
    ASSERT_TRUE(quvaro_test::WaitFor([&] { return listener->ConnectionCount() == 0; }));

    // The clients' sockets exist before the descriptors run out; connecting needs none more.
    std::vector<SocketPort> clients(kClients);
    for (SocketPort &client : clients) {
        client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(client.fd, 0);
    }
    DescriptorFiller filler;
    ASSERT_GT(filler.Taken(), 0u);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(skcTCPPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (SocketPort &client : clients)
        ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

    ASSERT_TRUE(quvaro_test::WaitFor([&] { return logged("cannot accept") > 0; }));
    // While nothing can be accepted the lines about it stay few: a listener that wrote one per
    // attempt would have written many by now.
    // (What a failure reports waits until there are descriptors to build it with.)
    bool many = quvaro_test::WaitFor([&] { return logged("cannot accept") > 5; }, 3s);
    std::size_t accepted = listener->ConnectionCount();
    filler.Release();
    EXPECT_FALSE(many) << Joined(log, mutex);
    EXPECT_EQ(accepted, 0u);

    EXPECT_TRUE(quvaro_test::WaitFor([&] { return listener->ConnectionCount() == kClients; }, 20s));
    for (SocketPort &client : clients) {
        ASSERT_TRUE(client.Login("alice", "secret"));
        EXPECT_EQ(client.Call(0x7777, Bytes{1}).error, 0);
    }
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_LE(Count(log, "cannot accept"), 5);
    EXPECT_NE(Count(log, "Too many open files"), 0);
}

} // namespace
} // namespace sk2test
