// The client's side of the wire for the server's transport tests: builds request blocks as a
// client sends them (scrambled once keyed), and reads the server's byte stream back into
// keep-alives and whole replies.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "skllprot.h"

namespace sk2test {

class WireTestClient {
public:
    struct Message {
        TskMsgHeader header; // of the first block
        std::vector<std::uint8_t> body;
        int blocks = 0;
        bool flagsOk = true; // FirstPart and LastPart where they belong, TotalLen constant
    };

    // The identifier the client uses until the attach reply gives it the server's.
    std::uint32_t clientId = 0x00C0FFEE;
    std::uint32_t nextRequestId = 1000;

    // A whole request message, each block scrambled when the client is keyed (the attach
    // never is).
    std::vector<std::uint8_t> Request(std::uint32_t msgId, std::span<const std::uint8_t> body,
                                      std::int32_t timeout = 10000,
                                      std::uint32_t *requestId = nullptr)
    {
        TskMsgHeader h;
        h.MsgID = msgId;
        h.ClientID = clientId;
        h.RequestID = nextRequestId++;
        h.Timeout = timeout;
        h.MsgType = skmtRequest;
        if (requestId)
            *requestId = h.RequestID;
        auto len = static_cast<std::int32_t>(body.size());
        std::vector<std::uint8_t> out(MessageWireSize(len, skcMaxWinsockMsgSize));
        out.resize(BuildMessage(h, body.data(), len, skcMaxWinsockMsgSize, out.data(),
                                keyed ? &table : nullptr));
        return out;
    }

    std::vector<std::uint8_t> Attach(const std::string &user, std::uint32_t *requestId = nullptr)
    {
        std::uint8_t body[skcAttachRequestSize];
        EncodeAttachRequest(user, 10000, body);
        return Request(sknmAttach, body, 10000, requestId);
    }

    // Adopts the attach reply as the client does: the assigned identifier, and the table of
    // the reply's code XORed back with the password hash when the connection is secure.
    bool ApplyAttachReply(const Message &reply, std::uint32_t passwordHash)
    {
        TskAttachReply r;
        if (reply.header.ErrorCode != 0 ||
            !DecodeAttachReply(reply.body.data(), reply.body.size(), r))
            return false;
        attach = r;
        clientId = r.ClientID;
        BuildScrambleTable(AttachScrambleCode(r.ScrambleCode, passwordHash, r.IsSecure), table);
        keyed = true;
        return true;
    }

    // Bytes from the server. False once the stream cannot be cut any more.
    bool Feed(const std::uint8_t *data, std::size_t size)
    {
        while (size > 0) {
            std::size_t n = cutter.Append(data, size);
            data += n;
            size -= n;
            auto result = cutter.Cut([&] { ++keepAlives; },
                                     [&](std::uint8_t *block, std::int32_t len) {
                                         onBlock(block, len);
                                         return true;
                                     });
            if (result != TskCutResult::Ok || n == 0)
                return false;
        }
        return true;
    }

    bool PopReply(Message &message)
    {
        if (replies.empty())
            return false;
        message = std::move(replies.front());
        replies.pop_front();
        return true;
    }

    bool keyed = false;
    TskScrambleTable table{};
    TskAttachReply attach;
    int keepAlives = 0;
    int blocksReceived = 0;
    std::deque<Message> replies;

private:
    void onBlock(std::uint8_t *block, std::int32_t len)
    {
        ++blocksReceived;
        if (keyed)
            ScrambleBlock(block, static_cast<std::size_t>(len), table);
        TskMsgHeader h;
        DecodeMsgHeader(block, static_cast<std::size_t>(len), h);
        const std::uint8_t *data = block + skcMsgHeaderSize;
        std::size_t part = static_cast<std::size_t>(len) - skcMsgHeaderSize;
        if (!building) {
            current = Message{};
            current.header = h;
            current.flagsOk = h.FirstPart;
            building = true;
        } else if (h.FirstPart || h.TotalLen != current.header.TotalLen ||
                   h.RequestID != current.header.RequestID) {
            current.flagsOk = false;
        }
        ++current.blocks;
        current.body.insert(current.body.end(), data, data + part);
        bool complete =
            current.body.size() >= static_cast<std::size_t>(std::max(0, current.header.TotalLen));
        if (complete != h.LastPart)
            current.flagsOk = false;
        if (complete) {
            replies.push_back(std::move(current));
            building = false;
        }
    }

    TskStreamCutter cutter{skcMaxWinsockMsgSize};
    bool building = false;
    Message current;
};

} // namespace sk2test
