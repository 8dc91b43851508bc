// One request in flight: shared by the caller that waits for its reply and the transport thread
// that sends it and fills the reply in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "skllbase.h"
#include "skllexcp.h"

class TskBaseLog;

// How the caller of a request waits.
enum TskReplyMode : std::uint8_t {
    skrmRequest,     // the caller waits for the reply
    skrmPost,        // no reply; the transport thread frees the request after sending it
    skrmPostAndWait, // no reply; the caller waits until the request has been sent
};

// The tag a request of this mode is logged under ("Req", "Post", "Post&Wait").
const char *ReplyModeTag(TskReplyMode mode);

// Added to a request's time-out for the caller's wait, so that the server's own time-out
// answer arrives before the caller gives up.
inline constexpr std::int32_t skcReplyWaitMargin = 500;
// The longest that work notices (a server saying that it works on the request, see
// TskThreadedTransport::QueueRequest) may hold a request past its time-out: a server that says
// so for ever does not hold its caller for ever.
inline constexpr std::int32_t skcWorkNoticeLimit = 15 * 60 * 1000;
// The longest reply a request accepts. The largest replies the server sends (record batches,
// BLOB chunks, table dictionaries, SQL results) stay far below it; a peer announcing more is
// broken or hostile.
inline constexpr std::int32_t skcMaxReplyLen = 16 * 1024 * 1024;

// The wait of a caller for a time-out in milliseconds: 0 (or a negative value, which should
// have been resolved by the owner) means no limit; otherwise the time-out plus the margin, kept
// below the infinite wait. Returns the milliseconds for TskRequest::WaitForReply (0 = no limit).
std::uint32_t ReplyWaitTime(std::int32_t timeout, std::int32_t margin = skcReplyWaitMargin);

// One request. Its identity (RequestID, also its key in the transport's lists) comes from a
// process-wide table of live identities, so no two live requests share one; a reply is matched
// to its request by looking the identity up, never by turning it back into a pointer.
//
// Lifetime: the caller holds one reference from creation; a transport that takes the request
// into its custody (queue, sending, waiting list) holds a second one. Each side gives its own
// reference back exactly once (Release); the last one frees the request. The reply fields are
// written by the transport thread only until the request is marked complete, and the decision
// who completes it (the reply, a failure, or the caller's time-out) is taken under the
// transport's waiting-list lock.
class TskRequest : public TskIntListItem {
public:
    // Copies the data when DataLen is 1 or more.
    TskRequest(std::uint32_t clientID, std::uint32_t msgID, const void *data, std::int32_t dataLen,
               std::int32_t timeout, TskReplyMode replyMode);

    std::uint32_t RequestID() const { return static_cast<std::uint32_t>(KeyAsInt()); }

    bool Aborted() const { return aborted_; }
    std::int32_t BytesToGo() const { return bytesToGo_; }
    std::int32_t BytesSent() const { return bytesSent_; }
    std::uint32_t ClientID() const { return clientID_; }
    TskResult ErrorCode() const { return errorCode_; }
    TskBaseLog *EventLog() const { return eventLog_; }
    std::uint32_t MsgID() const { return msgID_; }
    const std::uint8_t *ReplyData() const { return replyData_; }
    std::int32_t ReplyLen() const { return replyLen_; }
    TskReplyMode ReplyMode() const { return replyMode_; }
    std::int32_t ReplyMsgID() const { return replyMsgID_; }
    std::int32_t ReplyBytesRcvd() const { return replyBytesRcvd_; }
    const std::uint8_t *RequestData() const { return requestData_; }
    std::int32_t RequestDataLen() const { return requestDataLen_; }
    std::int32_t Timeout() const { return timeout_; }

    void SetEventLog(TskBaseLog *log) { eventLog_ = log; }
    void SetErrorCode(TskResult code) { errorCode_ = code; }
    void SetReplyMsgID(std::int32_t msgID) { replyMsgID_ = msgID; }
    void SetAborted(bool value) { aborted_ = value; }
    // Counts a part of the request data as sent.
    void AdvanceSent(std::int32_t count)
    {
        bytesToGo_ -= count;
        bytesSent_ += count;
    }

    // First reply part: the reply's message identifier, error code and total length; the part
    // is copied in (at most the total). A previous reply buffer is released first. Returns 0,
    // or 293 when the total is negative or above skcMaxReplyLen or the part length is negative;
    // the request is then left without reply data.
    TskResult StartReply(std::int32_t msgID, TskResult errorCode, const void *data,
                         std::int32_t totalLen, std::int32_t partLen);
    // Later reply part: copied after the bytes already stored, at most up to the total. Returns
    // 0, or 293 when no first part came or the length is negative.
    TskResult AddToReply(const void *data, std::int32_t length);
    // True when a reply was started and every byte of it has arrived.
    bool ReplyComplete() const { return replyLen_ >= 0 && replyBytesRcvd_ == replyLen_; }
    // Hands the reply's buffer over: a pool block (PoolGetMem) of ReplyLen bytes that the taker
    // frees with PoolFreeMem, or nil when there is no reply data. The request keeps ReplyLen but
    // no data. Only once the request is complete.
    std::uint8_t *TakeReplyData()
    {
        std::uint8_t *data = replyData_;
        replyData_ = nullptr;
        return data;
    }
    // Stores a whole reply built here rather than received (the connect step's reply).
    void SetReply(std::int32_t msgID, TskResult errorCode, const void *data, std::int32_t len);
    // Ends the request with Code and without reply data (ReplyLen -1, ReplyMsgID its own
    // message identifier), as for a reply that could not be taken.
    void FailReply(TskResult code);

    // Wakes the caller waiting for the reply (once signalled, the request stays signalled).
    void Signal();
    // Waits until Signal; 0 means no limit. Returns 0 when signalled, else the code of the
    // failed wait (288 time-out). Changes nothing in the request: the transport decides under
    // its lock what a failed wait means (see TskThreadedTransport).
    TskResult WaitForReply(std::uint32_t timeout);

    // When the server last said that it works on this request (a work notice); the clock's
    // minimum until it has. Any thread.
    std::chrono::steady_clock::time_point WorkNoticed() const
    {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(workNoticed_.load(std::memory_order_acquire)));
    }
    void NoteWork()
    {
        workNoticed_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                           std::memory_order_release);
    }

    // Held while the request's blocks go out.
    void Lock() { padlock_.Lock(); }
    void Unlock() { padlock_.Unlock(); }

    // Reference counting (see the class comment).
    void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
    void Release();

    // The transport's bookkeeping, guarded by its waiting-list lock.
    bool Completed() const { return completed_; }
    void SetCompleted() { completed_ = true; }
    bool Sending() const { return sending_; }
    void SetSending(bool value) { sending_ = value; }
    bool Waiting() const { return waiting_; }
    void SetWaiting(bool value) { waiting_ = value; }

    // The number of live request identities in the process (for tests of leaks).
    static std::int32_t LiveCount();

protected:
    // Only Release frees a request.
    ~TskRequest() override;

private:
    void freeReply();

    bool aborted_ = false;
    std::int32_t bytesToGo_ = 0;
    std::uint32_t clientID_;
    TskResult errorCode_ = 0;
    // The reply event: one word the caller sleeps on (kernel futex), so that waking it is a
    // single system call and no lock is shared with other requests. 0: not signalled,
    // 1: signalled, 2: not signalled and the caller sleeps.
    std::atomic<std::uint32_t> replySignal_{0};
    TskBaseLog *eventLog_ = nullptr;
    std::uint32_t msgID_;
    TskPadlock padlock_;
    std::uint8_t *replyData_ = nullptr;
    std::int32_t replyLen_ = -1;
    TskReplyMode replyMode_;
    std::int32_t replyMsgID_ = -1;
    std::int32_t replyBytesRcvd_ = 0;
    std::uint8_t *requestData_ = nullptr;
    std::int32_t requestDataLen_;
    std::int32_t bytesSent_ = 0;
    std::int32_t timeout_;
    std::atomic<std::chrono::steady_clock::rep> workNoticed_{
        std::chrono::steady_clock::time_point::min().time_since_epoch().count()};

    std::atomic<std::int32_t> refs_{1};
    bool completed_ = false;
    bool sending_ = false;
    bool waiting_ = false;
};
