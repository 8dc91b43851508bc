// One open database: an alias's SQLite file with its catalogue of tables, the tables' rows (the
// record image and one encoded key per index), and the connection's transaction.
//
// File layout:
//   sk_table(tid, name, dict, autoinc, readonly, generation): one row per table; dict is the
//       table's dictionary in its stream form; names compare with 'a' to 'z' folded.
//   t_<tid>(recno INTEGER PRIMARY KEY AUTOINCREMENT, rec BLOB, k1 .. kN BLOB): one row per
//       record; k<i> is the encoded key of index i, with an SQLite index on (k<i>, recno), or a
//       UNIQUE one on k<i> when the index allows no duplicates. Index 0 is record number order.
//   Record numbers are never reused, so a bookmark of a deleted record never finds another.
//   sk_blob, sk_blob_version, sk_blob_chunk: the BLOBs the records hold (blobs.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/deadline.h"
#include "sklldict.h"
#include "store/handle_pool.h"
#include "store/key_encoding.h"
#include "store/lock_manager.h"
#include "store/sqlite_db.h"

namespace sk2server {

class BlobStore;
class Cursor;

// A table as the catalogue describes it; shared, never changed once loaded.
struct TableInfo {
    std::int64_t tid = 0;
    std::string name;
    std::uint32_t generation = 1;
    bool readOnly = false;
    std::vector<std::uint8_t> dictStream;
    std::unique_ptr<TskDataDictionary> dict;
    std::vector<KeyPlan> plans; // one per index, index 0 included
    std::uint32_t recordLength = 0;
    std::vector<std::int32_t> autoIncFields;
    std::vector<std::int32_t> blobFields; // fields that hold a BLOB number
    std::string insertSql;                // the statement that inserts a row
    std::string sqlName;                  // t_<tid>
};

// A table name a client may use: 1 to 31 characters, none of " * . / : < > ? \ | and no
// control characters.
bool IsValidTableName(std::string_view name);
// The name with 'a' to 'z' folded to upper case (how table names compare).
std::string FoldTableName(std::string_view name);

// What a long maintenance job on a table (pack, index rebuild) reports as it goes and how it is
// told to give up. A step is one batch of rows; the whole job is one transaction, so giving up
// (or any failure) leaves the table exactly as it was.
struct MaintenanceHooks {
    // Called after every step with the steps done and the steps the job will take.
    std::function<void(std::uint64_t done, std::uint64_t total)> report;
    // Asked before every step; true ends the job with kMaintenanceStopped.
    std::function<bool()> stop;
    std::size_t batchRows = 512;
    // How long the job waits for the file's write lock (another connection's write or
    // transaction) before it gives up.
    std::chrono::milliseconds lockWait{10000};
};

// A job that was told to stop before it was done ("Task failed"; nothing of it was kept).
inline constexpr TskResult kMaintenanceStopped = 15480;
// A rebuilt index that does not agree with its records ("Index is out of step with the table").
inline constexpr TskResult kIndexOutOfStep = 15425;

// A row as read from a table.
struct Row {
    std::int64_t recno = 0;
    std::vector<std::uint8_t> record;
    std::string key; // the encoded key of the index it was read through
};

enum class SeekDirection { Next, Prior };

class Database {
public:
    // FileId names the database file in the lock manager; Owner is the connection.
    // Handles (may be null: the database then keeps a SQLite handle of its own) are the shared
    // handles on the server's files; the database holds one only while it uses it.
    Database(LockManager &locks, std::uint32_t fileId, OwnerId owner, bool readOnly,
             SqlHandles *handles = nullptr);
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    // Opens (creating when needed) the database file and its catalogue. A file that is not
    // ours gives kCorruptFile. Exclusive refuses (kTableBusy) a file that others have open, and
    // keeps everyone else out while it is open.
    // SharedWith (a database holder) is someone whose exclusive open of the file does not keep
    // this handle out: a server task working for the client that holds it.
    // A missing file is made only when Create is set. A file that is not ours is refused
    // (kForeignFile) before anything is written to it.
    TskResult Open(const std::string &path, bool exclusive, std::string *error = nullptr,
                   HolderId sharedWith = 0, bool create = false);

    bool ReadOnly() const { return readOnly_; }
    LockManager &Locks() { return locks_; }
    OwnerId Owner() const { return owner_; }
    HolderId Holder() const { return dbHolder_; }
    const std::string &Path() const { return path_; }
    std::uint32_t FileId() const { return fileId_; }
    // The SQLite handle: the one this database holds now, or one taken from the shared ones.
    SqlConnection &Sql() { return sql_.Connection(); }
    // Between requests: the handle goes back to the shared ones (kept while a transaction is
    // open). Deadline bounds the wait for a handle during the next request.
    void ReleaseHandle() { sql_.Release(); }
    void SetRequestDeadline(const std::optional<Deadline> &deadline)
    {
        sql_.SetAcquireDeadline(deadline);
    }
    BlobStore &Blobs() { return *blobs_; }
    LockKey TableKey(std::string_view name) const { return {fileId_, FoldTableName(name)}; }

    // Catalogue.
    TskResult TableBuild(std::string_view name, std::span<const std::uint8_t> dictStream,
                         bool overwrite, const Deadline &deadline);
    TskResult TableExists(std::string_view name, bool &exists);
    TskResult TableGetList(std::string_view mask, std::vector<std::string> &names);
    TskResult TableGetDictionary(std::string_view name, std::vector<std::uint8_t> &stream);
    TskResult TableLockedExclusive(std::string_view name, bool &locked);
    // Refused (kTableBusy) while anyone but ExceptCursor has the table open or locked.
    TskResult TableRename(std::string_view oldName, std::string_view newName,
                          const Deadline &deadline);
    TskResult TableDelete(std::string_view name, const Deadline &deadline);
    TskResult TableEmpty(std::string_view name, const Cursor *exceptCursor,
                         const Deadline &deadline);
    // The table's catalogue entry (kObjectNotFound when there is none).
    TskResult LoadTable(std::string_view name, std::shared_ptr<const TableInfo> &info);

    // Opens a cursor on the table, on the index named (or, without a name, numbered). Open
    // mode 0 reads only, 1 reads and writes; share mode 0 is exclusive, 1 shared.
    TskResult TableOpen(std::string_view name, std::string_view indexName, std::int32_t indexNo,
                        std::uint8_t openMode, std::uint8_t shareMode,
                        std::unique_ptr<Cursor> &cursor);

    // A second cursor on Source's table, index and position, reading only (open mode 0) or
    // reading and writing (1). It shares the table with Source even when Source has it open
    // exclusively.
    TskResult CloneCursor(const Cursor &source, std::uint8_t openMode,
                          std::unique_ptr<Cursor> &clone);

    // Transactions. Effects are invisible to other connections until the commit; record locks
    // taken inside one are kept until it ends.
    TskResult TransactionStart(const Deadline &deadline);
    TskResult TransactionCommit();
    TskResult TransactionRollback();
    bool InTransaction() const { return txnHolder_ != 0; }
    // When the transaction in progress started.
    std::chrono::steady_clock::time_point TransactionStartedAt() const
    {
        return transactionStarted_;
    }
    // Rolls the transaction back for a client that left it idle, or kept it too long. Until the
    // client ends it, its writes and its commit are answered kTransactionRolledBack (its
    // rollback as done), so that nothing it writes after is committed on its own.
    void AbandonTransaction();
    HolderId TransactionHolder() const { return txnHolder_; }
    // Who a cursor acts as inside the current transaction, or the cursor alone.
    Requester RequesterFor(HolderId cursorHolder) const
    {
        return txnHolder_ != 0 ? Requester{txnHolder_, cursorHolder} : Requester{cursorHolder, 0};
    }

    // Rows. Every write runs in its own savepoint (or transaction, outside a user transaction),
    // so a failure leaves nothing half done.
    // The first row after (Next) or before (Prior) the position (Key, RecNo) in the order of
    // index IndexNo; from the very start (Next) or end (Prior) when Unbounded is set. A stored
    // record of the wrong length gives kCorruptFile (here and in ReadRow).
    TskResult Seek(const TableInfo &table, std::int32_t indexNo, SeekDirection direction,
                   bool unbounded, const std::string &key, std::int64_t recno, Row &row,
                   bool &found);
    TskResult ReadRow(const TableInfo &table, std::int32_t indexNo, std::int64_t recno, Row &row,
                      bool &found);
    TskResult CountRows(const TableInfo &table, std::int64_t &count);
    // Record is checked against the dictionary; null or zero AutoInc fields get the next value.
    // Its BLOB fields may name BLOBs that Writer (a cursor) made or rewrote, which are posted
    // with it, and, for an update, BLOBs the record holds already; a deleted record takes its
    // BLOBs along (blobs.h).
    TskResult InsertRow(const TableInfo &table, std::vector<std::uint8_t> &record,
                        std::int64_t &recno, const Deadline &deadline, HolderId writer = 0);
    // Records (whole record images back to back, updated in place as InsertRow updates one)
    // inserted in one write: inside the user transaction when one runs, else in one transaction
    // of their own. Each record gets its own result (a refused one leaves the others in; its
    // auto-increment number may stay unused); LastRecno is the record number of the last record
    // inserted. The result is 0, or the failure of the whole write, which then kept nothing and
    // stands in every record's result too.
    TskResult InsertRows(const TableInfo &table, std::span<std::uint8_t> records,
                         std::vector<TskResult> &results, std::int64_t &lastRecno,
                         const Deadline &deadline, HolderId writer = 0);
    TskResult UpdateRow(const TableInfo &table, std::int64_t recno,
                        std::span<const std::uint8_t> record, const Deadline &deadline, bool &found,
                        HolderId writer = 0);
    TskResult DeleteRow(const TableInfo &table, std::int64_t recno, const Deadline &deadline,
                        bool &found);
    TskResult GetAutoInc(const TableInfo &table, std::uint32_t &value);
    TskResult SetAutoInc(const TableInfo &table, std::uint32_t value, const Deadline &deadline);

    // Raw access for maintenance and checks: the encoded key columns of every row.
    struct RawRow {
        std::int64_t recno = 0;
        std::vector<std::uint8_t> record;
        std::vector<std::string> keys; // index 1 .. N
    };
    TskResult ReadAllRows(const TableInfo &table, std::vector<RawRow> &rows);

    // Maintenance. The caller has the table to itself (an exclusive open of its lock key, which
    // no cursor of any connection shares); each job runs in a transaction of its own and is
    // refused (kTransactionActive) inside a user transaction.
    // Pack: the rows are written afresh into new storage, in record number order, each key
    // derived again from its record; record numbers and the auto-increment counter stay (a
    // bookmark taken before still finds its record), the result is checked against the records,
    // and the space the old storage took is given back to the file system after the commit.
    TskResult PackTable(std::string_view name, const MaintenanceHooks &hooks);
    // Index rebuild: the keys of index IndexNo (1 to the index count - 1), or of every index when
    // IndexNo is 0 (the record number order has no keys of its own), are derived again from the
    // records and the index is built anew, then checked against the records. A unique index
    // that the records break gives kKeyViolation and is left as it was.
    TskResult RebuildIndexes(std::string_view name, std::int32_t indexNo,
                             const MaintenanceHooks &hooks);

    // Changes of a table's layout. The rows are written afresh under the new dictionary and
    // its indexes built anew, all in one transaction: a failure (a unique index the records
    // break, a value a new field cannot hold) leaves the table as it was, and so does a server
    // killed on the way. Bookmarks taken before no longer hold. Refused (kTransactionActive)
    // inside a user transaction.
    // IndexAdd and IndexDrop claim the table first: refused (kTableBusy) while anyone but
    // ExceptCursor (the caller's own cursor, or null) has it open or locked. Changed receives
    // the table's new description, for ExceptCursor to adopt.
    // One index more, as the dictionary holds it (its number and key length are derived
    // again): kNotSupported for a user-defined key, kIndexExists for a name the table has,
    // kInvalidIndexDescriptor for fields or files it does not have.
    TskResult IndexAdd(std::string_view name, const TskIndexDescriptor &index,
                       const Cursor *exceptCursor, std::shared_ptr<const TableInfo> &changed);
    // One index less, by name when IndexName is not empty, else by number; the indexes after it
    // move up one number. Index 0 (record number order), and the index ExceptCursor runs on,
    // stay (kNotApplicable).
    TskResult IndexDrop(std::string_view name, std::string_view indexName, std::int32_t indexNo,
                        const Cursor *exceptCursor, std::shared_ptr<const TableInfo> &changed);
    // A new dictionary (stream form), for a server task that has the table to itself. Field i
    // takes the values of the old field that FieldMap[i] names or, beyond the map, of the old
    // field of its own name (letters a to z of either case alike); a name the old table lacks
    // leaves the field null. Values are carried as CanConvertField allows: kInvalidParameter
    // for a pair it refuses, kOutOfRange for a value the new field cannot hold. Record
    // numbers and the auto-increment counter stay. A BLOB that no field of the new layout
    // carries (its field left out) is freed in the same transaction.
    TskResult RestructureTable(std::string_view name, std::span<const std::uint8_t> dictStream,
                               const std::vector<std::string> &fieldMap,
                               const MaintenanceHooks &hooks);

    // Closes the file: a transaction still open is rolled back.
    void Close();

    // One write: a savepoint inside a user transaction, else a transaction of its own that
    // takes the file's write lock at once (BEGIN IMMEDIATE), waiting at most until the deadline.
    // What is not committed when the scope ends is rolled back. A write that leaves nothing
    // behind when it fails (Savepoint false) goes straight into a user transaction.
    class WriteScope {
    public:
        WriteScope(Database &db, const Deadline &deadline, bool savepoint = true);
        ~WriteScope();
        WriteScope(const WriteScope &) = delete;
        WriteScope &operator=(const WriteScope &) = delete;

        TskResult Begin();
        TskResult Commit();

    private:
        Database &db_;
        DeadlineScope deadline_;
        const bool wantsSavepoint_;
        bool active_ = false;
        bool savepoint_ = false;
        bool inside_ = false; // in the user transaction without a savepoint
    };

private:
    class RowBatch; // one InsertRows call
    // One single write (a record inserted, changed or deleted): Write's statements, kept when it
    // answers kOk and rolled back otherwise. Outside a transaction of the client's own it goes
    // with the other single writes to the file that wait at the same time, in one transaction
    // and one flush (see WriteGroup); inside one, or on a connection of its own, alone in a
    // WriteScope. A Write that leaves nothing behind when it fails (Whole) takes no savepoint
    // inside the client's transaction.
    TskResult writeSingle(const Deadline &deadline, const std::function<TskResult()> &write,
                          bool whole = false);
    // The write of one record's row: the statement Prepare makes and binds (within the write,
    // so that it may read the row first; it sets Stmt when it answers kOk), then, when it changed a row (Found), what the
    // record's BLOBs need (Blobs, which lists the ids of the BLOBs to settle once the write is
    // kept).
    TskResult writeRow(const Deadline &deadline,
                       const std::function<TskResult(Statement *&stmt)> &prepare,
                       const std::function<TskResult(std::vector<std::int64_t> &settled)> &blobs,
                       bool &found);
    // The key columns (index numbers) a change of row Recno to a record with the encoded Keys
    // (index 1 first) is to set. SQLite rewrites the index entry of every key column an UPDATE
    // sets, even to the value it has, so only a key whose value changes is set: a change of
    // other fields writes the row's own page alone. When more than one key changes, every key
    // is set, which keeps a table's statements few (none, each key alone, all). None when the
    // row is gone (the update then finds nothing).
    TskResult changedKeys(const TableInfo &table, std::int64_t recno,
                          const std::vector<std::string> &keys, std::vector<std::int32_t> &set);
    // Writes a group as its leader, on Conn, which has the turn: each member within a savepoint
    // of its own, then one commit for them all. Sets each member's result.
    static void writeGroup(SqlConnection &conn, const std::vector<WriteGroup::Member *> &members);
    TskResult initCatalogue();
    TskResult loadTableRow(std::string_view name, std::shared_ptr<const TableInfo> &info);
    TskResult parseTable(std::int64_t tid, std::string name, std::uint32_t generation,
                         bool readOnly, std::span<const std::uint8_t> dict,
                         std::shared_ptr<const TableInfo> &info);
    TskResult dropTable(std::int64_t tid);
    TskResult createTableSql(const TableInfo &table);
    TskResult createTableSql(const TableInfo &table, const std::string &sqlName, bool withIndexes);
    TskResult createIndexSql(const TableInfo &table, std::int32_t indexNo);
    // A record as fresh storage of another layout takes it (the image in Out).
    using RecordConvert = std::function<TskResult(std::span<const std::uint8_t> record,
                                                  std::vector<std::uint8_t> &out)>;
    // Table's rows into Target: into fresh storage each row with its record number, its record
    // (through Convert when given) and the keys of To's indexes Indexes; in place (Target is
    // Table's own storage) only those keys.
    TskResult rederiveKeys(const TableInfo &table, const TableInfo &to,
                           const std::vector<std::int32_t> &indexes, const std::string &target,
                           const RecordConvert &convert, const MaintenanceHooks &hooks,
                           std::uint64_t &done, std::uint64_t total);
    // Table's storage replaced by fresh storage laid out as To (To may be Table itself: a pack),
    // its rows written afresh through Convert, record numbers and their counter kept, the result
    // checked against the records; Rows is Table's row count.
    TskResult replaceStorage(const TableInfo &table, const TableInfo &to,
                             const RecordConvert &convert, std::int64_t rows,
                             const MaintenanceHooks &hooks, std::uint64_t &done,
                             std::uint64_t total);
    TskResult verifyTable(const TableInfo &table, const std::vector<std::int32_t> &indexes,
                          const MaintenanceHooks &hooks, std::uint64_t &done, std::uint64_t total);
    // Walks Table's rows in record-number order, a batch at a time, with a stop check before
    // each batch and a progress report after it. The read selects recno, rec, then KeyColumns;
    // Row sees each row (its record already of the dictionary's length); AfterBatch runs once
    // a batch's read has ended, so it may write.
    // The work of a pack or index rebuild inside runMaintenance's transaction; Done counts
    // towards Total (two steps per row).
    using MaintenanceJob = std::function<TskResult(const TableInfo &table, std::int64_t rows,
                                                   std::uint64_t &done, std::uint64_t total)>;
    TskResult runMaintenance(std::string_view name, const MaintenanceHooks &hooks,
                             const MaintenanceJob &job);
    using RowVisitor = std::function<TskResult(Statement &row, std::span<const std::uint8_t> rec)>;
    TskResult walkRows(const TableInfo &table, const std::string &keyColumns,
                       const MaintenanceHooks &hooks, std::uint64_t &done, std::uint64_t total,
                       const RowVisitor &row, const std::function<TskResult()> &afterBatch);
    // Holds Name exclusively for the length of a change to the catalogue (until the end of the
    // transaction when one is running).
    TskResult claimTable(std::string_view name, HolderId exemptCursor, HolderId &claim);
    // A dictionary stream from a client, checked through and through; Normalised receives it
    // as the server writes it.
    static TskResult checkDictionary(std::span<const std::uint8_t> stream,
                                     std::vector<std::uint8_t> &normalised);
    // The record number counter of a table's storage, and its restoration after the storage
    // was replaced: a number is never given twice.
    TskResult readSequence(const TableInfo &table, std::int64_t &sequence);
    TskResult keepSequence(const TableInfo &table, std::int64_t sequence);
    // A layout change inside runMaintenance: Make gives the new dictionary's stream from the
    // table's; Sources gives, for each new field, the old field it takes its values from (-1:
    // none).
    using DictionaryMaker =
        std::function<TskResult(const TableInfo &table, std::vector<std::uint8_t> &stream)>;
    using FieldSources = std::function<TskResult(const TableInfo &table, const TableInfo &fresh,
                                                 std::vector<std::int32_t> &sources)>;
    TskResult changeLayout(std::string_view name, const DictionaryMaker &make,
                           const FieldSources &sources, const MaintenanceHooks &hooks);
    TskResult claimedLayoutChange(std::string_view name, const Cursor *exceptCursor,
                                  const DictionaryMaker &make,
                                  std::shared_ptr<const TableInfo> &changed);
    void releaseClaim(std::string_view name, HolderId claim);
    TskResult checkWritable() const;
    TskResult endTransaction(bool commit);

    LockManager &locks_;
    std::uint32_t fileId_;
    OwnerId owner_;
    bool readOnly_;
    PooledSql sql_;
    std::string path_;
    HolderId dbHolder_ = 0;
    HolderId txnHolder_ = 0;
    bool abandoned_ = false;     // the transaction was rolled back for being idle or old
    std::int64_t cacheSize_ = 0; // the page cache to go back to when the transaction ends
    std::chrono::steady_clock::time_point transactionStarted_{};
    std::map<std::int64_t, std::shared_ptr<const TableInfo>> tables_; // by tid
    std::unique_ptr<BlobStore> blobs_;
};

} // namespace sk2server
