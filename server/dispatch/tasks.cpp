// Server-side tasks: the registry of running and finished tasks, and the table tasks (pack,
// index rebuild) it runs.
#include "dispatch/tasks.h"

#include <algorithm>
#include <new>
#include <string>
#include <system_error>

#include "base/result_codes.h"
#include "dispatch/server_engine.h"
#include "store/storage.h"

namespace sk2server {

namespace {

using Clock = std::chrono::steady_clock;

// Task numbers stay positive as a client's signed 32-bit value: -1 means "not started" there.
constexpr std::uint32_t kLastId = 0x7FFFFFFF;

// What a table task holds: a connection identity and a handle on the database file of its own,
// and (through that identity) the claim on its table. All of it goes when the task's work is
// released.
struct TableJob {
    TableJob(ServerEngine &engine, std::uint32_t fileId)
        : engine(engine), owner(engine.Connect()),
          db(std::make_unique<Database>(engine.Locks(), fileId, owner, false, &engine.Handles()))
    {
    }
    ~TableJob()
    {
        db.reset();
        engine.Disconnect(owner); // the table's claim with it
    }
    TableJob(const TableJob &) = delete;
    TableJob &operator=(const TableJob &) = delete;

    ServerEngine &engine;
    OwnerId owner;
    std::unique_ptr<Database> db;
    std::string table;
};

std::mutex &RegistriesMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<const ServerEngine *, std::unique_ptr<TaskRegistry>> &Registries()
{
    static std::map<const ServerEngine *, std::unique_ptr<TaskRegistry>> registries;
    return registries;
}

} // namespace

std::uint32_t TaskStatus::Percent() const
{
    if (finished && result == kOk)
        return 100;
    if (total == 0)
        return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(100, done * 100 / total));
}

struct TaskRegistry::Entry {
    std::uint32_t id = 0;
    OwnerId owner = 0;
    TaskKind kind = TaskKind::Pack;
    TaskWork work;
    std::thread thread;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool finished = false;
    TskResult result = kOk;
    Clock::time_point finishedAt{};
};

class TaskRegistry::Control : public TaskControl {
public:
    Control(TaskRegistry &registry, Entry &entry) : registry_(registry), entry_(entry) {}

    void Progress(std::uint64_t done, std::uint64_t total) override
    {
        std::unique_lock<std::mutex> lock(registry_.mutex_);
        entry_.done = done;
        entry_.total = total;
        // The pause follows the limits as they change, so that a test can hold a task and
        // let it go; a stop cuts it short.
        const auto start = Clock::now();
        while (!registry_.stopping_ && registry_.limits_.stepDelay.count() > 0 &&
               Clock::now() - start < registry_.limits_.stepDelay)
            registry_.changed_.wait_until(lock, start + registry_.limits_.stepDelay);
    }

    bool StopRequested() const override
    {
        std::lock_guard<std::mutex> lock(registry_.mutex_);
        return registry_.stopping_;
    }

private:
    TaskRegistry &registry_;
    Entry &entry_;
};

TaskRegistry::TaskRegistry(TaskLimits limits)
    : limits_(limits), next_(limits.firstId == 0 || limits.firstId > kLastId ? 1 : limits.firstId)
{
}

TaskRegistry::~TaskRegistry()
{
    Stop();
}

TaskLimits TaskRegistry::Limits() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return limits_;
}

void TaskRegistry::SetLimits(const TaskLimits &limits)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A new first number restarts the count there; the same one leaves the count alone.
    if (limits.firstId != limits_.firstId && limits.firstId != 0 && limits.firstId <= kLastId)
        next_ = limits.firstId;
    limits_ = limits;
    changed_.notify_all();
}

std::size_t TaskRegistry::runningLocked(OwnerId owner) const
{
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [owner](const auto &e) {
            return !e.second->finished && (owner == 0 || e.second->owner == owner);
        }));
}

void TaskRegistry::pruneLocked(std::vector<std::thread> &finishedThreads)
{
    const auto now = Clock::now();
    auto drop = [&](std::map<std::uint32_t, std::unique_ptr<Entry>>::iterator it) {
        // A finished task's thread has nothing left to do but return.
        if (it->second->thread.joinable())
            finishedThreads.push_back(std::move(it->second->thread));
        return entries_.erase(it);
    };
    std::size_t kept = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second->finished && now - it->second->finishedAt >= limits_.keepFor) {
            it = drop(it);
        } else {
            kept += it->second->finished ? 1 : 0;
            ++it;
        }
    }
    while (kept > limits_.maxKept) {
        auto oldest = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->second->finished &&
                (oldest == entries_.end() || it->second->finishedAt < oldest->second->finishedAt))
                oldest = it;
        drop(oldest);
        --kept;
    }
}

TskResult TaskRegistry::Start(OwnerId owner, TaskKind kind, TaskWork work, std::uint32_t &id)
{
    id = 0;
    if (!work)
        return kInvalidParameter;
    std::vector<std::thread> finishedThreads;
    TskResult rc = kOk;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pruneLocked(finishedThreads);
        if (stopping_)
            rc = kTaskNotStarted;
        else if (runningLocked(0) >= limits_.maxRunning ||
                 runningLocked(owner) >= limits_.maxRunningPerOwner)
            rc = kTooManyTasks;
        if (rc == kOk) {
            // The known tasks are few (bounded by the limits), so a free number is near.
            std::uint32_t candidate = 0;
            while (candidate == 0 || entries_.count(candidate) != 0) {
                candidate = next_;
                next_ = next_ >= kLastId ? 1 : next_ + 1;
            }
            auto entry = std::make_unique<Entry>();
            entry->id = candidate;
            entry->owner = owner;
            entry->kind = kind;
            entry->work = std::move(work);
            Entry *raw = entry.get();
            entries_[candidate] = std::move(entry);
            try {
                raw->thread = std::thread(&TaskRegistry::run, this, raw);
                id = candidate;
            } catch (const std::system_error &) {
                entries_.erase(candidate);
                rc = kTaskNotStarted;
            }
        }
    }
    for (std::thread &t : finishedThreads)
        t.join();
    return rc;
}

void TaskRegistry::run(Entry *entry)
{
    Control control(*this, *entry);
    TskResult rc = kTaskFailed;
    try {
        rc = entry->work(control);
    } catch (const std::bad_alloc &) {
        rc = kOutOfMemory;
    } catch (const EskException &e) {
        rc = e.ErrorCode() != 0 ? e.ErrorCode() : kTaskFailed;
    } catch (...) {
        rc = kTaskFailed;
    }
    // What the work holds (a database handle, the table's claim) goes before anyone can see
    // the task as finished. Only this thread touches the work once it runs.
    entry->work = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    entry->finished = true;
    entry->result = rc;
    entry->finishedAt = Clock::now();
}

bool TaskRegistry::Status(OwnerId owner, std::uint32_t id, TaskStatus &status)
{
    std::vector<std::thread> finishedThreads;
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pruneLocked(finishedThreads);
        auto it = entries_.find(id);
        if (it != entries_.end() && it->second->owner == owner) {
            const Entry &e = *it->second;
            status.id = e.id;
            status.kind = e.kind;
            status.done = e.done;
            status.total = e.total;
            status.finished = e.finished;
            status.result = e.result;
            known = true;
        }
    }
    for (std::thread &t : finishedThreads)
        t.join();
    return known;
}

void TaskRegistry::Stop()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (auto &[id, entry] : entries_)
            if (entry->thread.joinable())
                threads.push_back(std::move(entry->thread));
    }
    changed_.notify_all();
    for (std::thread &t : threads)
        t.join();
}

std::size_t TaskRegistry::RunningCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return runningLocked(0);
}

std::size_t TaskRegistry::KnownCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

TaskRegistry &TasksOf(ServerEngine &engine)
{
    std::lock_guard<std::mutex> lock(RegistriesMutex());
    std::unique_ptr<TaskRegistry> &registry = Registries()[&engine];
    if (!registry)
        registry = std::make_unique<TaskRegistry>();
    return *registry;
}

void StopTasks(ServerEngine &engine)
{
    TaskRegistry *registry = nullptr;
    {
        std::lock_guard<std::mutex> lock(RegistriesMutex());
        auto it = Registries().find(&engine);
        if (it != Registries().end())
            registry = it->second.get();
    }
    if (registry != nullptr)
        registry->Stop();
}

void ReleaseTasks(ServerEngine &engine)
{
    std::unique_ptr<TaskRegistry> registry;
    {
        std::lock_guard<std::mutex> lock(RegistriesMutex());
        auto it = Registries().find(&engine);
        if (it == Registries().end())
            return;
        registry = std::move(it->second);
        Registries().erase(it);
    }
    registry.reset(); // stops and joins its tasks
}

namespace {

// What a table task does to its table, on the task's own handle.
using TableTaskJob =
    std::function<TskResult(Database &db, const std::string &table, const MaintenanceHooks &)>;

// The checks every table task passes before it starts; Info receives the table.
TskResult CheckTableTask(Database &source, std::string_view name,
                         std::shared_ptr<const TableInfo> &info)
{
    if (!IsValidTableName(name))
        return kInvalidParameter;
    if (source.ReadOnly())
        return kReadOnly;
    // The task's transaction would wait for the one the client holds open, while the client
    // waits for the task.
    if (source.InTransaction())
        return kTransactionActive;
    if (TskResult rc = source.LoadTable(name, info); rc != kOk)
        return rc;
    return info->readOnly ? kReadOnly : kOk;
}

TskResult PrepareTableJob(ServerEngine &engine, Database &source, const TableInfo &info,
                          TableTaskJob run, const TaskLimits &limits, TaskWork &work)
{
    auto job = std::make_shared<TableJob>(engine, source.FileId());
    // The table is the task's alone until it ends: nobody opens, locks, renames or deletes it
    // meanwhile, and nobody may have it open now. Claimed first: a refusal costs nothing then.
    LockManager &locks = engine.Locks();
    HolderId claim = locks.NewHolder(job->owner);
    if (TskResult rc = locks.Open(source.TableKey(info.name), Requester{claim, 0}, true); rc != kOk)
        return rc;
    // The client's own hold on the file (an exclusive open of the database) does not keep its
    // task out.
    if (TskResult rc = job->db->Open(source.Path(), false, nullptr, source.Holder()); rc != kOk)
        return rc;
    job->table = info.name;
    MaintenanceHooks base;
    base.batchRows = limits.batchRows;
    base.lockWait = limits.lockWait;
    work = [job, run, base](TaskControl &control) -> TskResult {
        MaintenanceHooks hooks = base;
        hooks.report = [&control](std::uint64_t done, std::uint64_t total) {
            control.Progress(done, total);
        };
        hooks.stop = [&control] { return control.StopRequested(); };
        return run(*job->db, job->table, hooks);
    };
    return kOk;
}

} // namespace

TskResult PrepareTableTask(ServerEngine &engine, Database &source, std::string_view name,
                           TaskKind kind, std::string_view indexName, std::int32_t indexNo,
                           const TaskLimits &limits, TaskWork &work)
{
    work = nullptr;
    std::shared_ptr<const TableInfo> info;
    if (TskResult rc = CheckTableTask(source, name, info); rc != kOk)
        return rc;
    std::int32_t index = 0;
    if (kind == TaskKind::IndexRebuild) {
        index = indexName.empty() ? indexNo : info->dict->GetIndexFromName(indexName);
        if (index < 0 || index >= info->dict->IndexCount())
            return kIndexNotFound;
    }
    auto run = [kind, index](Database &db, const std::string &table,
                             const MaintenanceHooks &hooks) {
        return kind == TaskKind::Pack ? db.PackTable(table, hooks)
                                      : db.RebuildIndexes(table, index, hooks);
    };
    return PrepareTableJob(engine, source, *info, run, limits, work);
}

TskResult PrepareRestructureTask(ServerEngine &engine, Database &source, std::string_view name,
                                 std::span<const std::uint8_t> stream,
                                 const std::vector<std::string> &fieldMap, const TaskLimits &limits,
                                 TaskWork &work)
{
    work = nullptr;
    std::shared_ptr<const TableInfo> info;
    if (TskResult rc = CheckTableTask(source, name, info); rc != kOk)
        return rc;
    auto run = [dictionary = std::vector<std::uint8_t>(stream.begin(), stream.end()),
                fieldMap](Database &db, const std::string &table, const MaintenanceHooks &hooks) {
        return db.RestructureTable(table, dictionary, fieldMap, hooks);
    };
    return PrepareTableJob(engine, source, *info, run, limits, work);
}

} // namespace sk2server
