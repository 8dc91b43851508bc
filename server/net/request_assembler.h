// Joins the parts of a client's multi-part requests, matched by message identifier and request
// identity, within limits on what one client may keep pending.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "skllprot.h"

namespace sk2server {

struct AssemblerLimits {
    // Largest request body accepted; a larger TotalLen is refused at its first part.
    std::size_t maxRequestSize = 4u << 20;
    // Body bytes one connection may hold in unfinished requests.
    std::size_t maxPendingBytes = 8u << 20;
    // Unfinished requests one connection may have.
    std::size_t maxPendingRequests = 16;
};

class RequestAssembler {
public:
    enum class Outcome {
        Pending,    // the part was stored; more parts are due
        Complete,   // Message holds a whole request
        Dropped,    // a later part that belongs to no unfinished request (ignored)
        TooLarge,   // a first part announcing more than maxRequestSize: answer with an error
        Malformed,  // the block contradicts itself (negative TotalLen, a part larger than it)
        Overloaded, // the client exceeds the pending limits
    };

    struct Message {
        std::uint32_t msgId = 0;
        std::uint32_t requestId = 0;
        std::int32_t timeout = 0;
        std::vector<std::uint8_t> body;
    };

    explicit RequestAssembler(const AssemblerLimits &limits = {}) : limits_(limits) {}

    // Adds one block's part (the header as received, the data after it). On Complete, Message
    // holds the request; on TooLarge it names the request to answer.
    Outcome Add(const TskMsgHeader &header, std::span<const std::uint8_t> part, Message &message);

    std::size_t PendingCount() const { return pending_.size(); }
    std::size_t PendingBytes() const { return pendingBytes_; }

private:
    struct Pending {
        Message message;
        std::size_t totalLen = 0;
    };

    // Storage grows with the bytes that actually arrive, so a claimed TotalLen costs nothing
    // until the client sends it.
    std::vector<Pending> pending_;
    std::size_t pendingBytes_ = 0;
    AssemblerLimits limits_;
};

} // namespace sk2server
