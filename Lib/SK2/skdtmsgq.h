// The message queue that turns message parts into whole messages and hands them out in arrival
// order; it also unpacks the bundle message (255), a reply that carries several replies at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "skllbase.h"
#include "skllexcp.h"
#include "skwire.h"

// One message. Its body lives in pooled memory of exactly DataLen bytes (none when DataLen is 0
// or negative: a reply that timed out has DataLen -1).
struct TskDataMessage {
    std::uint32_t MsgID = 0;
    std::uint32_t ClientID = 0;
    std::uint32_t RequestID = 0; // 0 for replies and for the parts of a bundle
    std::uint32_t ArrivalTick = 0;
    std::uint32_t ExpiryTick = 0; // ArrivalTick + the time-out; never, for a time-out of 0
    TskResult ErrorCode = 0;
    std::uint8_t *Data = nullptr;
    std::int32_t DataLen = 0;

    TskDataMessage() = default;
    ~TskDataMessage();
    TskDataMessage(const TskDataMessage &) = delete;
    TskDataMessage &operator=(const TskDataMessage &) = delete;

    // The body as bytes (empty without one).
    std::span<const std::uint8_t> Body() const
    {
        return Data && DataLen > 0
                   ? std::span<const std::uint8_t>(Data, static_cast<std::size_t>(DataLen))
                   : std::span<const std::uint8_t>();
    }

    static void *operator new(std::size_t size);
    static void operator delete(void *p, std::size_t size);
};

// A message owned by its taker; freeing it releases the body to the pool with DataLen.
using TskDataMessagePtr = std::unique_ptr<TskDataMessage>;

// The queue. It does not lock itself: a queue shared between threads is bracketed with
// BeginWrite/EndWrite by its users. A proxy client's reply queue is written and read on one
// thread and used without the lock.
class TskDataMessageQueue : public TskObject {
public:
    // The longest message a first part may announce; a longer one is dropped.
    static constexpr std::int32_t kMaxMessageLen = 16 * 1024 * 1024;
    // The most body bytes the pending messages may hold together; a first part beyond it is
    // dropped, so that a peer that starts messages without finishing them cannot exhaust memory.
    static constexpr std::int64_t kMaxPendingBytes = 4 * static_cast<std::int64_t>(kMaxMessageLen);

    TskDataMessageQueue();
    ~TskDataMessageQueue() override;

    // The first part of a message that is TotalLen bytes long. A part that already carries the
    // whole message (PartLen >= TotalLen, an empty message and a timed-out reply of length -1
    // included) completes it at once: it joins the completed list and is returned (still owned
    // by the queue). Otherwise the message waits for its next parts and nil is returned. Nil is
    // also returned, and the part dropped, for a TotalLen above kMaxMessageLen or beyond the
    // pending limit (see DroppedCount). Pending messages whose time-out has passed are dropped
    // first. Data holds PartLen bytes.
    TskDataMessage *AddFirstPart(std::uint32_t msgID, std::uint32_t clientID,
                                 std::uint32_t requestID, std::int32_t timeout, TskResult errorCode,
                                 const void *data, std::int32_t partLen, std::int32_t totalLen);
    // A whole message (a request's reply) whose body the queue takes over rather than copies:
    // Data is a pool block (PoolGetMem) of DataLen bytes, or nil for DataLen 0 or less (-1:
    // a timed-out reply). It joins the completed list and is returned (still owned by the
    // queue); a DataLen above kMaxMessageLen drops it (its block freed) and returns nil.
    TskDataMessage *AddWhole(std::uint32_t msgID, std::uint32_t clientID, TskResult errorCode,
                             std::uint8_t *data, std::int32_t dataLen);
    // A later part of the first pending message with the same MsgID, ClientID and RequestID:
    // the bytes still missing are copied after those received. Returns the message once every
    // byte has arrived, else nil; a part that matches no pending message is dropped.
    TskDataMessage *AddNextPart(std::uint32_t msgID, std::uint32_t clientID,
                                std::uint32_t requestID, const void *data, std::int32_t partLen);

    // The oldest complete message, taken out, or nil when there is none. A bundle at the front
    // is first replaced by the replies it carries, in bundle order and ahead of anything queued
    // after it. A bundle that is empty or malformed is dropped whole; BundleError (when given)
    // then receives the code, and the next message (if any) is returned.
    TskDataMessagePtr Pop(TskResult *bundleError = nullptr);
    // The oldest complete message without taking it out (nil when none).
    TskDataMessage *Front() const;
    // Takes a complete message out; returned to the caller, or freed when FreeMessage.
    TskDataMessagePtr Remove(TskDataMessage *message, bool freeMessage);
    // Frees the oldest complete message (nothing when there is none).
    void RemoveFirst();

    // Drops every pending message whose time-out has passed at Tick; returns how many.
    std::int32_t DropExpired(std::uint32_t tick);
    // Drops every message of a client, pending or complete (its connection went away).
    void RemoveClient(std::uint32_t clientID);

    bool IsEmpty() const { return count_ == 0; }
    std::int32_t Count() const { return count_; }
    std::int32_t PendingCount() const { return pendingCount_; }
    std::int64_t PendingBytes() const { return pendingBytes_; }
    // First parts dropped for their size since the queue was made.
    std::int32_t DroppedCount() const { return droppedCount_; }

    void BeginWrite() { portal_->BeginWrite(); }
    void EndWrite() { portal_->EndWrite(); }

private:
    struct Node;
    static Node *NewNode();
    static void FreeNode(Node *node);

    void Append(Node *node);
    void Unlink(Node *node);
    // Replaces the bundle at the front by its replies; the bundle goes either way.
    TskResult UnpackFront();
    void RemovePending(Node *prev, Node *node);

    Node *head_; // completed list: head_->next is the oldest, tail_ the newest
    Node *tail_;
    Node *pendingHead_; // pending list (singly linked through next)
    std::int32_t count_ = 0;
    std::int32_t pendingCount_ = 0;
    std::int64_t pendingBytes_ = 0;
    std::int32_t droppedCount_ = 0;
    TskReadWritePortal *portal_;
};
