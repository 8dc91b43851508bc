// Test support: blocks written by hand from the block layout, messages split and sent through a
// protocol, and a sink that collects received blocks and puts their messages back together.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "io/ByteReader.h"
#include "skllprot.h"
#include "skllprotbase.h"

// Data bytes that differ from message to message and from offset to offset.
inline std::vector<std::uint8_t> Pattern(std::size_t size, std::uint32_t seed)
{
    std::vector<std::uint8_t> data(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto &b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 23);
    }
    return data;
}

// One block laid out by hand: MsgID, BlockLen, TotalLen, ClientID, RequestID, ErrorCode,
// Timeout, FirstPart, LastPart, reserved, MsgType, then the data.
inline std::vector<std::uint8_t> HandBlock(std::uint32_t msgID,
                                           const std::vector<std::uint8_t> &data,
                                           std::uint32_t clientID = 0, std::uint8_t msgType = 1,
                                           std::uint32_t requestID = 9)
{
    std::vector<std::uint8_t> block(32 + data.size(), 0);
    StoreLE32(block.data() + 0, msgID);
    StoreLE32(block.data() + 4, static_cast<std::uint32_t>(block.size()));
    StoreLE32(block.data() + 8, static_cast<std::uint32_t>(data.size()));
    StoreLE32(block.data() + 12, clientID);
    StoreLE32(block.data() + 16, requestID);
    StoreLE32(block.data() + 24, 10000);
    block[28] = 1;
    block[29] = 1;
    block[31] = msgType;
    if (!data.empty())
        std::memcpy(block.data() + 32, data.data(), data.size());
    return block;
}

// Splits a message into blocks of the protocol's size and sends them one by one.
inline TskResult SendWholeMessage(TskBaseCommsProtocol &protocol, std::uint32_t clientID,
                                  std::uint32_t msgID, const std::vector<std::uint8_t> &data,
                                  std::uint8_t msgType = 1)
{
    TskMsgHeader header;
    header.MsgID = msgID;
    header.ClientID = clientID;
    header.RequestID = 4242;
    header.MsgType = msgType;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(protocol.MaxMessageSize()));
    return SendMessageBlocks(header, data.data(), static_cast<std::int32_t>(data.size()),
                             protocol.MaxMessageSize(), buffer.data(),
                             [&](const std::uint8_t *block, std::int32_t length) {
                                 return protocol.SendMsg(clientID, block, length);
                             });
}

// Collects the blocks a protocol hands on (from its thread) and gives back whole messages.
class BlockSink {
public:
    struct Message {
        std::uint32_t MsgID = 0;
        std::uint32_t ClientID = 0; // the connection it came from
        std::vector<std::uint8_t> Data;
        int Blocks = 0;
        bool FlagsInOrder = true; // FirstPart only on the first block, LastPart on the last
        bool TotalLenInEvery = true;
    };

    TskCommsMessageEvent Handler()
    {
        return [this](TskBaseCommsProtocol *, std::uint32_t clientID, std::uint8_t *data,
                      std::int32_t length) {
            Add(clientID, std::vector<std::uint8_t>(data, data + length));
            return true;
        };
    }
    void Add(std::uint32_t clientID, std::vector<std::uint8_t> block)
    {
        std::lock_guard lock(mutex_);
        ++blockCount_;
        TskMsgHeader header;
        if (!DecodeMsgHeader(block.data(), block.size(), header))
            return;
        Message &m = partial_;
        if (m.Blocks == 0) {
            m = Message();
            m.MsgID = header.MsgID;
            m.ClientID = clientID;
            m.FlagsInOrder = header.FirstPart;
        } else if (header.FirstPart) {
            m.FlagsInOrder = false;
        }
        ++m.Blocks;
        m.TotalLenInEvery = m.TotalLenInEvery && header.TotalLen >= 0;
        totalLens_.push_back(header.TotalLen);
        m.Data.insert(m.Data.end(), block.begin() + 32, block.end());
        if (header.LastPart) {
            for (std::int32_t t : totalLens_)
                m.TotalLenInEvery =
                    m.TotalLenInEvery && t == static_cast<std::int32_t>(m.Data.size());
            totalLens_.clear();
            done_.push_back(std::move(m));
            m = Message();
            changed_.notify_all();
        }
    }
    std::optional<Message> Next(int timeoutMs)
    {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return !done_.empty(); }))
            return std::nullopt;
        Message m = std::move(done_.front());
        done_.pop_front();
        return m;
    }
    int BlockCount() const
    {
        std::lock_guard lock(mutex_);
        return blockCount_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Message partial_;
    std::vector<std::int32_t> totalLens_;
    std::deque<Message> done_;
    int blockCount_ = 0;
};
