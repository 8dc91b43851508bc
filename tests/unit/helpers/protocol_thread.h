// Test support for the protocol tests: a thread that serves a protocol as a transport thread
// does, a thread-safe record of events with waits, and a log that writes into such a record.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "sklllog.h"
#include "skllprotbase.h"

// Lines recorded from any thread; tests wait until the lines satisfy a condition.
class EventRecord {
public:
    void Add(std::string line)
    {
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(line));
        }
        changed_.notify_all();
    }
    std::vector<std::string> Lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool Contains(const std::string &line) const
    {
        std::lock_guard lock(mutex_);
        for (const auto &l : lines_) {
            if (l == line)
                return true;
        }
        return false;
    }
    std::size_t Count(const std::string &line) const
    {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto &l : lines_)
            n += l == line ? 1 : 0;
        return n;
    }
    bool WaitFor(const std::string &line, int timeoutMs) const
    {
        return WaitUntil(
            [&](const std::vector<std::string> &lines) {
                for (const auto &l : lines) {
                    if (l == line)
                        return true;
                }
                return false;
            },
            timeoutMs);
    }
    bool WaitUntil(const std::function<bool(const std::vector<std::string> &)> &done,
                   int timeoutMs) const
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return done(lines_); });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// A log whose lines go to an EventRecord.
class RecordLog : public TskBaseLog {
public:
    explicit RecordLog(EventRecord *record) : TskBaseLog(nullptr), record_(record) {}
    void WriteBlock(const std::string &title, const void *, std::int32_t length) override
    {
        record_->Add(title + "/" + std::to_string(length));
    }
    void WriteString(const std::string &text) override { record_->Add(text); }
    void WriteFormatted(const std::string &format, std::initializer_list<FormatArg> args) override
    {
        record_->Add(Format(format, args));
    }
    void WriteStrings(const std::vector<std::string> &lines) override
    {
        for (const auto &line : lines)
            record_->Add(line);
    }

private:
    EventRecord *record_;
};

// Starts a protocol on a thread of its own, serves its window there until stopped and shuts it
// down there, as a transport thread does. The protocol object is made and destroyed by the
// test's thread.
class ProtocolThread {
public:
    using Setup = std::function<void(TskBaseCommsProtocol &)>;

    explicit ProtocolThread(TskBaseCommsProtocol &protocol, Setup afterStartup = {})
        : protocol_(protocol)
    {
        std::promise<std::string> started;
        auto startedFuture = started.get_future();
        thread_ = std::thread([this, afterStartup, &started] {
            try {
                protocol_.Startup();
                if (afterStartup)
                    afterStartup(protocol_);
            } catch (const std::exception &e) {
                started.set_value(e.what());
                return;
            }
            id_ = std::this_thread::get_id();
            started.set_value({});
            Serve();
        });
        startError_ = startedFuture.get();
    }
    ~ProtocolThread() { Stop(); }
    ProtocolThread(const ProtocolThread &) = delete;
    ProtocolThread &operator=(const ProtocolThread &) = delete;

    // Empty when the protocol started; else the failure's message.
    const std::string &StartError() const { return startError_; }
    std::thread::id Id() const { return id_; }

    void Stop()
    {
        if (!thread_.joinable())
            return;
        stop_.store(true);
        Wake();
        thread_.join();
    }

    // Runs Task on the protocol's thread and returns its result; an exception travels back.
    template <class F> auto Invoke(F &&task) -> std::invoke_result_t<F>
    {
        using R = std::invoke_result_t<F>;
        auto packaged = std::make_shared<std::packaged_task<R()>>(std::forward<F>(task));
        auto result = packaged->get_future();
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back([packaged] { (*packaged)(); });
        }
        Wake();
        return result.get();
    }

private:
    void Wake()
    {
        HWND window = protocol_.NotifyWindow();
        if (window != 0)
            PostMessage(window, WM_NULL, 0, 0);
    }
    void RunTasks()
    {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(mutex_);
                if (tasks_.empty())
                    return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }
    void Serve()
    {
        while (!stop_.load()) {
            RunTasks();
            protocol_.PumpMessages();
        }
        RunTasks();
        protocol_.Shutdown();
    }

    TskBaseCommsProtocol &protocol_;
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    std::atomic<bool> stop_{false};
    std::string startError_;
    std::thread::id id_;
    std::thread thread_;
};
