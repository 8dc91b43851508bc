// The legacy transport over the single-user protocol between two processes: this test is the
// client, a helper program runs the listening transport. Login, requests and replies of one and
// of many blocks, a refused password, a peer that hangs up, stops answering or dies.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/transport_support.h"
#include "skerry_units.h"
#include "skllexcp.h"
#include "skunits.h"

extern char **environ;

namespace {

using namespace transport_test;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// The helper program, its standard input on a pipe (closing it ends the program).
class PeerProcess {
public:
    PeerProcess()
    {
        int out[2];
        int in[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(in[0], 0);
            char *argv[] = {const_cast<char *>(QUVARO_TRANSPORT_PEER), nullptr};
            execve(argv[0], argv, environ);
            _exit(127);
        }
        close(out[1]);
        close(in[0]);
        out_ = out[0];
        in_ = in[1];
    }
    ~PeerProcess()
    {
        if (in_ >= 0)
            close(in_);
        if (pid_ > 0) {
            // Let it end by itself, so that its listener says goodbye; then make sure.
            for (int i = 0; i < 300 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
                usleep(10000);
            Kill();
        }
        close(out_);
    }
    bool AwaitReady()
    {
        std::string line;
        auto start = Clock::now();
        while (MsSince(start) < 10000) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            char c;
            if (read(out_, &c, 1) != 1)
                return false;
            if (c == '\n')
                return line == "ready";
            line.push_back(c);
        }
        return false;
    }
    void Kill()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
};

class SingleUserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        peer_.reset(new PeerProcess);
        ASSERT_TRUE(peer_->AwaitReady());
        client_.reset(new TskLegacyTransport(nullptr));
        client_->SetProtocol(ptSingleUser);
        client_->SetState(sksStarted);
    }
    void TearDown() override
    {
        client_.reset();
        peer_.reset();
    }
    TskResult Login(TskWord32 hash = kPasswordHash)
    {
        return client_->ConnectAndAttach("sue", hash, 5000, clientID_);
    }
    TskResult Call(std::uint32_t msgID, const Bytes &data, ReplyCapture &reply,
                   std::int32_t timeout = 5000)
    {
        return client_->Request(0, clientID_, msgID, timeout, data.data(),
                                static_cast<std::int32_t>(data.size()), CaptureReply, &reply);
    }

    std::unique_ptr<PeerProcess> peer_;
    TskComponentPtr<TskLegacyTransport> client_;
    std::uint32_t clientID_ = 0;
};

TEST_F(SingleUserTest, LogsInAndExchangesMessagesOfOneAndOfManyBlocks)
{
    ASSERT_EQ(Login(), 0);
    EXPECT_GE(clientID_, 7001u);
    EXPECT_TRUE(client_->IsConnected());
    // A window message carries at most 65504 bytes of data per block.
    for (std::size_t size : {0u, 1u, 65504u, 65505u, 200000u}) {
        Bytes data = Pattern(size);
        ReplyCapture reply;
        EXPECT_EQ(Call(kEcho, data, reply), 0) << size;
        EXPECT_EQ(reply.data, data) << size;
    }
    ReplyCapture refused;
    EXPECT_EQ(Call(kRefused, {5}, refused), 8711);
    EXPECT_EQ(refused.data, Bytes{5});

    std::vector<std::string> names;
    client_->GetServerNames(&names, 1000);
    EXPECT_EQ(names, std::vector<std::string>{"Local server"});
}

TEST_F(SingleUserTest, WrongPasswordIsRefused)
{
    EXPECT_EQ(Login(kPasswordHash + 1), 10036);
    EXPECT_EQ(client_->ConnectionCount(), 0);
    // The right one still works afterwards.
    EXPECT_EQ(Login(), 0);
}

TEST_F(SingleUserTest, HangUpByThePeerFailsTheWaitingRequestAtOnce)
{
    ASSERT_EQ(Login(), 0);
    std::vector<std::uint32_t> lost;
    client_->OnConnectionLost = [&](TskBaseTransport *, std::uint32_t clientID) {
        lost.push_back(clientID);
    };
    ReplyCapture reply;
    auto start = Clock::now();
    EXPECT_EQ(Call(kHangUp, {}, reply, 10000), 292);
    EXPECT_LT(MsSince(start), 2000);
    EXPECT_TRUE(PumpUntil([&] { return !lost.empty(); }, 2000));
    EXPECT_EQ(lost, std::vector<std::uint32_t>{clientID_});
}

TEST_F(SingleUserTest, PeerThatStopsAnsweringEndsTheRequestByItsTimeOut)
{
    ASSERT_EQ(Login(), 0);
    ReplyCapture reply;
    auto start = Clock::now();
    EXPECT_EQ(Call(kSilent, {}, reply, 800), 288);
    EXPECT_GE(MsSince(start), 1250);
    ReplyCapture echo;
    EXPECT_EQ(Call(kEcho, {3}, echo), 0);
}

TEST_F(SingleUserTest, RequestToADeadPeerFailsAtOnce)
{
    ASSERT_EQ(Login(), 0);
    peer_->Kill();
    ReplyCapture reply;
    auto start = Clock::now();
    TskResult result = Call(kEcho, {1}, reply, 10000);
    EXPECT_NE(result, 0);
    EXPECT_NE(result, 288);
    EXPECT_LT(MsSince(start), 3000);
    EXPECT_FALSE(client_->IsConnected());
}

} // namespace
