// The SQLite handles on the database files, shared within a limit.
#include "store/handle_pool.h"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>

#include "base/log.h"
#include "base/result_codes.h"

namespace sk2server {

namespace {

// How long a request waits for a handle when nothing bounds the wait otherwise.
constexpr std::chrono::milliseconds kDefaultAcquireWait{2000};
// The period over which a file's handles in use at once are counted to find how many free ones
// it keeps.
constexpr std::chrono::seconds kPeakPeriod{10};

// Uses lstat, so a symbolic link is identified as the link itself. The device and inode pair tells
// which file the name leads to now; false when it leads nowhere.
bool identify(const std::string &path, dev_t &device, ino_t &inode)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    device = st.st_dev;
    inode = st.st_ino;
    return true;
}

// Uses SQLite's message when the connection has a handle, else the code number, and appends the
// system error text when there is one.
std::string reasonOf(int sqliteCode, const SqlConnection &conn)
{
    std::string why = conn.Handle() ? conn.ErrorMessage() : std::string();
    if (why.empty())
        why = "SQLite error " + std::to_string(sqliteCode);
    if (int e = conn.SystemErrno(); e != 0)
        why += " (" + std::string(std::strerror(e)) + ")";
    return why;
}

} // namespace

SqlHandles::SqlHandles(HandleLimits limits, Logger logger, LogLimits log)
    : limits_(limits), logLimits_(log), logger_(logger ? std::move(logger) : Logger(LogToStderr)),
      logLimiter_(std::make_unique<LogLimiter>(3, std::chrono::seconds(60)))
{
    // With at least 2 handles, Pin's three-quarter share (2 * 3 / 4 = 1) always leaves one for
    // unpinned requests.
    limits_.maxHandles = std::max<std::size_t>(limits_.maxHandles, 2);
}

SqlHandles::~SqlHandles() = default;

void SqlHandles::Log(const std::string &path, const std::string &what, int kind)
{
    std::string line = "database " + path + ": " + what;
    // The key joins path and kind, so each kind of each file is limited on its own.
    if (logLimiter_->Allow(path + "#" + std::to_string(kind), std::chrono::steady_clock::now(),
                           line))
        logger_(line);
}

void SqlHandles::report(int sqliteCode, const SqlConnection &conn)
{
    // The kind is the low byte of the SQLite code, so extended codes of one error share a limit
    // and never clash with kinds 1000 and 1001.
    Log(conn.Path(), reasonOf(sqliteCode, conn), sqliteCode & 0xFF);
}

// Caller holds mutex_. The entry goes only with no users, no handles lent and no free handles; its
// gate, versions and identity go with it, so the next open identifies the file afresh.
void SqlHandles::forgetIfUnusedLocked(const std::string &path)
{
    auto it = files_.find(path);
    if (it != files_.end() && it->second.users == 0 && it->second.inUse == 0 &&
        it->second.free.empty())
        files_.erase(it);
}

// Caller holds mutex_. The handle moves to Closing so it closes after the lock is left; open_
// drops now, so its slot counts as free at once.
bool SqlHandles::closeOneFreeLocked(std::vector<std::unique_ptr<SqlConnection>> &closing)
{
    auto oldest = files_.end();
    for (auto it = files_.begin(); it != files_.end(); ++it)
        if (!it->second.free.empty() &&
            (oldest == files_.end() || it->second.lastUse < oldest->second.lastUse))
            oldest = it;
    if (oldest == files_.end())
        return false;
    closing.push_back(std::move(oldest->second.free.back()));
    oldest->second.free.pop_back();
    --open_;
    forgetIfUnusedLocked(oldest->first);
    return true;
}

TskResult SqlHandles::Open(const std::string &path, bool create, const Deadline &deadline,
                           std::unique_ptr<SqlConnection> &handle, std::string *error)
{
    return take(path, create, true, deadline, handle, error);
}

TskResult SqlHandles::Acquire(const std::string &path, const Deadline &deadline,
                              std::unique_ptr<SqlConnection> &handle)
{
    return take(path, false, false, deadline, handle, nullptr);
}

TskResult SqlHandles::take(const std::string &path, bool create, bool newUser,
                           const Deadline &deadline, std::unique_ptr<SqlConnection> &handle,
                           std::string *error)
{
    handle.reset();
    std::vector<std::unique_ptr<SqlConnection>> closing;
    bool opening = false;
    std::shared_ptr<WriterGate> gate;
    std::shared_ptr<TableVersions> versions;
    TskResult refused = kOk;
    {
        // Deferred because identify, a file system call, runs unlocked at the top of each pass.
        std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
        // A further request of one of the file's users takes a free handle whatever the name
        // leads to now, so the name is looked up only when no such handle is at hand.
        bool lookUp = newUser;
        for (;;) {
            // What the name leads to, looked up outside the lock, and again after every wait.
            dev_t device = 0;
            ino_t inode = 0;
            const bool identified = lookUp && identify(path, device, inode);
            lock.lock();
            // Looked up afresh after every wait: the entry may have gone meanwhile.
            File &file = files_[path];
            // An Acquire that finds no free handle or no users looks the name up and tries again;
            // forgetting first removes an entry that files_[path] may just have made.
            if (!lookUp && (file.users == 0 || file.free.empty())) {
                lookUp = true;
                forgetIfUnusedLocked(path);
                lock.unlock();
                continue;
            }
            // The name must still lead to the file that is open.
            bool same = !lookUp || (identified && device == file.device && inode == file.inode);
            if (file.known && !same && file.users == 0) {
                // Nobody has the old file open any more: the name's new file is taken now.
                for (auto &h : file.free)
                    closing.push_back(std::move(h));
                open_ -= file.free.size();
                file.free.clear();
                file.known = false;
            }
            // Moved: the name leads elsewhere while users remain. Existing users may still take a
            // free handle on the old file, but nothing new is opened.
            bool moved = file.known && !same;
            if (moved && newUser) {
                refused = kObjectNotFound;
            } else if (!file.free.empty()) {
                handle = std::move(file.free.back());
                file.free.pop_back();
            } else if (moved) {
                // A new handle would open whatever the name leads to now.
                refused = kObjectNotFound;
            } else if (open_ + opening_ < limits_.maxHandles || closeOneFreeLocked(closing)) {
                ++opening_;
                opening = true;
                if (!file.gate)
                    file.gate = std::make_shared<WriterGate>(logLimits_);
                if (!file.versions)
                    file.versions = std::make_shared<TableVersions>();
                gate = file.gate;
                versions = file.versions;
            } else if (deadline.Expired()) {
                refused = kNoFileHandles;
            } else {
                // Release, Close and a failed open notify released_. After the wait the loop looks
                // the name up again, so a spurious wakeup only costs a pass.
                forgetIfUnusedLocked(path);
                if (deadline.IsNever())
                    released_.wait(lock);
                else
                    released_.wait_until(lock, deadline.At());
                lock.unlock();
                continue;
            }
            // inUse and users count from now, before any open, so a concurrent Close or forget
            // cannot erase the entry. Example: with a peak of 6 counted at t = 0, a take after t =
            // 10 s starts a new period from the current inUse.
            if (refused == kOk) {
                ++file.inUse;
                if (newUser)
                    ++file.users;
                file.lastUse = std::chrono::steady_clock::now();
                if (file.lastUse - file.peakSince > kPeakPeriod) {
                    file.peakSince = file.lastUse;
                    file.peakInUse = 0;
                }
                file.peakInUse = std::max(file.peakInUse, file.inUse);
            } else {
                forgetIfUnusedLocked(path);
            }
            break;
        }
    }
    // Destroying these handles closes them while other threads can use the pool.
    closing.clear(); // closed outside the lock
    if (refused == kObjectNotFound) {
        Log(path,
            "moved or replaced while clients have it open: not opened again under its name "
            "until they have let it go",
            1000);
        return refused;
    }
    if (refused == kNoFileHandles) {
        Log(path,
            "no database handle free: all " + std::to_string(limits_.maxHandles) + " are in use",
            1001);
        return refused;
    }
    if (!opening)
        return kOk;

    // A new handle, opened outside the lock.
    auto conn = std::make_unique<SqlConnection>();
    conn->SetFaultReporter([this](int code, const SqlConnection &c) { report(code, c); });
    conn->SetWriterGate(gate);
    conn->SetTableVersions(versions);
    TskResult rc = conn->Open(path, create, error);
    dev_t device = 0;
    ino_t inode = 0;
    // The identity is recorded only on the first successful open, while none is known.
    bool identified = rc == kOk && identify(path, device, inode);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --opening_;
        File &file = files_[path];
        // A failed open undoes the reservation's counts; the notify below lets waiters use the
        // freed slot.
        if (rc != kOk) {
            --file.inUse;
            if (newUser)
                --file.users;
            forgetIfUnusedLocked(path);
        } else {
            // open_ grows only now; until here opening_ counted the handle.
            ++open_;
            if (identified && !file.known) {
                file.known = true;
                file.device = device;
                file.inode = inode;
            }
            handle = std::move(conn);
        }
    }
    if (rc != kOk)
        released_.notify_all();
    return rc;
}

void SqlHandles::Release(std::unique_ptr<SqlConnection> handle, bool discard)
{
    if (!handle)
        return;
    // A handle goes back only outside any transaction, with no request's deadline left.
    if (handle->InTransaction() && handle->Exec("ROLLBACK") != kOk)
        discard = true;
    if (handle->InTransaction())
        discard = true;
    handle->SetDeadline(std::nullopt);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = files_.find(handle->Path());
        bool keep = false;
        if (it != files_.end()) {
            File &file = it->second;
            // Guarded so a handle whose file count is already zero does not wrap it.
            if (file.inUse > 0)
                --file.inUse;
            file.lastUse = std::chrono::steady_clock::now();
            // Example: with maxIdlePerFile 4 and a recent peak of 7, up to 7 free handles are
            // kept.
            keep = !discard &&
                   file.free.size() < std::max(limits_.maxIdlePerFile, file.peakInUse);
            if (keep)
                file.free.push_back(std::move(handle));
            else
                forgetIfUnusedLocked(it->first);
        }
        // open_ drops also for a handle whose file has no entry any more.
        if (!keep)
            --open_;
    }
    released_.notify_all();
    // A handle not kept closes here, outside the lock.
}

// While handles are still lent the entry stays; Release forgets it once the last one comes back
// unkept.
void SqlHandles::Close(const std::string &path)
{
    std::vector<std::unique_ptr<SqlConnection>> closing;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = files_.find(path);
        if (it == files_.end())
            return;
        if (it->second.users > 0)
            --it->second.users;
        // The last user gone, the file's free handles close too: the file is left as a
        // finished SQLite file (its WAL checkpointed), as after the last close of a client.
        if (it->second.users == 0 && it->second.inUse == 0) {
            for (auto &h : it->second.free)
                closing.push_back(std::move(h));
            open_ -= it->second.free.size();
            files_.erase(it);
        }
    }
    released_.notify_all();
}

TskResult SqlHandles::Pin(OwnerId owner)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Example: 1024 handles allow 768 pinned, 2 allow 1.
    std::size_t maxPinned = std::max<std::size_t>(1, limits_.maxHandles * 3 / 4);
    // operator[] makes a zero entry; a refused owner's entry is erased so it leaves nothing
    // behind.
    std::size_t &mine = pinnedBy_[owner];
    if (pinned_ >= maxPinned || mine >= limits_.maxPinnedPerOwner) {
        if (mine == 0)
            pinnedBy_.erase(owner);
        return kTooManyTransactions;
    }
    ++mine;
    ++pinned_;
    return kOk;
}

// Takes back one pin; an owner with none is ignored.
void SqlHandles::Unpin(OwnerId owner)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pinnedBy_.find(owner);
    if (it == pinnedBy_.end())
        return;
    --pinned_;
    if (--it->second == 0)
        pinnedBy_.erase(it);
}

bool SqlHandles::InUse(const std::string &path) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = files_.find(path);
    return it != files_.end() && it->second.users > 0;
}

std::size_t SqlHandles::WritersWaiting() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t waiting = 0;
    for (const auto &[path, file] : files_)
        if (file.gate)
            waiting += file.gate->Waiting() + file.gate->Group().Waiting();
    return waiting;
}

std::size_t SqlHandles::OpenHandles() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

std::size_t SqlHandles::FreeHandles() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto &[path, file] : files_)
        n += file.free.size();
    return n;
}

std::size_t SqlHandles::Pinned() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pinned_;
}

// Closes any earlier use first. With the pool the handle comes from Open as a new user, otherwise
// a connection of its own is opened. On failure the path is cleared, so Close then leaves the pool
// alone.
TskResult PooledSql::Open(const std::string &path, bool create, const Deadline &deadline,
                          std::string *error)
{
    Close();
    path_ = path;
    TskResult rc;
    if (handles_ != nullptr) {
        rc = handles_->Open(path, create, deadline, held_, error);
    } else {
        held_ = std::make_unique<SqlConnection>();
        rc = held_->Open(path, create, error);
    }
    if (rc != kOk) {
        held_.reset();
        path_.clear();
    }
    return rc;
}

// The handle goes back before Close(path), so the pool sees nothing lent and can close the file's
// free handles when this was the last user.
void PooledSql::Close()
{
    Unpin();
    if (handles_ != nullptr && !path_.empty()) {
        handles_->Release(std::move(held_));
        handles_->Close(path_);
    }
    held_.reset();
    path_.clear();
}

// A pinned handle, or a connection of its own, stays held.
void PooledSql::Release()
{
    if (handles_ != nullptr && pinnedFor_ == 0 && held_)
        handles_->Release(std::move(held_));
}

// While pinned, a further Pin returns kOk without counting again, whatever the owner.
TskResult PooledSql::Pin(OwnerId owner)
{
    if (pinnedFor_ != 0)
        return kOk;
    if (handles_ != nullptr)
        if (TskResult rc = handles_->Pin(owner); rc != kOk)
            return rc;
    pinnedFor_ = owner;
    return kOk;
}

void PooledSql::Unpin()
{
    if (pinnedFor_ != 0 && handles_ != nullptr)
        handles_->Unpin(pinnedFor_);
    pinnedFor_ = 0;
}

// Order: a lent connection, then the held one, then a new one from the pool within the request's
// deadline or two seconds; on failure, unavailable_ carries the reason.
SqlConnection &PooledSql::Connection()
{
    if (lent_ != nullptr)
        return *lent_;
    if (held_ || path_.empty() || handles_ == nullptr)
        return held_ ? *held_ : unavailable_;
    Deadline deadline = acquireDeadline_.value_or(Deadline::In(kDefaultAcquireWait));
    TskResult rc = handles_->Acquire(path_, deadline, held_);
    if (rc == kOk)
        return *held_;
    unavailable_.SetUnavailable(rc);
    return unavailable_;
}

} // namespace sk2server
