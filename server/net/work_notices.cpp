// The notices that keep a client waiting for a long request.
#include "net/work_notices.h"

#include <algorithm>

namespace sk2server {

namespace {

// A client's wait never ends sooner than its time-out plus half a second after it last heard
// from the server, so a third of the time-out leaves two more notices before then; a tiny
// time-out does not make the notices a flood.
constexpr std::chrono::milliseconds kShortestInterval{50};

} // namespace

WorkNotices::WorkNotices(std::int32_t maxInterval)
    : maxInterval_(std::max(kShortestInterval, std::chrono::milliseconds(maxInterval))),
      thread_([this] { run(); })
{
}

WorkNotices::~WorkNotices()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

std::chrono::milliseconds WorkNotices::IntervalFor(std::int32_t timeout) const
{
    if (timeout <= 0)
        return maxInterval_;
    return std::clamp(std::chrono::milliseconds(timeout / 3), kShortestInterval, maxInterval_);
}

WorkNotices::Scope::Scope(WorkNotices *notices, std::int32_t timeout, Send send)
    : notices_(notices), send_(std::move(send))
{
    if (!notices_ || !send_) {
        notices_ = nullptr;
        return;
    }
    interval_ = notices_->IntervalFor(timeout);
    notices_->add(*this);
}

WorkNotices::Scope::~Scope()
{
    if (notices_)
        notices_->remove(*this);
}

void WorkNotices::add(Scope &scope)
{
    bool sooner = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        scope.due_ = Clock::now() + scope.interval_;
        scope.next_ = first_;
        if (first_)
            first_->prev_ = &scope;
        first_ = &scope;
        // The thread sleeps until the earliest notice it knew of; only an earlier one wakes it.
        if (scope.due_ < wakeAt_) {
            wakeAt_ = scope.due_;
            sooner = true;
        }
    }
    if (sooner)
        wake_.notify_one();
}

void WorkNotices::remove(Scope &scope)
{
    std::unique_lock<std::mutex> lock(mutex_);
    sendsEnded_.wait(lock, [&] { return !scope.sending_; });
    if (scope.prev_)
        scope.prev_->next_ = scope.next_;
    else
        first_ = scope.next_;
    if (scope.next_)
        scope.next_->prev_ = scope.prev_;
    scope.prev_ = scope.next_ = nullptr;
}

void WorkNotices::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        const Clock::time_point now = Clock::now();
        Scope *due = nullptr;
        Clock::time_point next = Clock::time_point::max();
        for (Scope *scope = first_; scope; scope = scope->next_) {
            if (scope->due_ <= now) {
                due = scope;
                break;
            }
            next = std::min(next, scope->due_);
        }
        if (due) {
            // Sent without the lock: a send may take a moment, and requests come and go
            // meanwhile; the scope itself stays until its send is over.
            due->sending_ = true;
            lock.unlock();
            try {
                due->send_();
            } catch (...) {
                // A notice that could not go is only a notice.
            }
            lock.lock();
            due->sending_ = false;
            due->due_ = Clock::now() + due->interval_;
            sendsEnded_.notify_all();
            continue;
        }
        wakeAt_ = next;
        if (next == Clock::time_point::max())
            wake_.wait(lock);
        else
            wake_.wait_until(lock, next);
    }
}

} // namespace sk2server
