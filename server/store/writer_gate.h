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
//
// Single writes of connections outside a transaction of their own (a record inserted, changed or
// deleted) go further: those that wait while another writer has the turn go together, in one
// transaction written by the first of them (the group's leader), each within a savepoint of its
// own. A group takes one turn, one commit and one flush however many writers it holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "base/deadline.h"
#include "base/result_codes.h"

namespace sk2server {

class SqlConnection;

// The single writes waiting to go together, of one database file. The group protocol alone: the
// leader's connection writes the group (see Database::writeSingle).
class WriteGroup {
public:
    // At most this many writes go in one group, so that one turn stays short.
    static constexpr std::size_t kMaxMembers = 32;

    // One write. Write runs on the leader's connection, inside the group's transaction.
    class Member {
    public:
        explicit Member(std::function<TskResult(SqlConnection &on)> write)
            : write_(std::move(write))
        {
        }
        TskResult Write(SqlConnection &on) { return write_(on); }
        // Set by the leader once the group has ended (committed and durable, or not).
        TskResult result = kOk;

    private:
        friend class WriteGroup;
        std::function<TskResult(SqlConnection &on)> write_;
        // The member's own lock (taken after the group's where both are held), so that the end
        // of a group wakes each member without the members then waiting for each other.
        std::mutex mutex;
        std::condition_variable wake;
        bool taken = false; // in a group that is being written
        bool done = false;
        bool leads = false;
    };

    enum class Role {
        Lead,     // the member is to lead a group: get the turn, then Take
        Done,     // another member's group wrote it: its result is set
        TimedOut, // the deadline passed while it still waited: nothing was written
    };

    WriteGroup() = default;
    WriteGroup(const WriteGroup &) = delete;
    WriteGroup &operator=(const WriteGroup &) = delete;

    // Joins the writes waiting to go, and waits until Member is to lead, was written in another
    // member's group, or Deadline passed before a group took it.
    Role Join(Member &member, const Deadline &deadline);
    // The leader has the turn: the members to write now, the leader first, at most kMaxMembers
    // in the order they came. The next waiting member becomes the next leader at once (it waits
    // for the turn while this group is written).
    std::vector<Member *> Take(Member &leader);
    // The leader could not get the turn: it leaves (nothing written), and the next waiting
    // member leads instead.
    void Leave(Member &leader);
    // The group has ended: each member's result is set. Wakes them (the group's lock is not
    // taken).
    void Finish(const std::vector<Member *> &members);
    // The members waiting, the leaders that wait for the turn not counted (the gate counts them).
    std::size_t Waiting() const;

private:
    // Makes the first waiting member the leader when there is none.
    void promoteLocked();

    mutable std::mutex mutex_;
    std::deque<Member *> waiting_; // not yet taken, in the order they came, the leader first
    bool led_ = false;             // a leader waits for the turn
};

// How far a database's log may grow while reads hold it back. A read snapshot keeps the log's
// pages from being copied into the file and the log from starting again at its beginning; with
// reads that overlap one another and a writer that goes on, that moment would never come.
struct LogLimits {
    // The log's length, in pages, past which a commit waits (holding the turn, so that no
    // writer of this server adds to the log meanwhile) until the readers of its older pages have
    // moved on and the log can start again: 16 384 pages of 4 KiB, 64 MiB.
    int boundPages = 16384;
    // How long one read snapshot may hold a log past its bound back: a SQL statement whose
    // snapshot is older is stopped while a commit waits for it. It also bounds that wait.
    std::chrono::milliseconds snapshotLimit{5000};
    // The size the log's file is cut back to when the log starts again.
    std::int64_t keepBytes = 4 << 20;
};

class WriterGate {
public:
    explicit WriterGate(LogLimits limits = {}) : limits_(limits) {}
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

    // Whether the commit that left the log Pages pages long is to checkpoint it: once it has
    // Every pages, and again each time it has grown by as many since the last try. A log that
    // cannot be restarted yet (a long reader, a writer of another process) would otherwise be
    // copied and flushed on every commit.
    bool CheckpointDue(int pages, int every);

    // The file's single writes that go together.
    WriteGroup &Group() { return group_; }

    const LogLimits &Limits() const { return limits_; }
    // Whether the commit that left the log Pages pages long is to wait for the readers that
    // keep it from starting again: past the bound, and (should an earlier wait have failed, a
    // reader that cannot be stopped) once more each time it has grown by the bound again.
    bool DrainDue(int pages);

    // A read of the file that may be stopped (a SQL statement): registered for as long as it
    // holds its snapshot. Stop is called at most once, from another thread, while the
    // registration lasts.
    class HeldSnapshot {
    public:
        HeldSnapshot(WriterGate *gate, std::function<void()> stop);
        ~HeldSnapshot();
        HeldSnapshot(const HeldSnapshot &) = delete;
        HeldSnapshot &operator=(const HeldSnapshot &) = delete;

    private:
        WriterGate *gate_;
        std::uint64_t id_ = 0;
    };
    // Stops the registered reads whose snapshots are older than the snapshot limit.
    void StopLongSnapshots();
    // A commit waits for the readers of a log past its bound (between Begin and End). A long
    // read about to take its snapshot waits first (until Deadline at most): begun now, it would
    // keep the log from starting again once the older readers are gone.
    void BeginDrain();
    void EndDrain();
    void AwaitDrain(const Deadline &deadline);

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
    int checkpointTried_ = 0; // the log's length at the last checkpoint tried
    int drainTried_ = 0;      // the log's length at the last wait for its readers
    WriteGroup group_;

    const LogLimits limits_;
    struct Snapshot {
        std::chrono::steady_clock::time_point began;
        std::function<void()> stop;
        bool stopped = false;
    };
    std::mutex snapshotsMutex_; // held while a stop runs, so that its read cannot end meanwhile
    std::map<std::uint64_t, Snapshot> snapshots_;
    std::uint64_t nextSnapshot_ = 0;
    bool draining_ = false;
    std::condition_variable drained_;
};

} // namespace sk2server
