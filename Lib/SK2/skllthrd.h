// A pool of worker threads that run requests, and the two pseudo-random tables made at
// start-up.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <vector>

#include "skllbase.h"

// A request run on a pooled thread: called with its request identifier.
using TskThreadMethod = std::function<void(std::int32_t requestId)>;

class TskThreadPool;

// One worker of a pool: waits for work or for its stop, runs the request it was given, then
// reports to its pool for the next one.
class TskPooledThread : public TskThread {
public:
    // Made running.
    explicit TskPooledThread(TskThreadPool *pool);
    ~TskPooledThread() override;

    // Terminate, and wake the thread so it sees it.
    void Stop();

protected:
    void Execute() override;

private:
    friend class TskThreadPool;
    // Hands the thread a request (under the pool's padlock) and wakes it.
    void Assign(TskThreadMethod method, std::int32_t requestId);
    void RunCurrent();

    TskThreadPool *pool_;
    TskEvent workEvent_;
    TskEvent stopEvent_;
    TskThreadMethod method_;
    std::int32_t requestId_ = -1;
};

// Runs requests on at most MaxCount threads; requests that find every thread busy wait in a
// queue and go to the first thread that finishes.
class TskThreadPool : public TskComponent {
public:
    explicit TskThreadPool(TskComponent *owner);

    std::int32_t InitialCount() const { return initialCount_; }
    // The first time it is set, that many idle threads are made (never more than MaxCount).
    void SetInitialCount(std::int32_t value);
    std::int32_t MaxCount() const { return maxCount_; }
    // Below the number of threads alive: that many idle threads are stopped (fewer when not
    // enough are idle; busy ones are not interrupted).
    void SetMaxCount(std::int32_t value);

    // Runs Method(RequestId) on an idle thread, on a new thread while fewer than MaxCount are
    // alive, or else queues it.
    void ProcessThreadRequest(TskThreadMethod method, std::int32_t requestId);

    std::int32_t IdleCount() const;
    std::int32_t BusyCount() const;
    std::int32_t QueuedCount() const;

    std::string ClassName() const override { return "TskThreadPool"; }

    // Called on the worker thread with what a request raised; the worker then goes on.
    std::function<void(std::int32_t requestId, std::exception_ptr error)> OnRequestError;

protected:
    // Stops every thread and waits for each to end, a request under way included, before
    // freeing it; requests still queued are dropped.
    void Destroy() override;

private:
    friend class TskPooledThread;
    struct Request {
        TskThreadMethod method;
        std::int32_t requestId;
    };

    // Called by a thread that finished its request: it gets the next queued request (True)
    // or becomes idle (False).
    bool ThreadDone(TskPooledThread *thread);
    static void stopAndFree(std::vector<TskPooledThread *> &threads);

    std::int32_t initialCount_ = 5;
    std::int32_t maxCount_ = 16;
    bool initialMade_ = false;
    bool stopping_ = false;
    std::vector<TskPooledThread *> busy_;
    std::vector<TskPooledThread *> idle_;
    std::deque<Request> waiting_;
    mutable TskPadlock lock_;
};

// The two tables of 4096 pseudo-random bytes made at start-up from a fixed seed (index 0 or 1);
// nil before start-up and after shut-down, which overwrites them with zeros first.
constexpr std::size_t skStartupTableSize = 4096;
const std::uint8_t *StartupTable(int which);
void skllthrdInitialize();
void skllthrdFinalize();
