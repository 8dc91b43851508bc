// Walking an index from a position within key bounds.
#include "store/row_scan.h"

#include <sqlite3.h>

#include "base/result_codes.h"

namespace sk2server {

namespace {

std::string keyColumn(std::int32_t indexNo)
{
    return "k" + std::to_string(indexNo);
}

// Steps Stmt (columns recno, rec and, WithKey, the key) until the rows end or the visitor
// stops; Stopped tells which.
TskResult runScan(Statement &stmt, const TableInfo &table, bool withKey, const ScanVisitor &visit,
                  ScanEnd &end, bool &stopped)
{
    stopped = false;
    for (;;) {
        const int rc = stmt.Step();
        if (rc == SQLITE_DONE)
            return kOk;
        if (rc != SQLITE_ROW)
            return ResultFromSqlite(rc);
        const std::span<const std::uint8_t> rec = stmt.ColumnBlob(1);
        if (rec.size() != table.recordLength)
            return kCorruptFile;
        const std::span<const std::uint8_t> key =
            withKey ? stmt.ColumnBlob(2) : std::span<const std::uint8_t>();
        const std::int64_t recno = stmt.ColumnInt(0);
        const ScanStep step = visit(recno, rec, key);
        if (step == ScanStep::Skip)
            continue;
        end.step = step;
        end.row.recno = recno;
        end.row.record.assign(rec.begin(), rec.end());
        end.row.key.assign(reinterpret_cast<const char *>(key.data()), key.size());
        stopped = true;
        return kOk;
    }
}

} // namespace

KeyBounds KeyBounds::Within(const KeyBounds &other) const
{
    KeyBounds b = *this;
    if (other.lower && (!b.lower || *other.lower > *b.lower))
        b.lower = other.lower;
    if (other.upper && (!b.upper || *other.upper < *b.upper))
        b.upper = other.upper;
    return b;
}

KeyBounds KeyBounds::Prefix(const std::string &prefix)
{
    KeyBounds b;
    if (prefix.empty())
        return b;
    b.lower = prefix;
    if (std::string next = PrefixSuccessor(prefix); !next.empty())
        b.upper = std::move(next);
    return b;
}

TskResult ScanIndex(Database &db, const TableInfo &table, std::int32_t indexNo,
                    SeekDirection direction, bool fromEnd, const std::string &key,
                    std::int64_t recno, const KeyBounds &bounds, const ScanVisitor &visit,
                    ScanEnd &end)
{
    end = ScanEnd();
    const bool next = direction == SeekDirection::Next;
    const std::string &t = table.sqlName;
    SqlConnection &sql = db.Sql();
    bool stopped = false;
    // A walk from a position takes two statements (the rest of its key, then the keys beyond):
    // one read transaction makes them one state of the file, and takes the file's read lock
    // once instead of twice.
    ReadSnapshot snapshot(sql);

    if (indexNo == 0) {
        if (!bounds.Unbounded())
            return kInvalidParameter;
        std::string text = "SELECT recno, rec FROM " + t;
        if (!fromEnd)
            text += next ? " WHERE recno > ?1" : " WHERE recno < ?1";
        text += next ? " ORDER BY recno" : " ORDER BY recno DESC";
        Statement *stmt = sql.Prepare(text);
        if (stmt == nullptr)
            return kStorageFailure;
        StatementUse use(*stmt);
        if (!fromEnd)
            use->BindInt(1, recno);
        return runScan(*use, table, false, visit, end, stopped);
    }
    if (bounds.Empty())
        return kOk;

    // The key column's SQLite index orders by (key, recno). A position is passed in two steps,
    // the rest of its own key first and then the keys beyond it: SQLite would seek a row value
    // on its first column only and walk every duplicate of the key.
    const std::string k = keyColumn(indexNo);
    std::string limits;
    if (bounds.lower)
        limits += " AND " + k + " >= ?3";
    if (bounds.upper)
        limits += " AND " + k + " < ?4";
    const std::string head = "SELECT recno, rec, " + k + " FROM " + t + " WHERE ";
    auto bindBounds = [&](Statement &stmt) {
        if (bounds.lower)
            stmt.BindBlob(3, *bounds.lower);
        if (bounds.upper)
            stmt.BindBlob(4, *bounds.upper);
    };

    if (fromEnd) {
        std::string text =
            head + (limits.empty() ? "1" : limits.substr(5)) +
            (next ? " ORDER BY " + k + ", recno" : " ORDER BY " + k + " DESC, recno DESC");
        Statement *stmt = sql.Prepare(text);
        if (stmt == nullptr)
            return kStorageFailure;
        StatementUse use(*stmt);
        bindBounds(*use);
        return runScan(*use, table, true, visit, end, stopped);
    }
    {
        Statement *same = sql.Prepare(head + k + " = ?1 AND recno " + (next ? "> ?2" : "< ?2") +
                                      limits + (next ? " ORDER BY recno" : " ORDER BY recno DESC"));
        if (same == nullptr)
            return kStorageFailure;
        StatementUse use(*same);
        use->BindBlob(1, key);
        use->BindInt(2, recno);
        bindBounds(*use);
        if (TskResult rc = runScan(*use, table, true, visit, end, stopped); rc != kOk || stopped)
            return rc;
    }
    Statement *beyond =
        sql.Prepare(head + k + (next ? " > ?1" : " < ?1") + limits +
                    (next ? " ORDER BY " + k + ", recno" : " ORDER BY " + k + " DESC, recno DESC"));
    if (beyond == nullptr)
        return kStorageFailure;
    StatementUse use(*beyond);
    use->BindBlob(1, key);
    bindBounds(*use);
    return runScan(*use, table, true, visit, end, stopped);
}

TskResult CountIndexRows(Database &db, const TableInfo &table, std::int32_t indexNo,
                         const KeyBounds &bounds, std::int64_t &count)
{
    count = 0;
    if (indexNo == 0 && !bounds.Unbounded())
        return kInvalidParameter;
    if (bounds.Empty())
        return kOk;
    const std::string k = keyColumn(indexNo);
    std::string text = "SELECT count(*) FROM " + table.sqlName + " WHERE 1";
    if (bounds.lower)
        text += " AND " + k + " >= ?1";
    if (bounds.upper)
        text += " AND " + k + " < ?2";
    Statement *stmt = db.Sql().Prepare(text);
    if (stmt == nullptr)
        return kStorageFailure;
    StatementUse use(*stmt);
    if (bounds.lower)
        use->BindBlob(1, *bounds.lower);
    if (bounds.upper)
        use->BindBlob(2, *bounds.upper);
    const int rc = use->Step();
    if (rc != SQLITE_ROW)
        return ResultFromSqlite(rc);
    count = use->ColumnInt(0);
    return kOk;
}

} // namespace sk2server
