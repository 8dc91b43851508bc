// Tells a client that waits for a long request that the server still works on it: while a
// request is worked on, a thread of its own sends the client a notice now and then.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace sk2server {

// A client gives up on a request at the request's time-out (plus half a second), whatever else
// it hears from the server meanwhile: keep-alives and the answers to other requests show only
// that the server is there. A commit of a large transaction, a big batch or a slow scan can take
// longer than that; so while a request runs, its client is sent a notice at least every third
// of the request's time-out, and at most every MaxInterval. What the notice is, the connection
// decides (Send): to a client that asked for work notices, the block that names the request,
// which moves the end of that request's wait; to any other, the bare keep-alive, which holds no
// request, so that such a client still gives the request up at its time-out. Nothing is sent for
// a request that ends before its first notice is due, so quick requests cost one registration
// and nothing on the wire.
//
// The notices come from this object's thread, not from the one doing the work, so a request
// stuck in the storage keeps a client that takes notices waiting (15 minutes at most, by the
// client's own bound); a server that is gone (or a connection that is) sends nothing, and the
// client's time-out ends the wait as before.
class WorkNotices {
public:
    using Clock = std::chrono::steady_clock;
    // Sends one notice to the client. It should not wait long for the client (the notices of
    // other requests wait meanwhile): a notice that cannot go at once may be skipped, the next
    // one is not far.
    using Send = std::function<void()>;

    // MaxInterval: the longest time between two notices (milliseconds).
    explicit WorkNotices(std::int32_t maxInterval);
    // Waits for the thread; no request may still be registered.
    ~WorkNotices();
    WorkNotices(const WorkNotices &) = delete;
    WorkNotices &operator=(const WorkNotices &) = delete;

    // The time between two notices for a request of that time-out (milliseconds; 0 or less: no
    // limit).
    std::chrono::milliseconds IntervalFor(std::int32_t timeout) const;

    // Notices for one request, from construction to destruction. The destructor returns once
    // no notice of the request is being sent any more, and none will be.
    class Scope {
    public:
        Scope() = default;
        // Registers with Notices (nil: nothing is ever sent).
        Scope(WorkNotices *notices, std::int32_t timeout, Send send);
        ~Scope();
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;

    private:
        friend class WorkNotices;
        WorkNotices *notices_ = nullptr;
        Send send_;
        Clock::duration interval_{};
        Clock::time_point due_{};
        Scope *prev_ = nullptr;
        Scope *next_ = nullptr;
        bool sending_ = false;
    };

private:
    void add(Scope &scope);
    void remove(Scope &scope);
    void run();

    const std::chrono::milliseconds maxInterval_;
    std::mutex mutex_;
    std::condition_variable wake_;       // the thread: a scope due sooner, or the end
    std::condition_variable sendsEnded_; // a scope leaving: its notice has gone
    Scope *first_ = nullptr;             // registered scopes, in no order
    Clock::time_point wakeAt_ = Clock::time_point::max();
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace sk2server
