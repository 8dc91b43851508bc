// The turn to write to one database file, shared by every connection of this server to it, and
// the commits written to the file that are not yet known to be on disk.
//
// SQLite lets one connection write at a time and tells the others only that the file is busy;
// left to it, they would sleep and try again, blind to when the writer finishes. The server's
// own connections instead wait here for their turn, in the order they came, and are woken when
// the writer before them has finished; only a writer of another process still meets SQLite's
// busy wait.
//
// A commit is written to the file's log within the turn and made durable after it: the next
// writer may go while the log is flushed, and one flush makes every commit written before it
// durable, so commits that are ready together share one. No commit is answered before the flush
// that covers it has ended.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "base/deadline.h"

namespace sk2server {

class WriterGate {
public:
    WriterGate() = default;
    WriterGate(const WriterGate &) = delete;
    WriterGate &operator=(const WriterGate &) = delete;

    // Waits for the turn, after every writer that came before, until Deadline; false when the
    // deadline passed first (the waiter then holds up nobody behind it).
    bool Enter(const Deadline &deadline);
    // Ends the turn; the next waiter goes.
    void Leave();
    // The writers waiting for their turn now.
    std::size_t Waiting() const;

    // A commit was written to the log: the number it goes by in Durable.
    std::uint64_t Written();
    // Returns once Commit and every commit before it are on disk. Flush makes the log durable
    // (a SQLite code): it is called when no flush under way already covers Commit, with every
    // commit written until then covered by it. The code of a failed flush.
    int Durable(std::uint64_t commit, const std::function<int()> &flush);

private:
    // One writer waiting; woken alone when its turn comes, so that the end of a turn does not
    // wake every waiter to find that one of them may go.
    struct Waiter {
        std::condition_variable wake;
    };
    // Wakes the first waiter when nobody holds the turn.
    void wakeFirstLocked();

    mutable std::mutex mutex_;
    std::condition_variable flushEnded_;
    std::deque<Waiter *> queue_; // in the order they came
    bool held_ = false;
    std::uint64_t written_ = 0;
    std::uint64_t durable_ = 0;
    bool flushing_ = false;
};

} // namespace sk2server
