// Server-side tasks: packs and index rebuilds that run on worker threads of their own while the
// client that started them polls their progress by the task's number.
//
// A task belongs to the connection that started it: only that connection reads its state (to
// anyone else the number is unknown). It does not belong to the connection's objects: a task
// works on a database handle and a table claim of its own, so a client that hangs up or closes
// its database does not cut a task short; the task ends whole or not at all. The outcome of a
// finished task is kept for a while (TaskLimits) so that the last poll can read it, and then
// forgotten.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "store/lock_manager.h"
#include "skllexcp.h"

namespace sk2server {

class Database;
class ServerEngine;

// "Too many server tasks.": a start beyond the limits.
inline constexpr TskResult kTooManyTasks = 9501;
// "Task could not be started": the server is stopping, or no thread could be had.
inline constexpr TskResult kTaskNotStarted = 15479;
// "Task failed": a task stopped by the server's shut-down, or one that broke off unexpectedly.
inline constexpr TskResult kTaskFailed = 15480;

enum class TaskKind : std::uint8_t { Pack = 1, IndexRebuild = 2, Restructure = 3 };

struct TaskLimits {
    // Tasks running at once, in the whole server and for one connection.
    std::size_t maxRunning = 4;
    std::size_t maxRunningPerOwner = 2;
    // Finished tasks whose outcome is kept, and for how long after they finished; beyond the
    // count the oldest outcome goes first.
    std::size_t maxKept = 64;
    std::chrono::milliseconds keepFor = std::chrono::minutes(10);
    // How long a task waits for its database file's write lock before it fails.
    std::chrono::milliseconds lockWait = std::chrono::seconds(10);
    // Rows per step of a table task (a step is where progress shows and a stop is heard).
    std::size_t batchRows = 512;
    // Test hooks, never set by the program: a pause after every step (a change of the limits
    // applies to a pause under way), and the first task number handed out.
    std::chrono::milliseconds stepDelay{0};
    std::uint32_t firstId = 1;
};

// A task's state as its owner sees it.
struct TaskStatus {
    std::uint32_t id = 0;
    TaskKind kind = TaskKind::Pack;
    std::uint64_t done = 0;  // steps done
    std::uint64_t total = 0; // steps the task will take (0 until it knows)
    bool finished = false;
    TskResult result = 0; // once finished: 0, or why the task failed

    // 0 to 100; 100 once finished successfully.
    std::uint32_t Percent() const;
};

// Given to a task's work: where it reports its progress and hears that it should stop.
class TaskControl {
public:
    virtual ~TaskControl() = default;
    virtual void Progress(std::uint64_t done, std::uint64_t total) = 0;
    virtual bool StopRequested() const = 0;
};

// The work of a task: its result is the task's. Whatever the work holds is released (its
// function object destroyed) before the task shows as finished, so that a client that saw
// the end finds the table free.
using TaskWork = std::function<TskResult(TaskControl &)>;

class TaskRegistry {
public:
    explicit TaskRegistry(TaskLimits limits = TaskLimits());
    // Stops and waits for every task.
    ~TaskRegistry();
    TaskRegistry(const TaskRegistry &) = delete;
    TaskRegistry &operator=(const TaskRegistry &) = delete;

    TaskLimits Limits() const;
    void SetLimits(const TaskLimits &limits);

    // Starts Work for Owner on a thread of its own. Id receives the task's number: never 0,
    // never $FFFFFFFF (-1 is a client's "not started"), below $80000000, and not handed out
    // again while the task is known. kTooManyTasks beyond the limits, kTaskNotStarted once
    // stopping.
    TskResult Start(OwnerId owner, TaskKind kind, TaskWork work, std::uint32_t &id);
    // The state of task Id; false when Owner knows no such task (never started, someone
    // else's, or forgotten).
    bool Status(OwnerId owner, std::uint32_t id, TaskStatus &status);
    // Tells every running task to stop, waits for all of them, and refuses new ones.
    void Stop();

    std::size_t RunningCount() const;
    // Tasks whose state is known (running or kept).
    std::size_t KnownCount() const;

private:
    struct Entry;
    class Control;

    void run(Entry *entry);
    // Drops outcomes past their time or beyond the count; the threads to join are handed back.
    void pruneLocked(std::vector<std::thread> &finishedThreads);
    std::size_t runningLocked(OwnerId owner) const;

    mutable std::mutex mutex_;
    std::condition_variable changed_; // stopping, or new limits
    TaskLimits limits_;
    std::map<std::uint32_t, std::unique_ptr<Entry>> entries_;
    std::uint32_t next_;
    bool stopping_ = false;
};

// The task registry of Engine's clients, made on first use.
TaskRegistry &TasksOf(ServerEngine &engine);
// Stops Engine's tasks (the server is stopping) and refuses new ones; their states stay.
void StopTasks(ServerEngine &engine);
// Stops Engine's tasks and forgets its registry; before the engine goes.
void ReleaseTasks(ServerEngine &engine);

// Makes the work of a pack (IndexNo ignored) or an index rebuild of table Name of the database
// Source has open, for a task: the work gets a handle of its own on Source's file and has the
// table to itself from now until it ends, so that nobody opens it meanwhile. Refused with
// kTableBusy while anyone (Source's own cursors included) has the table open or locked, and
// with the table's own codes (unknown table, read-only, no such index: IndexName when given,
// else IndexNo; 0 rebuilds every index).
TskResult PrepareTableTask(ServerEngine &engine, Database &source, std::string_view name,
                           TaskKind kind, std::string_view indexName, std::int32_t indexNo,
                           const TaskLimits &limits, TaskWork &work);
// The same for a restructure of table Name under the dictionary Stream (its stream form) and
// FieldMap (see Database::RestructureTable); both are copied.
TskResult PrepareRestructureTask(ServerEngine &engine, Database &source, std::string_view name,
                                 std::span<const std::uint8_t> stream,
                                 const std::vector<std::string> &fieldMap, const TaskLimits &limits,
                                 TaskWork &work);

} // namespace sk2server
