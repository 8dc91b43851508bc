// One open database: catalogue, rows and transaction.
#include "store/storage.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <sqlite3.h>

#include "base/result_codes.h"
#include "io/LittleEndian.h"
#include "store/blobs.h"
#include "store/cursor.h"
#include "win/CodePage.h"

namespace sk2server {

namespace {

// PRAGMA application_id of our files: "SK2S".
constexpr std::int64_t kApplicationId = 0x534B3253;
constexpr std::int64_t kFormatVersion = 1;

constexpr std::uint32_t kMaxAutoInc = 0xFFFFFFFFu;
// The page cache of a write transaction (the default of a connection is about 2 MB).
constexpr int kWriterCacheKiB = 32768;

// Whether a stored key column holds the encoding Key.
bool SameKey(std::span<const std::uint8_t> stored, const std::string &key)
{
    return stored.size() == key.size() &&
           std::equal(stored.begin(), stored.end(),
                      reinterpret_cast<const std::uint8_t *>(key.data()));
}

// '*' any run, '?' any one character; letters compare with 'a' to 'z' folded.
bool wildcardMatch(std::string_view pattern, std::string_view text)
{
    std::size_t p = 0, t = 0, starP = std::string_view::npos, starT = 0;
    while (t < text.size()) {
        if (p < pattern.size() &&
            (pattern[p] == '?' || AsciiUpper(pattern[p]) == AsciiUpper(text[t]))) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starT = t;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::string keyColumn(std::int32_t indexNo)
{
    std::string name = std::to_string(indexNo);
    name.insert(name.begin(), 'k');
    return name;
}

std::string indexSqlName(const TableInfo &table, std::int32_t indexNo)
{
    return table.sqlName + "_" + keyColumn(indexNo);
}

// Whether the received dictionary says what its own fields and keys imply: the stream carries
// offsets, lengths and key lengths as values, and the server must not trust them blindly.
bool layoutConsistent(const TskDataDictionary &d)
{
    TskDataDictionary rebuilt(d.BlockSize());
    rebuilt.Assign(d);
    if (rebuilt.FieldCount() != d.FieldCount() || rebuilt.IndexCount() != d.IndexCount() ||
        rebuilt.FieldsLength() != d.FieldsLength() || rebuilt.RecordLength() != d.RecordLength())
        return false;
    for (std::int32_t i = 0; i < d.FieldCount(); ++i) {
        const TskFieldDescriptor &a = d.Field(i);
        const TskFieldDescriptor &b = rebuilt.Field(i);
        if (a.Offset != b.Offset || a.Length != b.Length || a.Units != b.Units ||
            a.FieldType != b.FieldType)
            return false;
    }
    for (std::int32_t i = 1; i < d.IndexCount(); ++i)
        if (d.Index(i).KeyLength != rebuilt.Index(i).KeyLength)
            return false;
    return true;
}

} // namespace

bool IsValidTableName(std::string_view name)
{
    if (name.empty() || name.size() > 31)
        return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F)
            return false;
    return name.find_first_of("\"*./:<>?\\|") == std::string_view::npos;
}

std::string FoldTableName(std::string_view name)
{
    return AsciiUpperCase(name);
}

Database::WriteScope::WriteScope(Database &db, const Deadline &deadline, bool savepoint)
    : db_(db), deadline_(db.sql_, deadline), wantsSavepoint_(savepoint)
{
}

Database::WriteScope::~WriteScope()
{
    if (!active_)
        return;
    if (savepoint_) {
        db_.sql_.Exec("ROLLBACK TO sk_write");
        db_.sql_.Exec("RELEASE sk_write");
    } else if (db_.sql_.InTransaction()) {
        db_.sql_.Exec("ROLLBACK");
    }
}

TskResult Database::WriteScope::Begin()
{
    // SQLite ends a transaction by itself on some failures (a full disk, an I/O error); writing
    // on outside it would commit each write at once.
    if ((db_.txnHolder_ != 0 && !db_.sql_.InTransaction()) || db_.abandoned_)
        return kTransactionRolledBack;
    if (db_.sql_.InTransaction() && !wantsSavepoint_) {
        inside_ = true;
        return kOk;
    }
    savepoint_ = db_.sql_.InTransaction();
    TskResult rc = savepoint_ ? db_.sql_.Exec("SAVEPOINT sk_write") : db_.sql_.BeginWrite();
    active_ = rc == kOk;
    return rc;
}

TskResult Database::WriteScope::Commit()
{
    if (inside_)
        return kOk; // the client's transaction keeps it
    TskResult rc = db_.sql_.Exec(savepoint_ ? "RELEASE sk_write" : "COMMIT");
    if (rc != kOk) {
        // The destructor rolls back what is left; the caller learns that nothing was kept, and
        // why when the cause is known (a full disk, say).
        return savepoint_ || NamesItsCause(rc) ? rc : kTransactionRolledBack;
    }
    active_ = false;
    return kOk;
}

TskResult Database::writeSingle(const Deadline &deadline, const std::function<TskResult()> &write,
                                bool whole)
{
    SqlConnection &own = sql_.Connection();
    WriterGate *gate = own.Gate();
    // Only the shared handles have a gate: a connection of its own writes alone.
    if (gate == nullptr || txnHolder_ != 0 || abandoned_ || own.InTransaction()) {
        WriteScope scope(*this, deadline, !whole);
        TskResult rc = scope.Begin();
        if (rc == kOk)
            rc = write();
        return rc == kOk ? scope.Commit() : rc;
    }
    WriteGroup &group = gate->Group();
    // Run by the leader's thread while this one waits in Join: nothing else uses this Database.
    WriteGroup::Member me([&](SqlConnection &on) {
        PooledSql::Lent lent(sql_, on);
        return write();
    });
    switch (group.Join(me, deadline)) {
    case WriteGroup::Role::Done:
        return me.result;
    case WriteGroup::Role::TimedOut:
        return ResultFromSqlite(SQLITE_BUSY); // as a turn not had in time
    case WriteGroup::Role::Lead:
        break;
    }
    DeadlineScope scope(own, deadline);
    if (TskResult rc = own.BeginWrite(); rc != kOk) {
        group.Leave(me);
        return rc;
    }
    const std::vector<WriteGroup::Member *> members = group.Take(me);
    writeGroup(own, members);
    group.Finish(members);
    return me.result;
}

void Database::writeGroup(SqlConnection &conn, const std::vector<WriteGroup::Member *> &members)
{
    // What every member learns once the transaction is lost: nothing of the group is kept.
    auto lost = [](TskResult cause) {
        return NamesItsCause(cause) ? cause : kTransactionRolledBack;
    };
    // A member alone needs no savepoint: its failure rolls the transaction back.
    const bool alone = members.size() == 1;
    TskResult lostBy = kOk;
    for (std::size_t i = 0; i < members.size(); ++i) {
        WriteGroup::Member &m = *members[i];
        if (lostBy != kOk) {
            m.result = lost(lostBy);
            continue;
        }
        TskResult rc = alone ? kOk : conn.Exec("SAVEPOINT sk_member");
        if (rc == kOk)
            rc = m.Write(conn);
        if (rc == kOk && !alone)
            rc = conn.Exec("RELEASE sk_member");
        if (rc != kOk && !alone && conn.InTransaction()) {
            conn.Exec("ROLLBACK TO sk_member");
            conn.Exec("RELEASE sk_member");
        }
        m.result = rc;
        if (!conn.InTransaction()) {
            // SQLite ended the transaction (a full disk, an I/O error): the members written
            // before this one went with it, and it ended the turn.
            lostBy = rc != kOk ? rc : kTransactionRolledBack;
            for (std::size_t j = 0; j < i; ++j)
                if (members[j]->result == kOk)
                    members[j]->result = lost(lostBy);
        }
    }
    if (lostBy != kOk)
        return;
    bool kept = false;
    for (WriteGroup::Member *m : members)
        kept = kept || m->result == kOk;
    TskResult rc = conn.Exec(kept ? "COMMIT" : "ROLLBACK");
    if (rc == kOk)
        return;
    // Written but not kept, or perhaps not durable: no member may report it kept.
    if (conn.InTransaction())
        conn.Exec("ROLLBACK");
    for (WriteGroup::Member *m : members)
        if (m->result == kOk)
            m->result = lost(rc);
}

Database::Database(LockManager &locks, std::uint32_t fileId, OwnerId owner, bool readOnly,
                   SqlHandles *handles)
    : locks_(locks), fileId_(fileId), owner_(owner), readOnly_(readOnly), sql_(handles)
{
    dbHolder_ = locks_.NewHolder(owner);
    blobs_ = std::make_unique<BlobStore>(*this);
}

Database::~Database()
{
    Close();
    locks_.ReleaseHolder(dbHolder_);
}

void Database::Close()
{
    if (txnHolder_ != 0)
        endTransaction(false);
    blobs_->Closing();
    sql_.Close();
    tables_.clear();
    locks_.Close(LockKey{fileId_, ""}, dbHolder_);
}

TskResult Database::Open(const std::string &path, bool exclusive, std::string *error,
                         HolderId sharedWith, bool create)
{
    TskResult rc = locks_.Open(LockKey{fileId_, ""}, Requester{dbHolder_, sharedWith}, exclusive);
    if (rc != kOk)
        return rc;
    path_ = path;
    rc = sql_.Open(path, create, Deadline::In(std::chrono::seconds(5)), error);
    if (rc == kOk)
        rc = initCatalogue();
    if (rc == kOk)
        rc = blobs_->Open(!readOnly_);
    if (rc != kOk) {
        if (error && error->empty())
            *error = sql_.ErrorMessage();
        sql_.Close();
        locks_.Close(LockKey{fileId_, ""}, dbHolder_);
    }
    return rc;
}

TskResult Database::initCatalogue()
{
    Statement *appId = sql_.Prepare("PRAGMA application_id");
    Statement *objects = sql_.Prepare("SELECT count(*) FROM sqlite_schema");
    if (appId == nullptr || objects == nullptr)
        return sql_.Connection().Classify(sqlite3_errcode(sql_.Handle()));
    std::int64_t id = 0;
    {
        StatementUse use(*appId);
        int rc = use->Step();
        if (rc != SQLITE_ROW)
            return sql_.Connection().Classify(rc);
        id = use->ColumnInt(0);
    }
    // Nothing is written to the file before it is known to be ours (or empty).
    bool ours = id == kApplicationId;
    if (!ours) {
        std::int64_t objectCount = 0;
        if (id == 0) {
            StatementUse use(*objects);
            int rc = use->Step();
            if (rc != SQLITE_ROW)
                return sql_.Connection().Classify(rc);
            objectCount = use->ColumnInt(0);
        }
        if (id != 0 || objectCount != 0) {
            if (SqlHandles *handles = sql_.Handles())
                handles->Log(path_,
                             "another program's SQLite file, not a Skerry database: "
                             "refused and left as it is",
                             2000);
            return kForeignFile;
        }
    }
    if (TskResult rc = sql_.Connection().UseWal(); rc != kOk)
        return rc;
    if (ours)
        return kOk;
    WriteScope write(*this, Deadline::In(std::chrono::seconds(5)));
    TskResult rc = write.Begin();
    if (rc != kOk)
        return rc;
    // Another connection may have set the file up while this one waited for the lock.
    {
        StatementUse use(*appId);
        if (use->Step() == SQLITE_ROW && use->ColumnInt(0) == kApplicationId)
            return write.Commit();
    }
    rc = sql_.Exec("CREATE TABLE sk_table("
                   "tid INTEGER PRIMARY KEY AUTOINCREMENT,"
                   "name TEXT NOT NULL UNIQUE COLLATE NOCASE,"
                   "dict BLOB NOT NULL,"
                   "autoinc INTEGER NOT NULL DEFAULT 0,"
                   "readonly INTEGER NOT NULL DEFAULT 0,"
                   "generation INTEGER NOT NULL DEFAULT 1)");
    if (rc == kOk)
        rc = sql_.Exec("PRAGMA application_id=" + std::to_string(kApplicationId));
    if (rc == kOk)
        rc = sql_.Exec("PRAGMA user_version=" + std::to_string(kFormatVersion));
    if (rc != kOk)
        return rc;
    return write.Commit();
}

TskResult Database::checkWritable() const
{
    return readOnly_ ? kReadOnly : kOk;
}

TskResult Database::parseTable(std::int64_t tid, std::string name, std::uint32_t generation,
                               bool readOnly, std::span<const std::uint8_t> dict,
                               std::shared_ptr<const TableInfo> &info)
{
    auto cached = tables_.find(tid);
    if (cached != tables_.end() && cached->second->generation == generation &&
        cached->second->name == name && cached->second->readOnly == readOnly &&
        std::equal(dict.begin(), dict.end(), cached->second->dictStream.begin(),
                   cached->second->dictStream.end())) {
        info = cached->second;
        return kOk;
    }
    auto table = std::make_shared<TableInfo>();
    table->tid = tid;
    table->name = std::move(name);
    table->generation = generation;
    table->readOnly = readOnly;
    table->dictStream.assign(dict.begin(), dict.end());
    table->sqlName = "t_" + std::to_string(tid);
    // The file may have been changed behind our back: the stored dictionary is checked as
    // closely as one a client sends.
    try {
        table->dict = std::make_unique<TskDataDictionary>(4096);
        if (table->dict->ReadFromStream(dict) != dict.size())
            return kDictionaryCorrupt;
        table->dict->CheckValid();
        if (!layoutConsistent(*table->dict))
            return kDictionaryCorrupt;
    } catch (const std::bad_alloc &) {
        return kOutOfMemory;
    } catch (const Exception &) {
        return kDictionaryCorrupt;
    }
    table->recordLength = table->dict->RecordLength();
    for (std::int32_t i = 0; i < table->dict->IndexCount(); ++i) {
        KeyPlan plan;
        if (KeyPlan::Make(*table->dict, i, plan) != kOk)
            return kDictionaryCorrupt;
        table->plans.push_back(std::move(plan));
    }
    table->insertSql = "INSERT INTO " + table->sqlName + "(rec";
    std::string values = ") VALUES(?1";
    for (std::size_t i = 1; i < table->plans.size(); ++i) {
        table->insertSql += ", " + keyColumn(static_cast<std::int32_t>(i));
        values += ", ?" + std::to_string(i + 1);
    }
    table->insertSql += values + ")";
    for (std::int32_t f = 0; f < table->dict->FieldCount(); ++f) {
        if (table->dict->FieldType(f) == sktAutoInc)
            table->autoIncFields.push_back(f);
        if (IsBlobFieldType(table->dict->FieldType(f)))
            table->blobFields.push_back(f);
    }
    tables_[tid] = table;
    info = table;
    return kOk;
}

TskResult Database::loadTableRow(std::string_view name, std::shared_ptr<const TableInfo> &info)
{
    if (!IsValidTableName(name))
        return kInvalidParameter;
    Statement *stmt =
        sql_.Prepare("SELECT tid, name, dict, readonly, generation FROM sk_table WHERE name = ?1");
    if (stmt == nullptr)
        return kStorageFailure;
    StatementUse use(*stmt);
    use->BindText(1, name);
    int rc = use->Step();
    if (rc == SQLITE_DONE)
        return kObjectNotFound;
    if (rc != SQLITE_ROW)
        return ResultFromSqlite(rc);
    return parseTable(use->ColumnInt(0), use->ColumnString(1),
                      static_cast<std::uint32_t>(use->ColumnInt(4)), use->ColumnInt(3) != 0,
                      use->ColumnBlob(2), info);
}

TskResult Database::LoadTable(std::string_view name, std::shared_ptr<const TableInfo> &info)
{
    return loadTableRow(name, info);
}

TskResult Database::claimTable(std::string_view name, HolderId exemptCursor, HolderId &claim)
{
    HolderId holder = txnHolder_ != 0 ? txnHolder_ : dbHolder_;
    TskResult rc = locks_.Open(TableKey(name), Requester{holder, exemptCursor}, true);
    if (rc != kOk)
        return rc;
    claim = holder;
    return kOk;
}

void Database::releaseClaim(std::string_view name, HolderId claim)
{
    // Inside a transaction the claim is the transaction's and ends with it.
    if (claim != 0 && claim == dbHolder_)
        locks_.Close(TableKey(name), claim);
}

TskResult Database::createTableSql(const TableInfo &table)
{
    return createTableSql(table, table.sqlName, true);
}

TskResult Database::createTableSql(const TableInfo &table, const std::string &sqlName,
                                   bool withIndexes)
{
    std::string sql =
        "CREATE TABLE " + sqlName + "(recno INTEGER PRIMARY KEY AUTOINCREMENT, rec BLOB NOT NULL";
    for (std::size_t i = 1; i < table.plans.size(); ++i)
        sql += ", " + keyColumn(static_cast<std::int32_t>(i)) + " BLOB NOT NULL";
    sql += ")";
    TskResult rc = sql_.Exec(sql);
    for (std::size_t i = 1; withIndexes && rc == kOk && i < table.plans.size(); ++i)
        rc = createIndexSql(table, static_cast<std::int32_t>(i));
    return rc;
}

TskResult Database::createIndexSql(const TableInfo &table, std::int32_t indexNo)
{
    std::string col = keyColumn(indexNo);
    // An index on the key column alone is ordered by (key, recno) too: every SQLite index ends
    // with the row's record number.
    if (table.plans[static_cast<std::size_t>(indexNo)].Unique())
        return sql_.Exec("CREATE UNIQUE INDEX " + indexSqlName(table, indexNo) + " ON " +
                         table.sqlName + "(" + col + ")");
    return sql_.Exec("CREATE INDEX " + indexSqlName(table, indexNo) + " ON " + table.sqlName + "(" +
                     col + ", recno)");
}

TskResult Database::dropTable(std::int64_t tid)
{
    sql_.ForgetStatements();
    tables_.erase(tid);
    if (TskResult rc = blobs_->TableDropped(tid); rc != kOk)
        return rc;
    TskResult rc = sql_.Exec("DROP TABLE IF EXISTS t_" + std::to_string(tid));
    if (rc != kOk)
        return rc;
    Statement *del = sql_.Prepare("DELETE FROM sk_table WHERE tid = ?1");
    if (del == nullptr)
        return kStorageFailure;
    StatementUse use(*del);
    use->BindInt(1, tid);
    return ResultFromSqlite(use->Step());
}

TskResult Database::checkDictionary(std::span<const std::uint8_t> stream,
                                    std::vector<std::uint8_t> &normalised)
{
    try {
        TskDataDictionary dict(4096);
        if (dict.ReadFromStream(stream) != stream.size())
            return kDictionaryCorrupt;
        dict.CheckValid();
        if (!layoutConsistent(dict))
            return kDictionaryCorrupt;
        for (std::int32_t i = 1; i < dict.IndexCount(); ++i) {
            KeyPlan plan;
            if (TskResult rc = KeyPlan::Make(dict, i, plan); rc != kOk)
                return rc;
        }
        normalised.clear();
        dict.WriteToStream(normalised);
    } catch (const std::bad_alloc &) {
        return kOutOfMemory;
    } catch (const Exception &) {
        return kDictionaryCorrupt;
    }
    return kOk;
}

TskResult Database::TableBuild(std::string_view name, std::span<const std::uint8_t> dictStream,
                               bool overwrite, const Deadline &deadline)
{
    if (TskResult rc = checkWritable(); rc != kOk)
        return rc;
    if (!IsValidTableName(name))
        return kInvalidParameter;
    // The dictionary as received, checked through and through before anything is stored.
    std::vector<std::uint8_t> normalised;
    if (TskResult rc = checkDictionary(dictStream, normalised); rc != kOk)
        return rc;

    HolderId claim = 0;
    if (TskResult rc = claimTable(name, 0, claim); rc != kOk)
        return rc;
    TskResult rc = [&]() -> TskResult {
        WriteScope write(*this, deadline);
        if (TskResult r = write.Begin(); r != kOk)
            return r;
        std::shared_ptr<const TableInfo> existing;
        TskResult found = loadTableRow(name, existing);
        if (found == kOk || found == kDictionaryCorrupt) {
            if (!overwrite)
                return kAlreadyExists;
            Statement *tidOf = sql_.Prepare("SELECT tid FROM sk_table WHERE name = ?1");
            std::int64_t tid = 0;
            {
                StatementUse use(*tidOf);
                use->BindText(1, name);
                if (use->Step() == SQLITE_ROW)
                    tid = use->ColumnInt(0);
            }
            if (TskResult r = dropTable(tid); r != kOk)
                return r;
        } else if (found != kObjectNotFound) {
            return found;
        }
        Statement *ins = sql_.Prepare("INSERT INTO sk_table(name, dict) VALUES(?1, ?2)");
        if (ins == nullptr)
            return kStorageFailure;
        {
            StatementUse use(*ins);
            use->BindText(1, name);
            use->BindBlob(2, std::span<const std::uint8_t>(normalised));
            int step = use->Step();
            if (step != SQLITE_DONE)
                return step == SQLITE_CONSTRAINT_UNIQUE ? kAlreadyExists : ResultFromSqlite(step);
        }
        std::shared_ptr<const TableInfo> info;
        if (TskResult r =
                parseTable(sql_.LastInsertRowId(), std::string(name), 1, false, normalised, info);
            r != kOk)
            return r;
        if (TskResult r = createTableSql(*info); r != kOk)
            return r;
        return write.Commit();
    }();
    releaseClaim(name, claim);
    if (rc != kOk) {
        // What this connection cached from the rolled-back work must not outlive it.
        tables_.clear();
        sql_.ForgetStatements();
    }
    return rc;
}

TskResult Database::TableExists(std::string_view name, bool &exists)
{
    exists = false;
    std::shared_ptr<const TableInfo> info;
    TskResult rc = loadTableRow(name, info);
    if (rc == kOk || rc == kDictionaryCorrupt) {
        exists = true;
        return kOk;
    }
    if (rc == kObjectNotFound || rc == kInvalidParameter)
        return kOk;
    return rc;
}

TskResult Database::TableGetList(std::string_view mask, std::vector<std::string> &names)
{
    names.clear();
    Statement *stmt = sql_.Prepare("SELECT name FROM sk_table ORDER BY name");
    if (stmt == nullptr)
        return kStorageFailure;
    StatementUse use(*stmt);
    int rc;
    while ((rc = use->Step()) == SQLITE_ROW) {
        std::string name = use->ColumnString(0);
        if (mask.empty() || wildcardMatch(mask, name))
            names.push_back(std::move(name));
    }
    return rc == SQLITE_DONE ? kOk : ResultFromSqlite(rc);
}

TskResult Database::TableGetDictionary(std::string_view name, std::vector<std::uint8_t> &stream)
{
    std::shared_ptr<const TableInfo> info;
    TskResult rc = LoadTable(name, info);
    if (rc != kOk)
        return rc;
    stream = info->dictStream;
    return kOk;
}

TskResult Database::TableLockedExclusive(std::string_view name, bool &locked)
{
    if (!IsValidTableName(name))
        return kInvalidParameter;
    locked = locks_.OpenedExclusively(TableKey(name));
    return kOk;
}

TskResult Database::TableRename(std::string_view oldName, std::string_view newName,
                                const Deadline &deadline)
{
    if (TskResult rc = checkWritable(); rc != kOk)
        return rc;
    if (!IsValidTableName(oldName) || !IsValidTableName(newName))
        return kInvalidParameter;
    HolderId oldClaim = 0, newClaim = 0;
    if (TskResult rc = claimTable(oldName, 0, oldClaim); rc != kOk)
        return rc;
    bool sameTable = FoldTableName(oldName) == FoldTableName(newName);
    if (!sameTable) {
        if (TskResult rc = claimTable(newName, 0, newClaim); rc != kOk) {
            releaseClaim(oldName, oldClaim);
            // A target that is busy because some client has it open exists: that is what the
            // user must hear, not that it is in use.
            bool exists = false;
            if (TableExists(newName, exists) == kOk && exists)
                return kAlreadyExists;
            return rc;
        }
    }
    TskResult rc = [&]() -> TskResult {
        WriteScope write(*this, deadline);
        if (TskResult r = write.Begin(); r != kOk)
            return r;
        std::shared_ptr<const TableInfo> info;
        TskResult found = loadTableRow(oldName, info);
        if (found != kOk && found != kDictionaryCorrupt)
            return found;
        if (!sameTable) {
            std::shared_ptr<const TableInfo> other;
            TskResult clash = loadTableRow(newName, other);
            if (clash == kOk || clash == kDictionaryCorrupt)
                return kAlreadyExists;
            if (clash != kObjectNotFound)
                return clash;
        }
        Statement *upd = sql_.Prepare("UPDATE sk_table SET name = ?2 WHERE name = ?1");
        if (upd == nullptr)
            return kStorageFailure;
        {
            StatementUse use(*upd);
            use->BindText(1, oldName);
            use->BindText(2, newName);
            int step = use->Step();
            if (step != SQLITE_DONE)
                return step == SQLITE_CONSTRAINT_UNIQUE ? kAlreadyExists : ResultFromSqlite(step);
        }
        return write.Commit();
    }();
    releaseClaim(oldName, oldClaim);
    releaseClaim(newName, newClaim);
    return rc;
}

TskResult Database::TableDelete(std::string_view name, const Deadline &deadline)
{
    if (TskResult rc = checkWritable(); rc != kOk)
        return rc;
    if (!IsValidTableName(name))
        return kInvalidParameter;
    HolderId claim = 0;
    if (TskResult rc = claimTable(name, 0, claim); rc != kOk)
        return rc;
    TskResult rc = [&]() -> TskResult {
        WriteScope write(*this, deadline);
        if (TskResult r = write.Begin(); r != kOk)
            return r;
        Statement *tidOf = sql_.Prepare("SELECT tid FROM sk_table WHERE name = ?1");
        if (tidOf == nullptr)
            return kStorageFailure;
        std::int64_t tid = 0;
        {
            StatementUse use(*tidOf);
            use->BindText(1, name);
            int step = use->Step();
            if (step == SQLITE_DONE)
                return kObjectNotFound;
            if (step != SQLITE_ROW)
                return ResultFromSqlite(step);
            tid = use->ColumnInt(0);
        }
        if (TskResult r = dropTable(tid); r != kOk)
            return r;
        return write.Commit();
    }();
    releaseClaim(name, claim);
    if (rc != kOk)
        tables_.clear();
    return rc;
}

TskResult Database::TableEmpty(std::string_view name, const Cursor *exceptCursor,
                               const Deadline &deadline)
{
    if (TskResult rc = checkWritable(); rc != kOk)
        return rc;
    if (!IsValidTableName(name))
        return kInvalidParameter;
    HolderId claim = 0;
    if (TskResult rc = claimTable(name, exceptCursor ? exceptCursor->Holder() : 0, claim);
        rc != kOk)
        return rc;
    TskResult rc = [&]() -> TskResult {
        WriteScope write(*this, deadline);
        if (TskResult r = write.Begin(); r != kOk)
            return r;
        std::shared_ptr<const TableInfo> info;
        if (TskResult r = loadTableRow(name, info); r != kOk)
            return r;
        if (TskResult r = sql_.Exec("DELETE FROM " + info->sqlName); r != kOk)
            return r;
        if (TskResult r = blobs_->TableDropped(info->tid); r != kOk)
            return r;
        Statement *upd = sql_.Prepare("UPDATE sk_table SET autoinc = 0 WHERE tid = ?1");
        if (upd == nullptr)
            return kStorageFailure;
        {
            StatementUse use(*upd);
            use->BindInt(1, info->tid);
            if (int step = use->Step(); step != SQLITE_DONE)
                return ResultFromSqlite(step);
        }
        return write.Commit();
    }();
    releaseClaim(name, claim);
    return rc;
}

TskResult Database::TableOpen(std::string_view name, std::string_view indexName,
                              std::int32_t indexNo, std::uint8_t openMode, std::uint8_t shareMode,
                              std::unique_ptr<Cursor> &cursor)
{
    if (!IsValidTableName(name) || openMode > 1 || shareMode > 1)
        return kInvalidParameter;
    HolderId holder = locks_.NewHolder(owner_);
    // The open is registered before the catalogue is read, so that a table being deleted or
    // renamed by another connection is either seen whole or refused.
    // Inside a transaction the tables it has claimed stay open to this connection.
    TskResult rc = locks_.Open(TableKey(name), Requester{holder, txnHolder_}, shareMode == 0);
    std::shared_ptr<const TableInfo> info;
    if (rc == kOk)
        rc = LoadTable(name, info);
    bool writing = openMode == 1;
    if (rc == kOk && writing && (readOnly_ || info->readOnly))
        rc = kReadOnly;
    if (rc == kOk) {
        if (!indexName.empty()) {
            indexNo = info->dict->GetIndexFromName(indexName);
            if (indexNo < 0)
                rc = kIndexNotFound;
        } else if (indexNo < 0 || indexNo >= info->dict->IndexCount()) {
            rc = kIndexNotFound;
        }
    }
    if (rc != kOk) {
        locks_.ReleaseHolder(holder);
        return rc;
    }
    cursor = std::make_unique<Cursor>(*this, info, indexNo, !writing, holder);
    return kOk;
}

TskResult Database::CloneCursor(const Cursor &source, std::uint8_t openMode,
                                std::unique_ptr<Cursor> &clone)
{
    if (openMode > 1 || &source.Db() != this)
        return kInvalidParameter;
    const TableInfo &table = source.Table();
    if (openMode == 1 && (readOnly_ || table.readOnly))
        return kReadOnly;
    HolderId holder = locks_.NewHolder(owner_);
    TskResult rc = locks_.Open(TableKey(table.name), Requester{holder, source.Holder()}, false);
    if (rc != kOk) {
        locks_.ReleaseHolder(holder);
        return rc;
    }
    // The clone shares the source's table description: same table, same generation.
    clone = std::make_unique<Cursor>(*this, source.SharedTable(), source.IndexNumber(),
                                     openMode == 0, holder);
    clone->CopyPositionFrom(source);
    return kOk;
}

TskResult Database::TransactionStart(const Deadline &deadline)
{
    if (abandoned_) // the client has not ended the one that was rolled back
        return kTransactionActive;
    if (txnHolder_ != 0 || sql_.InTransaction())
        return kTransactionActive;
    DeadlineScope scope(sql_, deadline);
    // The write lock is taken now, so a transaction never fails later for want of it.
    // The transaction keeps its handle from request to request: nobody else may use it.
    if (TskResult rc = sql_.Pin(owner_); rc != kOk)
        return rc;
    TskResult rc = readOnly_ ? sql_.Exec("BEGIN DEFERRED") : sql_.BeginWrite();
    if (rc != kOk) {
        sql_.Unpin();
        return rc;
    }
    txnHolder_ = locks_.NewHolder(owner_);
    transactionStarted_ = std::chrono::steady_clock::now();
    if (!readOnly_) {
        // A write transaction may grow large (an import above all): it gets a larger page
        // cache, so that its pages stay in memory rather than spill to the log and be read
        // back. Only one per file holds it at a time (each holds the file's write lock), and
        // the cache shrinks back when the transaction ends.
        Statement *size = sql_.Prepare("PRAGMA cache_size");
        if (size != nullptr) {
            StatementUse use(*size);
            if (use->Step() == SQLITE_ROW)
                cacheSize_ = use->ColumnInt(0);
        }
        if (cacheSize_ != 0)
            sql_.Exec("PRAGMA cache_size=" + std::to_string(-kWriterCacheKiB));
    }
    return kOk;
}

TskResult Database::endTransaction(bool commit)
{
    // A transaction that SQLite already rolled back cannot be committed.
    TskResult rc = commit && !sql_.InTransaction() ? kTransactionRolledBack : kOk;
    if (sql_.InTransaction()) {
        DeadlineScope scope(sql_, Deadline::In(std::chrono::seconds(5)));
        rc = sql_.Exec(commit ? "COMMIT" : "ROLLBACK");
        if (rc != kOk && sql_.InTransaction()) {
            sql_.Exec("ROLLBACK");
            rc = commit && !NamesItsCause(rc) ? kTransactionRolledBack : rc;
        }
    }
    sql_.Unpin();
    if (txnHolder_ != 0) {
        locks_.ReleaseHolder(txnHolder_);
        txnHolder_ = 0;
    }
    if (cacheSize_ != 0) {
        sql_.Exec("PRAGMA cache_size=" + std::to_string(cacheSize_));
        cacheSize_ = 0;
    }
    if (!commit || rc != kOk) {
        // Cached tables may describe work that no longer exists.
        tables_.clear();
        sql_.ForgetStatements();
        blobs_->TransactionRolledBack();
    }
    return rc;
}

void Database::AbandonTransaction()
{
    if (txnHolder_ == 0)
        return;
    endTransaction(false);
    abandoned_ = true;
}

TskResult Database::TransactionCommit()
{
    if (abandoned_) {
        abandoned_ = false;
        return kTransactionRolledBack;
    }
    if (txnHolder_ == 0)
        return kNotApplicable;
    return endTransaction(true);
}

TskResult Database::TransactionRollback()
{
    if (abandoned_) {
        abandoned_ = false;
        return kOk;
    }
    if (txnHolder_ == 0)
        return kNotApplicable;
    return endTransaction(false);
}

TskResult Database::Seek(const TableInfo &table, std::int32_t indexNo, SeekDirection direction,
                         bool unbounded, const std::string &key, std::int64_t recno, Row &row,
                         bool &found)
{
    found = false;
    const bool next = direction == SeekDirection::Next;
    const std::string &t = table.sqlName;
    auto readRow = [&](Statement &stmt, bool withKey) -> TskResult {
        int rc = stmt.Step();
        if (rc == SQLITE_DONE)
            return kOk;
        if (rc != SQLITE_ROW)
            return ResultFromSqlite(rc);
        auto rec = stmt.ColumnBlob(1);
        if (rec.size() != table.recordLength)
            return kCorruptFile;
        found = true;
        row.recno = stmt.ColumnInt(0);
        row.record.assign(rec.begin(), rec.end());
        if (withKey) {
            auto k = stmt.ColumnBlob(2);
            row.key.assign(reinterpret_cast<const char *>(k.data()), k.size());
        } else {
            row.key.clear();
        }
        return kOk;
    };

    if (indexNo == 0) {
        std::string sql = "SELECT recno, rec FROM " + t;
        if (!unbounded)
            sql += next ? " WHERE recno > ?1" : " WHERE recno < ?1";
        sql += next ? " ORDER BY recno LIMIT 1" : " ORDER BY recno DESC LIMIT 1";
        Statement *stmt = sql_.Prepare(sql);
        if (stmt == nullptr)
            return kStorageFailure;
        StatementUse use(*stmt);
        if (!unbounded)
            use->BindInt(1, recno);
        return readRow(*use, false);
    }

    const std::string k = keyColumn(indexNo);
    const std::string order = next ? " ORDER BY " + k + ", recno LIMIT 1"
                                   : " ORDER BY " + k + " DESC, recno DESC LIMIT 1";
    const std::string head = "SELECT recno, rec, " + k + " FROM " + t;
    if (unbounded) {
        Statement *stmt = sql_.Prepare(head + order);
        if (stmt == nullptr)
            return kStorageFailure;
        StatementUse use(*stmt);
        return readRow(*use, true);
    }
    // Two seeks rather than one row-value comparison: SQLite seeks a row value on its first
    // column only, and would walk every duplicate of the key to find the record number.
    {
        Statement *same = sql_.Prepare(head + " WHERE " + k + " = ?1 AND recno " +
                                       (next ? "> ?2" : "< ?2") + order);
        if (same == nullptr)
            return kStorageFailure;
        StatementUse use(*same);
        use->BindBlob(1, key);
        use->BindInt(2, recno);
        if (TskResult rc = readRow(*use, true); rc != kOk || found)
            return rc;
    }
    Statement *beyond = sql_.Prepare(head + " WHERE " + k + (next ? " > ?1" : " < ?1") + order);
    if (beyond == nullptr)
        return kStorageFailure;
    StatementUse use(*beyond);
    use->BindBlob(1, key);
    return readRow(*use, true);
}

TskResult Database::ReadRow(const TableInfo &table, std::int32_t indexNo, std::int64_t recno,
                            Row &row, bool &found)
{
    found = false;
    std::string sql = indexNo == 0 ? "SELECT recno, rec FROM " + table.sqlName + " WHERE recno = ?1"
                                   : "SELECT recno, rec, " + keyColumn(indexNo) + " FROM " +
                                         table.sqlName + " WHERE recno = ?1";
    Statement *stmt = sql_.Prepare(sql);
    if (stmt == nullptr)
        return kStorageFailure;
    StatementUse use(*stmt);
    use->BindInt(1, recno);
    int rc = use->Step();
    if (rc == SQLITE_DONE)
        return kOk;
    if (rc != SQLITE_ROW)
        return ResultFromSqlite(rc);
    auto rec = use->ColumnBlob(1);
    if (rec.size() != table.recordLength)
        return kCorruptFile;
    found = true;
    row.recno = use->ColumnInt(0);
    row.record.assign(rec.begin(), rec.end());
    if (indexNo != 0) {
        auto k = use->ColumnBlob(2);
        row.key.assign(reinterpret_cast<const char *>(k.data()), k.size());
    } else {
        row.key.clear();
    }
    return kOk;
}

TskResult Database::CountRows(const TableInfo &table, std::int64_t &count)
{
    count = 0;
    Statement *stmt = sql_.Prepare("SELECT count(*) FROM " + table.sqlName);
    if (stmt == nullptr)
        return kStorageFailure;
    StatementUse use(*stmt);
    int rc = use->Step();
    if (rc != SQLITE_ROW)
        return ResultFromSqlite(rc);
    count = use->ColumnInt(0);
    return kOk;
}

TskResult Database::InsertRow(const TableInfo &table, std::vector<std::uint8_t> &record,
                              std::int64_t &recno, const Deadline &deadline, HolderId writer)
{
    recno = 0;
    if (record.size() != table.recordLength)
        return kInvalidParameter;
    std::vector<TskResult> results;
    TskResult rc = InsertRows(table, record, results, recno, deadline, writer);
    return rc != kOk ? rc : results[0];
}

// One InsertRows call: the batch's records, the auto-increment counter they draw their numbers
// from, their results, and the statement that writes them. Run takes the steps in order. Every
// step that can fail the whole write comes before the first row is written (the records are
// numbered and the counter stored first), and each row then goes in with a statement of its
// own, which a refused record (a key taken) undoes by itself: so a batch leaves nothing behind
// when it fails as a whole, and needs no savepoint inside the client's transaction, whose
// journal would copy every page the batch touches. A fault that ends the transaction (a full
// disk, an I/O error) fails every record. The numbers the last records took go back to the
// counter when those records are refused (a record inserted alone and refused takes none); a
// refused record's number between kept ones stays unused.
class Database::RowBatch {
public:
    RowBatch(Database &db, const TableInfo &table, std::span<std::uint8_t> records,
             std::vector<TskResult> &results, std::int64_t &lastRecno, HolderId writer)
        : db_(db), table_(table), dict_(*table.dict), records_(records),
          length_(table.recordLength), count_(length_ == 0 ? 0 : records.size() / length_),
          withBlobs_(!table.blobFields.empty()), results_(results), lastRecno_(lastRecno),
          writer_(writer)
    {
        lastRecno_ = 0;
        results_.assign(count_, kOk);
    }

    TskResult Run(const Deadline &deadline)
    {
        if (length_ == 0 || records_.size() != count_ * length_)
            return refuseAll(kInvalidParameter);
        if (TskResult rc = db_.checkWritable(); rc != kOk)
            return refuseAll(rc);
        TskResult rc = db_.writeSingle(
            deadline,
            [&] {
                TskResult r = readCounter();
                if (r == kOk)
                    r = prepareStatement();
                if (r == kOk) {
                    numberAll();
                    r = storeCounter();
                }
                if (r == kOk)
                    r = insertAll();
                if (r == kOk)
                    r = giveBack();
                return r;
            },
            true);
        if (rc != kOk)
            return refuseAll(rc);
        db_.blobs_->Settle(settled_);
        return kOk;
    }

private:
    // The failure of the whole write stands in every record's result.
    TskResult refuseAll(TskResult rc)
    {
        results_.assign(count_, rc);
        lastRecno_ = 0;
        return rc;
    }

    std::span<std::uint8_t> record(std::size_t i) const
    {
        return records_.subspan(i * length_, length_);
    }

    // Some failures (a full disk, an I/O error) end the whole transaction: nothing of the batch
    // is kept then, and nothing more may be written outside it.
    bool transactionLost() const { return !db_.sql_.InTransaction(); }

    // The auto-increment counter is read once and stored once for the whole batch.
    TskResult readCounter()
    {
        if (table_.autoIncFields.empty())
            return kOk;
        Statement *get = db_.sql_.Prepare("SELECT autoinc FROM sk_table WHERE tid = ?1");
        if (get == nullptr)
            return kStorageFailure;
        StatementUse use(*get);
        use->BindInt(1, table_.tid);
        int step = use->Step();
        if (step != SQLITE_ROW)
            return step == SQLITE_DONE ? kObjectNotFound : ResultFromSqlite(step);
        counter_ = stored_ = kept_ = use->ColumnInt(0);
        return kOk;
    }

    TskResult storeCounter()
    {
        if (counter_ == stored_)
            return kOk;
        Statement *set = db_.sql_.Prepare("UPDATE sk_table SET autoinc = ?2 WHERE tid = ?1");
        if (set == nullptr)
            return kStorageFailure;
        StatementUse use(*set);
        use->BindInt(1, table_.tid);
        use->BindInt(2, counter_);
        if (int step = use->Step(); step != SQLITE_DONE)
            return ResultFromSqlite(step);
        stored_ = counter_;
        return kOk;
    }

    // The numbers above those the kept records hold go back, so that the next record takes the
    // first of them. Should that fail with the transaction kept, they only stay unused.
    TskResult giveBack()
    {
        if (kept_ >= counter_)
            return kOk;
        counter_ = kept_;
        if (storeCounter() != kOk && transactionLost())
            return kTransactionRolledBack;
        return kOk;
    }

    TskResult prepareStatement()
    {
        one_ = db_.sql_.Prepare(table_.insertSql);
        return one_ != nullptr ? kOk : kStorageFailure;
    }

    // Numbers the record's null or zero auto-increment fields.
    TskResult number(std::span<std::uint8_t> r)
    {
        for (std::int32_t f : table_.autoIncFields) {
            bool isNull = dict_.IsRecordFieldNull(f, r.data());
            std::uint32_t given = isNull ? 0 : LoadLE32(r.data() + dict_.FieldOffset(f));
            if (given == 0) {
                if (counter_ >= kMaxAutoInc)
                    return kOutOfRange;
                ++counter_;
                std::uint8_t value[4];
                StoreLE32(value, static_cast<std::uint32_t>(counter_));
                dict_.SetRecordField(f, r.data(), value);
            } else if (given > counter_) {
                counter_ = given; // keep later numbers above one given explicitly
            }
        }
        return kOk;
    }

    // Every record numbered before any is written; one that cannot be is refused alone.
    void numberAll()
    {
        if (table_.autoIncFields.empty())
            return;
        for (std::size_t i = 0; i < count_; ++i)
            results_[i] = number(record(i));
    }

    // The record and its index keys into the statement's parameters.
    void bind(Statement &stmt, std::span<const std::uint8_t> r) const
    {
        stmt.BindBlob(1, r);
        for (std::size_t k = 1; k < table_.plans.size(); ++k)
            stmt.BindBlob(static_cast<int>(k + 1), table_.plans[k].EncodeRecord(r));
    }

    TskResult insertAll()
    {
        for (std::size_t i = 0; i < count_; ++i) {
            if (results_[i] != kOk)
                continue;
            results_[i] = insertOne(i);
            if (results_[i] != kOk && transactionLost())
                return kTransactionRolledBack;
            if (results_[i] == kOk)
                for (std::int32_t f : table_.autoIncFields)
                    kept_ = std::max<std::int64_t>(
                        kept_, LoadLE32(record(i).data() + dict_.FieldOffset(f)));
        }
        return kOk;
    }

    // One record: a record that fails leaves the others in. A failed INSERT undoes itself; a
    // record with BLOB fields takes a savepoint of its own, as its BLOBs are written after its
    // row.
    TskResult insertOne(std::size_t i)
    {
        TskResult rc = withBlobs_ ? db_.sql_.Exec("SAVEPOINT sk_row") : kOk;
        const bool savepoint = rc == kOk && withBlobs_;
        std::int64_t recno = 0;
        if (rc == kOk) {
            StatementUse use(*one_);
            bind(*use, record(i));
            rc = ResultFromSqlite(use->Step());
        }
        if (rc == kOk) {
            recno = db_.sql_.LastInsertRowId();
            rc = db_.blobs_->RecordWritten(table_, recno, record(i), false, writer_, settled_);
        }
        if (savepoint) {
            if (rc != kOk)
                db_.sql_.Exec("ROLLBACK TO sk_row");
            db_.sql_.Exec("RELEASE sk_row");
        }
        if (rc == kOk)
            lastRecno_ = recno;
        return rc;
    }

    Database &db_;
    const TableInfo &table_;
    const TskDataDictionary &dict_;
    std::span<std::uint8_t> records_;
    const std::size_t length_;
    const std::size_t count_;
    const bool withBlobs_;
    std::vector<TskResult> &results_;
    std::int64_t &lastRecno_;
    const HolderId writer_;
    std::int64_t counter_ = 0; // the last auto-increment number given
    std::int64_t stored_ = 0;  // the counter as the file holds it
    std::int64_t kept_ = 0;    // the counter, or the highest number a kept record holds
    Statement *one_ = nullptr;
    std::vector<BlobId> settled_;
};

TskResult Database::InsertRows(const TableInfo &table, std::span<std::uint8_t> records,
                               std::vector<TskResult> &results, std::int64_t &lastRecno,
                               const Deadline &deadline, HolderId writer)
{
    return RowBatch(*this, table, records, results, lastRecno, writer).Run(deadline);
}

TskResult Database::UpdateRow(const TableInfo &table, std::int64_t recno,
                              std::span<const std::uint8_t> record, const Deadline &deadline,
                              bool &found, HolderId writer)
{
    found = false;
    if (TskResult rc = checkWritable(); rc != kOk)
        return rc;
    if (record.size() != table.recordLength)
        return kInvalidParameter;
    std::vector<std::string> keys;
    for (std::size_t i = 1; i < table.plans.size(); ++i)
        keys.push_back(table.plans[i].EncodeRecord(record));
    return writeRow(
        deadline,
        [&](Statement *&upd) -> TskResult {
            std::vector<std::int32_t> set;
            if (TskResult rc = changedKeys(table, recno, keys, set); rc != kOk)
                return rc;
            std::string sql = "UPDATE " + table.sqlName + " SET rec = ?1";
            for (std::size_t n = 0; n < set.size(); ++n)
                sql += ", " + keyColumn(set[n]) + " = ?" + std::to_string(n + 2);
            sql += " WHERE recno = ?" + std::to_string(set.size() + 2);
            upd = sql_.Prepare(sql);
            if (upd == nullptr)
                return kStorageFailure;
            upd->BindBlob(1, record);
            for (std::size_t n = 0; n < set.size(); ++n)
                upd->BindBlob(static_cast<int>(n + 2), keys[static_cast<std::size_t>(set[n] - 1)]);
            upd->BindInt(static_cast<int>(set.size() + 2), recno);
            return kOk;
        },
        [&](std::vector<BlobId> &settled) {
            return blobs_->RecordWritten(table, recno, record, true, writer, settled);
        },
        found);
}

TskResult Database::changedKeys(const TableInfo &table, std::int64_t recno,
                                const std::vector<std::string> &keys,
                                std::vector<std::int32_t> &set)
{
    set.clear();
    if (keys.empty())
        return kOk;
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < keys.size(); ++i)
        sql += (i == 0 ? "" : ", ") + keyColumn(static_cast<std::int32_t>(i + 1));
    sql += " FROM " + table.sqlName + " WHERE recno = ?1";
    Statement *get = sql_.Prepare(sql);
    if (get == nullptr)
        return kStorageFailure;
    StatementUse use(*get);
    use->BindInt(1, recno);
    const int step = use->Step();
    if (step == SQLITE_DONE)
        return kOk; // no such row: the update finds nothing
    if (step != SQLITE_ROW)
        return ResultFromSqlite(step);
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (!SameKey(use->ColumnBlob(static_cast<int>(i)), keys[i]))
            set.push_back(static_cast<std::int32_t>(i + 1));
    if (set.size() > 1) {
        set.clear();
        for (std::size_t i = 0; i < keys.size(); ++i)
            set.push_back(static_cast<std::int32_t>(i + 1));
    }
    return kOk;
}

TskResult Database::DeleteRow(const TableInfo &table, std::int64_t recno, const Deadline &deadline,
                              bool &found)
{
    found = false;
    if (TskResult rc = checkWritable(); rc != kOk)
        return rc;
    return writeRow(
        deadline,
        [&](Statement *&del) -> TskResult {
            del = sql_.Prepare("DELETE FROM " + table.sqlName + " WHERE recno = ?1");
            if (del == nullptr)
                return kStorageFailure;
            del->BindInt(1, recno);
            return kOk;
        },
        [&](std::vector<BlobId> &settled) { return blobs_->RecordDeleted(table, recno, settled); },
        found);
}

TskResult Database::writeRow(const Deadline &deadline,
                             const std::function<TskResult(Statement *&)> &prepare,
                             const std::function<TskResult(std::vector<BlobId> &)> &blobs,
                             bool &found)
{
    std::vector<BlobId> settled;
    TskResult rc = writeSingle(deadline, [&]() -> TskResult {
        Statement *stmt = nullptr;
        if (TskResult rc = prepare(stmt); rc != kOk)
            return rc;
        {
            StatementUse use(*stmt);
            int step = use->Step();
            if (step != SQLITE_DONE)
                return ResultFromSqlite(step);
        }
        found = sql_.Changes() > 0;
        return found ? blobs(settled) : kOk; // no row, nothing written
    });
    if (rc != kOk) {
        found = false;
        return rc;
    }
    blobs_->Settle(settled);
    return kOk;
}

TskResult Database::GetAutoInc(const TableInfo &table, std::uint32_t &value)
{
    value = 0;
    Statement *get = sql_.Prepare("SELECT autoinc FROM sk_table WHERE tid = ?1");
    if (get == nullptr)
        return kStorageFailure;
    StatementUse use(*get);
    use->BindInt(1, table.tid);
    int step = use->Step();
    if (step != SQLITE_ROW)
        return step == SQLITE_DONE ? kObjectNotFound : ResultFromSqlite(step);
    value = static_cast<std::uint32_t>(use->ColumnInt(0));
    return kOk;
}

TskResult Database::SetAutoInc(const TableInfo &table, std::uint32_t value,
                               const Deadline &deadline)
{
    if (TskResult rc = checkWritable(); rc != kOk)
        return rc;
    WriteScope write(*this, deadline);
    if (TskResult rc = write.Begin(); rc != kOk)
        return rc;
    Statement *set = sql_.Prepare("UPDATE sk_table SET autoinc = ?2 WHERE tid = ?1");
    if (set == nullptr)
        return kStorageFailure;
    {
        StatementUse use(*set);
        use->BindInt(1, table.tid);
        use->BindInt(2, value);
        if (int step = use->Step(); step != SQLITE_DONE)
            return ResultFromSqlite(step);
    }
    if (sql_.Changes() == 0)
        return kObjectNotFound;
    return write.Commit();
}

TskResult Database::ReadAllRows(const TableInfo &table, std::vector<RawRow> &rows)
{
    rows.clear();
    std::string sql = "SELECT recno, rec";
    for (std::size_t i = 1; i < table.plans.size(); ++i)
        sql += ", " + keyColumn(static_cast<std::int32_t>(i));
    sql += " FROM " + table.sqlName + " ORDER BY recno";
    Statement *stmt = sql_.Prepare(sql);
    if (stmt == nullptr)
        return kStorageFailure;
    StatementUse use(*stmt);
    int rc;
    while ((rc = use->Step()) == SQLITE_ROW) {
        RawRow row;
        row.recno = use->ColumnInt(0);
        auto rec = use->ColumnBlob(1);
        row.record.assign(rec.begin(), rec.end());
        for (std::size_t i = 1; i < table.plans.size(); ++i) {
            auto k = use->ColumnBlob(static_cast<int>(i + 1));
            row.keys.emplace_back(reinterpret_cast<const char *>(k.data()), k.size());
        }
        rows.push_back(std::move(row));
    }
    return rc == SQLITE_DONE ? kOk : ResultFromSqlite(rc);
}

// Maintenance.

TskResult Database::rederiveKeys(const TableInfo &table, const TableInfo &to,
                                 const std::vector<std::int32_t> &indexes,
                                 const std::string &target, const RecordConvert &convert,
                                 const MaintenanceHooks &hooks, std::uint64_t &done,
                                 std::uint64_t total)
{
    // Into fresh storage every row is copied with its record number; in place only the keys
    // change.
    const bool copy = target != table.sqlName;
    std::string write;
    if (copy) {
        write = "INSERT INTO " + target + "(recno, rec";
        std::string values = ") VALUES(?1, ?2";
        for (std::size_t n = 0; n < indexes.size(); ++n) {
            write += ", " + keyColumn(indexes[n]);
            values += ", ?" + std::to_string(n + 3);
        }
        write += values + ")";
    } else {
        write = "UPDATE " + target + " SET ";
        for (std::size_t n = 0; n < indexes.size(); ++n)
            write += (n == 0 ? "" : ", ") + keyColumn(indexes[n]) + " = ?" + std::to_string(n + 3);
        write += " WHERE recno = ?1";
    }
    std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>> batch;
    // The rows of a batch are collected while it is read and written once the read has ended.
    auto collect = [&](Statement &row, std::span<const std::uint8_t> rec) -> TskResult {
        std::vector<std::uint8_t> image(rec.begin(), rec.end());
        if (convert)
            if (TskResult r = convert(rec, image); r != kOk)
                return r;
        batch.emplace_back(row.ColumnInt(0), std::move(image));
        return kOk;
    };
    auto writeBatch = [&]() -> TskResult {
        if (copy || !indexes.empty()) {
            Statement *stmt = sql_.Prepare(write);
            if (stmt == nullptr)
                return kStorageFailure;
            for (const auto &[recno, rec] : batch) {
                StatementUse use(*stmt);
                use->BindInt(1, recno);
                if (copy)
                    use->BindBlob(2, std::span<const std::uint8_t>(rec));
                for (std::size_t n = 0; n < indexes.size(); ++n)
                    use->BindBlob(static_cast<int>(n + 3),
                                  to.plans[static_cast<std::size_t>(indexes[n])].EncodeRecord(rec));
                if (int rc = use->Step(); rc != SQLITE_DONE)
                    return ResultFromSqlite(rc);
            }
        }
        batch.clear();
        return kOk;
    };
    return walkRows(table, "", hooks, done, total, collect, writeBatch);
}

TskResult Database::walkRows(const TableInfo &table, const std::string &keyColumns,
                             const MaintenanceHooks &hooks, std::uint64_t &done,
                             std::uint64_t total, const RowVisitor &row,
                             const std::function<TskResult()> &afterBatch)
{
    const std::string read = "SELECT recno, rec" + keyColumns + " FROM " + table.sqlName +
                             " WHERE recno > ?1 ORDER BY recno LIMIT ?2";
    const std::int64_t batchRows =
        static_cast<std::int64_t>(std::max<std::size_t>(1, hooks.batchRows));
    std::int64_t last = std::numeric_limits<std::int64_t>::min();
    for (;;) {
        if (hooks.stop && hooks.stop())
            return kMaintenanceStopped;
        std::int64_t seen = 0;
        {
            Statement *stmt = sql_.Prepare(read);
            if (stmt == nullptr)
                return kStorageFailure;
            StatementUse use(*stmt);
            use->BindInt(1, last);
            use->BindInt(2, batchRows);
            int rc;
            while ((rc = use->Step()) == SQLITE_ROW) {
                auto rec = use->ColumnBlob(1);
                // A record that does not fit its dictionary cannot be given keys: the job stops
                // and the table stays as it is for someone to look at.
                if (rec.size() != table.recordLength)
                    return kCorruptFile;
                if (TskResult r = row(*use, rec); r != kOk)
                    return r;
                last = use->ColumnInt(0);
                ++seen;
            }
            if (rc != SQLITE_DONE)
                return ResultFromSqlite(rc);
        }
        if (seen == 0)
            return kOk;
        if (afterBatch)
            if (TskResult r = afterBatch(); r != kOk)
                return r;
        done += static_cast<std::uint64_t>(seen);
        if (hooks.report)
            hooks.report(done, total);
    }
}

TskResult Database::verifyTable(const TableInfo &table, const std::vector<std::int32_t> &indexes,
                                const MaintenanceHooks &hooks, std::uint64_t &done,
                                std::uint64_t total)
{
    std::string keyColumns;
    for (std::int32_t i : indexes)
        keyColumns += ", " + keyColumn(i);
    auto keysMatch = [&](Statement &row, std::span<const std::uint8_t> rec) -> TskResult {
        for (std::size_t n = 0; n < indexes.size(); ++n)
            if (!SameKey(row.ColumnBlob(static_cast<int>(n + 2)),
                         table.plans[static_cast<std::size_t>(indexes[n])].EncodeRecord(rec)))
                return kIndexOutOfStep;
        return kOk;
    };
    if (TskResult r = walkRows(table, keyColumns, hooks, done, total, keysMatch, nullptr); r != kOk)
        return r;
    // SQLite's own view: every index entry matches a row and every row has its entries.
    Statement *check = sql_.Prepare("PRAGMA integrity_check(" + table.sqlName + ")");
    if (check == nullptr)
        return kStorageFailure;
    StatementUse use(*check);
    int rc;
    while ((rc = use->Step()) == SQLITE_ROW)
        if (use->ColumnString(0) != "ok")
            return kIndexOutOfStep;
    return rc == SQLITE_DONE ? kOk : ResultFromSqlite(rc);
}

// A pack or index rebuild: a transaction of its own on a writable database, the table's rows
// counted for progress (two steps per row: the work, then its check). Cached statements and
// descriptions go afterwards, whatever the outcome: the job may have replaced the storage they
// name, or rolled back a replacement.
TskResult Database::runMaintenance(std::string_view name, const MaintenanceHooks &hooks,
                                   const MaintenanceJob &job)
{
    if (TskResult rc = checkWritable(); rc != kOk)
        return rc;
    if (!IsValidTableName(name))
        return kInvalidParameter;
    if (txnHolder_ != 0 || sql_.InTransaction())
        return kTransactionActive;
    TskResult rc = [&]() -> TskResult {
        WriteScope write(*this, Deadline::In(hooks.lockWait));
        if (TskResult r = write.Begin(); r != kOk)
            return r;
        std::shared_ptr<const TableInfo> info;
        if (TskResult r = loadTableRow(name, info); r != kOk)
            return r;
        if (info->readOnly)
            return kReadOnly;
        std::int64_t rows = 0;
        if (TskResult r = CountRows(*info, rows); r != kOk)
            return r;
        const std::uint64_t total = 2 * static_cast<std::uint64_t>(rows);
        std::uint64_t done = 0;
        if (hooks.report)
            hooks.report(done, total);
        if (TskResult r = job(*info, rows, done, total); r != kOk)
            return r;
        return write.Commit();
    }();
    sql_.ForgetStatements();
    tables_.clear();
    return rc;
}

TskResult Database::readSequence(const TableInfo &table, std::int64_t &sequence)
{
    sequence = 0;
    Statement *seq = sql_.Prepare("SELECT seq FROM sqlite_sequence WHERE name = ?1");
    if (seq == nullptr)
        return kStorageFailure;
    StatementUse use(*seq);
    use->BindText(1, table.sqlName);
    int step = use->Step();
    if (step == SQLITE_ROW)
        sequence = use->ColumnInt(0);
    else if (step != SQLITE_DONE)
        return ResultFromSqlite(step);
    return kOk;
}

// Record numbers go on from where the old storage left them: a number is never given twice, not
// even that of a record deleted before the storage was replaced.
TskResult Database::keepSequence(const TableInfo &table, std::int64_t sequence)
{
    {
        Statement *raise =
            sql_.Prepare("UPDATE sqlite_sequence SET seq = max(seq, ?2) WHERE name = ?1");
        if (raise == nullptr)
            return kStorageFailure;
        StatementUse use(*raise);
        use->BindText(1, table.sqlName);
        use->BindInt(2, sequence);
        if (int step = use->Step(); step != SQLITE_DONE)
            return ResultFromSqlite(step);
    }
    if (sql_.Changes() == 0 && sequence > 0) {
        Statement *add = sql_.Prepare("INSERT INTO sqlite_sequence(name, seq) VALUES(?1, ?2)");
        if (add == nullptr)
            return kStorageFailure;
        StatementUse use(*add);
        use->BindText(1, table.sqlName);
        use->BindInt(2, sequence);
        if (int step = use->Step(); step != SQLITE_DONE)
            return ResultFromSqlite(step);
    }
    return kOk;
}

TskResult Database::replaceStorage(const TableInfo &table, const TableInfo &to,
                                   const RecordConvert &convert, std::int64_t rows,
                                   const MaintenanceHooks &hooks, std::uint64_t &done,
                                   std::uint64_t total)
{
    std::int64_t sequence = 0;
    if (TskResult r = readSequence(table, sequence); r != kOk)
        return r;
    const std::string fresh = table.sqlName + "_new";
    if (TskResult r = sql_.Exec("DROP TABLE IF EXISTS " + fresh); r != kOk)
        return r;
    // The indexes are built once the rows are in: faster than keeping them up row by row.
    if (TskResult r = createTableSql(to, fresh, false); r != kOk)
        return r;
    std::vector<std::int32_t> all;
    for (std::size_t i = 1; i < to.plans.size(); ++i)
        all.push_back(static_cast<std::int32_t>(i));
    if (TskResult r = rederiveKeys(table, to, all, fresh, convert, hooks, done, total); r != kOk)
        return r;
    if (done != static_cast<std::uint64_t>(rows))
        return kStorageFailure;
    sql_.ForgetStatements();
    if (TskResult r = sql_.Exec("DROP TABLE " + table.sqlName); r != kOk)
        return r;
    if (TskResult r = sql_.Exec("ALTER TABLE " + fresh + " RENAME TO " + table.sqlName); r != kOk)
        return r;
    // A unique index the records break ends it all here, with the key violation.
    for (std::int32_t i : all)
        if (TskResult r = createIndexSql(to, i); r != kOk)
            return r;
    if (TskResult r = keepSequence(table, sequence); r != kOk)
        return r;
    if (TskResult r = verifyTable(to, all, hooks, done, total); r != kOk)
        return r;
    std::int64_t after = 0;
    if (TskResult r = CountRows(to, after); r != kOk)
        return r;
    return after == rows ? kOk : kStorageFailure;
}

TskResult Database::PackTable(std::string_view name, const MaintenanceHooks &hooks)
{
    auto pack = [&](const TableInfo &info, std::int64_t rows, std::uint64_t &done,
                    std::uint64_t total) -> TskResult {
        return replaceStorage(info, info, nullptr, rows, hooks, done, total);
    };
    TskResult rc = runMaintenance(name, hooks, pack);
    if (rc == kOk) {
        // The pages the old storage took go back to the file system. Only space is at stake:
        // should this fail, the next pack takes them.
        DeadlineScope scope(sql_, Deadline::In(hooks.lockWait));
        sql_.Exec("PRAGMA incremental_vacuum");
    }
    return rc;
}

TskResult Database::RebuildIndexes(std::string_view name, std::int32_t indexNo,
                                   const MaintenanceHooks &hooks)
{
    auto rebuild = [&](const TableInfo &info, std::int64_t, std::uint64_t &done,
                       std::uint64_t total) -> TskResult {
        if (indexNo < 0 || static_cast<std::size_t>(indexNo) >= info.plans.size())
            return kIndexNotFound;
        std::vector<std::int32_t> chosen;
        for (std::size_t i = 1; i < info.plans.size(); ++i)
            if (indexNo == 0 || static_cast<std::size_t>(indexNo) == i)
                chosen.push_back(static_cast<std::int32_t>(i));
        // Without the old index no stale key stands in the way of a fresh one (a unique index
        // whose keys trade places), and the new one is built in one pass at the end.
        sql_.ForgetStatements();
        for (std::int32_t i : chosen)
            if (TskResult r = sql_.Exec("DROP INDEX IF EXISTS " + indexSqlName(info, i)); r != kOk)
                return r;
        if (TskResult r =
                rederiveKeys(info, info, chosen, info.sqlName, nullptr, hooks, done, total);
            r != kOk)
            return r;
        for (std::int32_t i : chosen)
            if (TskResult r = createIndexSql(info, i); r != kOk)
                return r;
        return verifyTable(info, chosen, hooks, done, total);
    };
    return runMaintenance(name, hooks, rebuild);
}

} // namespace sk2server
