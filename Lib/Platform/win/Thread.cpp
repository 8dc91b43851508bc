// The platform thread over std::thread.
#include "win/Thread.h"

#include <new>

// The event is set exactly once, at the end of Run; WaitFor blocks on it, and the destructor
// closes it only after the thread has been waited for and joined or detached.
TThread::TThread() : done_(win::CreateEvent(true, false))
{
    if (done_ == nullptr)
        throw std::bad_alloc();
}

TThread::~TThread()
{
    // Waiting first means the body has seen the request and Run has set the event, so the join
    // below only waits for the lambda to return.
    TerminateAndWait();
    if (thread_.joinable()) {
        // A thread object destroyed by its own thread cannot join itself.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
    win::CloseHandle(done_);
}

void TThread::Resume()
{
    std::lock_guard<std::mutex> guard(startMutex_);
    if (started_)
        return;
    // started_ is set under startMutex_ before the thread exists, so a second or concurrent Resume
    // returns without launching another thread.
    started_ = true;
    thread_ = std::thread([this] { Run(); });
}

std::int32_t TThread::WaitFor()
{
    if (!started_)
        return returnValue_.load();
    // A thread waiting for itself (from Execute or OnTerminate) would block forever on its own
    // event, so it gets the current value. Before Run stores the id it is 0, which never matches,
    // so the caller waits.
    if (threadId_.load(std::memory_order_acquire) != win::GetCurrentThreadId())
        win::WaitForSingleObject(done_, win::INFINITE);
    return returnValue_.load();
}

void TThread::TerminateAndWait()
{
    Terminate();
    WaitFor();
}

std::exception_ptr TThread::FatalException() const
{
    std::lock_guard<std::mutex> guard(fatalMutex_);
    return fatal_;
}

void TThread::DoTerminate()
{
    if (OnTerminate)
        OnTerminate(this);
}

void TThread::Run()
{
    threadId_.store(win::GetCurrentThreadId(), std::memory_order_release);
    try {
        Execute();
    } catch (...) {
        std::lock_guard<std::mutex> guard(fatalMutex_);
        fatal_ = std::current_exception();
    }
    try {
        DoTerminate();
    } catch (...) {
        std::lock_guard<std::mutex> guard(fatalMutex_);
        // An exception from Execute is kept over a later one from DoTerminate.
        if (!fatal_)
            fatal_ = std::current_exception();
    }
    // finished_ and the event are set only after DoTerminate, so both Finished and Handle mean
    // OnTerminate has already returned.
    finished_.store(true, std::memory_order_release);
    win::SetEvent(done_);
}
