// Message reassembly and the queue of complete messages, with bundle unpacking.
#include "skdtmsgq.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "skmsgcat.h"
#include "win/Sync.h"

// =============================================================================================
// TskDataMessage

TskDataMessage::~TskDataMessage()
{
    // Only a positive length owns a pool block; a DataLen of zero or less has no body to free.
    if (Data && DataLen > 0)
        PoolFreeMem(Data, static_cast<std::size_t>(DataLen));
}

void *TskDataMessage::operator new(std::size_t size)
{
    // Messages come zero-filled, so every field starts at 0, and delete returns the same size to
    // the pool.
    void *p;
    PoolGetZeroMem(p, size);
    return p;
}

void TskDataMessage::operator delete(void *p, std::size_t size)
{
    PoolFreeMem(p, size);
}

namespace {

// A new message with a zero-filled body of Len bytes (none for Len <= 0).
TskDataMessagePtr NewMessage(std::int32_t len)
{
    TskDataMessagePtr message(new TskDataMessage);
    message->DataLen = len;
    if (len > 0)
        PoolGetZeroMem(message->Data, static_cast<std::size_t>(len));
    return message;
}

// True once Tick has reached Expiry, the interval from Arrival taken across the 2^32 wrap.
bool Expired(const TskDataMessage &message, std::uint32_t tick)
{
    // An expiry equal to the arrival means no time-out; whole messages and zero time-outs get
    // this.
    if (message.ExpiryTick == message.ArrivalTick)
        return false; // no time-out
    // With arrival 0xFFFFFFF0 and a time-out of 32, the expiry wraps to 0x10. At tick 0x5 the
    // elapsed time is 21, which is not expired; at 0x10 it is 32, which is expired.
    return tick - message.ArrivalTick >= message.ExpiryTick - message.ArrivalTick;
}

} // namespace

// =============================================================================================
// TskDataMessageQueue

struct TskDataMessageQueue::Node {
    // Received counts the body bytes copied so far. Prev is kept only in the complete list; the
    // pending list is linked through Next alone.
    TskDataMessage *Message; // owned
    Node *Next;
    std::int32_t Received;
    Node *Prev;
};

TskDataMessageQueue::Node *TskDataMessageQueue::NewNode()
{
    Node *node;
    PoolGetZeroMem(node, sizeof(Node));
    return node;
}

void TskDataMessageQueue::FreeNode(Node *node)
{
    PoolFreeMem(node, sizeof(Node));
}

TskDataMessageQueue::TskDataMessageQueue()
{
    // head_ and pendingHead_ are empty sentinel nodes. tail_ starts at head_, so Append needs no
    // special case for an empty queue.
    head_ = NewNode();
    tail_ = head_;
    pendingHead_ = NewNode();
    portal_ = new TskReadWritePortal;
}

TskDataMessageQueue::~TskDataMessageQueue()
{
    while (count_ > 0)
        RemoveFirst();
    FreeNode(head_);
    while (Node *node = pendingHead_->Next) {
        pendingHead_->Next = node->Next;
        delete node->Message;
        FreeNode(node);
    }
    FreeNode(pendingHead_);
    portal_->Free();
}

void TskDataMessageQueue::Append(Node *node)
{
    node->Next = nullptr;
    node->Prev = tail_;
    tail_->Next = node;
    tail_ = node;
    ++count_;
}

void TskDataMessageQueue::Unlink(Node *node)
{
    // Prev is never null because the head sentinel comes first. Removing the last node moves tail_
    // back.
    node->Prev->Next = node->Next;
    if (node->Next)
        node->Next->Prev = node->Prev;
    else
        tail_ = node->Prev;
    --count_;
}

void TskDataMessageQueue::RemovePending(Node *prev, Node *node)
{
    prev->Next = node->Next;
    --pendingCount_;
    // pendingBytes_ counts each pending message's full DataLen, not the bytes received so far.
    if (node->Message->DataLen > 0)
        pendingBytes_ -= node->Message->DataLen;
}

TskDataMessage *TskDataMessageQueue::AddFirstPart(std::uint32_t msgID, std::uint32_t clientID,
                                                  std::uint32_t requestID, std::int32_t timeout,
                                                  TskResult errorCode, const void *data,
                                                  std::int32_t partLen, std::int32_t totalLen)
{
    const std::uint32_t now = win::GetTickCount();
    // Expired partial messages go first, which frees their bytes for the limit check.
    DropExpired(now);
    const std::int32_t received = std::max(partLen, 0);
    // A first part that brings every byte makes the message complete, and so does a totalLen of 0.
    const bool complete = received >= totalLen;
    // Refusals are only counted in droppedCount_. The pending-byte limit applies only to messages
    // that have to wait for more parts.
    if (totalLen > kMaxMessageLen || (!complete && pendingBytes_ + totalLen > kMaxPendingBytes)) {
        ++droppedCount_;
        return nullptr;
    }

    TskDataMessagePtr message = NewMessage(totalLen);
    // A first part longer than the total is cut to the total.
    const std::int32_t copy = std::min(received, totalLen);
    if (copy > 0 && data)
        std::memcpy(message->Data, data, static_cast<std::size_t>(copy));
    message->MsgID = msgID;
    message->ClientID = clientID;
    message->RequestID = requestID;
    message->ErrorCode = errorCode;
    message->ArrivalTick = now;
    // A time-out of zero or less sets expiry equal to arrival, so the message never expires.
    message->ExpiryTick = now + static_cast<std::uint32_t>(timeout > 0 ? timeout : 0);

    Node *node = NewNode();
    node->Message = message.release();
    node->Received = received;
    // A complete message is queued and returned. An incomplete one goes to the front of the
    // pending list, and the caller gets null.
    if (complete) {
        Append(node);
        return node->Message;
    }
    node->Next = pendingHead_->Next;
    pendingHead_->Next = node;
    ++pendingCount_;
    pendingBytes_ += totalLen;
    return nullptr;
}

TskDataMessage *TskDataMessageQueue::AddWhole(std::uint32_t msgID, std::uint32_t clientID,
                                              TskResult errorCode, std::uint8_t *data,
                                              std::int32_t dataLen)
{
    // The message owns the block from here on, whatever fails after.
    TskDataMessagePtr message;
    try {
        message.reset(new TskDataMessage);
    } catch (...) {
        if (data && dataLen > 0)
            PoolFreeMem(data, static_cast<std::size_t>(dataLen));
        throw;
    }
    message->Data = dataLen > 0 ? data : nullptr;
    message->DataLen = dataLen;
    // The dropped message is destroyed on return, and its destructor frees the block.
    if (dataLen > kMaxMessageLen) {
        ++droppedCount_;
        return nullptr;
    }
    const std::uint32_t now = win::GetTickCount();
    DropExpired(now);
    message->MsgID = msgID;
    message->ClientID = clientID;
    message->ErrorCode = errorCode;
    message->ArrivalTick = now;
    // Whole messages never expire.
    message->ExpiryTick = now;
    Node *node = NewNode();
    node->Message = message.release();
    node->Received = std::max(dataLen, 0);
    Append(node);
    return node->Message;
}

TskDataMessage *TskDataMessageQueue::AddNextPart(std::uint32_t msgID, std::uint32_t clientID,
                                                 std::uint32_t requestID, const void *data,
                                                 std::int32_t partLen)
{
    // Pending messages are matched on all three ids; a part that matches none is ignored.
    Node *prev = pendingHead_;
    Node *node = prev->Next;
    while (node) {
        const TskDataMessage &m = *node->Message;
        if (m.MsgID == msgID && m.ClientID == clientID && m.RequestID == requestID)
            break;
        prev = node;
        node = node->Next;
    }
    if (!node)
        return nullptr;
    TskDataMessage *message = node->Message;
    const std::int32_t missing = message->DataLen - node->Received;
    // A negative part length counts as 0, and bytes beyond the total are dropped.
    const std::int32_t copy = std::min(std::max(partLen, 0), missing);
    if (copy > 0 && data) {
        std::memcpy(message->Data + node->Received, data, static_cast<std::size_t>(copy));
        node->Received += copy;
    }
    if (node->Received < message->DataLen)
        return nullptr;
    // Once the last byte arrives, the message moves from the pending list to the end of the queue.
    RemovePending(prev, node);
    Append(node);
    return message;
}

TskResult TskDataMessageQueue::UnpackFront()
{
    // This expects a non-empty queue whose front message is a bundle, which Pop checks.
    Node *bundleNode = head_->Next;
    Unlink(bundleNode);
    TskDataMessagePtr bundle(bundleNode->Message);
    FreeNode(bundleNode);

    std::vector<TskBundledReply> replies;
    TskResult result = UnpackBundle(bundle->Body(), replies);
    // On a failure the bundle has already been unlinked and is freed here, so the queue simply
    // loses it.
    if (result != 0)
        return result;

    // Built first and linked in only when all are made, so that a failure leaves the queue as
    // it was without the bundle. Every kind of body is delivered as plain bytes: every reader
    // of a reply expects bytes.
    std::vector<TskDataMessagePtr> messages;
    messages.reserve(replies.size());
    for (const TskBundledReply &reply : replies) {
        TskDataMessagePtr message = NewMessage(static_cast<std::int32_t>(reply.Body.size()));
        if (!reply.Body.empty())
            std::memcpy(message->Data, reply.Body.data(), reply.Body.size());
        message->MsgID = reply.MsgID;
        // Each reply takes the bundle's client, arrival and expiry, with a request id of 0.
        message->ClientID = bundle->ClientID;
        message->ArrivalTick = bundle->ArrivalTick;
        message->ExpiryTick = bundle->ExpiryTick;
        message->RequestID = 0;
        message->ErrorCode = reply.ErrorCode;
        messages.push_back(std::move(message));
    }
    std::vector<Node *> nodes;
    nodes.reserve(messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i)
        nodes.push_back(NewNode());
    // Linked in reverse at the front, so that they come out in bundle order.
    for (std::size_t i = messages.size(); i-- > 0;) {
        Node *node = nodes[i];
        node->Message = messages[i].release();
        node->Prev = head_;
        node->Next = head_->Next;
        if (head_->Next)
            head_->Next->Prev = node;
        else
            tail_ = node;
        head_->Next = node;
        ++count_;
    }
    return 0;
}

TskDataMessagePtr TskDataMessageQueue::Pop(TskResult *bundleError)
{
    while (count_ > 0) {
        // A bundle at the front is replaced by its replies, and the loop looks at the new front.
        if (head_->Next->Message->MsgID == sknmBundle) {
            TskResult result = UnpackFront();
            if (result != 0 && bundleError)
                *bundleError = result;
            continue; // the count is tested again: the bundle may have carried nothing
        }
        Node *node = head_->Next;
        Unlink(node);
        TskDataMessagePtr message(node->Message);
        FreeNode(node);
        return message;
    }
    return nullptr;
}

TskDataMessage *TskDataMessageQueue::Front() const
{
    return count_ > 0 ? head_->Next->Message : nullptr;
}

TskDataMessagePtr TskDataMessageQueue::Remove(TskDataMessage *message, bool freeMessage)
{
    // Matching is by pointer. With freeMessage set, the message is deleted and an empty pointer
    // comes back.
    for (Node *node = head_->Next; node; node = node->Next) {
        if (node->Message != message)
            continue;
        Unlink(node);
        TskDataMessagePtr taken(node->Message);
        FreeNode(node);
        if (freeMessage)
            taken.reset();
        return taken;
    }
    return nullptr;
}

void TskDataMessageQueue::RemoveFirst()
{
    if (count_ <= 0)
        return;
    Node *node = head_->Next;
    Unlink(node);
    delete node->Message;
    FreeNode(node);
}

std::int32_t TskDataMessageQueue::DropExpired(std::uint32_t tick)
{
    std::int32_t dropped = 0;
    Node *prev = pendingHead_;
    // Only pending messages can time out; complete ones stay until they are taken.
    while (Node *node = prev->Next) {
        if (!Expired(*node->Message, tick)) {
            prev = node;
            continue;
        }
        RemovePending(prev, node);
        delete node->Message;
        FreeNode(node);
        ++dropped;
    }
    return dropped;
}

void TskDataMessageQueue::RemoveClient(std::uint32_t clientID)
{
    Node *prev = pendingHead_;
    // The client's messages are purged from both the pending list and the queue.
    while (Node *node = prev->Next) {
        if (node->Message->ClientID != clientID) {
            prev = node;
            continue;
        }
        RemovePending(prev, node);
        delete node->Message;
        FreeNode(node);
    }
    Node *node = head_->Next;
    while (node) {
        // The next node is saved before the current one is unlinked and freed.
        Node *next = node->Next;
        if (node->Message->ClientID == clientID) {
            Unlink(node);
            delete node->Message;
            FreeNode(node);
        }
        node = next;
    }
}
