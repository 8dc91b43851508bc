// One request in flight and the table of live request identities.
#include "skllreq.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <linux/futex.h>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_set>

#include "win/Sync.h"

namespace {

// Live request identities. Identities are issued in turn from a counter (never 0) and skip any
// value still alive, so one that wrapped around cannot collide with an old request.
class RequestIDTable {
public:
    std::uint32_t Acquire()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (;;) {
            std::uint32_t id = ++next_;
            if (id != 0 && live_.insert(id).second)
                return id;
        }
    }
    void Release(std::uint32_t id)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        live_.erase(id);
    }
    std::int32_t Count() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return static_cast<std::int32_t>(live_.size());
    }

private:
    mutable std::mutex mutex_;
    std::uint32_t next_ = 0;
    std::unordered_set<std::uint32_t> live_;
};

constexpr std::uint32_t kNotSignalled = 0;
constexpr std::uint32_t kSignalled = 1;
constexpr std::uint32_t kSleeping = 2;

// Sleeps while Word holds Expected, at most Timeout (nullptr: no limit). Returns on a wake-up,
// a change of the word, a signal or the time-out; the caller looks at the word again.
void FutexWait(std::atomic<std::uint32_t> &word, std::uint32_t expected, const timespec *timeout)
{
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAIT_PRIVATE, expected,
              timeout, nullptr, 0);
}

void FutexWakeAll(std::atomic<std::uint32_t> &word)
{
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAKE_PRIVATE, INT_MAX,
              nullptr, nullptr, 0);
}

RequestIDTable &RequestIDs()
{
    // Never destroyed: requests freed while the program ends must still find it.
    static RequestIDTable *table = new RequestIDTable;
    return *table;
}

} // namespace

const char *ReplyModeTag(TskReplyMode mode)
{
    switch (mode) {
    case skrmRequest:
        return "Req";
    case skrmPost:
        return "Post";
    case skrmPostAndWait:
        return "Post&Wait";
    }
    return "Req";
}

std::uint32_t ReplyWaitTime(std::int32_t timeout, std::int32_t margin)
{
    if (timeout <= 0)
        return 0;
    std::int64_t wait = static_cast<std::int64_t>(timeout) + (margin > 0 ? margin : 0);
    // INFINITE itself would read as "no limit" further down; stay just below it.
    constexpr std::int64_t kLongest = static_cast<std::int64_t>(win::INFINITE) - 1;
    return static_cast<std::uint32_t>(wait < kLongest ? wait : kLongest);
}

TskRequest::TskRequest(std::uint32_t clientID, std::uint32_t msgID, const void *data,
                       std::int32_t dataLen, std::int32_t timeout, TskReplyMode replyMode)
    : TskIntListItem(static_cast<std::intptr_t>(RequestIDs().Acquire())), clientID_(clientID),
      msgID_(msgID), replyMode_(replyMode), requestDataLen_(dataLen), timeout_(timeout)
{
    // The request is held by the transport's own lists only, which never free it.
    SetMaintainLinks(false);
    try {
        if (dataLen > 0) {
            PoolGetMem(requestData_, static_cast<std::size_t>(dataLen));
            if (data)
                std::memcpy(requestData_, data, static_cast<std::size_t>(dataLen));
            else
                std::memset(requestData_, 0, static_cast<std::size_t>(dataLen));
        }
    } catch (...) {
        RequestIDs().Release(RequestID());
        throw;
    }
    bytesToGo_ = dataLen > 0 ? dataLen : 0;
}

TskRequest::~TskRequest()
{
    // Never freed in the middle of its sending.
    padlock_.Lock();
    padlock_.Unlock();
    if (requestData_)
        PoolFreeMem(requestData_, static_cast<std::size_t>(requestDataLen_));
    freeReply();
    RequestIDs().Release(RequestID());
}

std::int32_t TskRequest::LiveCount()
{
    return RequestIDs().Count();
}

void TskRequest::Release()
{
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        Free();
}

void TskRequest::freeReply()
{
    if (replyData_)
        PoolFreeMem(replyData_, static_cast<std::size_t>(replyLen_));
    replyData_ = nullptr;
}

TskResult TskRequest::StartReply(std::int32_t msgID, TskResult errorCode, const void *data,
                                 std::int32_t totalLen, std::int32_t partLen)
{
    freeReply();
    replyLen_ = -1;
    replyBytesRcvd_ = 0;
    replyMsgID_ = msgID;
    errorCode_ = errorCode;
    if (totalLen < 0 || totalLen > skcMaxReplyLen || partLen < 0)
        return 293;
    replyLen_ = totalLen;
    if (totalLen > 0)
        PoolGetMem(replyData_, static_cast<std::size_t>(totalLen));
    std::int32_t count = partLen < totalLen ? partLen : totalLen;
    if (count > 0 && data)
        std::memcpy(replyData_, data, static_cast<std::size_t>(count));
    else
        count = 0;
    replyBytesRcvd_ = count;
    return 0;
}

TskResult TskRequest::AddToReply(const void *data, std::int32_t length)
{
    if (replyLen_ < 0 || length < 0)
        return 293;
    std::int32_t room = replyLen_ - replyBytesRcvd_;
    std::int32_t count = length < room ? length : room;
    if (count > 0 && data) {
        std::memcpy(replyData_ + replyBytesRcvd_, data, static_cast<std::size_t>(count));
        replyBytesRcvd_ += count;
    }
    return 0;
}

void TskRequest::SetReply(std::int32_t msgID, TskResult errorCode, const void *data,
                          std::int32_t len)
{
    StartReply(msgID, errorCode, data, len, len);
}

void TskRequest::FailReply(TskResult code)
{
    freeReply();
    replyLen_ = -1;
    replyBytesRcvd_ = 0;
    errorCode_ = code;
    replyMsgID_ = static_cast<std::int32_t>(msgID_);
}

void TskRequest::Signal()
{
    // Whoever signals holds a reference, so the word outlives the wake-up.
    if (replySignal_.exchange(kSignalled, std::memory_order_acq_rel) == kSleeping)
        FutexWakeAll(replySignal_);
}

TskResult TskRequest::WaitForReply(std::uint32_t timeout)
{
    using Clock = std::chrono::steady_clock;
    const bool limited = timeout != 0 && timeout != win::INFINITE;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
        std::uint32_t state = replySignal_.load(std::memory_order_acquire);
        if (state == kSignalled)
            return 0;
        if (state == kNotSignalled &&
            !replySignal_.compare_exchange_weak(state, kSleeping, std::memory_order_acq_rel,
                                                std::memory_order_acquire))
            continue; // signalled (or a spurious failure) meanwhile: look again
        if (!limited) {
            FutexWait(replySignal_, kSleeping, nullptr);
            continue;
        }
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero())
            return replySignal_.load(std::memory_order_acquire) == kSignalled ? 0 : 288;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec wait{};
        wait.tv_sec = static_cast<time_t>(ns / 1000000000);
        wait.tv_nsec = static_cast<long>(ns % 1000000000);
        FutexWait(replySignal_, kSleeping, &wait);
    }
}
