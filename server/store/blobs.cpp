// The BLOBs of a database's tables: chunks, versions and each cursor's view of them.
#include "store/blobs.h"

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <sqlite3.h>

#include "base/result_codes.h"
#include "store/cursor.h"
#include "store/mapped_reads.h"
#include "store/storage.h"

namespace sk2server {

namespace {

// A version owns the chunk ids vid*kChunk up to vid*kChunk+kChunk-1, the range trimChunks and
// dropVersion delete within.
constexpr std::int64_t kChunk = kBlobChunkSize;
// The largest BLOB: offsets and lengths in the messages are 32-bit, so offset plus size may reach
// 0xFFFFFFFF at most.
constexpr std::int64_t kMaxLength = 0xFFFFFFFF;
// What one database handle may keep pending, and how many BLOBs its cursors may be reading at
// once before the oldest reading is forgotten (a client that never frees what it read).
constexpr std::size_t kMaxPending = 256;
constexpr std::size_t kMaxSnapshots = 256;
// How long the clean-up of a cancelled edit or a closed cursor waits for the file's write lock.
constexpr std::chrono::milliseconds kCleanupWait{2000};

// This run of the server: pending versions of another run are leftovers of a killed server.
std::int64_t RunId()
{
    // Computed once per process. The value is masked to 62 bits so it stays positive, and 0 is
    // never taken because run 0 marks a version that is no longer pending.
    static const std::int64_t run = [] {
        std::random_device random;
        std::int64_t v = 0;
        while (v == 0)
            v = ((static_cast<std::int64_t>(random()) << 31) ^ random()) & 0x3FFFFFFFFFFFFFFF;
        return v;
    }();
    return run;
}

std::int64_t ChunkId(std::int64_t vid, std::int64_t index)
{
    // For example, vid 3 with index 2 gives 3*kChunk+2.
    return vid * kChunk + index;
}

std::int64_t ChunkCount(std::int64_t length)
{
    // Rounds up. Length 0 gives 0 chunks, 1 gives 1, kChunk gives 1, and kChunk+1 gives 2.
    return (length + kChunk - 1) / kChunk;
}

// An open chunk row, moved from chunk to chunk and closed at the end.
struct ChunkReader {
    ChunkReader() = default;
    ChunkReader(const ChunkReader &) = delete;
    ChunkReader &operator=(const ChunkReader &) = delete;
    // sqlite3_blob_close accepts a null handle, so a reader that never opened a chunk closes
    // cleanly.
    ~ChunkReader() { sqlite3_blob_close(blob); }

    int Open(sqlite3 *db, std::int64_t id)
    {
        // Reopening moves the existing handle to another row of the same column, which costs less
        // than opening a new one. The final 0 opens it read-only.
        if (blob != nullptr && sqlite3_blob_reopen(blob, id) == SQLITE_OK)
            return SQLITE_OK;
        // A handle that failed to move is spent: the chunk is opened afresh, and a failure
        // is then reported with its own code.
        sqlite3_blob_close(blob);
        blob = nullptr;
        return sqlite3_blob_open(db, "main", "sk_blob_chunk", "data", id, 0, &blob);
    }

    sqlite3_blob *blob = nullptr;
};

// The BLOBs a record's BLOB fields name, in field order; false when one names no BLOB (a
// number of 0) or two name the same one.
bool BlobsOfRecord(const TableInfo &table, std::span<const std::uint8_t> record,
                   std::vector<BlobId> &ids)
{
    ids.clear();
    // An empty image names no BLOB, and the fields are not read.
    if (record.empty())
        return true;
    const TskDataDictionary &dict = *table.dict;
    for (std::int32_t f : table.blobFields) {
        // A null field holds no BLOB, whatever its bytes say.
        if (dict.IsRecordFieldNull(f, record.data()))
            continue;
        BlobId id = BlobInField(dict, f, record);
        // A zero also comes from an id above INT64_MAX, since BlobIdOf maps those to 0.
        if (id == 0 || std::find(ids.begin(), ids.end(), id) != ids.end())
            return false;
        ids.push_back(id);
    }
    return true;
}

} // namespace

BlobId BlobIdOf(const TskBlobNumber &number)
{
    // Words[0] is the low half and Words[1] the high half. Numbers above INT64_MAX map to 0, which
    // every caller treats as no BLOB.
    const std::uint64_t id = number.Words[0] | static_cast<std::uint64_t>(number.Words[1]) << 32;
    return id > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<BlobId>(id);
}

TskBlobNumber BlobNumberOf(BlobId id)
{
    const auto v = static_cast<std::uint64_t>(id);
    // The inverse of BlobIdOf for every positive id.
    return TskBlobNumber{{static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(v >> 32)}};
}

BlobId BlobInField(const TskDataDictionary &dict, std::int32_t field,
                   std::span<const std::uint8_t> record)
{
    // Reads the field's 8 bytes little-endian whatever the host's order is. The bytes 01 00 00 00
    // 00 00 00 00 give id 1. Nothing here checks the record's length; the caller must.
    const std::uint8_t *p = record.data() + dict.FieldOffset(field);
    auto word = [p](int at) {
        return static_cast<std::uint32_t>(p[at]) | static_cast<std::uint32_t>(p[at + 1]) << 8 |
               static_cast<std::uint32_t>(p[at + 2]) << 16 |
               static_cast<std::uint32_t>(p[at + 3]) << 24;
    };
    return BlobIdOf(TskBlobNumber{{word(0), word(4)}});
}

bool IsBlobFieldType(std::uint8_t fieldType)
{
    return fieldType >= sktBLOB && fieldType <= sktBLOBFile;
}

BlobStore::BlobStore(Database &db) : db_(db)
{
}

bool BlobStore::schemaPresent()
{
    // Only presence is cached. While the table is absent the query runs again on each call, so a
    // schema created later is still found.
    if (schema_)
        return true;
    Statement *stmt =
        db_.Sql().Prepare("SELECT count(*) FROM sqlite_schema WHERE name = 'sk_blob_chunk'");
    if (stmt == nullptr)
        return false;
    StatementUse use(*stmt);
    schema_ = use->Step() == SQLITE_ROW && use->ColumnInt(0) == 1;
    return schema_;
}

TskResult BlobStore::Open(bool writable)
{
    // A read-only or closed handle neither creates the schema nor sweeps.
    if (!writable || !db_.Sql().IsOpen())
        return kOk;
    if (!schemaPresent()) {
        // The schema is created in one transaction that waits at most 5 s for the write lock.
        // sk_blob ties each BLOB to its record and current version. sk_blob_version holds every
        // version, with run and writer non-zero while it is pending. sk_blob_chunk holds the bytes
        // under ChunkId keys.
        Database::WriteScope write(db_, Deadline::In(std::chrono::seconds(5)));
        TskResult rc = write.Begin();
        if (rc == kOk)
            rc = db_.Sql().Exec("CREATE TABLE IF NOT EXISTS sk_blob("
                                "bid INTEGER PRIMARY KEY,"
                                "tid INTEGER NOT NULL,"
                                "recno INTEGER NOT NULL,"
                                "vid INTEGER NOT NULL)");
        if (rc == kOk)
            rc = db_.Sql().Exec("CREATE INDEX IF NOT EXISTS sk_blob_record ON sk_blob(tid, recno)");
        if (rc == kOk)
            rc = db_.Sql().Exec("CREATE TABLE IF NOT EXISTS sk_blob_version("
                                "vid INTEGER PRIMARY KEY AUTOINCREMENT,"
                                "bid INTEGER NOT NULL,"
                                "length INTEGER NOT NULL,"
                                "run INTEGER NOT NULL DEFAULT 0,"
                                "writer INTEGER NOT NULL DEFAULT 0)");
        if (rc == kOk)
            rc = db_.Sql().Exec("CREATE INDEX IF NOT EXISTS sk_blob_version_pending "
                                "ON sk_blob_version(run, writer) WHERE run != 0");
        if (rc == kOk)
            rc = db_.Sql().Exec("CREATE TABLE IF NOT EXISTS sk_blob_chunk("
                                "id INTEGER PRIMARY KEY, data BLOB NOT NULL)");
        if (rc == kOk)
            rc = write.Commit();
        if (rc != kOk)
            return rc;
        schema_ = true;
    }
    // Leftovers of earlier runs: a server killed while clients had edits pending. Only space is
    // at stake, so a busy file just leaves them for the next open.
    std::vector<std::int64_t> left;
    {
        Statement *list =
            db_.Sql().Prepare("SELECT vid FROM sk_blob_version WHERE run != 0 AND run != ?1");
        if (list == nullptr)
            return kOk;
        StatementUse use(*list);
        use->BindInt(1, RunId());
        while (use->Step() == SQLITE_ROW)
            left.push_back(use->ColumnInt(0));
    }
    if (left.empty())
        return kOk;
    Database::WriteScope write(db_, Deadline::In(kCleanupWait));
    if (write.Begin() == kOk && dropVersions(left) == kOk)
        write.Commit();
    // The clean-up is best effort: a busy file or a failed drop still lets the open succeed.
    return kOk;
}

TskResult BlobStore::versionLength(std::int64_t vid, std::int64_t &length, bool &found)
{
    found = false;
    Statement *stmt = db_.Sql().Prepare("SELECT length FROM sk_blob_version WHERE vid = ?1");
    if (stmt == nullptr)
        return kStorageFailure;
    StatementUse use(*stmt);
    use->BindInt(1, vid);
    int rc = use->Step();
    // No row is not an error: found stays false and the result is kOk.
    if (rc == SQLITE_DONE)
        return kOk;
    if (rc != SQLITE_ROW)
        return ResultFromSqlite(rc);
    found = true;
    length = use->ColumnInt(0);
    return kOk;
}

TskResult BlobStore::committed(BlobId id, Committed &blob, bool &found)
{
    found = false;
    // Only BLOBs attached to a record have an sk_blob row. A BLOB made by Create but not yet
    // posted is not found here.
    Statement *stmt = db_.Sql().Prepare("SELECT b.tid, b.recno, b.vid, v.length FROM sk_blob b "
                                        "JOIN sk_blob_version v ON v.vid = b.vid WHERE b.bid = ?1");
    if (stmt == nullptr)
        return kStorageFailure;
    StatementUse use(*stmt);
    use->BindInt(1, id);
    int rc = use->Step();
    if (rc == SQLITE_DONE)
        return kOk;
    if (rc != SQLITE_ROW)
        return ResultFromSqlite(rc);
    found = true;
    blob.tid = use->ColumnInt(0);
    blob.recno = use->ColumnInt(1);
    blob.vid = use->ColumnInt(2);
    blob.length = use->ColumnInt(3);
    return kOk;
}

BlobStore::Pending *BlobStore::ownPending(const Cursor &cursor, BlobId id, std::int64_t &length)
{
    auto it = pending_.find(id);
    // Only the entry of this cursor's holder counts. A pending edit of another cursor is handled
    // by writerView.
    if (it == pending_.end() || it->second.cursor != cursor.Holder())
        return nullptr;
    bool found = false;
    if (versionLength(it->second.vid, length, found) != kOk)
        return nullptr;
    // The version row has gone, for example with a rolled-back transaction, so the entry is stale
    // and is erased. A storage error returns null and keeps the entry.
    if (!found) {
        pending_.erase(it);
        return nullptr;
    }
    return &it->second;
}

TskResult BlobStore::readerView(const Cursor &cursor, BlobId id, View &view)
{
    // A cursor with its own pending version reads its own edits, with no snapshot check.
    if (Pending *p = ownPending(cursor, id, view.length)) {
        view.vid = p->vid;
        return kOk;
    }
    Committed blob;
    bool found = false;
    if (TskResult rc = committed(id, blob, found); rc != kOk)
        return rc;
    if (!found || blob.tid != cursor.Table().tid)
        return kInvalidBlobHandle;
    // The version a cursor first read is remembered per (holder, BLOB). If a post has since
    // replaced it, that cursor is told kBlobModified once, and its next reading records the new
    // version. For example, a read at vid 7 followed by a post of vid 9 gives kBlobModified, and
    // the read after that records 9.
    const auto key = std::make_pair(cursor.Holder(), id);
    auto it = snapshots_.find(key);
    if (it != snapshots_.end() && it->second != blob.vid) {
        // Posted anew since this cursor began reading it; the next reading starts afresh.
        snapshots_.erase(it);
        return kBlobModified;
    }
    if (it == snapshots_.end()) {
        // snapshots_ is held at kMaxSnapshots entries by dropping the entry at its start.
        if (snapshots_.size() >= kMaxSnapshots)
            snapshots_.erase(snapshots_.begin());
        snapshots_.emplace(key, blob.vid);
    }
    view.vid = blob.vid;
    view.length = blob.length;
    return kOk;
}

TskResult BlobStore::writerView(const Cursor &cursor, BlobId id, std::int64_t keep, View &view,
                                bool &fresh)
{
    fresh = false;
    if (Pending *p = ownPending(cursor, id, view.length)) {
        view.vid = p->vid;
        return kOk;
    }
    auto other = pending_.find(id);
    // An entry whose version still exists belongs to another cursor of this handle. One whose
    // version has gone is erased, and the committed BLOB is used instead.
    if (other != pending_.end()) {
        std::int64_t length = 0;
        bool found = false;
        if (TskResult rc = versionLength(other->second.vid, length, found); rc != kOk)
            return rc;
        if (found)
            return kLockConflictHere; // another cursor of this connection is writing it
        pending_.erase(other);
    }
    Committed blob;
    bool found = false;
    if (TskResult rc = committed(id, blob, found); rc != kOk)
        return rc;
    if (!found || blob.tid != cursor.Table().tid)
        return kInvalidBlobHandle;
    // A posted BLOB changes only under the write lock of the record that holds it.
    Database &db = cursor.Db();
    // The caller must hold the write lock of the record that owns the BLOB. A BLOB made by Create
    // never gets here, because ownPending finds it first.
    if (!db.Locks().HoldsRecord(db.TableKey(cursor.Table().name), blob.recno,
                                db.RequesterFor(cursor.Holder()), LockType::Write))
        return kRecordNotLocked;
    if (pending_.size() >= kMaxPending)
        return kTooManyBlobs;
    // Write passes kMaxLength, so the whole committed BLOB is copied. Truncate passes its target,
    // so only the bytes it keeps are copied. For example, with a committed length of 3*kChunk+10,
    // truncating to kChunk+1 copies 2 chunks and then cuts the second to 1 byte.
    keep = std::min(keep, blob.length);
    Statement *add = db_.Sql().Prepare(
        "INSERT INTO sk_blob_version(bid, length, run, writer) VALUES(?1, ?2, ?3, ?4)");
    if (add == nullptr)
        return kStorageFailure;
    {
        StatementUse use(*add);
        use->BindInt(1, id);
        use->BindInt(2, keep);
        use->BindInt(3, RunId());
        use->BindInt(4, static_cast<std::int64_t>(db_.Holder()));
        if (int rc = use->Step(); rc != SQLITE_DONE)
            return ResultFromSqlite(rc);
    }
    view.vid = db_.Sql().LastInsertRowId();
    view.length = keep;
    if (keep > 0) {
        Statement *copy = db_.Sql().Prepare(
            "INSERT INTO sk_blob_chunk(id, data) SELECT id - ?1 + ?2, data FROM sk_blob_chunk "
            "WHERE id BETWEEN ?1 AND ?3");
        if (copy == nullptr)
            return kStorageFailure;
        StatementUse use(*copy);
        use->BindInt(1, ChunkId(blob.vid, 0));
        use->BindInt(2, ChunkId(view.vid, 0));
        use->BindInt(3, ChunkId(blob.vid, ChunkCount(keep) - 1));
        if (int rc = use->Step(); rc != SQLITE_DONE)
            return ResultFromSqlite(rc);
        // The copied chunks are treated as full length, so trimChunks cuts the last of them down
        // to keep's remainder.
        if (TskResult rc = trimChunks(view.vid, ChunkCount(keep) * kChunk, keep); rc != kOk)
            return rc;
    }
    // fresh tells change to record the pending entry after its commit.
    fresh = true;
    return kOk;
}

TskResult BlobStore::writeChunks(std::int64_t vid, std::int64_t length, std::int64_t offset,
                                 std::span<const std::uint8_t> data)
{
    Statement *get = db_.Sql().Prepare("SELECT data FROM sk_blob_chunk WHERE id = ?1");
    Statement *put = db_.Sql().Prepare("INSERT OR REPLACE INTO sk_blob_chunk(id, data) "
                                       "VALUES(?1, ?2)");
    if (get == nullptr || put == nullptr)
        return kStorageFailure;
    // Requires offset <= length, which Write checks, so the bytes never leave a gap. newLength is
    // the length after the write.
    const std::int64_t end = offset + static_cast<std::int64_t>(data.size());
    const std::int64_t newLength = std::max(length, end);
    std::vector<std::uint8_t> chunk;
    for (std::int64_t index = offset / kChunk; index * kChunk < end; ++index) {
        const std::int64_t start = index * kChunk;
        // size is the chunk's length in the new BLOB, so every chunk but the last is exactly
        // kChunk long.
        const std::int64_t size = std::min(kChunk, newLength - start);
        const std::int64_t from = std::max(offset, start);
        const std::int64_t to = std::min(end, start + size);
        std::span<const std::uint8_t> bytes = data.subspan(static_cast<std::size_t>(from - offset),
                                                           static_cast<std::size_t>(to - from));
        // kept is the number of this chunk's bytes already stored in the old version, 0 for a
        // chunk past the old end.
        const std::int64_t kept = std::clamp<std::int64_t>(length - start, 0, kChunk);
        StatementUse use(*put);
        use->BindInt(1, ChunkId(vid, index));
        // A chunk the write covers end to end is stored from the data directly, without reading
        // the old one.
        if (from == start && to == start + size) {
            use->BindBlob(2, bytes); // the whole chunk is new
        } else {
            // Part of the chunk stays: it is read, changed and written back.
            chunk.assign(static_cast<std::size_t>(size), 0);
            if (kept > 0) {
                StatementUse read(*get);
                read->BindInt(1, ChunkId(vid, index));
                int rc = read->Step();
                if (rc == SQLITE_DONE)
                    return kCorruptBlob;
                if (rc != SQLITE_ROW)
                    return ResultFromSqlite(rc);
                auto old = read->ColumnBlob(0);
                // A stored chunk of another size than its place in the version calls for means the
                // version does not add up.
                if (static_cast<std::int64_t>(old.size()) != kept)
                    return kCorruptBlob;
                std::copy(old.begin(), old.end(), chunk.begin());
            }
            std::copy(bytes.begin(), bytes.end(), chunk.begin() + (from - start));
            use->BindBlob(2, std::span<const std::uint8_t>(chunk));
        }
        if (int rc = use->Step(); rc != SQLITE_DONE)
            return ResultFromSqlite(rc);
    }
    // The length row changes only when the write reached past the old end.
    return newLength != length ? setLength(vid, newLength) : kOk;
}

TskResult BlobStore::trimChunks(std::int64_t vid, std::int64_t length, std::int64_t newLength)
{
    // length only decides whether anything is cut. The deletion reaches to the last possible chunk
    // id of the version.
    if (newLength >= length)
        return kOk;
    Statement *drop = db_.Sql().Prepare("DELETE FROM sk_blob_chunk WHERE id BETWEEN ?1 AND ?2");
    if (drop == nullptr)
        return kStorageFailure;
    {
        StatementUse use(*drop);
        // Drops the chunks wholly beyond the new end. For a new length of kChunk+1 these are chunk
        // 2 onward.
        use->BindInt(1, ChunkId(vid, ChunkCount(newLength)));
        use->BindInt(2, ChunkId(vid, kChunk - 1));
        if (int rc = use->Step(); rc != SQLITE_DONE)
            return ResultFromSqlite(rc);
    }
    // A new end on a chunk boundary leaves no chunk to shorten.
    if (newLength % kChunk == 0)
        return kOk;
    Statement *cut =
        db_.Sql().Prepare("UPDATE sk_blob_chunk SET data = substr(data, 1, ?2) WHERE id = ?1");
    if (cut == nullptr)
        return kStorageFailure;
    StatementUse use(*cut);
    use->BindInt(1, ChunkId(vid, newLength / kChunk));
    // substr counts from 1, so this keeps the first newLength % kChunk bytes of the last chunk.
    use->BindInt(2, newLength % kChunk);
    int rc = use->Step();
    return rc == SQLITE_DONE ? kOk : ResultFromSqlite(rc);
}

TskResult BlobStore::setLength(std::int64_t vid, std::int64_t length)
{
    Statement *set = db_.Sql().Prepare("UPDATE sk_blob_version SET length = ?2 WHERE vid = ?1");
    if (set == nullptr)
        return kStorageFailure;
    StatementUse use(*set);
    use->BindInt(1, vid);
    use->BindInt(2, length);
    int rc = use->Step();
    return rc == SQLITE_DONE ? kOk : ResultFromSqlite(rc);
}

TskResult BlobStore::dropVersion(std::int64_t vid)
{
    // All of a version's chunk ids fall in one range, so one statement removes them whatever the
    // version's length.
    Statement *chunks = db_.Sql().Prepare("DELETE FROM sk_blob_chunk WHERE id BETWEEN ?1 AND ?2");
    Statement *version = db_.Sql().Prepare("DELETE FROM sk_blob_version WHERE vid = ?1");
    if (chunks == nullptr || version == nullptr)
        return kStorageFailure;
    {
        StatementUse use(*chunks);
        use->BindInt(1, ChunkId(vid, 0));
        use->BindInt(2, ChunkId(vid, kChunk - 1));
        if (int rc = use->Step(); rc != SQLITE_DONE)
            return ResultFromSqlite(rc);
    }
    StatementUse use(*version);
    use->BindInt(1, vid);
    int rc = use->Step();
    return rc == SQLITE_DONE ? kOk : ResultFromSqlite(rc);
}

TskResult BlobStore::dropVersions(const std::vector<std::int64_t> &vids)
{
    // Stops at the first failure. The caller then skips its Commit.
    for (std::int64_t vid : vids)
        if (TskResult rc = dropVersion(vid); rc != kOk)
            return rc;
    return kOk;
}

// The messages.

TskResult BlobStore::Create(const Cursor &cursor, TskBlobNumber &number, const Deadline &deadline)
{
    // The cursor and the database handle must both be writable.
    if (cursor.ReadOnly() || db_.ReadOnly())
        return kReadOnly;
    if (!schemaPresent())
        return kReadOnly; // a file this handle may not give BLOB tables
    // Counts against the same per-handle bound as rewritten BLOBs.
    if (pending_.size() >= kMaxPending)
        return kTooManyBlobs;
    Database::WriteScope write(db_, deadline);
    if (TskResult rc = write.Begin(); rc != kOk)
        return rc;
    Statement *add = db_.Sql().Prepare(
        "INSERT INTO sk_blob_version(bid, length, run, writer) VALUES(0, 0, ?1, ?2)");
    Statement *name = db_.Sql().Prepare("UPDATE sk_blob_version SET bid = vid WHERE vid = ?1");
    if (add == nullptr || name == nullptr)
        return kStorageFailure;
    {
        StatementUse use(*add);
        use->BindInt(1, RunId());
        use->BindInt(2, static_cast<std::int64_t>(db_.Holder()));
        if (int rc = use->Step(); rc != SQLITE_DONE)
            return ResultFromSqlite(rc);
    }
    // The version is inserted with bid 0 and then given its own vid as bid, so a new BLOB's number
    // equals its first version's id.
    const std::int64_t vid = db_.Sql().LastInsertRowId();
    {
        StatementUse use(*name);
        use->BindInt(1, vid);
        if (int rc = use->Step(); rc != SQLITE_DONE)
            return ResultFromSqlite(rc);
    }
    // The empty version is committed at once, but it belongs to no record until RecordWritten
    // attaches it.
    if (TskResult rc = write.Commit(); rc != kOk)
        return rc;
    // pending_ is keyed by BLOB id; for a made BLOB that id equals vid. made marks it as not yet
    // attached.
    pending_[vid] = Pending{vid, cursor.Holder(), cursor.Table().tid, true};
    number = BlobNumberOf(vid);
    return kOk;
}

TskResult BlobStore::Read(const Cursor &cursor, const TskBlobNumber &number, std::uint32_t offset,
                          std::uint32_t length, std::vector<std::uint8_t> &data, std::size_t at)
{
    // data keeps its first at bytes, and the read bytes are appended after them. Every failure
    // past this point cuts data back to at.
    data.resize(at);
    const BlobId id = BlobIdOf(number);
    if (id == 0 || !schemaPresent())
        return kInvalidBlobHandle;
    if (length > kMaxBlobTransfer)
        return kInvalidBlobLength;
    // One read transaction: the version and its chunks as one state of the file.
    ReadSnapshot snapshot(db_.Sql());
    View view;
    if (TskResult rc = readerView(cursor, id, view); rc != kOk)
        return rc;
    if (offset > view.length)
        return kInvalidBlobOffset;
    // An offset at the end is kEndOfBlob only when bytes were asked for. With a zero length it
    // gives an empty read.
    if (offset == view.length && length > 0)
        return kEndOfBlob;
    // The read is cut at the end. For example, with a length of 100, offset 90 and length 20 give
    // end 100, so 10 bytes.
    const std::int64_t end = std::min<std::int64_t>(view.length, std::int64_t{offset} + length);
    if (end == offset)
        return kOk;
    // Each chunk's bytes are read straight from its row, just those asked for, and the pages
    // that hold them are copied out of a mapping of the file rather than read one call each.
    sqlite3 *handle = db_.Sql().Handle();
    MappedReads mapped(handle);
    ChunkReader chunk;
    data.resize(at + static_cast<std::size_t>(end - offset));
    std::uint8_t *const into = data.data() + at;
    for (std::int64_t index = offset / kChunk; index * kChunk < end; ++index) {
        const std::int64_t start = index * kChunk;
        const std::int64_t from = std::max<std::int64_t>(offset, start);
        const std::int64_t to = std::min(end, start + kChunk);
        int rc = chunk.Open(handle, ChunkId(view.vid, index));
        // A chunk that is not there, or holds no bytes (another program's change), or one of
        // another size than its place in the version gives it.
        if ((rc & 0xFF) == SQLITE_ERROR ||
            (rc == SQLITE_OK &&
             sqlite3_blob_bytes(chunk.blob) != std::min(kChunk, view.length - start))) {
            data.resize(at);
            return kCorruptBlob;
        }
        if (rc == SQLITE_OK)
            rc = sqlite3_blob_read(chunk.blob, into + (from - offset), static_cast<int>(to - from),
                                   static_cast<int>(from - start));
        if (rc != SQLITE_OK) {
            data.resize(at);
            // The failure is noted on the connection and then turned into a result code.
            db_.Sql().NoteFailure(rc);
            return db_.Sql().Classify(rc);
        }
    }
    return kOk;
}

TskResult BlobStore::Length(const Cursor &cursor, const TskBlobNumber &number,
                            std::uint32_t &length)
{
    length = 0;
    const BlobId id = BlobIdOf(number);
    if (id == 0 || !schemaPresent())
        return kInvalidBlobHandle;
    View view;
    // Going through readerView, asking for the length also starts a snapshot and can report
    // kBlobModified.
    if (TskResult rc = readerView(cursor, id, view); rc != kOk)
        return rc;
    length = static_cast<std::uint32_t>(view.length);
    return kOk;
}

TskResult BlobStore::change(const Cursor &cursor, const TskBlobNumber &number, std::int64_t keep,
                            const Deadline &deadline, const std::function<TskResult(View &)> &apply)
{
    const BlobId id = BlobIdOf(number);
    if (id == 0 || !schemaPresent())
        return kInvalidBlobHandle;
    if (cursor.ReadOnly() || db_.ReadOnly())
        return kReadOnly;
    // Write and Truncate share this path: begin a write transaction, get or make the cursor's
    // version, apply the change, commit.
    Database::WriteScope write(db_, deadline);
    if (TskResult rc = write.Begin(); rc != kOk)
        return rc;
    View view;
    bool fresh = false;
    if (TskResult rc = writerView(cursor, id, keep, view, fresh); rc != kOk)
        return rc;
    if (TskResult rc = apply(view); rc != kOk)
        return rc;
    if (TskResult rc = write.Commit(); rc != kOk)
        return rc;
    // pending_ and snapshots_ change only after the commit succeeds, so a failed step leaves no
    // entry naming an uncommitted version. The snapshot goes because the cursor now reads its own
    // version.
    if (fresh) {
        pending_[id] = Pending{view.vid, cursor.Holder(), cursor.Table().tid, false};
        snapshots_.erase(std::make_pair(cursor.Holder(), id));
    }
    return kOk;
}

TskResult BlobStore::Write(const Cursor &cursor, const TskBlobNumber &number, std::uint32_t offset,
                           std::span<const std::uint8_t> data, const Deadline &deadline)
{
    // Measured in 64 bits, so offset plus size cannot wrap.
    if (std::int64_t{offset} + static_cast<std::int64_t>(data.size()) > kMaxLength)
        return kInvalidBlobLength;
    return change(cursor, number, kMaxLength, deadline, [&](View &view) {
        // Writing may extend a BLOB but never start past its end.
        return offset > view.length ? kInvalidBlobOffset
                                    : writeChunks(view.vid, view.length, offset, data);
    });
}

TskResult BlobStore::Truncate(const Cursor &cursor, const TskBlobNumber &number,
                              std::uint32_t length, const Deadline &deadline)
{
    return change(cursor, number, length, deadline, [&](View &view) -> TskResult {
        // A fresh version kept at most Length bytes: it is shorter only when Length is beyond
        // the end.
        if (length > view.length)
            return kInvalidBlobOffset;
        // Drops the chunks past the new length and shortens the last one, before the length row is
        // set.
        if (TskResult rc = trimChunks(view.vid, view.length, length); rc != kOk)
            return rc;
        return length != view.length ? setLength(view.vid, length) : kOk;
    });
}

TskResult BlobStore::Delete(const Cursor &cursor, const TskBlobNumber &number,
                            const Deadline &deadline)
{
    const BlobId id = BlobIdOf(number);
    if (id == 0 || !schemaPresent())
        return kInvalidBlobHandle;
    if (cursor.ReadOnly() || db_.ReadOnly())
        return kReadOnly;
    std::int64_t length = 0;
    // A pending version of this cursor is dropped. For a made BLOB that is the BLOB itself. For a
    // rewritten one, the committed version stays as it was.
    if (Pending *p = ownPending(cursor, id, length)) {
        Database::WriteScope write(db_, deadline);
        if (TskResult rc = write.Begin(); rc != kOk)
            return rc;
        if (TskResult rc = dropVersion(p->vid); rc != kOk)
            return rc;
        if (TskResult rc = write.Commit(); rc != kOk)
            return rc;
        pending_.erase(id);
        return kOk;
    }
    // A posted BLOB goes with its record: posted without it (the field null), or deleted.
    Committed blob;
    bool found = false;
    if (TskResult rc = committed(id, blob, found); rc != kOk)
        return rc;
    // A posted BLOB of this table cannot be deleted alone. Another table's BLOB, or an unknown
    // number, is an invalid handle.
    return found && blob.tid == cursor.Table().tid ? kNotApplicable : kInvalidBlobHandle;
}

TskResult BlobStore::Free(const Cursor &cursor, const TskBlobNumber &number)
{
    // Releasing only ends a reading: pending changes wait for their record's post or cancel,
    // whatever the client says it did with the BLOB, and nothing is ever reported modified
    // here. A client answered "modified" empties the field in its record buffer and writes the
    // record back, which would drop the very changes it made.
    const BlobId id = BlobIdOf(number);
    if (id == 0)
        return kInvalidBlobHandle;
    // The snapshot key is (holder, BLOB). An unknown pair is simply not there to erase.
    snapshots_.erase(std::make_pair(cursor.Holder(), id));
    return kOk;
}

// Records.

TskResult BlobStore::RecordWritten(const TableInfo &table, std::int64_t recno,
                                   std::span<const std::uint8_t> record, bool replacing,
                                   HolderId writer, std::vector<BlobId> &settled)
{
    // Tables without BLOB fields never touch the BLOB tables.
    if (table.blobFields.empty())
        return kOk;
    std::vector<BlobId> holds;
    if (!BlobsOfRecord(table, record, holds))
        return kInvalidBlobHandle;
    // A new record without BLOBs has nothing to do. A replaced record must still lose the BLOBs
    // its old image had.
    if (holds.empty() && !replacing)
        return kOk;
    // Without the schema, no BLOB can have been made, so any named BLOB is invalid.
    if (!schemaPresent())
        return holds.empty() ? kOk : kInvalidBlobHandle;
    Statement *own =
        db_.Sql().Prepare("INSERT INTO sk_blob(bid, tid, recno, vid) VALUES(?1, ?2, ?3, ?4)");
    Statement *swap = db_.Sql().Prepare("UPDATE sk_blob SET vid = ?2 WHERE bid = ?1");
    Statement *current =
        db_.Sql().Prepare("UPDATE sk_blob_version SET run = 0, writer = 0 WHERE vid = ?1");
    if (own == nullptr || swap == nullptr || current == nullptr)
        return kStorageFailure;
    for (BlobId id : holds) {
        Committed blob;
        bool held = false;
        if (TskResult rc = committed(id, blob, held); rc != kOk)
            return rc;
        // Attached to another record, or to another table.
        if (held && (blob.tid != table.tid || blob.recno != recno))
            return kInvalidBlobHandle; // another record's BLOB
        auto p = pending_.find(id);
        // writer 0 means no pending edit counts, so each named BLOB must already be attached.
        const bool written = writer != 0 && p != pending_.end() && p->second.cursor == writer &&
                             p->second.tid == table.tid;
        if (!written) {
            if (!held)
                return kInvalidBlobHandle;
            continue; // held already, unchanged
        }
        std::int64_t length = 0;
        bool exists = false;
        if (TskResult rc = versionLength(p->second.vid, length, exists); rc != kOk)
            return rc;
        // A made BLOB joins its first record; a rewritten one stays with the record it had.
        if (!exists || p->second.made == held)
            return kInvalidBlobHandle;
        StatementUse use(held ? *swap : *own);
        use->BindInt(1, id);
        if (held) {
            use->BindInt(2, p->second.vid);
        } else {
            use->BindInt(2, table.tid);
            use->BindInt(3, recno);
            use->BindInt(4, p->second.vid);
        }
        if (int rc = use->Step(); rc != SQLITE_DONE)
            return ResultFromSqlite(rc);
        StatementUse mark(*current);
        mark->BindInt(1, p->second.vid);
        // run and writer go back to 0, so the version is committed and no sweep will drop it.
        if (int rc = mark->Step(); rc != SQLITE_DONE)
            return ResultFromSqlite(rc);
        // The version it replaced is dropped, chunks and all.
        if (held)
            if (TskResult rc = dropVersion(blob.vid); rc != kOk)
                return rc;
        // settled holds the BLOBs whose pending entries Settle should erase once the record's
        // transaction commits.
        settled.push_back(id);
    }
    // A replaced record loses every attached BLOB its new image no longer names.
    return replacing ? dropRecordBlobs(table, recno, holds, settled) : kOk;
}

TskResult BlobStore::dropRecordBlobs(const TableInfo &table, std::int64_t recno,
                                     const std::vector<BlobId> &keep, std::vector<BlobId> &settled)
{
    std::vector<std::pair<BlobId, std::int64_t>> gone;
    {
        Statement *owned =
            db_.Sql().Prepare("SELECT bid, vid FROM sk_blob WHERE tid = ?1 AND recno = ?2");
        if (owned == nullptr)
            return kStorageFailure;
        StatementUse use(*owned);
        use->BindInt(1, table.tid);
        use->BindInt(2, recno);
        int rc;
        while ((rc = use->Step()) == SQLITE_ROW) {
            BlobId id = use->ColumnInt(0);
            if (std::find(keep.begin(), keep.end(), id) == keep.end())
                gone.emplace_back(id, use->ColumnInt(1));
        }
        if (rc != SQLITE_DONE)
            return ResultFromSqlite(rc);
    }
    Statement *forget = db_.Sql().Prepare("DELETE FROM sk_blob WHERE bid = ?1");
    if (forget == nullptr)
        return kStorageFailure;
    for (const auto &[id, vid] : gone) {
        if (TskResult rc = dropVersion(vid); rc != kOk)
            return rc;
        StatementUse use(*forget);
        use->BindInt(1, id);
        if (int rc = use->Step(); rc != SQLITE_DONE)
            return ResultFromSqlite(rc);
        // Whatever this handle has pending of it goes too.
        if (auto p = pending_.find(id); p != pending_.end()) {
            if (TskResult rc = dropVersion(p->second.vid); rc != kOk)
                return rc;
            settled.push_back(id);
        }
    }
    return kOk;
}

TskResult BlobStore::RecordDeleted(const TableInfo &table, std::int64_t recno,
                                   std::vector<BlobId> &settled)
{
    if (table.blobFields.empty() || !schemaPresent())
        return kOk;
    // An empty keep list drops every BLOB the record had.
    return dropRecordBlobs(table, recno, {}, settled);
}

TskResult BlobStore::TableDropped(std::int64_t tid)
{
    if (!schemaPresent())
        return kOk;
    std::vector<std::int64_t> vids;
    {
        Statement *stmt =
            db_.Sql().Prepare("SELECT v.vid FROM sk_blob_version v JOIN sk_blob b ON b.bid = v.bid "
                              "WHERE b.tid = ?1");
        if (stmt == nullptr)
            return kStorageFailure;
        StatementUse use(*stmt);
        use->BindInt(1, tid);
        int rc;
        while ((rc = use->Step()) == SQLITE_ROW)
            vids.push_back(use->ColumnInt(0));
        if (rc != SQLITE_DONE)
            return ResultFromSqlite(rc);
    }
    std::vector<BlobId> made;
    for (const auto &[id, p] : pending_)
        if (p.tid == tid) {
            vids.push_back(p.vid);
            made.push_back(id);
        }
    // A pending rewrite appears both in the join and in pending_, so each vid is kept once.
    std::sort(vids.begin(), vids.end());
    vids.erase(std::unique(vids.begin(), vids.end()), vids.end());
    if (TskResult rc = dropVersions(vids); rc != kOk)
        return rc;
    Statement *forget = db_.Sql().Prepare("DELETE FROM sk_blob WHERE tid = ?1");
    if (forget == nullptr)
        return kStorageFailure;
    StatementUse use(*forget);
    use->BindInt(1, tid);
    if (int rc = use->Step(); rc != SQLITE_DONE)
        return ResultFromSqlite(rc);
    // Entries are erased only after every drop and delete succeeded.
    for (BlobId id : made)
        pending_.erase(id);
    return kOk;
}

void BlobStore::BlobsLeftBehind(const TableInfo &from, std::span<const std::uint8_t> before,
                                const TableInfo &to, std::span<const std::uint8_t> after,
                                std::vector<BlobId> &gone)
{
    // Read field by field: a damaged image loses only what it cannot name.
    auto named = [](const TableInfo &table, std::span<const std::uint8_t> record) {
        std::vector<BlobId> ids;
        // An image shorter than the table's record names nothing. Zero ids are skipped, and
        // duplicates are not checked here.
        if (record.size() < table.dict->RecordLength())
            return ids;
        for (std::int32_t f : table.blobFields)
            if (!table.dict->IsRecordFieldNull(f, record.data()))
                if (BlobId id = BlobInField(*table.dict, f, record); id != 0)
                    ids.push_back(id);
        return ids;
    };
    const std::vector<BlobId> kept = named(to, after);
    // For example, if the before image names 4 and 6 and the after image names 6, then 4 is added
    // to gone.
    for (BlobId id : named(from, before))
        if (std::find(kept.begin(), kept.end(), id) == kept.end())
            gone.push_back(id);
}

TskResult BlobStore::RestructureLeftBehind(std::int64_t tid, const std::vector<BlobId> &gone)
{
    // Only attached BLOBs of this table are dropped, each with its current version. Pending
    // versions are not touched here.
    if (gone.empty() || !schemaPresent())
        return kOk;
    Statement *find = db_.Sql().Prepare("SELECT vid FROM sk_blob WHERE bid = ?1 AND tid = ?2");
    Statement *forget = db_.Sql().Prepare("DELETE FROM sk_blob WHERE bid = ?1");
    if (find == nullptr || forget == nullptr)
        return kStorageFailure;
    for (BlobId id : gone) {
        std::int64_t vid = 0;
        {
            StatementUse use(*find);
            use->BindInt(1, id);
            use->BindInt(2, tid);
            int rc = use->Step();
            if (rc == SQLITE_DONE)
                continue; // named twice, or by a record of another table
            if (rc != SQLITE_ROW)
                return ResultFromSqlite(rc);
            vid = use->ColumnInt(0);
        }
        if (TskResult rc = dropVersion(vid); rc != kOk)
            return rc;
        StatementUse use(*forget);
        use->BindInt(1, id);
        if (int rc = use->Step(); rc != SQLITE_DONE)
            return ResultFromSqlite(rc);
    }
    return kOk;
}

void BlobStore::Settle(const std::vector<BlobId> &settled)
{
    // Called once the record's transaction has committed, so later lookups no longer find entries
    // whose versions are committed or dropped.
    for (BlobId id : settled)
        pending_.erase(id);
}

// Cursors and transactions.

void BlobStore::dropPendingOf(const std::vector<BlobId> &ids)
{
    // Every id must be in pending_, as the ids DiscardPending collects are.
    if (ids.empty())
        return;
    std::vector<std::int64_t> vids;
    for (BlobId id : ids) {
        // Entries are erased before the write is tried. If the file is busy, the versions are left
        // to sweep, not kept in pending_.
        vids.push_back(pending_[id].vid);
        pending_.erase(id);
    }
    // Should the file be busy, the versions stay behind for the sweep when the database closes
    // (or, after a crash, for the next run).
    Database::WriteScope write(db_, Deadline::In(kCleanupWait));
    if (write.Begin() == kOk && dropVersions(vids) == kOk)
        write.Commit();
}

void BlobStore::DiscardPending(HolderId cursor)
{
    std::vector<BlobId> ids;
    // Both made and rewritten BLOBs of the cursor are dropped.
    for (const auto &[id, p] : pending_)
        if (p.cursor == cursor)
            ids.push_back(id);
    dropPendingOf(ids);
}

void BlobStore::forgetSnapshotsOf(HolderId cursor)
{
    for (auto it = snapshots_.begin(); it != snapshots_.end();)
        it = it->first.first == cursor ? snapshots_.erase(it) : std::next(it);
}

void BlobStore::CursorClosed(HolderId cursor)
{
    // Both the cursor's pending edits and its readings end.
    DiscardPending(cursor);
    forgetSnapshotsOf(cursor);
}

void BlobStore::sweep(bool keepKnown)
{
    // Needs an open, writable handle with the schema.
    if (!db_.Sql().IsOpen() || db_.ReadOnly() || !schemaPresent())
        return;
    std::set<std::int64_t> known;
    // With keepKnown, the versions still in pending_ are spared and only orphans go. Without it,
    // every pending version of this handle in this run goes.
    if (keepKnown)
        for (const auto &[id, p] : pending_)
            known.insert(p.vid);
    std::vector<std::int64_t> left;
    {
        Statement *list = db_.Sql().Prepare(
            "SELECT vid FROM sk_blob_version WHERE run != 0 AND run = ?1 AND writer = ?2");
        if (list == nullptr)
            return;
        StatementUse use(*list);
        use->BindInt(1, RunId());
        use->BindInt(2, static_cast<std::int64_t>(db_.Holder()));
        while (use->Step() == SQLITE_ROW)
            if (known.count(use->ColumnInt(0)) == 0)
                left.push_back(use->ColumnInt(0));
    }
    if (left.empty())
        return;
    Database::WriteScope write(db_, Deadline::In(kCleanupWait));
    if (write.Begin() == kOk && dropVersions(left) == kOk)
        write.Commit();
}

void BlobStore::TransactionRolledBack()
{
    // A reading may have begun on a version the rollback took away.
    snapshots_.clear();
    for (auto it = pending_.begin(); it != pending_.end();) {
        std::int64_t length = 0;
        bool found = false;
        // An error reading the version also counts as not found, so its entry is erased.
        versionLength(it->second.vid, length, found);
        it = found ? std::next(it) : pending_.erase(it);
    }
    // Then drops this handle's pending versions of this run that no entry names any longer.
    sweep(true);
}

void BlobStore::Closing()
{
    pending_.clear();
    snapshots_.clear();
    // With pending_ already empty, sweep drops every version this handle still has pending in this
    // run.
    sweep(false);
}

} // namespace sk2server
