// The thread pool and the start-up tables.
#include "skllthrd.h"

#include <algorithm>
#include <array>
#include <memory>

// ---- Pooled thread ------------------------------------------------------------------------

TskPooledThread::TskPooledThread(TskThreadPool *pool) : pool_(pool)
{
    // Execute starts at once and blocks on the stop and work events until Assign or Stop signals
    // one of them.
    Resume();
}

TskPooledThread::~TskPooledThread()
{
    // Execute uses the events and the request: end the thread before they go.
    Stop();
    TerminateAndWait();
}

void TskPooledThread::Stop()
{
    Terminate();
    // The stop event wakes a thread blocked in WaitForMultipleObjects; Terminate alone would not
    // reach it before it next had work.
    stopEvent_.SignalEvent();
}

void TskPooledThread::Assign(TskThreadMethod method, std::int32_t requestId)
{
    method_ = std::move(method);
    requestId_ = requestId;
    // Method and identity are stored before the event is signalled, so the woken thread reads the
    // new request; callers hold the pool's padlock.
    workEvent_.SignalEvent();
}

void TskPooledThread::RunCurrent()
{
    // Runs outside the pool's padlock, so a long request does not hold up ProcessThreadRequest or
    // the counts.
    try {
        if (method_)
            method_(requestId_);
    } catch (...) {
        // The worker stays available; the failure goes to the pool's owner.
        if (pool_->OnRequestError)
            pool_->OnRequestError(requestId_, std::current_exception());
    }
}

void TskPooledThread::Execute()
{
    // Index 0 is the stop event and index 1 the work event; this order fixes which WAIT_OBJECT_0
    // offset means work.
    const win::HANDLE handles[2] = {stopEvent_.Handle(), workEvent_.Handle()};
    while (!Terminated()) {
        std::uint32_t woken = win::WaitForMultipleObjects(2, handles, false, win::INFINITE);
        // Anything but the work event (the stop event, a failed wait) ends the loop, and so does a
        // work signal that arrives after Terminate.
        if (woken != win::WAIT_OBJECT_0 + 1 || Terminated())
            break;
        bool more = true;
        // ThreadDone hands over the next queued request and returns true, so queued work drains
        // without another event signal; false leaves the thread idle and back at the wait.
        while (more) {
            RunCurrent();
            if (Terminated())
                return;
            more = pool_->ThreadDone(this);
        }
    }
}

// ---- Thread pool --------------------------------------------------------------------------

TskThreadPool::TskThreadPool(TskComponent *owner) : TskComponent(owner)
{
}

void TskThreadPool::SetInitialCount(std::int32_t value)
{
    TskPadlockGuard guard(lock_);
    initialCount_ = value;
    // Only the first call made while the pool is not stopping creates threads; later calls only
    // store the value.
    if (initialMade_ || stopping_)
        return;
    initialMade_ = true;
    std::int32_t alive = static_cast<std::int32_t>(busy_.size() + idle_.size());
    // Fills up from the threads already alive to the lower of Value and MaxCount: with none alive
    // and MaxCount 16, Value 5 makes five idle threads and Value 20 makes sixteen.
    for (std::int32_t i = alive; i < std::min(value, maxCount_); ++i)
        idle_.push_back(new TskPooledThread(this));
}

void TskThreadPool::SetMaxCount(std::int32_t value)
{
    std::vector<TskPooledThread *> surplus;
    {
        TskPadlockGuard guard(lock_);
        maxCount_ = value;
        std::int32_t alive = static_cast<std::int32_t>(busy_.size() + idle_.size());
        // Only idle threads are taken: with 3 busy, 2 idle and Value 1, both idle ones go and the
        // 3 busy ones stay.
        while (alive > value && !idle_.empty()) {
            surplus.push_back(idle_.back());
            idle_.pop_back();
            --alive;
        }
    }
    // Runs after the padlock is released, because Free waits for each thread, and a thread ending
    // its request calls ThreadDone, which takes the same padlock.
    stopAndFree(surplus);
}

void TskThreadPool::ProcessThreadRequest(TskThreadMethod method, std::int32_t requestId)
{
    TskPadlockGuard guard(lock_);
    if (stopping_)
        return;
    TskPooledThread *thread = nullptr;
    if (!idle_.empty()) {
        thread = idle_.back();
        idle_.pop_back();
    } else if (static_cast<std::int32_t>(busy_.size()) < maxCount_) {
        thread = new TskPooledThread(this);
    } else {
        // Queued requests go out in arrival order, each to the next thread that calls ThreadDone.
        waiting_.push_back({std::move(method), requestId});
        return;
    }
    busy_.push_back(thread);
    thread->Assign(std::move(method), requestId);
}

bool TskThreadPool::ThreadDone(TskPooledThread *thread)
{
    TskPadlockGuard guard(lock_);
    // Once Destroy has begun, the thread gets no work and is not put back into the lists Destroy
    // emptied.
    if (stopping_)
        return false;
    if (!waiting_.empty()) {
        Request next = std::move(waiting_.front());
        waiting_.pop_front();
        // No event is needed: the calling thread is still in Execute's inner loop and runs this
        // request next.
        thread->method_ = std::move(next.method);
        thread->requestId_ = next.requestId;
        return true;
    }
    thread->method_ = nullptr;
    thread->requestId_ = -1;
    busy_.erase(std::remove(busy_.begin(), busy_.end(), thread), busy_.end());
    idle_.push_back(thread);
    return false;
}

std::int32_t TskThreadPool::IdleCount() const
{
    TskPadlockGuard guard(lock_);
    return static_cast<std::int32_t>(idle_.size());
}

std::int32_t TskThreadPool::BusyCount() const
{
    TskPadlockGuard guard(lock_);
    return static_cast<std::int32_t>(busy_.size());
}

std::int32_t TskThreadPool::QueuedCount() const
{
    TskPadlockGuard guard(lock_);
    return static_cast<std::int32_t>(waiting_.size());
}

void TskThreadPool::stopAndFree(std::vector<TskPooledThread *> &threads)
{
    for (TskPooledThread *thread : threads)
        thread->Stop();
    // Free waits for each thread to end: one still running a request finishes it first, so no
    // thread is freed under its own feet.
    for (TskPooledThread *thread : threads)
        thread->Free();
    threads.clear();
}

void TskThreadPool::Destroy()
{
    std::vector<TskPooledThread *> threads;
    {
        TskPadlockGuard guard(lock_);
        // Set under the padlock, so a later ThreadDone or ProcessThreadRequest sees the pool
        // stopping and leaves the emptied lists alone.
        stopping_ = true;
        threads = busy_;
        threads.insert(threads.end(), idle_.begin(), idle_.end());
        busy_.clear();
        idle_.clear();
        waiting_.clear();
    }
    stopAndFree(threads);
    TskComponent::Destroy();
}

// ---- Start-up tables ----------------------------------------------------------------------

namespace {

using StartupBytes = std::array<std::uint8_t, skStartupTableSize>;
std::unique_ptr<StartupBytes> startupTables[2];

// xorshift32 from a fixed seed: the same tables on every start.
void fillTable(StartupBytes &table, std::uint32_t &state)
{
    for (std::uint8_t &byte : table) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
}

} // namespace

const std::uint8_t *StartupTable(int which)
{
    // An out-of-range index and a table not yet made both give nil.
    if (which < 0 || which > 1 || !startupTables[which])
        return nullptr;
    return startupTables[which]->data();
}

void skllthrdInitialize()
{
    std::uint32_t state = 0x5EED2B17u;
    // The state runs on from table 0 into table 1, so the second table continues the sequence
    // instead of repeating the first; each byte is the top eight bits of the state.
    for (auto &table : startupTables) {
        // A repeated call reuses the tables and, starting again from the same seed, writes the
        // same bytes.
        if (!table)
            table = std::make_unique<StartupBytes>();
        fillTable(*table, state);
    }
}

void skllthrdFinalize()
{
    for (auto &table : startupTables) {
        if (table) {
            // The writes go through a volatile pointer, so the zeroing is not dropped as a store
            // to memory that is about to be freed.
            volatile std::uint8_t *bytes = table->data();
            for (std::size_t i = 0; i < table->size(); ++i)
                bytes[i] = 0;
            table.reset();
        }
    }
}
