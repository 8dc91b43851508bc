// The watchdog of SQL statements.
#include "store/sql_watchdog.h"

#include <sqlite3.h>

namespace sk2server {

SqlWatchdog::~SqlWatchdog()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock, so that watch(), which checks it only while holding the lock, cannot
        // miss it between its check and its wait.
        quit_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

SqlWatchdog::Run::Run(SqlWatchdog &watchdog, sqlite3 *conn, const Deadline &deadline)
    : watchdog_(watchdog), conn_(conn), deadline_(deadline)
{
    // A run that starts after StopAll is stopped here at once, before its statement does any work.
    watchdog_.add(*this);
}

SqlWatchdog::Run::~Run()
{
    watchdog_.remove(*this);
}

void SqlWatchdog::Run::Watch(sqlite3 *conn)
{
    std::lock_guard<std::mutex> lock(watchdog_.mutex_);
    conn_ = conn;
    // A run stopped while it had no connection could not interrupt one then, so its new connection
    // is interrupted here.
    if (conn_ != nullptr && Stopped())
        sqlite3_interrupt(conn_);
}

void SqlWatchdog::Run::StopForLog()
{
    std::lock_guard<std::mutex> lock(watchdog_.mutex_);
    forLog_.store(true, std::memory_order_relaxed);
    if (!stopped_.exchange(true) && conn_ != nullptr)
        sqlite3_interrupt(conn_);
}

// Called under the watchdog's lock: the connection cannot close meanwhile.
void SqlWatchdog::stop(Run &run, bool forShutdown)
{
    if (forShutdown)
        run.forShutdown_.store(true, std::memory_order_relaxed);
    // Only the first stop interrupts the connection; a later one may still set forShutdown_.
    if (!run.stopped_.exchange(true) && run.conn_ != nullptr)
        sqlite3_interrupt(run.conn_);
}

void SqlWatchdog::add(Run &run)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        runs_.insert(&run);
        if (stopping_) {
            stop(run, true);
            return;
        }
        // A run without a deadline needs no thread; only StopAll stops it.
        if (run.deadline_.IsNever())
            return;
        if (!thread_.joinable())
            thread_ = std::thread([this] { watch(); });
    }
    // Wakes watch() so that it takes this run's deadline into its next wait.
    wake_.notify_all();
}

void SqlWatchdog::remove(Run &run)
{
    std::lock_guard<std::mutex> lock(mutex_);
    runs_.erase(&run);
}

void SqlWatchdog::StopAll()
{
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (Run *run : runs_)
        stop(*run, true);
}

bool SqlWatchdog::Stopping() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

std::size_t SqlWatchdog::Running() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_.size();
}

void SqlWatchdog::watch()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
        const Deadline::Clock::time_point now = Deadline::Clock::now();
        Deadline::Clock::time_point next = Deadline::Clock::time_point::max();
        for (Run *run : runs_) {
            if (run->Stopped() || run->deadline_.IsNever())
                continue;
            // Example: with deadlines at now-1 ms and now+50 ms, the first run is stopped and the
            // thread sleeps until the second.
            if (run->deadline_.At() <= now)
                stop(*run, false);
            else if (run->deadline_.At() < next)
                next = run->deadline_.At();
        }
        // No deadline is pending, so it waits until add or the destructor wakes it.
        if (next == Deadline::Clock::time_point::max())
            wake_.wait(lock);
        else
            wake_.wait_until(lock, next);
    }
}

} // namespace sk2server
