// The legacy transport over the single-user protocol between two processes: this test is the
// client, a helper program runs the listening transport. Login, requests and replies of one and
// of many blocks, a refused password, a peer that hangs up, stops answering or dies.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "helpers/transport_support.h"
#include "skerry_units.h"
#include "skllexcp.h"
#include "skunits.h"

namespace {

using namespace transport_test;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// The helper program, its standard input on a pipe (closing it ends the program).
class PeerProcess : public quvaro_test::ChildProcess {
public:
    PeerProcess() : ChildProcess({QUVARO_TRANSPORT_PEER}) {}
    ~PeerProcess()
    {
        // Let it end by itself, so that its listener says goodbye; then make sure.
        CloseInput();
        WaitExit(3000);
    }
    bool AwaitReady() { return ReadLine() == "ready"; }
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
