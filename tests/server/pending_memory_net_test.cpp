// Many logged-in clients each send the first half of a large request and stop: together they
// hold no more than the server's bound, those beyond it are answered "Insufficient memory for
// this operation." for that request, and every connection goes on working.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dispatch_test_support.h"
#include "server_main.h"
#include "wait_for.h"

namespace sk2test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kBigMessage = 0x7777;
constexpr std::size_t kBigSize = 2u << 20;
constexpr std::size_t kBound = 8u << 20;
constexpr int kClients = 40;

// Answers every request with the length of its body.
class LengthHandler : public RequestHandler {
public:
    Reply Handle(const ClientInfo &, const IncomingRequest &request) override
    {
        Reply reply;
        auto n = static_cast<std::uint32_t>(request.body.size());
        for (int i = 0; i < 4; ++i)
            reply.body.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
        return reply;
    }
    void ConnectionClosed(std::uint32_t) override {}
};

class PendingMemoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server_ = std::make_unique<quvaro_test::TestServer>(
            folder_, quvaro_test::TestServerOptions{
                         .name = "Memory", .handler = &handler_, .network = [](NetworkOptions &o) {
                             o.limits.maxTotalPendingBytes = kBound;
                         }});
    }

    quvaro_test::ServerFolder folder_{{.users = {{"alice", "secret"}}}};
    LengthHandler handler_;
    std::unique_ptr<quvaro_test::TestServer> server_;
};

TEST_F(PendingMemoryTest, HalfRequestsOfManyClientsStayWithinTheBound)
{
    Bytes big(kBigSize, 0x5A);
    std::vector<std::unique_ptr<SocketPort>> clients;
    std::vector<Bytes> secondHalves;
    std::vector<std::uint32_t> requestIds, probeIds;
    for (int k = 0; k < kClients; ++k) {
        auto port = std::make_unique<SocketPort>();
        ASSERT_TRUE(port->Connect());
        ASSERT_TRUE(port->Login("alice", "secret"));
        std::uint32_t requestId = 0, probeId = 0;
        Bytes wire = port->wire.Request(kBigMessage, big, 10000, &requestId);
        std::size_t half = (wire.size() / 2 / skcMaxWinsockMsgSize) * skcMaxWinsockMsgSize;
        // A small request right behind the half: its answer comes after whatever the server
        // made of the half.
        Bytes probe = port->wire.Request(0x7778, Bytes{9}, 10000, &probeId);
        Bytes first(wire.begin(), wire.begin() + half);
        first.insert(first.end(), probe.begin(), probe.end());
        ASSERT_TRUE(port->Send(first));
        secondHalves.emplace_back(wire.begin() + half, wire.end());
        requestIds.push_back(requestId);
        probeIds.push_back(probeId);
        clients.push_back(std::move(port));
    }

    // Every client either holds its half in the server or was told there is no room.
    Listener *listener = server_->Network().GetListener();
    std::vector<bool> refused(kClients, false);
    int refusals = 0;
    for (int k = 0; k < kClients; ++k) {
        SCOPED_TRACE("client " + std::to_string(k));
        WireTestClient::Message reply;
        ASSERT_TRUE(clients[k]->NextReply(reply));
        if (reply.header.RequestID == requestIds[k]) {
            EXPECT_EQ(reply.header.MsgID, kBigMessage);
            EXPECT_EQ(reply.header.ErrorCode, 9473);
            refused[k] = true;
            ++refusals;
            ASSERT_TRUE(clients[k]->NextReply(reply));
        }
        EXPECT_EQ(reply.header.RequestID, probeIds[k]);
        EXPECT_EQ(reply.header.ErrorCode, 0);
    }
    EXPECT_LE(listener->PendingRequestBytes(), kBound);
    // A MiB or more each: no more than eight fit.
    EXPECT_GE(refusals, kClients - 8);
    EXPECT_LT(refusals, kClients);

    // Every connection still works; those that were not refused finish their request.
    for (int k = 0; k < kClients; ++k) {
        SCOPED_TRACE("client " + std::to_string(k));
        if (!refused[k]) {
            ASSERT_TRUE(clients[k]->Send(secondHalves[k]));
            WireTestClient::Message reply;
            ASSERT_TRUE(clients[k]->NextReply(reply));
            EXPECT_EQ(reply.header.ErrorCode, 0);
            EXPECT_EQ(U32At(reply.body, 0), kBigSize);
        }
        Answer small = clients[k]->Call(0x7778, Bytes{1, 2, 3});
        EXPECT_EQ(small.error, 0);
        EXPECT_EQ(U32At(small.body, 0), 3u);
    }
    EXPECT_EQ(listener->PendingRequestBytes(), 0u);
    clients.clear();
    EXPECT_TRUE(quvaro_test::WaitFor([&] { return listener->ConnectionCount() == 0; }));
    EXPECT_EQ(listener->PendingRequestBytes(), 0u);
}

} // namespace
} // namespace sk2test
