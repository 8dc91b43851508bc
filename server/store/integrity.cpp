// Consistency checks of stored tables.
#include "store/integrity.h"

#include <algorithm>
#include <sqlite3.h>

#include "base/result_codes.h"
#include "store/blobs.h"

namespace sk2server {

namespace {

// A BLOB a record names must be the record's own, with a current version whose chunks hold
// exactly its length.
TskResult CheckRecordBlob(Database &db, const TableInfo &info, std::int64_t recno, BlobId id,
                          const std::string &where, IntegrityReport &report)
{
    // Reads the BLOB row together with its current version; the LEFT JOIN keeps the row when the
    // version row is gone, so a null length below tells a missing version apart from a missing
    // BLOB.
    Statement *blob =
        db.Sql().Prepare("SELECT b.tid, b.recno, v.length, v.run, b.vid FROM sk_blob b "
                         "LEFT JOIN sk_blob_version v ON v.vid = b.vid WHERE b.bid = ?1");
    // The chunks of one version occupy the ids vid * kBlobChunkSize up to vid * kBlobChunkSize +
    // kBlobChunkSize - 1, and they are read in id order so the loop below can check each position
    // in turn.
    Statement *chunks = db.Sql().Prepare(
        "SELECT id, length(data) FROM sk_blob_chunk WHERE id BETWEEN ?1 AND ?2 ORDER BY id");
    if (blob == nullptr || chunks == nullptr)
        return kStorageFailure;
    // length and vid are set only when the BLOB passes every check of the block below.
    std::int64_t length = 0, vid = 0;
    {
        StatementUse use(*blob);
        use->BindInt(1, id);
        int rc = use->Step();
        // A missing, foreign or version-less BLOB is a problem to list, not a failure: the
        // function returns kOk so the table check goes on.
        if (rc == SQLITE_DONE) {
            report.problems.push_back(where + " names BLOB " + std::to_string(id) +
                                      ", which is not there");
            return kOk;
        }
        if (rc != SQLITE_ROW)
            return ResultFromSqlite(rc);
        // The BLOB row's table id and record number must be this record's; one that names another
        // table or record is reported without reading its chunks.
        if (use->ColumnInt(0) != info.tid || use->ColumnInt(1) != recno) {
            report.problems.push_back(where + " names BLOB " + std::to_string(id) +
                                      " of another record");
            return kOk;
        }
        // A null length means the join found no version row; a nonzero run marks a version still
        // pending under an edit, which is counted in pendingBlobVersions rather than taken as
        // current.
        if (use->ColumnIsNull(2) || use->ColumnInt(3) != 0) {
            report.problems.push_back(where + ": BLOB " + std::to_string(id) +
                                      " has no current version");
            return kOk;
        }
        length = use->ColumnInt(2);
        vid = use->ColumnInt(4);
    }
    // Only BLOBs that reached this point are counted; CheckBlobOwners compares this total with the
    // number of rows in sk_blob.
    ++report.blobs;
    StatementUse use(*chunks);
    use->BindInt(1, vid * kBlobChunkSize);
    use->BindInt(2, vid * kBlobChunkSize + kBlobChunkSize - 1);
    std::int64_t index = 0;
    int rc;
    while ((rc = use->Step()) == SQLITE_ROW) {
        // Each chunk but the last holds kBlobChunkSize bytes and the last holds the rest: with a
        // chunk size C and a length of 2.5 C, chunks 0 and 1 expect C and chunk 2 expects C / 2.
        const std::int64_t expected =
            std::min<std::int64_t>(kBlobChunkSize, length - index * kBlobChunkSize);
        // The id test catches a gap: if chunk 1 is absent, the second row read has id vid *
        // kBlobChunkSize + 2 while index 1 is expected.
        if (use->ColumnInt(0) != vid * kBlobChunkSize + index || use->ColumnInt(1) != expected) {
            report.problems.push_back(where + ": BLOB " + std::to_string(id) + " chunk " +
                                      std::to_string(index) + " is missing or of a wrong size");
            return kOk;
        }
        ++index;
    }
    if (rc != SQLITE_DONE)
        return ResultFromSqlite(rc);
    // Too few chunks for the length: a length of C + 1 needs two chunks, and a single one gives 1
    // * C < C + 1.
    if (index * kBlobChunkSize < length)
        report.problems.push_back(where + ": BLOB " + std::to_string(id) + " lacks chunks");
    return kOk;
}

// Every posted BLOB and every current version is named by something.
TskResult CheckBlobOwners(Database &db, IntegrityReport &report)
{
    // A database without the chunk table has no BLOB storage, and the checks below are skipped; a
    // failed count also skips them.
    Statement *present =
        db.Sql().Prepare("SELECT count(*) FROM sqlite_schema WHERE name = 'sk_blob_chunk'");
    if (present == nullptr)
        return kStorageFailure;
    {
        StatementUse use(*present);
        if (use->Step() != SQLITE_ROW || use->ColumnInt(0) == 0)
            return kOk;
    }
    struct Query {
        const char *sql;
        const char *problem;
    };
    // Each query lists the ids of orphans: BLOBs whose table is not in sk_table, posted versions
    // (run 0) that no BLOB points at, and chunks whose id divided by 65536 matches no version id.
    const Query queries[] = {
        {"SELECT b.bid FROM sk_blob b LEFT JOIN sk_table t ON t.tid = b.tid "
         "WHERE t.tid IS NULL",
         "belongs to no table"},
        {"SELECT v.vid FROM sk_blob_version v WHERE v.run = 0 AND NOT EXISTS "
         "(SELECT 1 FROM sk_blob b WHERE b.vid = v.vid)",
         "is a version no BLOB uses"},
        {"SELECT c.id FROM sk_blob_chunk c WHERE NOT EXISTS "
         "(SELECT 1 FROM sk_blob_version v WHERE v.vid = c.id / 65536)",
         "is a chunk of no version"},
    };
    // Each orphan row becomes its own problem entry; a step error stops the check and returns its
    // result.
    for (const Query &q : queries) {
        Statement *stmt = db.Sql().Prepare(q.sql);
        if (stmt == nullptr)
            return kStorageFailure;
        StatementUse use(*stmt);
        int rc;
        while ((rc = use->Step()) == SQLITE_ROW)
            report.problems.push_back("BLOB storage: " + std::to_string(use->ColumnInt(0)) + " " +
                                      q.problem);
        if (rc != SQLITE_DONE)
            return ResultFromSqlite(rc);
    }
    // report.blobs holds the BLOBs that every table checked before found whole, so this comparison
    // needs all tables checked first; a BLOB that a record names but that failed its checks is
    // outside that total too.
    Statement *posted = db.Sql().Prepare("SELECT count(*) FROM sk_blob");
    Statement *pending = db.Sql().Prepare("SELECT count(*) FROM sk_blob_version WHERE run != 0");
    if (posted == nullptr || pending == nullptr)
        return kStorageFailure;
    {
        StatementUse use(*posted);
        if (use->Step() == SQLITE_ROW && use->ColumnInt(0) != report.blobs)
            report.problems.push_back(
                "BLOB storage: " + std::to_string(use->ColumnInt(0) - report.blobs) +
                " BLOBs that no record names");
    }
    // Pending versions are counted for the caller, not listed as problems.
    StatementUse use(*pending);
    if (use->Step() == SQLITE_ROW)
        report.pendingBlobVersions = use->ColumnInt(0);
    return kOk;
}

} // namespace

TskResult CheckTableIntegrity(Database &db, std::string_view table, IntegrityReport &report)
{
    std::shared_ptr<const TableInfo> info;
    // An unreadable catalogue entry is both listed and returned, so CheckDatabaseIntegrity stops
    // at this table.
    TskResult rc = db.LoadTable(table, info);
    if (rc != kOk) {
        report.problems.push_back(std::string(table) + ": catalogue entry unreadable (" +
                                  std::to_string(rc) + ")");
        return rc;
    }
    std::vector<Database::RawRow> rows;
    // All rows are kept in memory because the unique-key pass below walks them again.
    if ((rc = db.ReadAllRows(*info, rows)) != kOk)
        return rc;
    const std::string prefix = info->name + ": ";
    report.rows += static_cast<std::int64_t>(rows.size());
    for (const Database::RawRow &row : rows) {
        std::string where = prefix + "record " + std::to_string(row.recno);
        // A record of the wrong length cannot be read by the plans or the field dictionary, so its
        // key and BLOB checks are skipped; its stored keys still take part in the unique check.
        if (row.record.size() != info->recordLength) {
            report.problems.push_back(where + " has " + std::to_string(row.record.size()) +
                                      " bytes, not " + std::to_string(info->recordLength));
            continue;
        }
        // Plan 0 is the sequential index, which stores no key, so the stored key of plan i is
        // keys[i - 1]; each is rebuilt from the record image and compared byte for byte.
        for (std::size_t i = 1; i < info->plans.size(); ++i) {
            if (row.keys[i - 1] != info->plans[i].EncodeRecord(row.record))
                report.problems.push_back(where + ": key of index " + std::to_string(i) +
                                          " does not match the record");
        }
        std::vector<BlobId> named;
        // A null BLOB field names nothing; id 0 or an id already named by an earlier field of the
        // same record is reported and not checked further.
        for (std::int32_t f : info->blobFields) {
            if (info->dict->IsRecordFieldNull(f, row.record.data()))
                continue;
            const BlobId id = BlobInField(*info->dict, f, row.record);
            if (id == 0 || std::find(named.begin(), named.end(), id) != named.end()) {
                report.problems.push_back(where + ": field " + std::to_string(f) +
                                          " holds an invalid or repeated BLOB number");
                continue;
            }
            named.push_back(id);
            // Only a read failure ends the table check; BLOB problems are appended to report and
            // the loop goes on.
            if ((rc = CheckRecordBlob(db, *info, row.recno, id, where, report)) != kOk)
                return rc;
        }
    }
    // Sorting the stored keys puts equal ones side by side, so one adjacent_find pass finds any
    // duplicate: keys {b, a, b} sort to {a, b, b}.
    for (std::size_t i = 1; i < info->plans.size(); ++i) {
        if (!info->plans[i].Unique())
            continue;
        std::vector<std::string> keys;
        for (const Database::RawRow &row : rows)
            keys.push_back(row.keys[i - 1]);
        std::sort(keys.begin(), keys.end());
        if (std::adjacent_find(keys.begin(), keys.end()) != keys.end())
            report.problems.push_back(prefix + "unique index " + std::to_string(i) +
                                      " holds a duplicate key");
    }
    std::int64_t count = 0;
    // The database's own row count must equal the number of rows actually read.
    if ((rc = db.CountRows(*info, count)) != kOk)
        return rc;
    if (count != static_cast<std::int64_t>(rows.size()))
        report.problems.push_back(prefix + "record count " + std::to_string(count) +
                                  " differs from the rows read");
    return kOk;
}

TskResult CheckDatabaseIntegrity(Database &db, IntegrityReport &report)
{
    // SQLite's integrity_check yields the single row "ok" for a sound file and otherwise one row
    // per problem; every row other than "ok" is listed.
    Statement *check = db.Sql().Prepare("PRAGMA integrity_check");
    if (check == nullptr)
        return kStorageFailure;
    {
        StatementUse use(*check);
        int rc;
        while ((rc = use->Step()) == SQLITE_ROW) {
            std::string line = use->ColumnString(0);
            if (line != "ok")
                report.problems.push_back("file: " + line);
        }
        if (rc != SQLITE_DONE)
            return ResultFromSqlite(rc);
    }
    std::vector<std::string> names;
    // Each listed table is checked in turn; the first read failure stops the run and is returned,
    // with the problems found so far left in report.
    if (TskResult rc = db.TableGetList("", names); rc != kOk)
        return rc;
    for (const std::string &name : names)
        if (TskResult rc = CheckTableIntegrity(db, name, report); rc != kOk)
            return rc;
    // The owner check runs last because it compares against report.blobs as totalled over every
    // table.
    return CheckBlobOwners(db, report);
}

} // namespace sk2server
