// The virtual tables over a database's tables.
#include "store/sql_tables.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <set>
#include <vector>

#include "base/result_codes.h"
#include "store/blobs.h"
#include "store/cursor.h"
#include "store/key_encoding.h"
#include "store/sql.h"
#include "store/sql_memory.h"
#include "store/sql_values.h"
#include "win/CodePage.h"

namespace sk2server {

namespace {

constexpr const char *kModuleName = "skerry";

// How a statement reads a table: idxNum is the kind plus 8 times the index number.
enum PlanKind : int {
    // Each kind stays below 8, so filter splits idxNum with % 8 and / 8; for example, idxNum 19 is
    // kind 3 (kKeyFrom) on index plan 2, and any idxNum below 8 names no index.
    kFullScan = 0,
    kRecnoEqual = 1,
    kKeyEqual = 2,  // argv: the value
    kKeyFrom = 3,   // argv: the lower bound
    kKeyTo = 4,     // argv: the upper bound
    kKeyBetween = 5 // argv: both bounds
};

// sqlite3_vtab is the base, so the static_casts in tableOf and disconnect hold for every vtab that
// connect creates; zErrMsg is owned through sqlite3_mprintf and sqlite3_free, as fail shows.
struct Table : sqlite3_vtab {
    SqlSource *source = nullptr;
    std::shared_ptr<const TableInfo> info;
    std::string sqlName;    // the table's name in SQL (UTF-8)
    // Counted only once per Table: later plans reuse the first count, and a failed count is taken
    // as a million rows.
    std::int64_t rows = -1; // counted when a plan first needs it
};

// One Reader lives from open to close; filter replaces scan on every call, while open stays for
// the cursor's whole life, and blobColumn reads through it.
struct Reader : sqlite3_vtab_cursor {
    std::unique_ptr<Cursor> open; // the table's shared open, for its locks and BLOB reads
    std::unique_ptr<Statement> scan;
    // It starts true, so a cursor that was never filtered has no rows, and column returns NULL for
    // it.
    bool eof = true;
    std::int64_t recno = 0;
    // A non-owning view taken from scan's current row and replaced on each next; column and
    // blobColumn read fields through it at the dictionary's offsets.
    std::span<const std::uint8_t> record;
};

Table &tableOf(sqlite3_vtab *vtab)
{
    return *static_cast<Table *>(vtab);
}

Table &tableOf(sqlite3_vtab_cursor *cursor)
{
    return *static_cast<Table *>(cursor->pVtab);
}

Reader &readerOf(sqlite3_vtab_cursor *cursor)
{
    return *static_cast<Reader *>(cursor);
}

// Records a table's failure: the statement reports Code, SQL the message.
int fail(Table &table, TskResult code, const std::string &message)
{
    table.source->Fail(code, message);
    sqlite3_free(table.zErrMsg);
    table.zErrMsg = sqlite3_mprintf("%s", message.c_str());
    return SQLITE_ERROR;
}

// What the keys of an index whose first field is of a type can serve: equality, when the
// type's values are equal exactly when their keys are; ranges, when SQL orders its values as the
// keys do.
struct KeyUse {
    bool equality = false;
    bool order = false;
};

// Any type not listed, such as the BLOB types, gives neither use, so a constraint on such a field
// never picks an index and is left to a full scan.
KeyUse keyUseOf(TskFieldType type)
{
    switch (type) {
    case sktByte:
    case sktWord16:
    case sktWord32:
    case sktAutoInc:
    case sktInt8:
    case sktInt16:
    case sktInt32:
    case sktComp:
    case sktSingle:
    case sktDouble:
    case sktCurrency:
    case sktSysToolsDate:
    case sktSysToolsTime:
        return {true, true};
    case sktChar:
    case sktShortString:
    case sktANSIShortString:
    case sktNullString:
    case sktANSINullString:
    case sktByteArray:
        return {true, false};
    default:
        return {};
    }
}

bool isEquality(unsigned char op)
{
    return op == SQLITE_INDEX_CONSTRAINT_EQ;
}

bool isLower(unsigned char op)
{
    // GT and GE both become one inclusive lower bound in filter (>= the key prefix); the rows
    // equal to a GT bound are dropped by SQL's own check, since no constraint is omitted.
    return op == SQLITE_INDEX_CONSTRAINT_GT || op == SQLITE_INDEX_CONSTRAINT_GE;
}

bool isUpper(unsigned char op)
{
    return op == SQLITE_INDEX_CONSTRAINT_LT || op == SQLITE_INDEX_CONSTRAINT_LE;
}

int connect(sqlite3 *db, void *aux, int argc, const char *const *argv, sqlite3_vtab **out,
            char **error)
{
    auto *source = static_cast<SqlSource *>(aux);
    // By SQLite's rule argv holds the module's name, the database's name and then the table's, so
    // argv[2] is the name that Declare gave in CREATE VIRTUAL TABLE.
    if (argc < 3) {
        *error = sqlite3_mprintf("no table named");
        return SQLITE_ERROR;
    }
    // Find knows only the tables that Declare registered for the statement now being prepared.
    std::shared_ptr<const TableInfo> info = source->Find(argv[2]);
    if (!info) {
        *error = sqlite3_mprintf("no such table: %s", argv[2]);
        return SQLITE_ERROR;
    }
    std::string schema = "CREATE TABLE x(";
    const TskDataDictionary &dict = *info->dict;
    // The columns follow field order, so SQL's column i is dictionary field i; bestIndex and
    // column rely on this when they use iColumn and i as field numbers.
    for (std::int32_t f = 0; f < dict.FieldCount(); ++f) {
        if (f > 0)
            schema += ", ";
        schema += QuoteSqlIdentifier(AnsiToUtf8(dict.FieldName(f)));
        schema += ' ';
        schema += SqlDeclaredType(dict.FieldType(f));
    }
    schema += ")";
    if (int rc = sqlite3_declare_vtab(db, schema.c_str()); rc != SQLITE_OK) {
        *error = sqlite3_mprintf("%s", sqlite3_errmsg(db));
        return rc;
    }
    // DIRECTONLY keeps these tables usable only from top-level SQL, never from triggers or views.
    sqlite3_vtab_config(db, SQLITE_VTAB_DIRECTONLY);
    // SQLite owns the Table until disconnect deletes it; the same function serves as xCreate and
    // xConnect, so nothing is stored beyond this object.
    auto *table = new Table();
    table->source = source;
    table->info = std::move(info);
    table->sqlName = argv[2];
    *out = table;
    return SQLITE_OK;
}

int disconnect(sqlite3_vtab *vtab)
{
    delete static_cast<Table *>(vtab);
    return SQLITE_OK;
}

// Picks how a statement reads the table. Every constraint is checked again by SQL (none is
// omitted), so a plan need only read at least the rows that qualify.
int bestIndex(sqlite3_vtab *vtab, sqlite3_index_info *info)
{
    // Here and in the other calls that read the database, its own connection does the reading:
    // what that connection keeps (its page cache) is not the statement's memory.
    SqlMemoryScope shared(nullptr);
    Table &table = tableOf(vtab);
    if (table.rows < 0) {
        std::int64_t count = 0;
        table.rows = table.source->Db().CountRows(*table.info, count) == kOk ? count : 1000000;
    }
    const double rows = static_cast<double>(std::max<std::int64_t>(table.rows, 1));
    // seek is the cost of one descent of an index; with 1023 rows it is 10, against a full scan's
    // 4092.
    const double seek = std::log2(rows + 1);
    info->idxNum = kFullScan;
    info->estimatedCost = rows * 4;
    info->estimatedRows = static_cast<sqlite3_int64>(rows);

    const TskDataDictionary &dict = *table.info->dict;
    double bestCost = info->estimatedCost;
    int bestKind = kFullScan, bestIndexNo = 0, firstArg = -1, secondArg = -1;
    bool unique = false;
    for (int k = 0; k < info->nConstraint; ++k) {
        const auto &c = info->aConstraint[k];
        if (!c.usable)
            continue;
        // A negative iColumn is the rowid, which rowid() gives as the record number; one equality
        // on it costs a single seek, and no index can beat that.
        if (c.iColumn < 0) {
            if (isEquality(c.op) && seek < bestCost) {
                bestCost = seek;
                bestKind = kRecnoEqual;
                firstArg = k;
                secondArg = -1;
                unique = true;
            }
            continue;
        }
        const auto field = static_cast<std::int32_t>(c.iColumn);
        const TskFieldType type = dict.FieldType(field);
        // Index 0 is skipped, since filter takes an index number of 0 as no index. Only an index
        // whose first segment is this field can serve the constraint.
        for (std::int32_t i = 1; i < static_cast<std::int32_t>(table.info->plans.size()); ++i) {
            const KeyPlan &plan = table.info->plans[i];
            if (plan.Sequential() || plan.Segments().empty() || plan.Segments()[0].fieldNo != field)
                continue;
            if (isEquality(c.op) && keyUseOf(type).equality) {
                // A text comparison may use a case-insensitive index only when it ignores
                // case itself, and any index when it compares letter by letter.
                if (IsSqlTextType(type)) {
                    const char *collation = sqlite3_vtab_collation(info, k);
                    const bool binary = !collation || sqlite3_stricmp(collation, "BINARY") == 0;
                    const bool nocase = collation && sqlite3_stricmp(collation, "NOCASE") == 0;
                    if (!binary && !(nocase && plan.CaseInsensitive()))
                        continue;
                }
                // With 1023 rows, a unique index costs 20 and a non-unique one 10 + 102.3, so a
                // unique one is picked first.
                const double cost = plan.Unique() ? seek * 2 : seek + rows / 10;
                if (cost < bestCost) {
                    bestCost = cost;
                    bestKind = kKeyEqual;
                    bestIndexNo = i;
                    firstArg = k;
                    secondArg = -1;
                    unique = plan.Unique();
                }
            } else if ((isLower(c.op) || isUpper(c.op)) && keyUseOf(type).order &&
                       !plan.Descending()) {
                // The other side of the range, when the statement gives one.
                int other = -1;
                // The last opposite bound on the same column wins; any of them is enough, since
                // SQL rechecks all of them.
                for (int j = 0; j < info->nConstraint; ++j) {
                    const auto &d = info->aConstraint[j];
                    if (j != k && d.usable && d.iColumn == c.iColumn &&
                        (isLower(c.op) ? isUpper(d.op) : isLower(d.op)))
                        other = j;
                }
                // With 1023 rows, both bounds cost 10 + 511.5 and one bound 10 + 1227.6; both stay
                // under the full scan's 4092, because a range through an index is still preferred
                // over no index.
                const double cost = seek + rows * (other >= 0 ? 0.5 : 1.2);
                if (cost < bestCost) {
                    bestCost = cost;
                    bestIndexNo = i;
                    unique = false;
                    // Descending indexes were skipped above because filter's ranges are built on
                    // ascending keys.
                    if (other < 0) {
                        bestKind = isLower(c.op) ? kKeyFrom : kKeyTo;
                        firstArg = k;
                        secondArg = -1;
                    } else {
                        bestKind = kKeyBetween;
                        firstArg = isLower(c.op) ? k : other;
                        secondArg = isLower(c.op) ? other : k;
                    }
                }
            }
        }
    }
    if (bestKind == kFullScan)
        return SQLITE_OK;
    info->idxNum = bestKind + 8 * bestIndexNo;
    // filter reads the lower bound from argv[0] and the upper from argv[1]; for kKeyBetween
    // firstArg was therefore set to the lower-bound constraint. omit is left unset, so SQL still
    // tests every constraint.
    info->aConstraintUsage[firstArg].argvIndex = 1;
    if (secondArg >= 0)
        info->aConstraintUsage[secondArg].argvIndex = 2;
    info->estimatedCost = bestCost;
    // The rows a plan reads are its cost less one seek; for example 511.5 for a range with both
    // bounds gives an estimate of 511.
    info->estimatedRows = unique ? 1 : static_cast<sqlite3_int64>(std::max(1.0, bestCost - seek));
    if (unique)
        info->idxFlags |= SQLITE_INDEX_SCAN_UNIQUE;
    return SQLITE_OK;
}

int open(sqlite3_vtab *vtab, sqlite3_vtab_cursor **out)
{
    SqlMemoryScope shared(nullptr);
    Table &table = tableOf(vtab);
    const std::string ansiName = Utf8ToAnsi(table.sqlName);
    std::unique_ptr<Cursor> cursor;
    // The table is opened on the database's own connection, under the shared memory scope, and
    // held open for the cursor's life.
    const TskResult rc = table.source->Db().TableOpen(ansiName, "", 0, 0, 1, cursor);
    if (rc != kOk) {
        const std::string why = rc == kTableBusy ? "is in use by another user" : "cannot be opened";
        return fail(table, rc, "Table " + table.sqlName + " " + why);
    }
    // The TableInfo was loaded when Declare ran; a table restructured since then could have
    // another record layout, so reading it fails rather than read fields at stale offsets.
    if (cursor->Table().tid != table.info->tid ||
        cursor->Table().generation != table.info->generation)
        return fail(table, kSqlStatementChanged,
                    "Table " + table.sqlName + " has changed since the statement was prepared");
    auto *reader = new Reader();
    reader->open = std::move(cursor);
    *out = reader;
    return SQLITE_OK;
}

int close(sqlite3_vtab_cursor *cursor)
{
    SqlMemoryScope shared(nullptr);
    // The shared scope makes sure freeing the scan and the open is not charged to the statement's
    // account.
    delete static_cast<Reader *>(cursor);
    return SQLITE_OK;
}

int next(sqlite3_vtab_cursor *cursor)
{
    SqlMemoryScope shared(nullptr);
    Reader &reader = readerOf(cursor);
    Table &table = tableOf(cursor);
    const int rc = reader.scan->Step();
    if (rc == SQLITE_DONE) {
        reader.eof = true;
        return SQLITE_OK;
    }
    if (rc != SQLITE_ROW)
        return fail(table, ResultFromSqlite(rc), "Table " + table.sqlName + " cannot be read");
    // The scan's column 0 is recno and column 1 the record; recordLength is checked because every
    // field offset assumes it.
    reader.recno = reader.scan->ColumnInt(0);
    reader.record = reader.scan->ColumnBlob(1);
    if (reader.record.size() != table.info->recordLength)
        return fail(table, kCorruptFile, "Table " + table.sqlName + " holds a damaged record");
    return SQLITE_OK;
}

// The encoded key prefix of the index's first field holding Value; False when the value has no
// exact form in the field (the plan then reads the whole table).
bool keyPrefix(const TableInfo &info, std::int32_t indexNo, sqlite3_value *value,
               std::string &prefix)
{
    const KeyPlan &plan = info.plans[indexNo];
    const TskDataDictionary &dict = *info.dict;
    const std::int32_t field = plan.Segments()[0].fieldNo;
    // InitRecord gives every field its blank value first, so only the indexed field's part of the
    // key comes from Value.
    std::vector<std::uint8_t> record(info.recordLength);
    std::vector<std::uint8_t> data(dict.FieldLength(field));
    dict.InitRecord(record.data());
    if (!FieldOfSqlValue(dict.FieldType(field), dict.FieldLength(field), SqlValueOf(value),
                         data.data()))
        return false;
    dict.SetRecordField(field, record.data(), data.data());
    std::vector<std::uint8_t> raw(plan.KeyLength());
    plan.BuildRawKey(record, 0, raw);
    prefix = plan.Encode(raw, 1, 0);
    return true;
}

int filter(sqlite3_vtab_cursor *cursor, int idxNum, const char *, int argc, sqlite3_value **argv)
{
    SqlMemoryScope shared(nullptr);
    Reader &reader = readerOf(cursor);
    Table &table = tableOf(cursor);
    const TableInfo &info = *table.info;
    int kind = idxNum % 8;
    const std::int32_t indexNo = idxNum / 8;
    // A plan that wants more arguments than SQLite passed falls back to a full scan, so argv is
    // never read past argc.
    if (argc < (kind == kKeyBetween ? 2 : kind == kFullScan ? 0 : 1))
        kind = kFullScan;

    std::string sql = "SELECT recno, rec FROM " + info.sqlName;
    std::optional<std::string> lower, upper;
    // The check on indexNo keeps a full scan for any index part outside the table's plans.
    if (kind >= kKeyEqual && indexNo > 0 && indexNo < static_cast<int>(info.plans.size())) {
        std::string first, second;
        const bool ok = keyPrefix(info, indexNo, argv[0], first) &&
                        (kind != kKeyBetween || keyPrefix(info, indexNo, argv[1], second));
        if (!ok) {
            kind = kFullScan;
        } else if (kind == kKeyEqual) {
            // [prefix, successor) holds every key that begins with the field's encoding, whatever
            // any later segments of the index hold.
            lower = first;
            upper = PrefixSuccessor(first);
        } else if (kind == kKeyFrom) {
            lower = first;
        } else if (kind == kKeyTo) {
            // For an upper bound the successor is used, so keys equal to the bound, with any later
            // segments, are read too; SQL drops the rows an LT bound excludes.
            upper = PrefixSuccessor(first);
        } else {
            lower = first;
            upper = PrefixSuccessor(second);
        }
        // No successor: nothing lies above.
        if (upper && upper->empty())
            upper.reset();
        // The backing table holds one key column per index, k plus its number; keys are bound as
        // BLOBs, which SQLite compares byte by byte.
        const std::string column = "k" + std::to_string(indexNo);
        if (lower && upper)
            sql += " WHERE " + column + " >= ?1 AND " + column + " < ?2";
        else if (lower)
            sql += " WHERE " + column + " >= ?1";
        else if (upper)
            sql += " WHERE " + column + " < ?1";
    } else if (kind == kRecnoEqual) {
        sql += " WHERE recno = ?1";
    } else {
        kind = kFullScan;
    }

    // The previous scan is released before a new statement is prepared, because SQLite may call
    // filter more than once on one cursor.
    reader.scan.reset();
    sqlite3 *db = table.source->Db().Sql().Handle();
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v3(db, sql.c_str(), -1, 0, &stmt, nullptr) != SQLITE_OK || !stmt) {
        sqlite3_finalize(stmt);
        return fail(table, kStorageFailure, "Table " + table.sqlName + " cannot be read");
    }
    reader.scan = std::make_unique<Statement>(db, stmt);
    if (kind == kRecnoEqual) {
        // The record number is compared as SQLite gives it, without going through a field's
        // encoding.
        sqlite3_bind_value(stmt, 1, argv[0]);
    } else {
        int n = 1;
        if (lower)
            reader.scan->BindBlob(n++, *lower);
        if (upper)
            reader.scan->BindBlob(n++, *upper);
    }
    // eof is cleared first, so the next call that finds the first row can set it again when
    // nothing qualifies.
    reader.eof = false;
    return next(cursor);
}

int eof(sqlite3_vtab_cursor *cursor)
{
    return readerOf(cursor).eof ? 1 : 0;
}

// Sets the column's value: a copy in the statement's memory, counted to Account.
void resultValue(sqlite3_context *ctx, const SqlValue &value, SqlMemoryAccount *account)
{
    // SQLITE_TRANSIENT makes SQLite copy text and BLOBs; the counted scope charges that copy to
    // the statement's account, not to the shared connection.
    SqlMemoryScope counted(account);
    switch (value.kind) {
    case SqlValue::Kind::Null:
        sqlite3_result_null(ctx);
        break;
    case SqlValue::Kind::Integer:
        sqlite3_result_int64(ctx, value.integer);
        break;
    case SqlValue::Kind::Real:
        sqlite3_result_double(ctx, value.real);
        break;
    case SqlValue::Kind::Text:
        sqlite3_result_text64(ctx, value.bytes.data(), value.bytes.size(), SQLITE_TRANSIENT,
                              SQLITE_UTF8);
        break;
    case SqlValue::Kind::Blob:
        sqlite3_result_blob64(ctx, value.bytes.data(), value.bytes.size(), SQLITE_TRANSIENT);
        break;
    }
}

// The contents of the BLOB a field names: memos as text, the rest as bytes.
int blobColumn(Reader &reader, Table &table, sqlite3_context *ctx, std::int32_t field,
               SqlMemoryAccount *account)
{
    const TskDataDictionary &dict = *table.info->dict;
    const BlobId id = BlobInField(dict, field, reader.record);
    // A BlobId of 0 means the field names no BLOB, which SQL sees as NULL.
    if (id == 0) {
        sqlite3_result_null(ctx);
        return SQLITE_OK;
    }
    BlobStore &blobs = table.source->Db().Blobs();
    const TskBlobNumber number = BlobNumberOf(id);
    const std::string where =
        "BLOB of field " + AnsiToUtf8(dict.FieldName(field)) + " of table " + table.sqlName;
    std::uint32_t length = 0;
    if (TskResult rc = blobs.Length(*reader.open, number, length); rc != kOk)
        return fail(table, rc, "The " + where + " cannot be read");
    // The statement's run may take shorter values than any statement can (sql_program.h).
    const int bound = sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LENGTH, -1);
    if (length > kSqlMaxValueLength || (bound >= 0 && length > static_cast<std::uint32_t>(bound))) {
        blobs.Free(*reader.open, number);
        return fail(table, kSqlResultTooLarge, "The " + where + " is too long for SQL");
    }
    std::string bytes;
    bytes.reserve(length);
    std::vector<std::uint8_t> chunk;
    TskResult rc = kOk;
    // The BLOB is read in chunks of at most kMaxBlobTransfer. A successful empty chunk stops the
    // loop, so it cannot spin, and kEndOfBlob is taken as the end, not as a failure. Either way
    // the text can end up shorter than length.
    while (bytes.size() < length && rc == kOk) {
        const auto offset = static_cast<std::uint32_t>(bytes.size());
        rc = blobs.Read(*reader.open, number, offset,
                        std::min<std::uint32_t>(length - offset, kMaxBlobTransfer), chunk);
        if (rc == kOk && chunk.empty())
            break;
        bytes.append(chunk.begin(), chunk.end());
    }
    blobs.Free(*reader.open, number);
    if (rc != kOk && rc != kEndOfBlob)
        return fail(table, rc, "The " + where + " cannot be read");
    const TskFieldType type = dict.FieldType(field);
    // Memo fields are converted from ANSI to UTF-8 text; every other BLOB type is returned as raw
    // bytes.
    if (type == sktBLOBMemo || type == sktBLOBFmtMemo)
        resultValue(ctx, SqlValue::Text(AnsiToUtf8(bytes)), account);
    else
        resultValue(ctx, SqlValue::Blob(std::move(bytes)), account);
    return SQLITE_OK;
}

int column(sqlite3_vtab_cursor *cursor, sqlite3_context *ctx, int i)
{
    SqlMemoryScope shared(nullptr);
    Reader &reader = readerOf(cursor);
    Table &table = tableOf(cursor);
    const TskDataDictionary &dict = *table.info->dict;
    // A column past the fields, or a read after the last row, gives NULL rather than an error.
    if (i < 0 || i >= dict.FieldCount() || reader.eof) {
        sqlite3_result_null(ctx);
        return SQLITE_OK;
    }
    const auto field = static_cast<std::int32_t>(i);
    if (dict.IsRecordFieldNull(field, reader.record.data())) {
        sqlite3_result_null(ctx);
        return SQLITE_OK;
    }
    const TskFieldType type = dict.FieldType(field);
    // Previous() is the statement's account that was in force before the shared scope, so the
    // values returned are charged to the statement even though the reads are not.
    if (IsBlobFieldType(type))
        return blobColumn(reader, table, ctx, field, shared.Previous());
    SqlValue value;
    if (!SqlValueOfField(type, dict.FieldLength(field),
                         reader.record.data() + dict.FieldOffset(field), value))
        value = SqlValue::Null();
    resultValue(ctx, value, shared.Previous());
    return SQLITE_OK;
}

int rowid(sqlite3_vtab_cursor *cursor, sqlite3_int64 *out)
{
    *out = readerOf(cursor).recno;
    return SQLITE_OK;
}

// xCreate and xConnect are the same, and so are xDisconnect and xDestroy, so CREATE VIRTUAL TABLE
// in temp stores nothing of its own. With no xUpdate, SQL cannot write these tables.
const sqlite3_module kModule = {
    0,          // iVersion
    connect,    // xCreate
    connect,    // xConnect
    bestIndex,  // xBestIndex
    disconnect, // xDisconnect
    disconnect, // xDestroy
    open,       // xOpen
    close,      // xClose
    filter,     // xFilter
    next,       // xNext
    eof,        // xEof
    column,     // xColumn
    rowid,      // xRowid
    nullptr,    // xUpdate: the tables are never written
    nullptr,    // xBegin
    nullptr,    // xSync
    nullptr,    // xCommit
    nullptr,    // xRollback
    nullptr,    // xFindFunction
    nullptr,    // xRename
    nullptr,    // xSavepoint
    nullptr,    // xRelease
    nullptr,    // xRollbackTo
    nullptr,    // xShadowName
};

} // namespace

std::string SqlTableName(std::string_view ansiName)
{
    return AnsiToUtf8(ansiName);
}

std::string QuoteSqlIdentifier(std::string_view utf8)
{
    // Each double quote is doubled inside the quotes; a"b becomes "a""b".
    std::string quoted = "\"";
    for (char c : utf8) {
        quoted += c;
        if (c == '"')
            quoted += '"';
    }
    quoted += '"';
    return quoted;
}

std::vector<SqlWord> SqlWordsOf(std::string_view text)
{
    // Bytes of 0x80 and above count as letters, so a UTF-8 name stays one word.
    auto isWordStart = [](unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; };
    auto isWordPart = [&](unsigned char c) {
        return isWordStart(c) || std::isdigit(c) || c == '$';
    };
    std::vector<SqlWord> words;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // String literals are dropped, and quoted names are kept with their quoted flag; a quote
        // that is never closed runs to the end of the text. For example SELECT "a""b" FROM [t]
        // gives SELECT, a"b (quoted), FROM, t (quoted).
        if (c == '\'' || c == '"' || c == '`' || c == '[') {
            // A literal or a quoted name; a doubled quote stands for itself (not in brackets).
            const char close = c == '[' ? ']' : static_cast<char>(c);
            std::string inside;
            std::size_t j = i + 1;
            for (; j < text.size(); ++j) {
                if (text[j] != close) {
                    inside += text[j];
                } else if (close != ']' && j + 1 < text.size() && text[j + 1] == close) {
                    inside += close;
                    ++j;
                } else {
                    break;
                }
            }
            if (c != '\'')
                words.push_back({std::move(inside), true});
            i = j + 1;
        } else if (text.substr(i, 2) == "--") {
            const std::size_t end = text.find('\n', i);
            i = end == std::string_view::npos ? text.size() : end + 1;
        } else if (text.substr(i, 2) == "/*") {
            const std::size_t end = text.find("*/", i + 2);
            i = end == std::string_view::npos ? text.size() : end + 2;
        } else if (std::isdigit(c)) {
            // A number, with its exponent or hexadecimal digits.
            while (i < text.size() &&
                   (isWordPart(static_cast<unsigned char>(text[i])) || text[i] == '.'))
                ++i;
        } else if (isWordStart(c)) {
            std::size_t end = i;
            while (end < text.size() && isWordPart(static_cast<unsigned char>(text[end])))
                ++end;
            words.push_back({std::string(text.substr(i, end - i)), false});
            i = end;
        } else {
            ++i;
        }
    }
    return words;
}

SqlValue SqlValueOf(sqlite3_value *value)
{
    switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
        return SqlValue::Integer(sqlite3_value_int64(value));
    case SQLITE_FLOAT:
        return SqlValue::Real(sqlite3_value_double(value));
    case SQLITE_TEXT: {
        // The text is fetched before its byte count, the order SQLite asks for, since fetching can
        // convert the value. An empty value whose pointer is null becomes an empty string.
        const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(value));
        return SqlValue::Text(
            std::string(text ? text : "", static_cast<std::size_t>(sqlite3_value_bytes(value))));
    }
    case SQLITE_BLOB: {
        const auto *blob = static_cast<const char *>(sqlite3_value_blob(value));
        return SqlValue::Blob(
            std::string(blob ? blob : "", static_cast<std::size_t>(sqlite3_value_bytes(value))));
    }
    default:
        return SqlValue::Null();
    }
}

TskResult SqlSource::Declare(sqlite3 *conn, std::string_view text, std::string &message)
{
    // This SqlSource is the module's aux pointer, so connect finds it and its tables_.
    if (sqlite3_create_module_v2(conn, kModuleName, &kModule, this, nullptr) != SQLITE_OK) {
        message = sqlite3_errmsg(conn);
        return kStorageFailure;
    }
    tables_.clear();
    std::vector<std::shared_ptr<const TableInfo>> named;
    {
        // The database's own connection reads the catalogue: not the statement's memory.
        SqlMemoryScope shared(nullptr);
        std::vector<std::string> names;
        if (TskResult rc = db_.TableGetList("", names); rc != kOk) {
            message = "The database's tables cannot be listed";
            return rc;
        }
        // Every word of the statement is matched against the database's folded table names, column
        // names and keywords included, and each table is loaded once; so kSqlMaxTables counts
        // every distinct table name that appears as a word.
        std::set<std::string> folded;
        for (const std::string &name : names)
            folded.insert(FoldTableName(name));
        std::set<std::string> seen;
        for (const SqlWord &word : SqlWordsOf(text)) {
            const std::string name = FoldTableName(Utf8ToAnsi(word.text));
            if (folded.count(name) == 0 || !seen.insert(name).second)
                continue;
            std::shared_ptr<const TableInfo> info;
            // A table whose description is damaged is left out; the others can still be read.
            if (db_.LoadTable(name, info) == kOk)
                named.push_back(std::move(info));
        }
    }
    // Too many tables fails the statement before any virtual table is created.
    if (named.size() > kSqlMaxTables) {
        message = "A statement may read at most " + std::to_string(kSqlMaxTables) + " tables";
        return kSqlInvalidStatement;
    }
    for (std::shared_ptr<const TableInfo> &info : named) {
        const std::string sqlName = SqlTableName(info->name);
        // tables_ is filled before the CREATE because that exec calls connect, which looks the
        // name up through Find.
        tables_[sqlName] = std::move(info);
        const std::string create =
            "CREATE VIRTUAL TABLE temp." + QuoteSqlIdentifier(sqlName) + " USING " + kModuleName;
        // A name SQL keeps for itself ("sqlite_...") cannot be declared; that table stays out.
        if (sqlite3_exec(conn, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            tables_.erase(sqlName);
    }
    return kOk;
}

std::shared_ptr<const TableInfo> SqlSource::Find(std::string_view name) const
{
    auto it = tables_.find(name);
    return it != tables_.end() ? it->second : nullptr;
}

// Keeping the first failure means a later callback's failure, after the statement has already
// stopped, does not replace the cause.
void SqlSource::Fail(TskResult code, std::string message)
{
    // The first failure is the one that stopped the statement.
    if (failure_ != kOk)
        return;
    failure_ = code;
    failureMessage_ = std::move(message);
}

void SqlSource::ClearFailure()
{
    // The failure and its message are cleared together, so a later statement starts with no
    // failure carried over.
    failure_ = kOk;
    failureMessage_.clear();
}

} // namespace sk2server
