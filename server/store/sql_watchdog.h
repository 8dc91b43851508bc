// Stops SQL statements from outside: at their deadlines, so that work SQLite does within one of
// its steps ends as well, and all at once when the server stops.
//
// A statement checks its deadline between SQLite's steps (the progress handler); the watchdog's
// thread interrupts its connection (sqlite3_interrupt) when the deadline passes, and the
// functions that can work long within one step poll the run's flag.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/deadline.h"

struct sqlite3;

namespace sk2server {

class SqlWatchdog {
public:
    SqlWatchdog() = default;
    ~SqlWatchdog();
    SqlWatchdog(const SqlWatchdog &) = delete;
    SqlWatchdog &operator=(const SqlWatchdog &) = delete;

    // One run of a statement on a connection, watched from construction to destruction. The
    // connection (null: none yet) must stay open for as long as the run watches it.
    class Run {
    public:
        Run(SqlWatchdog &watchdog, sqlite3 *conn, const Deadline &deadline);
        ~Run();
        Run(const Run &) = delete;
        Run &operator=(const Run &) = delete;

        // The connection the run interrupts from now on (null: none), for a run that opens or
        // closes its connection as it goes (a statement being prepared). A run stopped already
        // interrupts its new connection at once.
        void Watch(sqlite3 *conn);

        // Set once the run is to stop: its deadline passed, or the server stops.
        bool Stopped() const { return stopped_.load(std::memory_order_relaxed); }
        const std::atomic<bool> &StopFlag() const { return stopped_; }
        // The server stops (rather than the statement's time running out).
        bool ForShutdown() const { return forShutdown_.load(std::memory_order_relaxed); }
        // Stops the run because its read snapshot has held the database's log back too long
        // (from any thread, while the run lasts).
        void StopForLog();
        bool ForLog() const { return forLog_.load(std::memory_order_relaxed); }
        const Deadline &Until() const { return deadline_; }

    private:
        friend class SqlWatchdog;
        SqlWatchdog &watchdog_;
        sqlite3 *conn_;
        Deadline deadline_;
        std::atomic<bool> stopped_{false};
        std::atomic<bool> forShutdown_{false};
        std::atomic<bool> forLog_{false};
    };

    // Stops every statement running now, and every one that starts from now on.
    void StopAll();
    bool Stopping() const;
    // Runs being watched (tests).
    std::size_t Running() const;

private:
    void add(Run &run);
    void remove(Run &run);
    void watch();
    static void stop(Run &run, bool forShutdown);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::set<Run *> runs_;
    bool stopping_ = false;
    bool quit_ = false;
    std::thread thread_; // started with the first run that has a deadline
};

} // namespace sk2server
