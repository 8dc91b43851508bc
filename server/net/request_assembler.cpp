// Reassembly of multi-part requests.
#include "net/request_assembler.h"

#include <algorithm>

namespace sk2server {

RequestAssembler::Outcome RequestAssembler::Add(const TskMsgHeader &header,
                                                std::span<const std::uint8_t> part,
                                                Message &message)
{
    auto sameRequest = [&](const Pending &p) {
        return p.message.msgId == header.MsgID && p.message.requestId == header.RequestID;
    };
    auto found = std::find_if(pending_.begin(), pending_.end(), sameRequest);

    if (header.FirstPart) {
        if (header.TotalLen < 0 || part.size() > static_cast<std::size_t>(header.TotalLen))
            return Outcome::Malformed;
        // A new first part under the identity of an unfinished request starts it again.
        if (found != pending_.end()) {
            pendingBytes_ -= found->message.body.size();
            pending_.erase(found);
        }
        auto totalLen = static_cast<std::size_t>(header.TotalLen);
        Message started;
        started.msgId = header.MsgID;
        started.requestId = header.RequestID;
        started.timeout = header.Timeout;
        if (totalLen > limits_.maxRequestSize) {
            message = std::move(started);
            return Outcome::TooLarge;
        }
        if (part.size() == totalLen) {
            started.body.assign(part.begin(), part.end());
            message = std::move(started);
            return Outcome::Complete;
        }
        if (pending_.size() >= limits_.maxPendingRequests ||
            pendingBytes_ + part.size() > limits_.maxPendingBytes)
            return Outcome::Overloaded;
        started.body.assign(part.begin(), part.end());
        pendingBytes_ += part.size();
        pending_.push_back(Pending{std::move(started), totalLen});
        return Outcome::Pending;
    }

    if (found == pending_.end())
        return Outcome::Dropped;
    // A part longer than what is missing contributes only the missing bytes.
    std::size_t take = std::min(part.size(), found->totalLen - found->message.body.size());
    if (pendingBytes_ + take > limits_.maxPendingBytes)
        return Outcome::Overloaded;
    found->message.body.insert(found->message.body.end(), part.begin(),
                               part.begin() + static_cast<std::ptrdiff_t>(take));
    pendingBytes_ += take;
    if (found->message.body.size() < found->totalLen)
        return Outcome::Pending;
    pendingBytes_ -= found->message.body.size();
    message = std::move(found->message);
    pending_.erase(found);
    return Outcome::Complete;
}

} // namespace sk2server
