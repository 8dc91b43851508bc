// What SQL statements and their results hold stays within the server's budget for them: large
// results kept open, and many prepared statements over many tables, are refused "Insufficient
// memory for this operation." once a connection's share is used up, another connection still
// gets its own, and the memory goes back (to the budget and to the system) when the cursors and
// statements are freed. What the server's own functions build is counted or small, and a
// statement's temporary data (sorting, grouping, distinct values) past a few megabytes goes to
// nameless temporary files within a disk budget of the statement's own and of the server's,
// refused past it with a message that says so, and leaves nothing behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "dispatch_test_support.h"
#include "store/sql_tables.h"

namespace sk2test {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kShare = 12 * kMiB; // one connection's
constexpr std::size_t kTotal = 18 * kMiB; // every connection's
constexpr std::uint64_t kStatementDisk = 32 * kMiB;
constexpr std::uint64_t kTotalDisk = 48 * kMiB;

// What the process holds in memory now, from /proc.
std::size_t ResidentBytes()
{
    long pages = 0, resident = 0;
    if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The most the process has held since the last ResetPeakResident, from /proc.
std::size_t PeakResidentBytes()
{
    std::size_t kib = 0;
    if (FILE *status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr)
            if (std::sscanf(line, "VmHWM: %zu kB", &kib) == 1)
                break;
        std::fclose(status);
    }
    return kib * 1024;
}

void ResetPeakResident()
{
    if (FILE *refs = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", refs);
        std::fclose(refs);
    }
}

// The bytes the process has handed to write() and its kin so far, from /proc.
std::size_t WrittenBytes()
{
    std::size_t written = 0;
    if (FILE *io = std::fopen("/proc/self/io", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, io) != nullptr)
            if (std::sscanf(line, "wchar: %zu", &written) == 1)
                break;
        std::fclose(io);
    }
    return written;
}

// About 2.5 MB of rows: 10 000 texts of 250 characters.
constexpr const char *kLargeResult =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
    "SELECT i, printf('%250d', i) FROM n";

class SqlMemoryTest : public DispatchFixture {
protected:
    EngineOptions EngineSettings() override
    {
        EngineOptions o;
        o.sqlMemory.total = kTotal;
        o.sqlMemory.perConnection = kShare;
        o.sqlDisk.perStatement = kStatementDisk;
        o.sqlDisk.total = kTotalDisk;
        o.sqlDisk.folder = temp_.Path();
        return o;
    }

    // The descriptors of the process open on a file in the temporary folder, or once there.
    std::size_t TemporaryFilesOpen() const
    {
        std::size_t open = 0;
        std::error_code error;
        for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd", error)) {
            const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
            if (target.rfind(temp_.Path() + "/", 0) == 0)
                ++open;
        }
        return open;
    }

    quvaro_test::ScratchDir temp_{"quvaro-sql-temp-"};

    // SQLExecDirect: the result's cursor, or 0 with Code set.
    static std::uint32_t Run(Calls &calls, std::uint32_t db, const std::string &sql,
                             TskResult &code)
    {
        Answer a =
            calls.Raw(sknmSQLExecDirect, BodyOf(TskSQLExecDirectRequest{db, 0, 0, sql}), 60000);
        code = a.error;
        return a.error == 0 && a.body.size() >= 4 ? U32At(a.body, 0) : 0;
    }

    std::size_t Used() const { return engine_->Sql().Budget().Used(); }
};

TEST_F(SqlMemoryTest, LargeResultsStayWithinTheShareAndGiveTheirMemoryBack)
{
    DirectPort first(*dispatcher_, 10), second(*dispatcher_, 11);
    Calls a(first), b(second);
    const std::uint32_t dbA = a.SessionAndDatabase(), dbB = b.SessionAndDatabase();
    ASSERT_TRUE(SqlMemoryCounted());
    const std::size_t before = ResidentBytes();

    // Four large results, their cursors kept open: those beyond the share are refused.
    std::vector<std::uint32_t> kept;
    std::vector<TskResult> codes;
    std::size_t peak = 0;
    for (int i = 0; i < 4; ++i) {
        TskResult code = 0;
        if (std::uint32_t cursor = Run(a, dbA, kLargeResult, code))
            kept.push_back(cursor);
        codes.push_back(code);
        EXPECT_LE(Used(), kShare);
        peak = std::max(peak, ResidentBytes());
    }
    EXPECT_GE(kept.size(), 1u);
    EXPECT_EQ(codes.back(), kOutOfMemory);
    for (TskResult code : codes)
        EXPECT_TRUE(code == 0 || code == kOutOfMemory) << code;
    // The process grew by about what the budget counted (a sanitizer's allocator takes more).
    EXPECT_LT(peak - std::min(peak, before), 3 * kShare);
    // The results that were kept read whole.
    for (std::uint32_t cursor : kept) {
        Answer count = a.Raw(sknmTableGetRecordCount, BodyOf(TskCursorRequest{cursor}));
        ASSERT_EQ(count.error, 0);
        EXPECT_EQ(U32At(count.body, 0), 10000u);
    }
    // Another connection still has a share of its own.
    TskResult code = 0;
    const std::uint32_t small = Run(b, dbB, "SELECT 1", code);
    EXPECT_EQ(code, 0);

    // Closing the cursors gives the memory back, to the budget and to the system.
    for (std::uint32_t cursor : kept)
        ASSERT_EQ(a.Simple(sknmCursorClose, cursor), 0);
    ASSERT_EQ(b.Simple(sknmCursorClose, small), 0);
    EXPECT_LT(Used(), kMiB);
    EXPECT_LT(ResidentBytes(), before + (peak - std::min(peak, before)) / 2 + 4 * kMiB);
    // And the connection runs large statements again.
    const std::uint32_t again = Run(a, dbA, kLargeResult, code);
    EXPECT_EQ(code, 0);
    EXPECT_NE(again, 0u);
}

TEST_F(SqlMemoryTest, ManyStatementsOverManyTablesStayWithinTheShare)
{
    DirectPort first(*dispatcher_, 10), second(*dispatcher_, 11);
    Calls a(first), b(second);
    const std::uint32_t dbA = a.SessionAndDatabase(), dbB = b.SessionAndDatabase();
    // Tables enough for statements that name as many as one may.
    ASSERT_EQ(a.Transaction(dbA, true), 0);
    for (std::size_t t = 0; t <= kSqlMaxTables; ++t)
        ASSERT_EQ(a.Build(dbA, "T" + std::to_string(t), *people_), 0);
    ASSERT_EQ(a.Transaction(dbA, false, true), 0);
    auto naming = [](std::size_t tables) {
        std::string sql = "SELECT count(*) FROM (";
        for (std::size_t t = 0; t < tables; ++t)
            sql += (t == 0 ? "" : " UNION ALL ") + std::string("SELECT Name FROM T") +
                   std::to_string(t);
        return sql + ")";
    };
    const std::string statement = naming(kSqlMaxTables);

    auto alloc = [&](Calls &calls, std::uint32_t db) {
        Answer answer = calls.Raw(sknmSQLAlloc, BodyOf(TskDatabaseTimeoutRequest{db, 0}));
        EXPECT_EQ(answer.error, 0);
        return answer.body.size() == 4 ? U32At(answer.body, 0) : 0;
    };
    auto prepare = [&](Calls &calls, std::uint32_t stmt, const std::string &sql) {
        return calls.Raw(sknmSQLPrepare, BodyOf(TskSQLPrepareRequest{stmt, sql})).error;
    };
    const std::size_t before = ResidentBytes();
    std::vector<std::uint32_t> statements;
    TskResult refused = 0;
    std::size_t peak = 0;
    for (int i = 0; i < 256 && refused == 0; ++i) {
        const std::uint32_t stmt = alloc(a, dbA);
        statements.push_back(stmt);
        refused = prepare(a, stmt, statement);
        EXPECT_LE(Used(), kShare);
        peak = std::max(peak, ResidentBytes());
    }
    EXPECT_EQ(refused, kOutOfMemory);
    EXPECT_GT(statements.size(), 4u);
    EXPECT_LT(peak - std::min(peak, before), 3 * kShare);
    // One more table than a statement may name is refused as such.
    EXPECT_EQ(prepare(a, statements.front(), naming(kSqlMaxTables + 1)), kSqlInvalidStatement);

    // The other connection prepares and runs the same statement within its own share.
    const std::uint32_t theirs = alloc(b, dbB);
    ASSERT_EQ(prepare(b, theirs, statement), 0);
    Answer run = b.Raw(sknmSQLExec, BodyOf(TskSQLExecRequest{theirs, 0}));
    ASSERT_EQ(run.error, 0);
    ASSERT_EQ(b.Simple(sknmCursorClose, U32At(run.body, 0)), 0);

    // Freed, the statements give their memory back.
    for (std::uint32_t stmt : statements)
        ASSERT_EQ(a.Raw(sknmSQLFree, BodyOf(TskStmtRequest{stmt})).error, 0);
    ASSERT_EQ(b.Raw(sknmSQLFree, BodyOf(TskStmtRequest{theirs})).error, 0);
    EXPECT_LT(Used(), kMiB);
    EXPECT_LT(ResidentBytes(), before + (peak - std::min(peak, before)) / 2 + 4 * kMiB);
}

TEST_F(SqlMemoryTest, TrimmingByAHugeSetHoldsLittleBesidesTheCountedTexts)
{
    DirectPort port(*dispatcher_, 10);
    Calls calls(port);
    const std::uint32_t db = calls.SessionAndDatabase();
    // A set of three million characters (the texts that make it, a few megabytes, are counted):
    // trim keeps the distinct characters, not one entry per character of the set.
    const char *statement = "SELECT length(trim('abc', replace(printf('%3s', ''), ' ', "
                            "replace(printf('%1000000s', ''), ' ', 'x'))))";
    ResetPeakResident();
    const std::size_t before = ResidentBytes();
    TskResult code = 0;
    const std::uint32_t cursor = Run(calls, db, statement, code);
    ASSERT_EQ(code, 0);
    EXPECT_LT(PeakResidentBytes() - std::min(PeakResidentBytes(), before), 3 * kShare);
    ASSERT_EQ(calls.Simple(sknmCursorClose, cursor), 0);
    EXPECT_LT(Used(), kMiB);
}

// A smaller share, so that a statement passes it with fewer rows.
class SqlSpillTest : public SqlMemoryTest {
protected:
    EngineOptions EngineSettings() override
    {
        EngineOptions o = SqlMemoryTest::EngineSettings();
        o.sqlMemory.perConnection = 6 * kMiB;
        return o;
    }
};

TEST_F(SqlSpillTest, TemporaryDataSpillsToFilesWithinTheDiskBudgetAndIsRefusedPastIt)
{
    DirectPort first(*dispatcher_, 10), second(*dispatcher_, 11);
    Calls a(first), b(second);
    const std::uint32_t dbA = a.SessionAndDatabase(), dbB = b.SessionAndDatabase();
    // Distinct values, groups and a window's order over 8 MB, more than a connection's share of
    // memory: past a few megabytes they go to temporary files, and are answered.
    auto over = [](int rows, const char *shape) {
        return std::string("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n ") +
               "WHERE i < " + std::to_string(rows) + ") " + shape;
    };
    // Each answers one row when its count or its value is right, none otherwise.
    const std::string large[] = {
        over(80000, "SELECT 1 FROM (SELECT count(DISTINCT printf('%100d', i)) AS c FROM n) "
                    "WHERE c = 80000"),
        over(80000, "SELECT 1 FROM (SELECT count(*) AS c FROM (SELECT printf('%100d', i) AS t "
                    "FROM n GROUP BY t)) WHERE c = 80000"),
        over(80000, "SELECT 1 FROM (SELECT t, row_number() OVER (ORDER BY t DESC) AS r FROM "
                    "(SELECT printf('%100d', i) AS t FROM n)) WHERE r = 79991 AND "
                    "CAST(t AS INTEGER) = 10"),
    };
    for (const std::string &sql : large) {
        SCOPED_TRACE(sql);
        const std::size_t written = WrittenBytes();
        TskResult code = 0;
        const std::uint32_t cursor = Run(a, dbA, sql, code);
        ASSERT_EQ(code, 0);
        EXPECT_GT(WrittenBytes() - written, 4 * kMiB);
        Answer count = a.Raw(sknmTableGetRecordCount, BodyOf(TskCursorRequest{cursor}));
        ASSERT_EQ(count.error, 0);
        EXPECT_EQ(U32At(count.body, 0), 1u);
        ASSERT_EQ(a.Simple(sknmCursorClose, cursor), 0);
        EXPECT_LT(Used(), kMiB);
        EXPECT_EQ(engine_->Sql().Disk().Used(), 0u);
        EXPECT_EQ(TemporaryFilesOpen(), 0u);
    }
    // A sort of 40 MB passes the statement's temporary disk: refused, saying so, and nothing of
    // it is left, on the disk or in the budget. The other connection sorts on.
    TskResult code = 0;
    Answer refused = a.Raw(sknmSQLExecDirect,
                           BodyOf(TskSQLExecDirectRequest{
                               dbA, 0, 0,
                               over(100000, "SELECT count(*) FROM (SELECT printf('%400d', i) AS t "
                                            "FROM n ORDER BY t)")}),
                           60000);
    EXPECT_EQ(refused.error, kDiskFull);
    const std::string message(refused.body.begin() + std::min<std::size_t>(4, refused.body.size()),
                              refused.body.end());
    EXPECT_NE(message.find("temporary disk"), std::string::npos) << message;
    EXPECT_EQ(engine_->Sql().Disk().Used(), 0u);
    EXPECT_EQ(TemporaryFilesOpen(), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(temp_.Path()));
    const std::uint32_t cursor = Run(b, dbB, large[2], code);
    ASSERT_EQ(code, 0);
    ASSERT_EQ(b.Simple(sknmCursorClose, cursor), 0);
}

TEST(SqlDiskBudgetTest, AStatementTakesWithinItsOwnLimitAndAllWithinTheServers)
{
    SqlDiskBudget budget({.perStatement = 60, .total = 100, .folder = "/tmp"});
    SqlDiskAccountPtr one = budget.Open(), two = budget.Open();
    EXPECT_FALSE(one->Take(61));
    EXPECT_TRUE(one->Refused());
    EXPECT_TRUE(one->Take(60));
    EXPECT_TRUE(two->Take(40));
    EXPECT_FALSE(two->Take(1));
    EXPECT_TRUE(two->Refused());
    EXPECT_EQ(budget.Used(), 100u);
    one->Give(60);
    EXPECT_TRUE(two->Take(20));
    EXPECT_EQ(budget.Used(), 60u);
}

} // namespace
} // namespace sk2test
