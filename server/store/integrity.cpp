// Consistency checks of stored tables.
#include "store/integrity.h"

#include <algorithm>
#include <sqlite3.h>

#include "result_codes.h"

namespace sk2server {

TskResult CheckTableIntegrity(Database &db, std::string_view table, IntegrityReport &report)
{
    std::shared_ptr<const TableInfo> info;
    TskResult rc = db.LoadTable(table, info);
    if (rc != kOk) {
        report.problems.push_back(std::string(table) + ": catalogue entry unreadable (" +
                                  std::to_string(rc) + ")");
        return rc;
    }
    std::vector<Database::RawRow> rows;
    if ((rc = db.ReadAllRows(*info, rows)) != kOk)
        return rc;
    const std::string prefix = info->name + ": ";
    report.rows += static_cast<std::int64_t>(rows.size());
    for (const Database::RawRow &row : rows) {
        std::string where = prefix + "record " + std::to_string(row.recno);
        if (row.record.size() != info->recordLength) {
            report.problems.push_back(where + " has " + std::to_string(row.record.size()) +
                                      " bytes, not " + std::to_string(info->recordLength));
            continue;
        }
        for (std::size_t i = 1; i < info->plans.size(); ++i) {
            if (row.keys[i - 1] != info->plans[i].EncodeRecord(row.record))
                report.problems.push_back(where + ": key of index " + std::to_string(i) +
                                          " does not match the record");
        }
    }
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
    if ((rc = db.CountRows(*info, count)) != kOk)
        return rc;
    if (count != static_cast<std::int64_t>(rows.size()))
        report.problems.push_back(prefix + "record count " + std::to_string(count) +
                                  " differs from the rows read");
    return kOk;
}

TskResult CheckDatabaseIntegrity(Database &db, IntegrityReport &report)
{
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
    if (TskResult rc = db.TableGetList("", names); rc != kOk)
        return rc;
    for (const std::string &name : names)
        if (TskResult rc = CheckTableIntegrity(db, name, report); rc != kOk)
            return rc;
    return kOk;
}

} // namespace sk2server
