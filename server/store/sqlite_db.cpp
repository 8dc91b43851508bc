// A small owner of one SQLite connection and its prepared statements.
#include "store/sqlite_db.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

#include "base/result_codes.h"
#include "store/mapped_reads.h"

namespace sk2server {

namespace {

// The log's size, in pages, at which a commit checkpoints it into the file (SQLite's own
// default, which the connection's commit hook takes over).
constexpr int kCheckpointPages = 1000;
// How long a checkpoint waits for the readers of the log's older pages before it leaves the
// log's restart to a later commit.
constexpr std::chrono::milliseconds kRestartWait{20};
// How long a statement stopped for holding the log back may take to let its snapshot go.
constexpr std::chrono::milliseconds kStopGrace{1000};

} // namespace

bool IsStorageFault(int code)
{
    switch (code & 0xFF) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_NOMEM:
        return true;
    default:
        return false;
    }
}

bool NamesItsCause(TskResult code)
{
    switch (code) {
    case kDiskFull:
    case kAccessDenied:
    case kDatabaseReadOnly:
    case kReadOnly:
    case kWriteFailure:
    case kCorruptFile:
    case kForeignFile:
    case kOutOfMemory:
        return true;
    default:
        return false;
    }
}

TskResult ResultFromSqlite(int code, int systemErrno)
{
    switch (code & 0xFF) {
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_PERM:
        switch (systemErrno) {
        case EACCES:
        case EPERM:
            return kAccessDenied;
        case EROFS:
            return kDatabaseReadOnly;
        case ENOSPC:
        case EDQUOT:
            return kDiskFull;
        case ENOENT:
            if ((code & 0xFF) == SQLITE_CANTOPEN)
                return kObjectNotFound;
            break;
        default:
            break;
        }
        break;
    default:
        break;
    }
    return ResultFromSqlite(code);
}

TskResult ResultFromSqlite(int code)
{
    switch (code & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
        return kOk;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return kRecordLocked;
    case SQLITE_CONSTRAINT:
        if (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY)
            return kKeyViolation;
        return kInvalidParameter;
    case SQLITE_NOMEM:
        return kOutOfMemory;
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT:
        return kCorruptFile;
    case SQLITE_NOTADB:
        return kForeignFile;
    case SQLITE_FULL:
        return kDiskFull;
    case SQLITE_PERM:
        return kAccessDenied;
    case SQLITE_READONLY:
        return kReadOnly;
    case SQLITE_IOERR:
        switch (code) {
        case SQLITE_IOERR_WRITE:
        case SQLITE_IOERR_FSYNC:
        case SQLITE_IOERR_DIR_FSYNC:
        case SQLITE_IOERR_TRUNCATE:
            return kWriteFailure;
        default:
            return kStorageFailure;
        }
    default:
        return kStorageFailure;
    }
}

Statement::~Statement()
{
    sqlite3_finalize(stmt_);
}

void Statement::BindInt(int index, std::int64_t value)
{
    sqlite3_bind_int64(stmt_, index, value);
}

void Statement::BindBlob(int index, std::span<const std::uint8_t> value)
{
    // A zero-length BLOB, not NULL: the key columns are NOT NULL and compare as bytes.
    sqlite3_bind_blob64(stmt_, index, value.empty() ? "" : static_cast<const void *>(value.data()),
                        value.size(), SQLITE_TRANSIENT);
}

void Statement::BindBlob(int index, std::string_view value)
{
    sqlite3_bind_blob64(stmt_, index, value.data() ? value.data() : "", value.size(),
                        SQLITE_TRANSIENT);
}

void Statement::BindText(int index, std::string_view value)
{
    sqlite3_bind_text64(stmt_, index, value.data() ? value.data() : "", value.size(),
                        SQLITE_TRANSIENT, SQLITE_UTF8);
}

void Statement::BindNull(int index)
{
    sqlite3_bind_null(stmt_, index);
}

int Statement::Step()
{
    int rc = sqlite3_step(stmt_);
    if (owner_ == nullptr)
        return rc;
    rc = owner_->afterStatement(rc);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        owner_->NoteFailure(rc);
    return rc;
}

void Statement::Reset()
{
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

std::int64_t Statement::ColumnInt(int index) const
{
    return sqlite3_column_int64(stmt_, index);
}

std::span<const std::uint8_t> Statement::ColumnBlob(int index) const
{
    const void *p = sqlite3_column_blob(stmt_, index);
    int n = sqlite3_column_bytes(stmt_, index);
    if (p == nullptr || n <= 0)
        return {};
    return {static_cast<const std::uint8_t *>(p), static_cast<std::size_t>(n)};
}

std::string Statement::ColumnString(int index) const
{
    const unsigned char *p = sqlite3_column_text(stmt_, index);
    int n = sqlite3_column_bytes(stmt_, index);
    return p ? std::string(reinterpret_cast<const char *>(p), static_cast<std::size_t>(n))
             : std::string();
}

bool Statement::ColumnIsNull(int index) const
{
    return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

SqlConnection::~SqlConnection()
{
    Close();
}

void SqlConnection::leaveTurn()
{
    if (holdsTurn_) {
        holdsTurn_ = false;
        gate_->Leave();
    }
}

void SqlConnection::Close()
{
    leaveTurn();
    walSeen_ = false;
    flushesItself_ = false;
    unflushed_ = 0;
    checkpointDue_ = false;
    drainDue_ = false;
    statements_.clear();
    if (db_ != nullptr) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

int SqlConnection::busyHandler(void *self, int count)
{
    auto *conn = static_cast<SqlConnection *>(self);
    if (count == 0)
        conn->firstTry_ = Deadline::Clock::now();
    // A checkpoint that waits for readers of a log past its bound stops, from time to time,
    // those that have held their snapshot longer than they may.
    if (conn->draining_)
        conn->gate_->StopLongSnapshots();
    const Deadline deadline =
        conn->deadline_.value_or(Deadline::At(conn->firstTry_ + kDefaultWait));
    if (deadline.Expired())
        return 0;
    // Short sleeps first (a commit is usually quick), then at most 20 ms at a time.
    auto pause = std::chrono::milliseconds(std::min(1 + count, 20));
    if (!deadline.IsNever())
        pause = std::min(pause, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline.At() - Deadline::Clock::now()) +
                                    std::chrono::milliseconds(1));
    std::this_thread::sleep_for(pause);
    return 1;
}

TskResult SqlConnection::Open(const std::string &path, bool create, std::string *error)
{
    Close();
    path_ = path;
    lastErrno_ = 0;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW |
                SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_PRIVATECACHE;
    if (create)
        flags |= SQLITE_OPEN_CREATE;
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags, MappedReadsVfsName());
    if (rc != SQLITE_OK) {
        if (error)
            *error = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        NoteFailure(rc);
        Close();
        return Classify(rc);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_handler(db_, &SqlConnection::busyHandler, this);
    sqlite3_wal_hook(db_, &SqlConnection::walCommitted, this);
    if (!versions_)
        versions_ = std::make_shared<TableVersions>();
    written_.clear();
    sqlite3_update_hook(db_, &SqlConnection::rowWritten, this);
    sqlite3_commit_hook(db_, &SqlConnection::committing, this);
    sqlite3_rollback_hook(db_, &SqlConnection::rolledBack, this);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    // Settings of this connection alone: nothing is written to the file.
    TskResult result = Exec("PRAGMA synchronous=FULL");
    if (result == kOk)
        result = Exec("PRAGMA foreign_keys=OFF");
    // A log that grew (while readers held it back) is cut back to this size when it starts
    // again, rather than kept at its largest for ever.
    if (result == kOk)
        result = Exec("PRAGMA journal_size_limit=" +
                      std::to_string(gate_ ? gate_->Limits().keepBytes : LogLimits{}.keepBytes));
    if (result != kOk) {
        if (error)
            *error = ErrorMessage();
        Close();
    }
    return result;
}

std::uint64_t TableVersions::Of(std::int64_t tid) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = versions_.find(tid);
    return it == versions_.end() ? 0 : it->second;
}

void TableVersions::Advance(std::int64_t tid)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++versions_[tid];
}

void SqlConnection::rowWritten(void *self, int, const char *database, const char *table,
                               long long rowid)
{
    auto *conn = static_cast<SqlConnection *>(self);
    if (std::strcmp(database, "main") != 0)
        return;
    // A table's rows live in t_<tid>; its catalogue entry (dictionary, counter, an emptied or
    // dropped table) is row tid of sk_table.
    std::int64_t tid = 0;
    if (std::strcmp(table, "sk_table") == 0) {
        tid = rowid;
    } else if (std::strncmp(table, "t_", 2) == 0) {
        const char *digits = table + 2;
        const char *end = digits + std::strlen(digits);
        if (std::from_chars(digits, end, tid).ptr != end)
            return;
    } else {
        return;
    }
    conn->written_.insert(tid);
    conn->versions_->Advance(tid);
}

void SqlConnection::advanceWritten()
{
    for (std::int64_t tid : written_)
        versions_->Advance(tid);
    written_.clear();
}

int SqlConnection::committing(void *self)
{
    static_cast<SqlConnection *>(self)->advanceWritten();
    return 0;
}

void SqlConnection::rolledBack(void *self)
{
    static_cast<SqlConnection *>(self)->advanceWritten();
}

int SqlConnection::walCommitted(void *self, sqlite3 *, const char *, int pages)
{
    auto *conn = static_cast<SqlConnection *>(self);
    conn->walSeen_ = true;
    if (conn->flushesItself_)
        conn->unflushed_ = conn->gate_->Written();
    if (conn->gate_ != nullptr ? conn->gate_->CheckpointDue(pages, kCheckpointPages)
                               : pages >= kCheckpointPages)
        conn->checkpointDue_ = true;
    if (conn->gate_ != nullptr && conn->holdsTurn_ && conn->gate_->DrainDue(pages))
        conn->drainDue_ = true;
    return SQLITE_OK;
}

int SqlConnection::afterStatement(int rc)
{
    if (unflushed_ == 0 && !holdsTurn_ && !checkpointDue_ && !drainDue_)
        return rc;
    if (InTransaction())
        return rc;
    // The turn is kept over a checkpoint.
    if (!checkpointDue_ && !drainDue_)
        leaveTurn();
    if (unflushed_ != 0) {
        const std::uint64_t commit = unflushed_;
        unflushed_ = 0;
        // The log as SQLite itself flushes it at a commit with synchronous=FULL.
        const int flushed = gate_->Durable(commit, [this] {
            sqlite3_file *log = nullptr;
            if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) !=
                    SQLITE_OK ||
                log == nullptr || log->pMethods == nullptr)
                return SQLITE_IOERR_FSYNC;
            return log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
        });
        // Written but perhaps not kept: the caller must not report it kept.
        if (flushed != SQLITE_OK && (rc == SQLITE_OK || rc == SQLITE_DONE))
            rc = flushed;
    }
    if (drainDue_ && holdsTurn_) {
        checkpointDue_ = drainDue_ = false;
        // The log has passed its bound: readers that overlap one another would keep it from
        // ever starting again while writers go on. The turn is held, so no writer of this
        // server adds to the log, while the checkpoint waits for the readers of its older pages
        // to finish; a statement that has held its snapshot longer than the limit is stopped
        // (see busyHandler). Other readers end within their requests' time-outs; should one
        // outlast the wait, the next try comes once the log has grown by its bound again.
        draining_ = true;
        gate_->BeginDrain();
        DeadlineScope wait(*this, Deadline::In(gate_->Limits().snapshotLimit + kStopGrace));
        sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
        draining_ = false;
        gate_->EndDrain();
    }
    drainDue_ = false;
    if (checkpointDue_) {
        checkpointDue_ = false;
        // Only space is at stake: a log that cannot be checkpointed now is at a later commit.
        // With the turn no writer of this server is in the way, and the log is restarted from
        // its beginning once the readers of its older pages are done: readers come and go
        // all the time, and a log they kept from restarting would grow without end. They are
        // waited for briefly; a long one leaves the restart to a later try.
        if (holdsTurn_) {
            DeadlineScope brief(*this, Deadline::In(kRestartWait));
            sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
        } else {
            sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        }
    }
    leaveTurn();
    return rc;
}

TskResult SqlConnection::BeginWrite()
{
    if (db_ == nullptr)
        return unavailable_;
    if (gate_ != nullptr && !holdsTurn_) {
        if (!gate_->Enter(deadline_.value_or(Deadline::In(kDefaultWait))))
            return ResultFromSqlite(SQLITE_BUSY);
        holdsTurn_ = true;
        // Once the file is known to keep a log, commits are written without a flush of their
        // own and flushed after the turn (afterStatement). Set outside Exec, which would end
        // the turn that has no transaction yet.
        if (walSeen_ && !flushesItself_ &&
            sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) == SQLITE_OK)
            flushesItself_ = true;
    }
    return Exec("BEGIN IMMEDIATE");
}

TskResult SqlConnection::UseWal()
{
    // Waiting for the lock while the file is being set up: a few seconds at most.
    DeadlineScope scope(*this, Deadline::In(std::chrono::seconds(5)));
    // Both settings are kept in the file. Setting them again on a file that has them would
    // still take the write lock and so wait behind any open write transaction, so they are
    // set only on a new file, or when the journal mode is not yet WAL.
    std::string pageCount;
    std::string journalMode;
    TskResult result = ReadPragma("PRAGMA page_count", pageCount);
    if (result == kOk && pageCount == "0")
        result = Exec("PRAGMA auto_vacuum=INCREMENTAL");
    if (result == kOk)
        result = ReadPragma("PRAGMA journal_mode", journalMode);
    if (result == kOk && journalMode != "wal")
        result = Exec("PRAGMA journal_mode=WAL");
    return result;
}

void SqlConnection::NoteFailure(int code)
{
    if (!IsStorageFault(code))
        return;
    int found = db_ ? sqlite3_system_errno(db_) : 0;
    switch (code & 0xFF) {
    case SQLITE_FULL:
        found = found != 0 ? found : ENOSPC;
        break;
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_PERM: {
        const std::size_t slash = path_.find_last_of('/');
        const std::string folder =
            slash == std::string::npos ? std::string(".") : path_.substr(0, slash + 1);
        struct statvfs fs {};
        if (::statvfs(folder.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY))
            found = EROFS;
        else if (::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) != 0 &&
                 (errno == EACCES || errno == EPERM))
            found = errno;
        break;
    }
    default:
        break;
    }
    lastErrno_ = found;
    if (reporter_)
        reporter_(code, *this);
}

TskResult SqlConnection::ReadPragma(const char *sql, std::string &value)
{
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            const unsigned char *text = sqlite3_column_text(stmt, 0);
            value = text ? reinterpret_cast<const char *>(text) : "";
            rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(stmt);
    if (rc == SQLITE_OK)
        return kOk;
    NoteFailure(rc);
    return Classify(rc);
}

TskResult SqlConnection::Exec(const std::string &sql)
{
    if (db_ == nullptr)
        return unavailable_;
    int rc = afterStatement(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr));
    if (rc == SQLITE_OK)
        return kOk;
    NoteFailure(rc);
    return Classify(rc);
}

TskResult SqlConnection::ExecKept(const std::string &sql)
{
    if (db_ == nullptr)
        return unavailable_;
    Statement *statement = Prepare(sql);
    if (statement == nullptr)
        return Exec(sql); // the reason of the failure, as a run gives it
    StatementUse use(*statement);
    // Step has ended the writer's turn or waited for the commit to be durable, and noted a
    // failure, as Exec does.
    const int rc = use->Step();
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? kOk : Classify(rc);
}

Statement *SqlConnection::Prepare(const std::string &sql)
{
    if (db_ == nullptr)
        return nullptr;
    auto it = statements_.find(sql);
    if (it != statements_.end())
        return it->second.get();
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK || stmt == nullptr) {
        sqlite3_finalize(stmt);
        NoteFailure(rc);
        return nullptr;
    }
    auto owned = std::make_unique<Statement>(this, stmt);
    Statement *result = owned.get();
    statements_.emplace(sql, std::move(owned));
    return result;
}

void SqlConnection::ForgetStatements()
{
    statements_.clear();
}

bool SqlConnection::InTransaction() const
{
    return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

std::int64_t SqlConnection::LastInsertRowId() const
{
    return db_ ? sqlite3_last_insert_rowid(db_) : 0;
}

std::int64_t SqlConnection::Changes() const
{
    return db_ ? sqlite3_changes64(db_) : 0;
}

std::string SqlConnection::ErrorMessage() const
{
    return db_ ? sqlite3_errmsg(db_) : std::string("no database");
}

} // namespace sk2server
