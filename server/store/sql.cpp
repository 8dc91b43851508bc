// SQL statements over one open database, and the tables their results live in.
#include "store/sql.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/result_codes.h"
#include "store/blobs.h"
#include "store/sql_functions.h"
#include "store/sql_program.h"
#include "store/sql_tables.h"
#include "store/sql_values.h"
#include "win/CodePage.h"

namespace sk2server {

namespace {

// SQLite virtual-machine steps between two looks at the clock.
constexpr int kProgressSteps = 1000;
// The name of a result's table in its own database.
constexpr const char *kResultTable = "Result";
// A result's records live in blocks of this size; a record must fit one.
constexpr std::uint32_t kResultBlockSize = 65536;
// Result texts up to this many characters become string fields, longer ones memos.
constexpr std::size_t kMaxStringColumn = 255;
const char *const kOutOfMemoryMessage =
    "The server's memory for SQL statements and their results is used up";

// The message of a statement whose temporary files the disk budget refused.
std::string diskUsedUpMessage(const SqlDiskLimits &limits)
{
    auto mib = [](std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; };
    return "The server's temporary disk for SQL statements is used up: what one statement sorts, "
           "groups or keeps aside may take " +
           mib(limits.perStatement) + " of temporary files, all statements together " +
           mib(limits.total);
}

// Result databases are private to their cursors; their lock keys stay clear of the engine's,
// which count up from 1.
std::atomic<std::uint32_t> nextResultFileId{0x80000000u};

std::string ansi(std::string_view utf8)
{
    return Utf8ToAnsi(utf8);
}

// SQL's own tables (its schema and table-valued functions), as opposed to the database's.
bool isSqlOwnTable(const char *name)
{
    return sqlite3_strnicmp(name, "sqlite_", 7) == 0 || sqlite3_strnicmp(name, "pragma_", 7) == 0 ||
           sqlite3_stricmp(name, "json_each") == 0 || sqlite3_stricmp(name, "json_tree") == 0;
}

// The first of INSERT, REPLACE, UPDATE and DELETE that Text uses as a word (outside literals,
// quoted names and comments): the change a statement makes when SQL refuses it before asking
// the authorizer. SQLite's action code, or 0.
int changeVerbOf(std::string_view text)
{
    for (const SqlWord &word : SqlWordsOf(text)) {
        if (word.quoted)
            continue;
        if (sqlite3_stricmp(word.text.c_str(), "INSERT") == 0 ||
            sqlite3_stricmp(word.text.c_str(), "REPLACE") == 0)
            return SQLITE_INSERT;
        if (sqlite3_stricmp(word.text.c_str(), "UPDATE") == 0)
            return SQLITE_UPDATE;
        if (sqlite3_stricmp(word.text.c_str(), "DELETE") == 0)
            return SQLITE_DELETE;
    }
    return 0;
}

// What a refused action is, for the user.
struct Refusal {
    TskResult code;
    const char *what;
};

Refusal refusalOf(int action)
{
    switch (action) {
    case SQLITE_INSERT:
        return {kSqlNoInsert, "INSERT statements are not allowed"};
    case SQLITE_UPDATE:
        return {kSqlNoUpdate, "UPDATE statements are not allowed"};
    case SQLITE_DELETE:
        return {kSqlNoDelete, "DELETE statements are not allowed"};
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TEMP_INDEX:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_DROP_TEMP_TRIGGER:
    case SQLITE_DROP_TEMP_VIEW:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_VIEW:
    case SQLITE_ALTER_TABLE:
    case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_VTABLE:
    case SQLITE_REINDEX:
    case SQLITE_ANALYZE:
        return {kSqlNoDefinition, "Data definition statements are not allowed"};
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
        return {kSqlNoTransaction, "Transaction statements are not allowed"};
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
        return {kSqlOnlySelect, "ATTACH and DETACH are not allowed"};
    case SQLITE_PRAGMA:
        return {kSqlOnlySelect, "PRAGMA statements are not allowed"};
    default:
        return {kSqlOnlySelect, "Only SELECT statements are allowed"};
    }
}

// The values of a result as they came, one row after the other: per value a kind byte, then 8
// bytes of an integer or a real, or a 32-bit length and the bytes of a text or BLOB. What they
// take is counted to the statement's account.
class RowStore {
public:
    explicit RowStore(SqlMemoryAccount &account) : account_(account) {}
    ~RowStore() { account_.Give(taken_); }
    RowStore(const RowStore &) = delete;
    RowStore &operator=(const RowStore &) = delete;

    // False when the account has no room for the value.
    bool Add(sqlite3_stmt *stmt, int column)
    {
        switch (sqlite3_column_type(stmt, column)) {
        case SQLITE_INTEGER:
            return put(SqlValue::Kind::Integer, sqlite3_column_int64(stmt, column));
        case SQLITE_FLOAT: {
            const double r = sqlite3_column_double(stmt, column);
            std::int64_t bits;
            std::memcpy(&bits, &r, 8);
            return put(SqlValue::Kind::Real, bits);
        }
        case SQLITE_TEXT: {
            const auto *p = sqlite3_column_text(stmt, column);
            return putBytes(SqlValue::Kind::Text, p, sqlite3_column_bytes(stmt, column));
        }
        case SQLITE_BLOB: {
            const void *p = sqlite3_column_blob(stmt, column);
            return putBytes(SqlValue::Kind::Blob, p, sqlite3_column_bytes(stmt, column));
        }
        default:
            if (!reserve(1))
                return false;
            data_.push_back(static_cast<std::uint8_t>(SqlValue::Kind::Null));
            return true;
        }
    }
    std::size_t Size() const { return data_.size(); }
    std::size_t Taken() const { return taken_; }

    // Reads the value at Position into Value and moves past it.
    void Next(std::size_t &position, SqlValue &value) const
    {
        value.kind = static_cast<SqlValue::Kind>(data_[position++]);
        switch (value.kind) {
        case SqlValue::Kind::Integer:
            std::memcpy(&value.integer, &data_[position], 8);
            position += 8;
            break;
        case SqlValue::Kind::Real:
            std::memcpy(&value.real, &data_[position], 8);
            position += 8;
            break;
        case SqlValue::Kind::Text:
        case SqlValue::Kind::Blob: {
            std::uint32_t n = 0;
            std::memcpy(&n, &data_[position], 4);
            position += 4;
            value.bytes.assign(reinterpret_cast<const char *>(&data_[position]), n);
            position += n;
            break;
        }
        case SqlValue::Kind::Null:
            break;
        }
    }

private:
    // Room for More bytes; the store grows by doubling, and what it grows by is taken first.
    bool reserve(std::size_t more)
    {
        const std::size_t capacity = data_.capacity();
        if (data_.size() + more <= capacity)
            return true;
        const std::size_t wanted = std::max({data_.size() + more, capacity * 2, kFirstBlock});
        if (!account_.Take(wanted - taken_))
            return false;
        const std::size_t before = taken_;
        taken_ = wanted;
        try {
            data_.reserve(wanted);
        } catch (const std::bad_alloc &) {
            account_.Give(wanted - before);
            taken_ = before;
            return false;
        }
        return true;
    }
    bool put(SqlValue::Kind kind, std::int64_t v)
    {
        if (!reserve(9))
            return false;
        data_.push_back(static_cast<std::uint8_t>(kind));
        const std::size_t at = data_.size();
        data_.resize(at + 8);
        std::memcpy(&data_[at], &v, 8);
        return true;
    }
    bool putBytes(SqlValue::Kind kind, const void *p, int n)
    {
        const auto length = static_cast<std::uint32_t>(std::max(n, 0));
        if (!reserve(std::size_t{5} + length))
            return false;
        data_.push_back(static_cast<std::uint8_t>(kind));
        const std::size_t at = data_.size();
        data_.resize(at + 4 + length);
        std::memcpy(&data_[at], &length, 4);
        if (length > 0)
            std::memcpy(&data_[at + 4], p, length);
        return true;
    }

    static constexpr std::size_t kFirstBlock = 64 * 1024;
    SqlMemoryAccount &account_;
    std::size_t taken_ = 0; // from the account: what the store last grew to
    std::vector<std::uint8_t> data_;
};

// One column of a result: the field it comes from, when it names one, what its values were,
// and the field it becomes.
struct ResultColumn {
    std::string name; // ANSI

    bool hasOrigin = false;
    bool originFits = true; // every value converts into the origin's type
    TskFieldType originType = sktInt32;
    std::uint32_t originUnits = 0;
    std::uint32_t originDecimals = 0;
    std::uint32_t originLength = 0;

    bool sawInteger = false, sawReal = false, sawText = false, sawBlob = false;
    std::int64_t minInteger = 0, maxInteger = 0;
    std::size_t longestText = 0; // ANSI characters, numbers in their text form included

    TskFieldType type = sktInt32;
    std::uint32_t units = 0;
    std::uint32_t decimals = 0;
};

bool isMemoType(TskFieldType type)
{
    return type == sktBLOBMemo || type == sktBLOBFmtMemo;
}

// Long texts are converted and stored a piece at a time, so that a stop is noticed between.
constexpr std::size_t kPiece = std::size_t{1} << 20;

// The length of a text in ANSI as far as the choice of its column's type needs it: beyond
// kMaxStringColumn it is a memo, whatever its length.
std::size_t ansiWidth(const std::string &utf8)
{
    // A character takes at most 4 bytes of UTF-8 and 1 of ANSI.
    if (utf8.size() > 4 * (kMaxStringColumn + 1))
        return kMaxStringColumn + 1;
    return ansi(utf8).size();
}

// The bytes a BLOB field of a result receives for Value, into Out; False when Stop said so
// before they were all converted.
bool blobBytesOf(TskFieldType type, const SqlValue &value, const std::function<bool()> &stop,
                 std::string &out)
{
    switch (value.kind) {
    case SqlValue::Kind::Text:
        if (!isMemoType(type)) {
            out = value.bytes;
            return true;
        }
        out.clear();
        for (std::size_t at = 0; at < value.bytes.size();) {
            if (stop())
                return false;
            std::size_t end = std::min(value.bytes.size(), at + kPiece);
            while (end < value.bytes.size() &&
                   (static_cast<unsigned char>(value.bytes[end]) & 0xC0) == 0x80)
                ++end;
            out += ansi(std::string_view(value.bytes).substr(at, end - at));
            at = end;
        }
        return true;
    case SqlValue::Kind::Blob:
        out = value.bytes;
        return true;
    default:
        out = SqlNumberText(value);
        return true;
    }
}

// The field type a column of values without a usable origin takes.
void inferType(ResultColumn &c)
{
    c.units = 0;
    c.decimals = 0;
    if (c.sawBlob) {
        c.type = sktBLOB;
    } else if (c.sawText) {
        if (c.longestText > kMaxStringColumn) {
            c.type = sktBLOBMemo;
        } else {
            c.type = sktNullString;
            c.units = static_cast<std::uint32_t>(std::max<std::size_t>(c.longestText, 1));
        }
    } else if (c.sawReal) {
        c.type = sktDouble;
    } else if (c.sawInteger && (c.minInteger < INT32_MIN || c.maxInteger > INT32_MAX)) {
        c.type = sktComp;
    } else {
        c.type = sktInt32;
    }
}

// Unique field names for a result's columns, given in the order of the columns: a name taken
// already (whatever the case of its letters) takes the first free suffix "_2", "_3", ... Each
// name costs a few look-ups, however many columns share it.
class FieldNames {
public:
    // The name of the column numbered Column (from 0), named Name (UTF-8; null: none).
    std::string Next(const char *name, int column)
    {
        std::string base = name ? ansi(name) : std::string();
        if (base.empty())
            base = "COLUMN" + std::to_string(column + 1);
        base = base.substr(0, skMaxNameLength);
        std::string candidate = base;
        int &suffix = nextSuffix_.try_emplace(folded(base), 2).first->second;
        while (!used_.insert(folded(candidate)).second) {
            const std::string tail = "_" + std::to_string(suffix++);
            candidate = base.substr(0, skMaxNameLength - tail.size()) + tail;
        }
        return candidate;
    }

private:
    static std::string folded(std::string name)
    {
        for (char &ch : name)
            if (ch >= 'a' && ch <= 'z')
                ch = static_cast<char>(ch - 'a' + 'A');
        return name;
    }

    std::set<std::string> used_;            // folded
    std::map<std::string, int> nextSuffix_; // per folded base: the first suffix not yet tried
};

} // namespace

// A result's own database and the account its memory is counted to. The last cursor on the
// result frees both.
struct ResultStore {
    SqlMemoryAccountPtr account;
    std::unique_ptr<Database> db;

    ~ResultStore()
    {
        db.reset();
        const std::size_t held = account->Peak();
        account.reset();
        ReturnFreedMemory(held);
    }
};

struct SqlStatement::Impl {
    Impl(Database &database, std::int32_t timeout, SqlServices &sqlServices)
        : db(database), timeoutMs(timeout), services(sqlServices), source(db),
          account(services.Budget().Open(db.Owner())), disk(services.Disk().Open())
    {
    }
    ~Impl()
    {
        closeConnection();
        ReturnFreedMemory(account->Peak());
    }

    Database &db;
    std::int32_t timeoutMs;
    SqlServices &services;
    SqlSource source;
    // What the statement's connection and its runs hold, in memory and in temporary files.
    SqlMemoryAccountPtr account;
    SqlDiskAccountPtr disk;
    sqlite3 *conn = nullptr;
    sqlite3_stmt *stmt = nullptr;
    std::string text; // ANSI, as prepared

    // What the authorizer saw while the statement was prepared.
    bool refused = false;
    Refusal refusal{kOk, ""};
    std::string refusedDetail;
    std::set<std::string> tablesRead; // UTF-8
    struct TableVersion {
        std::string name; // ANSI
        std::int64_t tid = 0;
        std::uint32_t generation = 0;
    };
    std::vector<TableVersion> versions;

    std::vector<SqlValue> params;
    bool paramsSet = false;
    // What one stretch of the statement's program may cost (sql_program.h), and the longest
    // value the execution in progress may hold.
    std::uint64_t straightWork = kSqlUnboundedWork;
    std::uint32_t valueBound = kSqlMaxValueLength;

    // The run in progress (a preparation or an execution): its deadline and its watch.
    std::optional<Deadline> deadline;
    SqlWatchdog::Run *run = nullptr;
    bool timedOut = false;
    // What our functions poll while they work.
    const SqlStopCheck stopCheck = [this] { return mustStop(); };

    bool mustStop() const
    {
        return (run != nullptr && run->Stopped()) || (deadline && deadline->Expired());
    }

    // The message of a run that was stopped.
    const char *stoppedMessage() const
    {
        if (run != nullptr && run->ForShutdown())
            return "The server is stopping";
        if (run != nullptr && run->ForLog())
            return "The query read one state of the database for longer than others' writes "
                   "allow, and was stopped";
        return "The query ran out of time and was stopped";
    }

    void closeConnection()
    {
        if (stmt) {
            sqlite3_finalize(stmt);
            stmt = nullptr;
        }
        if (conn) {
            if (run != nullptr)
                run->Watch(nullptr);
            sqlite3_close_v2(conn);
            conn = nullptr;
        }
    }

    // The earlier of Deadline and the end of the statement's time-out from now.
    Deadline limit(const Deadline &deadline) const
    {
        if (timeoutMs <= 0)
            return deadline;
        const Deadline own = Deadline::In(std::chrono::milliseconds(timeoutMs));
        return own.At() < deadline.At() ? own : deadline;
    }

    // The longest value a run that must end by Until may hold: SQLite does much of its work
    // (comparisons, lengths, texts turned into numbers) without allocating and looks at the
    // clock only where its program loops, so a row's values are kept short enough for the
    // operations between two looks to end within the time left.
    std::uint32_t boundFor(const Deadline &until) const
    {
        if (until.IsNever())
            return kSqlMaxValueLength;
        return SqlValueBoundFor(straightWork, until.At() - Deadline::Clock::now(),
                                kSqlMaxValueLength);
    }

    // Why a value was too long, when it was the run's own bound that it passed.
    std::string tooLongMessage(std::string what) const
    {
        if (valueBound >= kSqlMaxValueLength)
            return what;
        return what + ": this statement may take values of " + std::to_string(valueBound) +
               " bytes at most, as it does too much work in one row for its time-out (a "
               "longer time-out, or fewer terms, allow longer values)";
    }

    // Prepares Text watched by Watch, which stops it at its deadline or the server's stop:
    // preparing can cost far more than the text's length (common table expressions that each
    // repeat the one before twice grow exponentially as SQL folds them into one another).
    // Once stopped, SQLite's allocations for it fail, and it answers kSqlTimedOut.
    TskResult prepareWatched(std::string_view ansiText, SqlWatchdog::Run &watch,
                             std::string &message)
    {
        run = &watch;
        TskResult rc;
        {
            SqlStopScope stopping(&watch.StopFlag());
            SqlDiskScope files(&disk);
            rc = prepare(ansiText, message);
        }
        // From here on the run interrupts nothing: a stop that came while SQL prepared fails the
        // preparation, whatever SQLite made of it.
        watch.Watch(nullptr);
        if (watch.Stopped()) {
            message = stoppedMessage();
            closeConnection();
            rc = kSqlTimedOut;
        }
        run = nullptr;
        return rc;
    }

    static int authorize(void *self, int action, const char *a, const char *b, const char *schema,
                         const char *)
    {
        auto &s = *static_cast<Impl *>(self);
        switch (action) {
        case SQLITE_SELECT:
        case SQLITE_RECURSIVE:
            return SQLITE_OK;
        case SQLITE_READ:
            // Besides the database's tables a statement reads only what it makes itself
            // (common table expressions); SQL's own tables stay out of reach.
            if (!a || isSqlOwnTable(a))
                return s.refuse({kSqlUnknownTable, "Only the database's own tables can be read"},
                                a ? std::string(a) : std::string());
            if (s.source.Find(a) && (!schema || std::strcmp(schema, "temp") == 0))
                s.tablesRead.insert(a);
            return SQLITE_OK;
        case SQLITE_INSERT:
        case SQLITE_DELETE:
        case SQLITE_UPDATE:
            // Changes to the schema tables: a definition, or SQL setting up one of its own
            // table-valued functions.
            if (a && isSqlOwnTable(a))
                return s.refuse(
                    action == SQLITE_UPDATE
                        ? Refusal{kSqlUnknownTable, "Only the database's own tables can be read"}
                        : refusalOf(SQLITE_CREATE_TABLE),
                    std::string());
            return s.refuse(refusalOf(action), std::string());
        case SQLITE_FUNCTION:
            if (b && sqlite3_stricmp(b, "load_extension") == 0)
                return s.refuse({kSqlOnlySelect, "Extensions cannot be loaded"}, std::string());
            // Only the functions offered: the others can reach into the server itself, or
            // work longer than a statement's time-out allows.
            if (!b || !IsOfferedSqlFunction(b))
                return s.refuse({kSqlInvalidStatement, "This function cannot be used"},
                                b ? std::string(b) : std::string());
            return SQLITE_OK;
        default:
            return s.refuse(refusalOf(action), std::string());
        }
    }

    int refuse(Refusal what, std::string detail)
    {
        if (!refused) {
            refused = true;
            refusal = what;
            refusedDetail = std::move(detail);
        }
        return SQLITE_DENY;
    }

    static int progress(void *self)
    {
        auto &s = *static_cast<Impl *>(self);
        if (s.mustStop()) {
            s.timedOut = true;
            return 1;
        }
        return 0;
    }

    // Opens the statement's connection and declares the tables Utf8Text names, with the
    // statement's memory counted.
    TskResult openConnection(const std::string &utf8Text, std::string &message)
    {
        closeConnection();
        const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
        const int opened = sqlite3_open_v2(":memory:", &conn, flags, SqlTempVfsName());
        if (run != nullptr && conn != nullptr)
            run->Watch(conn);
        if (opened != SQLITE_OK) {
            message = account->Refused() ? kOutOfMemoryMessage
                      : conn             ? sqlite3_errmsg(conn)
                                         : "SQL cannot start";
            closeConnection();
            return kOutOfMemory;
        }
        sqlite3_db_config(conn, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        sqlite3_db_config(conn, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
        sqlite3_db_config(conn, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
        // The two-argument fts3_tokenizer() hands out and takes addresses inside the server.
        sqlite3_db_config(conn, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
        sqlite3_db_config(conn, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
        sqlite3_db_config(conn, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
        // A double-quoted name is always a name, never a text that happens to look like one.
        sqlite3_db_config(conn, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
        sqlite3_db_config(conn, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
        // Temporary data (sorting, grouping, distinct values, materialized subqueries) beyond
        // a few megabytes (SQLite's page cache of a temporary table, the memory of a sorter)
        // goes to temporary files, counted to the statement's part of the server's temporary
        // disk (sql_temp_files.h). A sort that spills also sorts in pieces of that size, each
        // within a step of the program, where a sort held in memory whole would be one step
        // as long as its rows are many (no look at the clock, no stop in between).
        if (sqlite3_exec(conn, "PRAGMA temp_store = FILE", nullptr, nullptr, nullptr) !=
            SQLITE_OK) {
            message = account->Refused() ? kOutOfMemoryMessage : sqlite3_errmsg(conn);
            closeConnection();
            return kOutOfMemory;
        }
        sqlite3_limit(conn, SQLITE_LIMIT_ATTACHED, 0);
        sqlite3_limit(conn, SQLITE_LIMIT_LENGTH, static_cast<int>(kSqlMaxValueLength));
        sqlite3_limit(conn, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, kSqlMaxPatternLength);
        // Sorting stays on the statement's thread, where its memory is counted and its time
        // watched.
        sqlite3_limit(conn, SQLITE_LIMIT_WORKER_THREADS, 0);
        if (!RegisterSqlFunctions(conn, &stopCheck)) {
            message = account->Refused() ? kOutOfMemoryMessage : sqlite3_errmsg(conn);
            closeConnection();
            return kOutOfMemory;
        }
        std::string declareMessage;
        if (TskResult rc = source.Declare(conn, utf8Text, declareMessage); rc != kOk) {
            message = account->Refused() ? kOutOfMemoryMessage : declareMessage;
            closeConnection();
            return account->Refused() ? kOutOfMemory : rc;
        }
        if (account->Refused()) {
            message = kOutOfMemoryMessage;
            closeConnection();
            return kOutOfMemory;
        }
        sqlite3_set_authorizer(conn, &Impl::authorize, this);
        sqlite3_progress_handler(conn, kProgressSteps, &Impl::progress, this);
        return kOk;
    }

    // The code of a statement SQLite would not prepare, and the user's message (UTF-8).
    TskResult prepareFailure(std::string_view utf8Text, std::string &message)
    {
        if (account->Refused()) {
            message = kOutOfMemoryMessage;
            return kOutOfMemory;
        }
        if (refused) {
            message = refusal.what;
            if (!refusedDetail.empty())
                message += ": " + refusedDetail;
            return refusal.code;
        }
        message = sqlite3_errmsg(conn);
        // A change to one of the tables, which they cannot take.
        if (message.find("may not be modified") != std::string::npos) {
            const int verb = changeVerbOf(utf8Text);
            const Refusal r = refusalOf(verb != 0 ? verb : SQLITE_INSERT);
            message = r.what;
            return r.code;
        }
        if (message.rfind("no such table", 0) == 0)
            return kSqlUnknownTable;
        if (message.rfind("no such column", 0) == 0)
            return kSqlUnknownColumn;
        if (message.find("syntax error") != std::string::npos ||
            message.find("incomplete input") != std::string::npos ||
            message.find("unrecognized token") != std::string::npos)
            return kSqlSyntaxError;
        return kSqlInvalidStatement;
    }

    TskResult prepare(std::string_view ansiText, std::string &message)
    {
        text.assign(ansiText);
        refused = false;
        tablesRead.clear();
        versions.clear();
        params.clear();
        paramsSet = false;
        SqlMemoryScope counted(account.get());
        account->ClearRefused();
        const std::string utf8 = AnsiToUtf8(ansiText);
        if (TskResult rc = openConnection(utf8, message); rc != kOk)
            return rc;
        const char *tail = nullptr;
        if (sqlite3_prepare_v3(conn, utf8.c_str(), static_cast<int>(utf8.size()), 0, &stmt,
                               &tail) != SQLITE_OK) {
            const TskResult rc = prepareFailure(utf8, message);
            closeConnection();
            return rc;
        }
        if (!stmt) {
            message = "No SQL statement was given";
            closeConnection();
            return kSqlInvalidStatement;
        }
        // Whatever follows the statement must be nothing but space and comments.
        if (tail && *tail) {
            sqlite3_stmt *second = nullptr;
            const int rc = sqlite3_prepare_v3(conn, tail, -1, 0, &second, nullptr);
            sqlite3_finalize(second);
            if (rc != SQLITE_OK || second) {
                const bool noMemory = account->Refused();
                message =
                    noMemory ? kOutOfMemoryMessage : "Only one statement can be run at a time";
                closeConnection();
                return noMemory ? kOutOfMemory : kSqlMultipleStatements;
            }
        }
        if (!sqlite3_stmt_readonly(stmt) || sqlite3_column_count(stmt) == 0) {
            message = "Only SELECT statements are allowed";
            closeConnection();
            return kSqlOnlySelect;
        }
        // A statement that lists a program (EXPLAIN) only copies the listing's values.
        const std::string first(utf8.c_str(), tail != nullptr ? tail : utf8.c_str() + utf8.size());
        straightWork = 1;
        if (sqlite3_stmt_isexplain(stmt) == 0 &&
            ReadSqlStraightWork(conn, first, *account, straightWork) != SQLITE_OK) {
            const bool noMemory = account->Refused();
            message = noMemory ? kOutOfMemoryMessage : sqlite3_errmsg(conn);
            closeConnection();
            return noMemory ? kOutOfMemory : kSqlInvalidStatement;
        }
        for (const std::string &name : tablesRead) {
            std::shared_ptr<const TableInfo> info = source.Find(name);
            versions.push_back({info->name, info->tid, info->generation});
        }
        paramsSet = sqlite3_bind_parameter_count(stmt) == 0;
        return kOk;
    }

    // True when every table the statement reads is still the table it was prepared over.
    bool tablesUnchanged()
    {
        for (const TableVersion &v : versions) {
            std::shared_ptr<const TableInfo> now;
            if (db.LoadTable(v.name, now) != kOk || now->tid != v.tid ||
                now->generation != v.generation)
                return false;
        }
        return true;
    }

    TskResult bindParams(std::string &message)
    {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        for (std::size_t i = 0; i < params.size(); ++i) {
            const SqlValue &v = params[i];
            const int n = static_cast<int>(i + 1);
            int rc = SQLITE_OK;
            switch (v.kind) {
            case SqlValue::Kind::Null:
                rc = sqlite3_bind_null(stmt, n);
                break;
            case SqlValue::Kind::Integer:
                rc = sqlite3_bind_int64(stmt, n, v.integer);
                break;
            case SqlValue::Kind::Real:
                rc = sqlite3_bind_double(stmt, n, v.real);
                break;
            case SqlValue::Kind::Text:
                rc = sqlite3_bind_text64(stmt, n, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT,
                                         SQLITE_UTF8);
                break;
            case SqlValue::Kind::Blob:
                rc = sqlite3_bind_blob64(stmt, n, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
                break;
            }
            if (rc != SQLITE_OK) {
                if (account->Refused()) {
                    message = kOutOfMemoryMessage;
                    return kOutOfMemory;
                }
                if (rc == SQLITE_TOOBIG) {
                    message = tooLongMessage("Parameter " + std::to_string(n) + " is too long");
                    return kSqlResultTooLarge;
                }
                message = "Parameter " + std::to_string(n) + " cannot be used";
                return kSqlInvalidParameter;
            }
        }
        return kOk;
    }

    TskResult collect(const Deadline &deadline, RowStore &rows, std::vector<ResultColumn> &columns,
                      std::size_t &rowCount, std::string &message);
    TskResult build(const RowStore &rows, std::vector<ResultColumn> &columns, std::size_t rowCount,
                    const Deadline &deadline, std::unique_ptr<Cursor> &result,
                    std::string &message);
    static TskResult keepFailure(const ResultStore &store, TskResult rc, std::string &message);
};

// Steps the statement through, keeping its values and what they tell about each column.
TskResult SqlStatement::Impl::collect(const Deadline &until, RowStore &rows,
                                      std::vector<ResultColumn> &columns, std::size_t &rowCount,
                                      std::string &message)
{
    const int count = sqlite3_column_count(stmt);
    FieldNames names;
    columns.clear();
    for (int i = 0; i < count; ++i) {
        ResultColumn c;
        c.name = names.Next(sqlite3_column_name(stmt, i), i);
        const char *table = sqlite3_column_table_name(stmt, i);
        const char *origin = sqlite3_column_origin_name(stmt, i);
        if (table && origin) {
            if (std::shared_ptr<const TableInfo> info = source.Find(table)) {
                const std::int32_t f = info->dict->GetFieldFromName(ansi(origin));
                if (f >= 0) {
                    const TskFieldDescriptor &field = info->dict->Field(f);
                    c.hasOrigin = true;
                    // An auto-increment value is an ordinary number in a result: the result
                    // table must neither number its rows nor take a zero for "next".
                    c.originType = field.FieldType == sktAutoInc ? sktWord32 : field.FieldType;
                    c.originUnits = field.Units;
                    c.originDecimals = field.Decimals;
                    c.originLength = field.Length;
                }
            }
        }
        columns.push_back(std::move(c));
    }

    deadline = until;
    timedOut = false;
    source.ClearFailure();
    rowCount = 0;
    SqlValue value;
    std::vector<std::uint8_t> scratch;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        for (int i = 0; i < count; ++i) {
            ResultColumn &c = columns[static_cast<std::size_t>(i)];
            const std::size_t at = rows.Size();
            if (!rows.Add(stmt, i)) {
                deadline.reset();
                message = kOutOfMemoryMessage;
                return kOutOfMemory;
            }
            std::size_t position = at;
            rows.Next(position, value);
            switch (value.kind) {
            case SqlValue::Kind::Null:
                continue;
            case SqlValue::Kind::Integer:
                if (!c.sawInteger) {
                    c.minInteger = c.maxInteger = value.integer;
                } else {
                    c.minInteger = std::min(c.minInteger, value.integer);
                    c.maxInteger = std::max(c.maxInteger, value.integer);
                }
                c.sawInteger = true;
                c.longestText = std::max(c.longestText, SqlNumberText(value).size());
                break;
            case SqlValue::Kind::Real:
                c.sawReal = true;
                c.longestText = std::max(c.longestText, SqlNumberText(value).size());
                break;
            case SqlValue::Kind::Text:
                c.sawText = true;
                c.longestText = std::max(c.longestText, ansiWidth(value.bytes));
                break;
            case SqlValue::Kind::Blob:
                c.sawBlob = true;
                break;
            }
            if (c.hasOrigin && c.originFits) {
                if (IsBlobFieldType(c.originType)) {
                    c.originFits =
                        value.kind == SqlValue::Kind::Blob || value.kind == SqlValue::Kind::Text;
                } else {
                    scratch.resize(c.originLength);
                    c.originFits =
                        FieldOfSqlValue(c.originType, c.originLength, value, scratch.data());
                }
            }
        }
        ++rowCount;
    }
    const bool stopped = timedOut || mustStop();
    deadline.reset();
    // A run stopped may have come to its end with comparisons cut short (sql_functions.h).
    if (rc == SQLITE_DONE && !stopped)
        return kOk;
    if (stopped || (rc & 0xFF) == SQLITE_INTERRUPT) {
        message = stoppedMessage();
        return kSqlTimedOut;
    }
    if (account->Refused()) {
        message = kOutOfMemoryMessage;
        return kOutOfMemory;
    }
    if (disk->Refused()) {
        message = diskUsedUpMessage(disk->Limits());
        return kDiskFull;
    }
    if (std::string failure = TakeSqlTempFailure(); !failure.empty()) {
        message = "The server's temporary disk for SQL statements failed: " + failure;
        return (rc & 0xFF) == SQLITE_FULL ? kDiskFull : kSqlInvalidStatement;
    }
    if (source.Failure() != kOk) {
        message = source.Failure() == kSqlResultTooLarge ? tooLongMessage(source.FailureMessage())
                                                         : source.FailureMessage();
        return source.Failure();
    }
    message = sqlite3_errmsg(conn);
    switch (rc & 0xFF) {
    case SQLITE_NOMEM:
        return kOutOfMemory;
    case SQLITE_TOOBIG:
        message = tooLongMessage(message);
        return kSqlResultTooLarge;
    default:
        return kSqlInvalidStatement;
    }
}

// Makes the result's own database and table, fills it with the rows and opens the result's
// cursor on it.
TskResult SqlStatement::Impl::build(const RowStore &rows, std::vector<ResultColumn> &columns,
                                    std::size_t rowCount, const Deadline &until,
                                    std::unique_ptr<Cursor> &result, std::string &message)
{
    for (ResultColumn &c : columns) {
        if (c.hasOrigin && c.originFits) {
            c.type = c.originType;
            c.units = c.originUnits;
            c.decimals = c.originDecimals;
        } else {
            inferType(c);
        }
    }
    TskDataDictionary dict(kResultBlockSize);
    auto fieldsLength = [&] {
        std::uint64_t total = 0;
        for (const ResultColumn &c : columns) {
            const std::uint32_t fixed = FixedFieldTypeLength(c.type);
            total += fixed != 0                ? fixed
                     : c.type == sktByteArray  ? c.units
                     : c.type == sktWideString ? (std::uint64_t{c.units} + 1) * 2
                                               : std::uint64_t{c.units} + 1;
        }
        return total;
    };
    const std::uint64_t room = kResultBlockSize - skRecordOverhead - (columns.size() + 7) / 8;
    // The widest text columns become memos until a record fits its block.
    while (fieldsLength() > room) {
        auto widest = std::max_element(columns.begin(), columns.end(),
                                       [](const ResultColumn &a, const ResultColumn &b) {
                                           auto width = [](const ResultColumn &c) {
                                               return c.type == sktNullString ? c.units : 0u;
                                           };
                                           return width(a) < width(b);
                                       });
        if (widest == columns.end() || widest->type != sktNullString) {
            message = "A row of the result would be longer than a record can be";
            return kSqlResultTooLarge;
        }
        widest->type = sktBLOBMemo;
        widest->units = 0;
    }
    bool anyBlob = false;
    try {
        for (const ResultColumn &c : columns)
            anyBlob = anyBlob || IsBlobFieldType(c.type);
        if (anyBlob)
            dict.AddFile("BLOB File", "BLB", kResultBlockSize, skftBLOB);
        for (const ResultColumn &c : columns)
            dict.AddField(c.name, "", c.type, c.units, c.decimals, false, nullptr);
        dict.CheckValid();
    } catch (const Exception &e) {
        message = std::string("The result cannot be laid out: ") + e.what();
        return kSqlResultTooLarge;
    }
    std::vector<std::uint8_t> stream;
    dict.WriteToStream(stream);

    auto store = std::make_shared<ResultStore>();
    store->account = services.Budget().Open(db.Owner());
    // Everything SQLite keeps of the result is counted to the result's own account.
    SqlMemoryScope counted(store->account.get());
    store->db = std::make_unique<Database>(db.Locks(), nextResultFileId++, db.Owner(), false);
    Database *resultDb = store->db.get();
    std::string error;
    TskResult rc = resultDb->Open(":memory:", true, &error);
    // The result's own database is private: its waits are never for anyone else.
    const Deadline local = Deadline::In(std::chrono::seconds(5));
    if (rc == kOk)
        rc = resultDb->TableBuild(kResultTable, stream, false, local);
    std::unique_ptr<Cursor> fill;
    if (rc == kOk)
        rc = resultDb->TableOpen(kResultTable, "", 0, 1, 0, fill);
    if (rc == kOk)
        rc = resultDb->TransactionStart(local);
    if (rc != kOk) {
        fill.reset();
        return keepFailure(*store, rc, message);
    }
    std::vector<std::uint8_t> record(dict.RecordLength());
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> bytes;
    std::string contents;
    SqlValue value;
    std::size_t position = 0;
    const std::function<bool()> stop = [&] { return until.Expired() || mustStop(); };
    for (std::size_t r = 0; r < rowCount && rc == kOk; ++r) {
        if ((r & 1023) == 0 && stop()) {
            rc = kSqlTimedOut;
            message = stoppedMessage();
            break;
        }
        dict.InitRecord(record.data());
        for (std::size_t i = 0; i < columns.size() && rc == kOk; ++i) {
            rows.Next(position, value);
            if (value.kind == SqlValue::Kind::Null)
                continue;
            const ResultColumn &c = columns[i];
            const auto field = static_cast<std::int32_t>(i);
            if (IsBlobFieldType(c.type)) {
                if (!blobBytesOf(c.type, value, stop, contents)) {
                    rc = kSqlTimedOut;
                    message = stoppedMessage();
                    break;
                }
                TskBlobNumber number{};
                rc = resultDb->Blobs().Create(*fill, number, local);
                const auto *bytesOf = reinterpret_cast<const std::uint8_t *>(contents.data());
                for (std::size_t at = 0; rc == kOk && at < contents.size(); at += kPiece) {
                    if (stop()) {
                        rc = kSqlTimedOut;
                        message = stoppedMessage();
                        break;
                    }
                    rc = resultDb->Blobs().Write(
                        *fill, number, static_cast<std::uint32_t>(at),
                        std::span(bytesOf + at, std::min(kPiece, contents.size() - at)), local);
                }
                if (rc == kOk) {
                    bytes.assign(dict.FieldLength(field), 0);
                    const BlobId id = BlobIdOf(number);
                    std::memcpy(bytes.data(), &id, std::min<std::size_t>(8, bytes.size()));
                    dict.SetRecordField(field, record.data(), bytes.data());
                }
                continue;
            }
            data.assign(dict.FieldLength(field), 0);
            bool converted = FieldOfSqlValue(c.type, dict.FieldLength(field), value, data.data());
            if (!converted && IsSqlTextType(c.type) && value.kind != SqlValue::Kind::Text) {
                value = SqlValue::Text(value.kind == SqlValue::Kind::Blob ? value.bytes
                                                                          : SqlNumberText(value));
                converted = FieldOfSqlValue(c.type, dict.FieldLength(field), value, data.data());
            }
            if (!converted) {
                message = "A value of column " + AnsiToUtf8(c.name) + " does not fit its field";
                rc = kSqlInvalidStatement;
                break;
            }
            dict.SetRecordField(field, record.data(), data.data());
        }
        if (rc == kOk)
            rc = fill->RecordInsert(LockType::None, record, local);
    }
    if (rc != kOk) {
        resultDb->TransactionRollback();
        fill.reset();
        return keepFailure(*store, rc, message);
    }
    rc = resultDb->TransactionCommit();
    fill.reset();
    std::unique_ptr<Cursor> cursor;
    if (rc == kOk)
        rc = resultDb->TableOpen(kResultTable, "", 0, 0, 1, cursor);
    if (rc != kOk)
        return keepFailure(*store, rc, message);
    // The cursor and its clones keep the store, and with it the result's database.
    cursor->ServeResult(std::shared_ptr<Database>(store, resultDb));
    result = std::move(cursor);
    return kOk;
}

// The code and message of a result that could not be kept.
TskResult SqlStatement::Impl::keepFailure(const ResultStore &store, TskResult rc,
                                          std::string &message)
{
    if (store.account->Refused()) {
        message = kOutOfMemoryMessage;
        return kOutOfMemory;
    }
    if (message.empty())
        message = "The result cannot be kept";
    return rc;
}

SqlServices &SqlServices::Default()
{
    static SqlServices services;
    return services;
}

SqlStatement::SqlStatement(Database &db, std::int32_t timeoutMs, SqlServices &services)
    : impl_(std::make_unique<Impl>(db, timeoutMs, services))
{
}

SqlStatement::~SqlStatement() = default;

Database &SqlStatement::Db() const
{
    return impl_->db;
}

std::int32_t SqlStatement::TimeoutMs() const
{
    return impl_->timeoutMs;
}

bool SqlStatement::Prepared() const
{
    return impl_->stmt != nullptr;
}

std::uint32_t SqlStatement::ValueBound(const Deadline &deadline) const
{
    return impl_->boundFor(impl_->limit(deadline));
}

TskResult SqlStatement::Prepare(std::string_view text, std::string &message,
                                const Deadline &deadline)
{
    Impl &s = *impl_;
    std::string utf8Message;
    SqlWatchdog::Run watch(s.services.Watchdog(), nullptr, s.limit(deadline));
    const TskResult rc = s.prepareWatched(text, watch, utf8Message);
    message = ansi(utf8Message);
    return rc;
}

TskResult SqlStatement::SetParams(std::span<const TskSqlParamDesc> params,
                                  std::span<const std::uint8_t> data, std::string &message)
{
    Impl &s = *impl_;
    if (!s.stmt) {
        message = "The statement has not been prepared";
        return kSqlNotPrepared;
    }
    const auto wanted = static_cast<std::size_t>(sqlite3_bind_parameter_count(s.stmt));
    if (params.size() != wanted) {
        message = "The statement takes " + std::to_string(wanted) + " parameters; " +
                  std::to_string(params.size()) + " were given";
        return kSqlInvalidParameter;
    }
    std::vector<SqlValue> values(wanted);
    std::vector<bool> given(wanted, false);
    for (const TskSqlParamDesc &p : params) {
        const std::string label = "Parameter " + std::to_string(p.Number) +
                                  (p.Name.empty() ? std::string() : " (" + p.Name + ")");
        if (p.Number < 1 || p.Number > wanted || given[p.Number - 1]) {
            message = label + " does not belong to the statement";
            return kSqlInvalidParameter;
        }
        given[p.Number - 1] = true;
        if (p.IsNull != 0)
            continue; // NULL
        const auto type = static_cast<TskFieldType>(p.FieldType);
        const std::uint32_t fixed = IsKnownFieldType(type) ? FixedFieldTypeLength(type) : 0;
        const bool sized = fixed != 0 ? p.Length == fixed : p.Length > 0;
        SqlValue value;
        if (!IsKnownFieldType(type) || IsBlobFieldType(type) || !sized ||
            std::size_t{p.Offset} + p.Length > data.size() ||
            !SqlValueOfField(type, p.Length, data.data() + p.Offset, value)) {
            message = label + " has a type or length SQL cannot take";
            return kSqlInvalidParameter;
        }
        values[p.Number - 1] = std::move(value);
    }
    s.params = std::move(values);
    s.paramsSet = true;
    return kOk;
}

TskResult SqlStatement::Execute(const Deadline &deadline, std::unique_ptr<Cursor> &result,
                                std::string &message)
{
    Impl &s = *impl_;
    result.reset();
    std::string utf8Message;
    auto finish = [&](TskResult rc) {
        message = ansi(utf8Message);
        return rc;
    };
    if (!s.stmt) {
        utf8Message = "The statement has not been prepared";
        return finish(kSqlNotPrepared);
    }
    if (!s.paramsSet) {
        utf8Message = "The statement's parameters have no values";
        return finish(kSqlInvalidParameter);
    }
    const Deadline until = s.limit(deadline);
    // Watched until the result is kept: the watchdog stops the run at its deadline, or when the
    // server stops, whatever SQLite is doing.
    SqlWatchdog::Run watch(s.services.Watchdog(), nullptr, until);
    // A table it reads was rebuilt or replaced since: the text is prepared again over the
    // tables as they are now, keeping the values of the parameters.
    if (!s.tablesUnchanged()) {
        std::vector<SqlValue> params = std::move(s.params);
        const std::string text = s.text;
        if (TskResult rc = s.prepareWatched(text, watch, utf8Message); rc != kOk)
            return finish(rc);
        if (params.size() != static_cast<std::size_t>(sqlite3_bind_parameter_count(s.stmt))) {
            utf8Message = "The statement's parameters have no values";
            return finish(kSqlInvalidParameter);
        }
        s.params = std::move(params);
        s.paramsSet = true;
    }
    watch.Watch(s.conn);
    s.run = &watch;
    struct Unwatch {
        Impl &s;
        SqlWatchdog::Run &watch;
        ~Unwatch()
        {
            watch.Watch(nullptr);
            s.run = nullptr;
        }
    } unwatch{s, watch};
    s.account->ClearRefused();
    s.disk->ClearRefused();
    TakeSqlTempFailure();
    TskResult rc = kOk;
    std::size_t rowBytes = 0;
    {
        RowStore rows(*s.account);
        std::vector<ResultColumn> columns;
        std::size_t rowCount = 0;
        {
            // One state of the database for the whole statement; its reading ends (the tables'
            // readers closed) before the snapshot does.
            if (WriterGate *gate = s.db.Sql().Gate())
                gate->AwaitDrain(until);
            ReadSnapshot snapshot(s.db.Sql());
            // While others write, a snapshot held long keeps the database's log from starting
            // again: past its bound, a commit that waits for it stops the statement.
            WriterGate::HeldSnapshot held(s.db.Sql().Gate(), [&watch] { watch.StopForLog(); });
            SqlMemoryScope counted(s.account.get());
            SqlDiskScope files(&s.disk);
            // Once the run is to stop, SQLite's next allocation for it fails: work that never
            // looks at the clock (function after function within one row) ends there.
            SqlStopScope stopping(&watch.StopFlag());
            s.valueBound = s.boundFor(until);
            sqlite3_limit(s.conn, SQLITE_LIMIT_LENGTH, static_cast<int>(s.valueBound));
            rc = s.bindParams(utf8Message);
            if (rc == kOk)
                rc = s.collect(until, rows, columns, rowCount, utf8Message);
            sqlite3_reset(s.stmt);
        }
        if (rc == kOk)
            rc = s.build(rows, columns, rowCount, until, result, utf8Message);
        rowBytes = rows.Taken();
    }
    // The rows went into the result.
    ReturnFreedMemory(rowBytes);
    return finish(rc);
}

} // namespace sk2server
