// Joins the parts of a client's multi-part requests, matched by message identifier and request
// identity, within limits on what one client may keep pending.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "skllprot.h"

namespace sk2server {

// The bytes that all the connections sharing it hold in unfinished requests, under one limit:
// however many clients send half requests, together they cannot hold more.
class PendingBudget {
public:
    explicit PendingBudget(std::size_t limit) : limit_(limit) {}
    PendingBudget(const PendingBudget &) = delete;
    PendingBudget &operator=(const PendingBudget &) = delete;

    // Takes Bytes from the budget; False (nothing taken) when they would pass the limit.
    bool Take(std::size_t bytes);
    void Give(std::size_t bytes);
    std::size_t Used() const { return used_.load(); }
    std::size_t Limit() const { return limit_; }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

struct AssemblerLimits {
    // Largest request body accepted; a larger TotalLen is refused at its first part.
    std::size_t maxRequestSize = 4u << 20;
    // Body bytes one connection may hold in unfinished requests.
    std::size_t maxPendingBytes = 8u << 20;
    // Unfinished requests one connection may have.
    std::size_t maxPendingRequests = 16;
    // Body bytes all the connections of a listener may hold in unfinished requests together;
    // a request that would pass it is refused with "Insufficient memory for this operation."
    std::size_t maxTotalPendingBytes = 128u << 20;
    // The budget of that total, shared by the connections (the listener's; null: none).
    PendingBudget *shared = nullptr;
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
        // The shared budget has no room for this part: Message names the request to answer
        // with an error; its parts still to come are dropped.
        NoMemory,
    };

    struct Message {
        std::uint32_t msgId = 0;
        std::uint32_t requestId = 0;
        std::int32_t timeout = 0;
        std::vector<std::uint8_t> body;
    };

    explicit RequestAssembler(const AssemblerLimits &limits = {}) : limits_(limits) {}
    // Gives back to the shared budget what the unfinished requests still hold.
    ~RequestAssembler();
    RequestAssembler(const RequestAssembler &) = delete;
    RequestAssembler &operator=(const RequestAssembler &) = delete;

    // Adds one block's part (the header as received, the data after it). On Complete, Message
    // holds the request; on TooLarge it names the request to answer.
    Outcome Add(const TskMsgHeader &header, std::span<const std::uint8_t> part, Message &message);

    std::size_t PendingCount() const { return pending_.size(); }
    std::size_t PendingBytes() const { return pendingBytes_; }

private:
    struct Pending {
        Message message;
        std::size_t totalLen = 0;
        std::size_t taken = 0; // from the shared budget: the body's capacity
    };

    // Makes room in P's body for Size bytes, growing it (within its TotalLen) and taking what
    // it grows by from the shared budget; False when the budget has no room.
    bool reserve(Pending &p, std::size_t size);
    void release(Pending &p);

    // Storage grows with the bytes that actually arrive, so a claimed TotalLen costs nothing
    // until the client sends it.
    std::vector<Pending> pending_;
    std::size_t pendingBytes_ = 0;
    AssemblerLimits limits_;
};

} // namespace sk2server
