// Reassembly of multi-part requests.
#include "net/request_assembler.h"

#include <algorithm>

namespace sk2server {

// The compare-exchange loop reloads Used when another connection changes it and checks again. The
// test is written as used > limit - bytes so it cannot overflow: with limit 100, used 90 and bytes
// 20, 90 > 80 fails and nothing is taken.
bool PendingBudget::Take(std::size_t bytes)
{
    std::size_t used = used_.load();
    do {
        if (bytes > limit_ || used > limit_ - bytes)
            return false;
    } while (!used_.compare_exchange_weak(used, used + bytes));
    return true;
}

void PendingBudget::Give(std::size_t bytes)
{
    used_.fetch_sub(bytes);
}

// Any request still unfinished gives its charged capacity back here, so a closed connection leaves
// nothing held in the shared budget.
RequestAssembler::~RequestAssembler()
{
    for (Pending &p : pending_)
        release(p);
}

// Taken records what has already been charged, so only the growth is taken from the budget. With
// totalLen 5000: a first part of 1000 charges 1000. Growing to 1500 then doubles to 2000 and
// charges 1000 more.
bool RequestAssembler::reserve(Pending &p, std::size_t size)
{
    std::vector<std::uint8_t> &body = p.message.body;
    if (size <= body.capacity())
        return true;
    // Doubling keeps the copies few; the request's own length caps it.
    std::size_t capacity = std::min(p.totalLen, std::max(size, 2 * body.capacity()));
    std::size_t more = capacity - p.taken;
    if (limits_.shared && !limits_.shared->Take(more))
        return false;
    body.reserve(capacity);
    p.taken = capacity;
    return true;
}

// Zeroing Taken makes a second release give nothing back.
void RequestAssembler::release(Pending &p)
{
    if (limits_.shared && p.taken > 0)
        limits_.shared->Give(p.taken);
    p.taken = 0;
}

RequestAssembler::Outcome RequestAssembler::Add(const TskMsgHeader &header,
                                                std::span<const std::uint8_t> part,
                                                Message &message)
{
    auto sameRequest = [&](const Pending &p) {
        return p.message.msgId == header.MsgID && p.message.requestId == header.RequestID;
    };
    auto found = std::find_if(pending_.begin(), pending_.end(), sameRequest);
    // Drop undoes both the per-connection byte count and the shared charge before the entry goes.
    auto drop = [&](std::vector<Pending>::iterator it) {
        pendingBytes_ -= it->message.body.size();
        release(*it);
        pending_.erase(it);
    };

    if (header.FirstPart) {
        if (header.TotalLen < 0 || part.size() > static_cast<std::size_t>(header.TotalLen))
            return Outcome::Malformed;
        // A new first part under the identity of an unfinished request starts it again.
        if (found != pending_.end())
            drop(found);
        auto totalLen = static_cast<std::size_t>(header.TotalLen);
        Message started;
        started.msgId = header.MsgID;
        started.requestId = header.RequestID;
        started.timeout = header.Timeout;
        // A too-large request is named in Message but never stored.
        if (totalLen > limits_.maxRequestSize) {
            message = std::move(started);
            return Outcome::TooLarge;
        }
        // A request that fits in one part completes at once and never touches the pending limits
        // or the shared budget.
        if (part.size() == totalLen) {
            started.body.assign(part.begin(), part.end());
            message = std::move(started);
            return Outcome::Complete;
        }
        // Both limits are checked before anything is reserved, so an overloaded client takes
        // nothing from the budget.
        if (pending_.size() >= limits_.maxPendingRequests ||
            pendingBytes_ + part.size() > limits_.maxPendingBytes)
            return Outcome::Overloaded;
        Pending p{std::move(started), totalLen, 0};
        if (!reserve(p, part.size())) {
            message = std::move(p.message);
            return Outcome::NoMemory;
        }
        p.message.body.assign(part.begin(), part.end());
        pendingBytes_ += part.size();
        pending_.push_back(std::move(p));
        return Outcome::Pending;
    }

    // This also covers later parts of a request that an earlier NoMemory dropped.
    if (found == pending_.end())
        return Outcome::Dropped;
    // A part longer than what is missing contributes only the missing bytes.
    std::size_t take = std::min(part.size(), found->totalLen - found->message.body.size());
    if (pendingBytes_ + take > limits_.maxPendingBytes)
        return Outcome::Overloaded;
    if (!reserve(*found, found->message.body.size() + take)) {
        message.msgId = found->message.msgId;
        message.requestId = found->message.requestId;
        message.timeout = found->message.timeout;
        message.body.clear();
        drop(found);
        return Outcome::NoMemory;
    }
    found->message.body.insert(found->message.body.end(), part.begin(),
                               part.begin() + static_cast<std::ptrdiff_t>(take));
    pendingBytes_ += take;
    if (found->message.body.size() < found->totalLen)
        return Outcome::Pending;
    // The byte count uses the body's size, so it must be taken before the move empties the body.
    pendingBytes_ -= found->message.body.size();
    release(*found);
    message = std::move(found->message);
    pending_.erase(found);
    return Outcome::Complete;
}

} // namespace sk2server
