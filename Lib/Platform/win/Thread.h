// The platform thread: created suspended, started by Resume, ended by Terminate (a request the
// thread body polls), with a waitable handle and an on-terminate event.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "win/Sync.h"

class TThread {
public:
    TThread();
    // Ends the thread if it still runs (Terminate, then wait). A subclass whose Execute uses its
    // own members must end the thread before they go: call TerminateAndWait in its destructor.
    virtual ~TThread();
    TThread(const TThread &) = delete;
    TThread &operator=(const TThread &) = delete;

    // Starts the thread the first time; later calls do nothing.
    void Resume();
    void Start() { Resume(); }
    void Terminate()
    {
        terminated_.store(true, std::memory_order_release);
        TerminatedSet();
    }
    bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
    bool Suspended() const { return !started_; }
    bool Finished() const { return finished_.load(std::memory_order_acquire); }

    // Waits for the end of a started thread and returns its ReturnValue; a thread never started
    // returns at once.
    std::int32_t WaitFor();
    // Terminate, then WaitFor when started.
    void TerminateAndWait();

    // Signalled once the thread has ended (after DoTerminate).
    win::HANDLE Handle() const { return done_; }
    // The kernel's id of the thread; 0 until it has started.
    std::uint32_t ThreadID() const { return threadId_.load(std::memory_order_acquire); }
    std::int32_t ReturnValue() const { return returnValue_.load(); }
    // What escaped Execute, if anything.
    std::exception_ptr FatalException() const;

    // Called by DoTerminate on the ending thread.
    std::function<void(TThread *sender)> OnTerminate;

protected:
    virtual void Execute() = 0;
    // Called by Terminate, for a thread that must also wake its body (set an event it waits on).
    virtual void TerminatedSet() {}
    // Runs on the ending thread after Execute; calls OnTerminate when assigned.
    virtual void DoTerminate();
    void SetReturnValue(std::int32_t value) { returnValue_.store(value); }

private:
    void Run();

    std::thread thread_;
    std::mutex startMutex_;
    std::atomic<bool> started_{false};
    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
    std::atomic<std::uint32_t> threadId_{0};
    std::atomic<std::int32_t> returnValue_{0};
    mutable std::mutex fatalMutex_;
    std::exception_ptr fatal_;
    win::HANDLE done_;
};
