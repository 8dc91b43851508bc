// The TCP/IP caller writes each message whole: the first blocks of a message stay with the
// caller until its last block, which then reaches the peer together with them in one read.
#include <memory>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "helpers/message_blocks.h"
#include "helpers/protocol_thread.h"
#include "helpers/raw_socket.h"
#include "skerry_units.h"
#include "skllprotsock.h"
#include "skunits.h"

namespace {

constexpr std::uint32_t kSharedCode = 0x2B7E1516u;

// A caller on its own serving thread, connected to a hand-played server.
class WholeMessageWrite : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.Ok());
        thread_ = std::make_unique<ProtocolThread>(caller_);
        ASSERT_EQ(
            thread_->Invoke([&] { return caller_.ConnectToAddress("127.0.0.1", 5000, callerID_); }),
            0);
        peer_ = server_.Accept(5000);
        ASSERT_TRUE(peer_.Valid());
        caller_.SetScrambleCode(callerID_, kSharedCode);
        BuildScrambleTable(kSharedCode, table_);
    }
    void TearDown() override
    {
        if (thread_)
            thread_->Stop();
    }

    TskResult Send(const std::vector<std::uint8_t> &block)
    {
        return caller_.SendMsg(callerID_, block.data(), static_cast<std::int32_t>(block.size()));
    }
    // The block as it must appear on the wire: scrambled from offset 8 on.
    std::vector<std::uint8_t> Wire(std::vector<std::uint8_t> block) const
    {
        for (std::size_t i = 8; i < block.size(); ++i)
            block[i] ^= table_[(i - 8) % 256];
        return block;
    }
    bool PeerReadable(int timeoutMs)
    {
        pollfd p{peer_.Fd(), POLLIN, 0};
        return ::poll(&p, 1, timeoutMs) == 1;
    }

    RawListener server_{skcTCPPort};
    RawSocket peer_;
    TskTCPIPProtocol caller_{"srv@127.0.0.1", false};
    std::unique_ptr<ProtocolThread> thread_;
    std::uint32_t callerID_ = 0;
    TskScrambleTable table_{};
};

// Block of a message of three: FirstPart on the first, LastPart on the last.
std::vector<std::uint8_t> PartBlock(std::size_t index, std::size_t size)
{
    std::vector<std::uint8_t> block = HandBlock(0x0701, Pattern(size, 20 + index), 0);
    block[28] = index == 0 ? 1 : 0;
    block[29] = index == 2 ? 1 : 0;
    return block;
}

TEST_F(WholeMessageWrite, TheFirstBlocksWaitForTheLastAndTheMessageArrivesInOneRead)
{
    std::vector<std::vector<std::uint8_t>> blocks;
    for (std::size_t i = 0; i < 3; ++i)
        blocks.push_back(PartBlock(i, 6000 + 1000 * i));
    std::vector<std::uint8_t> expected;
    for (const auto &block : blocks) {
        const std::vector<std::uint8_t> wire = Wire(block);
        expected.insert(expected.end(), wire.begin(), wire.end());
    }

    ASSERT_EQ(Send(blocks[0]), 0);
    ASSERT_EQ(Send(blocks[1]), 0);
    EXPECT_FALSE(PeerReadable(150)) << "part of a message left before its last block";
    ASSERT_EQ(Send(blocks[2]), 0);
    ASSERT_TRUE(PeerReadable(5000));

    std::vector<std::uint8_t> got(expected.size() + 64);
    const ssize_t n = ::recv(peer_.Fd(), got.data(), got.size(), MSG_DONTWAIT);
    ASSERT_EQ(n, static_cast<ssize_t>(expected.size())) << "the message came in pieces";
    got.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(got, expected);
}

TEST_F(WholeMessageWrite, WhatFollowsAMessageOfManyBlocksLeavesInOrder)
{
    // Nothing is left held after a message's last block: a keep-alive and a single-block
    // message sent next follow it unchanged.
    const std::vector<std::uint8_t> keepAlive{10, 0, 0, 0};
    const std::vector<std::uint8_t> first = PartBlock(0, 300);
    const std::vector<std::uint8_t> last = PartBlock(2, 200);
    const std::vector<std::uint8_t> single = HandBlock(0x0702, Pattern(50, 7), 0);
    ASSERT_EQ(Send(first), 0);
    ASSERT_EQ(Send(last), 0);
    ASSERT_EQ(Send(keepAlive), 0);
    ASSERT_EQ(Send(single), 0);

    EXPECT_EQ(peer_.Read(first.size(), 5000), Wire(first));
    EXPECT_EQ(peer_.Read(last.size(), 5000), Wire(last));
    EXPECT_EQ(peer_.Read(4, 5000), keepAlive);
    EXPECT_EQ(peer_.Read(single.size(), 5000), Wire(single));
}

} // namespace
