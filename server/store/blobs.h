// The BLOBs of a database's tables: their bytes in 64 KiB chunks, versions that let a record's
// BLOB change only when the record is posted, and what each cursor sees of the BLOBs it reads
// and writes.
//
// File layout (beside the tables of storage.h):
//   sk_blob(bid INTEGER PRIMARY KEY, tid, recno, vid): one row per BLOB that a posted record
//       holds: its table, its record and its current version. The BLOB number a client sees is
//       bid, the low 32 bits in the number's first word.
//   sk_blob_version(vid INTEGER PRIMARY KEY AUTOINCREMENT, bid, length, run, writer): one row
//       per version. A current version has run 0. A pending one (written under an edit and not
//       posted yet) names the server run and the database handle that writes it, so that what
//       a killed client or a killed server left is found and dropped. A BLOB made by BlobCreate
//       takes the number of its first version.
//   sk_blob_chunk(id INTEGER PRIMARY KEY, data): byte i of version v is byte i % 65536 of chunk
//       v * 65536 + i / 65536; every chunk of a version but its last is full.
//
// Visibility: writes through a cursor go to a pending version that only that cursor reads. The
// post of the record (in the same SQLite transaction as the record itself) makes it current
// and drops the version it replaces; a cancel, a closed cursor, a rolled-back transaction and
// a lost connection drop it. A reader reads one version from its first access to its release:
// should a post replace that version in between, the reader is told ("BLOB has been modified.")
// rather than given bytes of two versions.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "base/deadline.h"
#include "sklldict.h"
#include "skmsgcat.h"
#include "store/lock_manager.h"

namespace sk2server {

class Cursor;
class Database;
struct TableInfo;

// BLOB result codes.
inline constexpr TskResult kEndOfBlob = 8711;          // $2207 "End of BLOB."
inline constexpr TskResult kCorruptBlob = 8963;        // $2303 "Corrupt BLOB file."
inline constexpr TskResult kTooManyBlobs = 9494;       // $2516 "Too many BLOBs open."
inline constexpr TskResult kInvalidBlobOffset = 9998;  // $270E "Invalid offset into the BLOB."
inline constexpr TskResult kInvalidBlobHandle = 10030; // $272E "Invalid BLOB handle in record ..."
inline constexpr TskResult kInvalidBlobLength = 10031; // $272F "Invalid BLOB length."
inline constexpr TskResult kRecordNotLocked = 10248;   // $2808 "Object not locked."
inline constexpr TskResult kLockConflictHere = 10254;  // $280E "Conflicting record lock in ..."
inline constexpr TskResult kBlobModified = 13058;      // $3302 "BLOB has been modified."

using BlobId = std::int64_t;

inline constexpr std::uint32_t kBlobChunkSize = 65536;
// The most one BlobRead may ask for (a client moves 64000 bytes at a time).
inline constexpr std::uint32_t kMaxBlobTransfer = 4u << 20;

// The id a BLOB number names; 0 for a number no BLOB can have.
BlobId BlobIdOf(const TskBlobNumber &number);
TskBlobNumber BlobNumberOf(BlobId id);

// The BLOB a BLOB field of a record image names (the field's 8 bytes as a BLOB number).
BlobId BlobInField(const TskDataDictionary &dict, std::int32_t field,
                   std::span<const std::uint8_t> record);
// Whether the field type holds a BLOB number.
bool IsBlobFieldType(std::uint8_t fieldType);

// The BLOB part of one open database. Used on the connection's thread only, like its database.
class BlobStore {
public:
    explicit BlobStore(Database &db);
    BlobStore(const BlobStore &) = delete;
    BlobStore &operator=(const BlobStore &) = delete;

    // When the file opens: makes the BLOB tables a file of ours lacks (a writable handle only)
    // and drops what earlier runs of the server left pending.
    TskResult Open(bool writable);

    // The messages. Every BLOB number is looked up in the cursor's table: another table's
    // BLOB is not found (kInvalidBlobHandle).
    // A new, empty BLOB that only Cursor sees until a record holding it is posted.
    TskResult Create(const Cursor &cursor, TskBlobNumber &number, const Deadline &deadline);
    // At most Length bytes from Offset: fewer at the end, kEndOfBlob with none at the end,
    // kInvalidBlobOffset beyond it. They are put in Data from At on (its first At bytes are
    // the caller's), so that a reply can be read straight into place.
    TskResult Read(const Cursor &cursor, const TskBlobNumber &number, std::uint32_t offset,
                   std::uint32_t length, std::vector<std::uint8_t> &data, std::size_t at = 0);
    TskResult Length(const Cursor &cursor, const TskBlobNumber &number, std::uint32_t &length);
    // Writing and truncating need the write lock on the record that holds the BLOB (or a BLOB
    // the cursor made); the change stays pending until that record is posted. An offset (or
    // a new length) beyond the end gives kInvalidBlobOffset.
    TskResult Write(const Cursor &cursor, const TskBlobNumber &number, std::uint32_t offset,
                    std::span<const std::uint8_t> data, const Deadline &deadline);
    TskResult Truncate(const Cursor &cursor, const TskBlobNumber &number, std::uint32_t length,
                       const Deadline &deadline);
    // Drops what the cursor has pending of the BLOB (a made BLOB is gone with it).
    TskResult Delete(const Cursor &cursor, const TskBlobNumber &number, const Deadline &deadline);
    // Ends the cursor's reading of the BLOB.
    TskResult Free(const Cursor &cursor, const TskBlobNumber &number);

    // Inside a record's write. The BLOB fields of Record (as it is stored under RecNo, written
    // through Writer's cursor; 0 for none) may name only BLOBs the record holds already and
    // BLOBs the writer made: its pending versions of them become current. Replacing: the
    // record had a former image, whose BLOBs that Record no longer names are deleted. Settled
    // collects the pending versions to forget once the write has committed (Settle).
    TskResult RecordWritten(const TableInfo &table, std::int64_t recno,
                            std::span<const std::uint8_t> record, bool replacing, HolderId writer,
                            std::vector<BlobId> &settled);
    TskResult RecordDeleted(const TableInfo &table, std::int64_t recno,
                            std::vector<BlobId> &settled);
    // Every BLOB of the table goes (the table is emptied or dropped).
    TskResult TableDropped(std::int64_t tid);
    // A restructure's record: the BLOBs its former image (laid out as From) names and its new
    // image (laid out as To) no longer does are added to Gone.
    static void BlobsLeftBehind(const TableInfo &from, std::span<const std::uint8_t> before,
                                const TableInfo &to, std::span<const std::uint8_t> after,
                                std::vector<BlobId> &gone);
    // Inside the restructure's transaction, once every record is written anew: the BLOBs of
    // table Tid in Gone are deleted with their versions and chunks.
    TskResult RestructureLeftBehind(std::int64_t tid, const std::vector<BlobId> &gone);
    void Settle(const std::vector<BlobId> &settled);

    // A cancelled edit or insert: whatever the cursor wrote is dropped.
    void DiscardPending(HolderId cursor);
    void CursorClosed(HolderId cursor);
    // After a rollback: pending versions the rollback took away are forgotten, those it brought
    // back (consumed by a post inside the transaction) are dropped, and readings begin afresh.
    void TransactionRolledBack();
    // The database closes: everything pending goes.
    void Closing();

    // Pending versions this handle keeps (tests).
    std::size_t PendingCount() const { return pending_.size(); }

private:
    struct Pending {
        std::int64_t vid = 0;
        HolderId cursor = 0;
        std::int64_t tid = 0;
        bool made = false; // by Create: no record holds it yet
    };
    struct Committed {
        std::int64_t tid = 0;
        std::int64_t recno = 0;
        std::int64_t vid = 0;
        std::int64_t length = 0;
    };
    struct View {
        std::int64_t vid = 0;
        std::int64_t length = 0;
    };

    bool schemaPresent();
    TskResult versionLength(std::int64_t vid, std::int64_t &length, bool &found);
    TskResult committed(BlobId id, Committed &blob, bool &found);
    // The cursor's own pending version of Id, checked against the file (a rollback may have
    // taken it); null when there is none.
    Pending *ownPending(const Cursor &cursor, BlobId id, std::int64_t &length);
    TskResult readerView(const Cursor &cursor, BlobId id, View &view);
    // The version Cursor writes: its pending one, or a new one made from the current version
    // keeping its first Keep bytes. Fresh tells a new one, to be registered after the commit.
    TskResult writerView(const Cursor &cursor, BlobId id, std::int64_t keep, View &view,
                         bool &fresh);
    // One change of the BLOB through Cursor, in one write: Apply works on the version the
    // cursor writes (see writerView).
    TskResult change(const Cursor &cursor, const TskBlobNumber &number, std::int64_t keep,
                     const Deadline &deadline, const std::function<TskResult(View &)> &apply);
    TskResult writeChunks(std::int64_t vid, std::int64_t length, std::int64_t offset,
                          std::span<const std::uint8_t> data);
    TskResult trimChunks(std::int64_t vid, std::int64_t length, std::int64_t newLength);
    TskResult setLength(std::int64_t vid, std::int64_t length);
    TskResult dropVersion(std::int64_t vid);
    TskResult dropVersions(const std::vector<std::int64_t> &vids);
    // Deletes the BLOBs the record holds except Keep.
    TskResult dropRecordBlobs(const TableInfo &table, std::int64_t recno,
                              const std::vector<BlobId> &keep, std::vector<BlobId> &settled);
    void dropPendingOf(const std::vector<BlobId> &ids);
    void sweep(bool keepKnown);
    void forgetSnapshotsOf(HolderId cursor);

    Database &db_;
    bool schema_ = false;
    std::map<BlobId, Pending> pending_;
    // The version each cursor reads of each BLOB, until it frees it.
    std::map<std::pair<HolderId, BlobId>, std::int64_t> snapshots_;
};

} // namespace sk2server
