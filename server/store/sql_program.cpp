// The cost of a stretch of a statement's program, read from its EXPLAIN listing.
#include "store/sql_program.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "store/sql_memory.h"

namespace sk2server {

namespace {

// The slowest work per byte that SQLite's own operations do without allocating, measured on
// 16 MB texts: turning a text into a number (CAST, the bit operators) takes about 7.5 ns a byte,
// a NOCASE comparison 2.3, length() 0.9, a binary comparison 0.5. Every operation is taken to be
// the slowest; a quarter more leaves room for a slower or busier machine.
constexpr std::uint64_t kNanosecondsPerByte = 10;

// A search of a temporary index (IN lists and subqueries, DISTINCT, grouping, materialised
// tables) compares its key with those on its way down: a log2 of the keys at most, and keys of
// at least 4 KiB in the largest index one statement's memory can hold (256 MiB) are 2^16.
// Shorter keys cost little whatever their number.
constexpr std::uint64_t kSearchWeight = 20;

// Operations that cost the same whatever the values in the registers: control, cursors over
// tables (SQL's virtual tables do their own work under the watch of the statement), constants
// and bookkeeping. Any other operation is taken to read values through, so that an operation
// a newer SQLite adds makes the bound only stricter.
constexpr const char *kCheapOps[] = {
    "Abortable",     "BeginSubrtn",  "Close",         "CollSeq",       "ColumnsUsed",
    "CursorHint",    "CursorLock",   "CursorUnlock",  "DecrJumpZero",  "DeferredSeek",
    "ElseEq",        "EndCoroutine", "Explain",       "Gosub",         "Goto",
    "Halt",          "HaltIfNull",   "IdxRowid",      "IfNotZero",     "IfNullRow",
    "IfPos",         "Init",         "InitCoroutine", "Int64",         "IntCopy",
    "Integer",       "IsNull",       "Jump",          "Last",          "Move",
    "NewRowid",      "Next",         "Noop",          "NotNull",       "Null",
    "NullRow",       "OffsetLimit",  "Once",          "OpenAutoindex", "OpenDup",
    "OpenEphemeral", "OpenPseudo",   "OpenRead",      "Permutation",   "Prev",
    "Real",          "ReleaseReg",   "ResetSorter",   "ResultRow",     "Return",
    "Rewind",        "Rowid",        "SCopy",         "Sequence",      "SequenceTest",
    "SoftNull",      "SorterOpen",   "String",        "String8",       "TableLock",
    "Trace",         "Transaction",  "VFilter",       "VNext",         "VOpen",
    "VRowid",        "Variable",     "Yield",         "ZeroOrNull",    "Blob",
};

// Operations that search a temporary index by a key of values.
constexpr const char *kSearchOps[] = {
    "Found",  "IdxDelete", "IdxGE",      "IdxGT",         "IdxInsert", "IdxLE",
    "IdxLT",  "IfNoHope",  "NoConflict", "NotFound",      "SeekGE",    "SeekGT",
    "SeekLE", "SeekLT",    "SeekScan",   "SorterCompare",
};

bool oneOf(const char *name, const auto &names)
{
    return std::any_of(std::begin(names), std::end(names),
                       [name](const char *n) { return std::strcmp(n, name) == 0; });
}

// What an operation is for the walk through subroutines and coroutines.
enum class Kind : std::uint8_t { Other, Gosub, Return, InitCoroutine, EndCoroutine, Yield };

struct Op {
    std::uint32_t weight;
    Kind kind;
    int reg;    // the register of a subroutine's or coroutine's address
    int target; // where a Gosub goes, where a coroutine starts
};

// How many values an operation reads, from its operands as EXPLAIN lists them.
std::uint32_t weightOf(const char *name, int p2, int p3, const char *p4, int p5)
{
    if (oneOf(name, kCheapOps))
        return 0;
    if (oneOf(name, kSearchOps))
        return kSearchWeight;
    auto atLeastOne = [](long long n) {
        return static_cast<std::uint32_t>(std::clamp<long long>(n, 1, 1 << 20));
    };
    // A range of registers: compared (Compare), given an affinity (Affinity), copied (Copy).
    if (std::strcmp(name, "Compare") == 0)
        return atLeastOne(p3);
    if (std::strcmp(name, "Affinity") == 0)
        return atLeastOne(p2);
    if (std::strcmp(name, "Copy") == 0)
        return atLeastOne(std::int64_t{p3} + 1);
    // An aggregate's arguments are counted in P5; a function's are listed after its name
    // ("length(1)").
    if (std::strncmp(name, "Agg", 3) == 0)
        return atLeastOne(p5);
    if (std::strcmp(name, "Function") == 0 || std::strcmp(name, "PureFunc") == 0) {
        const char *open = p4 != nullptr ? std::strrchr(p4, '(') : nullptr;
        return atLeastOne(open != nullptr ? std::strtoll(open + 1, nullptr, 10) : 1);
    }
    return 1;
}

Kind kindOf(const char *name)
{
    if (std::strcmp(name, "Gosub") == 0)
        return Kind::Gosub;
    if (std::strcmp(name, "Return") == 0)
        return Kind::Return;
    if (std::strcmp(name, "InitCoroutine") == 0)
        return Kind::InitCoroutine;
    if (std::strcmp(name, "EndCoroutine") == 0)
        return Kind::EndCoroutine;
    if (std::strcmp(name, "Yield") == 0)
        return Kind::Yield;
    return Kind::Other;
}

std::uint64_t saturated(std::uint64_t a, std::uint64_t b)
{
    return std::min(a + b, kSqlUnboundedWork);
}

class Program {
public:
    explicit Program(std::vector<Op> ops) : ops_(std::move(ops)), prefix_(ops_.size() + 1, 0)
    {
        for (std::size_t at = 0; at < ops_.size(); ++at) {
            const Op &op = ops_[at];
            prefix_[at + 1] = saturated(prefix_[at], op.weight);
            if (op.kind != Kind::Other)
                at_[{op.kind, op.reg}].push_back(static_cast<int>(at));
            if (op.kind == Kind::Gosub)
                gosubs_.push_back(static_cast<int>(at));
        }
    }

    // Every operation once where it stands; each subroutine once more for every place that
    // calls it (a Return jumps back without SQLite looking at the clock); a coroutine that is
    // resumed from several places, once more for each further one.
    std::uint64_t Work()
    {
        std::uint64_t work = prefix_.back();
        for (int g : gosubs_)
            work = saturated(work, body(ops_[g].target, ops_[g].reg, Kind::Return, 0));
        for (const Op &op : ops_) {
            if (op.kind != Kind::InitCoroutine || op.target <= 0)
                continue;
            const int end = bodyEnd(op.target, op.reg, Kind::EndCoroutine);
            const std::vector<int> &yields = at_[{Kind::Yield, op.reg}];
            const auto inside = std::upper_bound(yields.begin(), yields.end(), end) -
                                std::lower_bound(yields.begin(), yields.end(), op.target);
            const auto callers = static_cast<std::int64_t>(yields.size()) - inside;
            for (std::int64_t c = 1; c < callers; ++c)
                work = saturated(work, body(op.target, op.reg, Kind::EndCoroutine, 0));
        }
        return work;
    }

private:
    // The last operation of the body that starts at Entry: the last Leave (Return,
    // EndCoroutine) on Reg from there on, or the program's last.
    int bodyEnd(int entry, int reg, Kind leave)
    {
        const std::vector<int> &leaves = at_[{leave, reg}];
        if (!leaves.empty() && leaves.back() >= entry)
            return leaves.back();
        return static_cast<int>(ops_.size()) - 1;
    }

    // What one run of the body at Entry costs, the subroutines it calls included.
    std::uint64_t body(int entry, int reg, Kind leave, int depth)
    {
        if (entry < 0 || static_cast<std::size_t>(entry) >= ops_.size())
            return 0;
        const auto key = std::make_tuple(entry, reg, leave);
        if (auto known = bodies_.find(key); known != bodies_.end())
            return known->second;
        if (depth > 16)
            return kSqlUnboundedWork;
        const int end = bodyEnd(entry, reg, leave);
        std::uint64_t work = prefix_[static_cast<std::size_t>(end) + 1] - prefix_[entry];
        for (auto g = std::lower_bound(gosubs_.begin(), gosubs_.end(), entry);
             g != gosubs_.end() && *g <= end; ++g)
            work = saturated(work, body(ops_[*g].target, ops_[*g].reg, Kind::Return, depth + 1));
        bodies_[key] = work;
        return work;
    }

    std::vector<Op> ops_;
    std::vector<std::uint64_t> prefix_; // the weights of the operations before each one
    std::map<std::pair<Kind, int>, std::vector<int>> at_; // where each kind is, per register
    std::vector<int> gosubs_;
    std::map<std::tuple<int, int, Kind>, std::uint64_t> bodies_;
};

} // namespace

int ReadSqlStraightWork(sqlite3 *conn, const std::string &utf8Text, SqlMemoryAccount &account,
                        std::uint64_t &work)
{
    work = kSqlUnboundedWork;
    const std::string explain = "EXPLAIN " + utf8Text;
    sqlite3_stmt *listing = nullptr;
    int rc = sqlite3_prepare_v3(conn, explain.c_str(), static_cast<int>(explain.size()), 0,
                                &listing, nullptr);
    if (rc != SQLITE_OK || listing == nullptr) {
        sqlite3_finalize(listing);
        return rc != SQLITE_OK ? rc : SQLITE_ERROR;
    }
    std::vector<Op> ops;
    std::size_t taken = 0;
    while ((rc = sqlite3_step(listing)) == SQLITE_ROW) {
        // Columns: addr, opcode, p1, p2, p3, p4, p5, comment.
        const auto *name = reinterpret_cast<const char *>(sqlite3_column_text(listing, 1));
        if (name == nullptr)
            continue;
        if (ops.size() == ops.capacity()) {
            const std::size_t more = std::max<std::size_t>(64, ops.capacity()) * sizeof(Op);
            if (!account.Take(more)) {
                rc = SQLITE_NOMEM;
                break;
            }
            taken += more;
            ops.reserve(ops.capacity() + more / sizeof(Op));
        }
        const int p1 = sqlite3_column_int(listing, 2);
        const int p2 = sqlite3_column_int(listing, 3);
        const int p3 = sqlite3_column_int(listing, 4);
        const auto *p4 = reinterpret_cast<const char *>(sqlite3_column_text(listing, 5));
        const int p5 = sqlite3_column_int(listing, 6);
        const Kind kind = kindOf(name);
        ops.push_back(
            {weightOf(name, p2, p3, p4, p5), kind, p1, kind == Kind::InitCoroutine ? p3 : p2});
    }
    sqlite3_finalize(listing);
    if (rc == SQLITE_DONE) {
        rc = SQLITE_OK;
        work = Program(std::move(ops)).Work();
    }
    account.Give(taken);
    return rc;
}

std::uint32_t SqlValueBoundFor(std::uint64_t work, std::chrono::nanoseconds left,
                               std::uint32_t most)
{
    if (work == 0)
        return most;
    const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(left.count(), 0));
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(most, ns / kNanosecondsPerByte / work));
}

} // namespace sk2server
