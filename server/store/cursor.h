// A cursor: an open table, walked in the order of one index.
//
// A cursor stands either on a record or on a crack between records: before the first, after
// the last, or where a record was that is gone (deleted by this or another cursor). Its position
// is the encoded key and record number of that place, so each move is one indexed seek from it
// and other connections' changes show at once.
//
// Record locks: outside a transaction a cursor keeps the locks it took on the record it stands
// on; moving to another record releases them. Inside a transaction every lock is kept until the
// transaction ends.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "deadline.h"
#include "store/lock_manager.h"
#include "store/storage.h"

namespace sk2server {

// The crack state, as it travels in bookmarks.
enum class CursorState : std::uint32_t { BeforeFirst = 0, OnRecord = 1, AfterLast = 2, OnGap = 3 };

// Bookmark layout (little-endian): +0 magic u32, +4 index number u32, +8 record number i64,
// +16 table generation u32, +20 crack state u32, +24 the raw key of the index (KeyLength bytes).
inline constexpr std::uint32_t kBookmarkMagic = 0x4B4D4253; // "SBMK"
inline constexpr std::uint32_t kBookmarkHeadSize = 24;

class Cursor {
public:
    Cursor(Database &db, std::shared_ptr<const TableInfo> table, std::int32_t indexNo,
           bool readOnly, HolderId holder);
    ~Cursor();
    Cursor(const Cursor &) = delete;
    Cursor &operator=(const Cursor &) = delete;

    const TableInfo &Table() const { return *table_; }
    std::shared_ptr<const TableInfo> SharedTable() const { return table_; }
    Database &Db() const { return db_; }
    HolderId Holder() const { return holder_; }
    std::int32_t IndexNumber() const { return indexNo_; }
    bool ReadOnly() const { return readOnly_; }
    std::uint32_t RecordLength() const { return table_->recordLength; }
    std::uint32_t KeyLength() const { return plan().KeyLength(); }
    std::uint32_t BookmarkSize() const { return kBookmarkHeadSize + KeyLength(); }
    CursorState State() const { return state_; }
    std::int64_t CurrentRecno() const { return recno_; }

    TskResult SetToBegin();
    TskResult SetToEnd();

    // Reads the current (next, prior) record into Record, taking a lock of LockType on it
    // first. kNoCurrentRecord on a crack at either end, kRecordDeleted where a record was;
    // kAtEnd / kAtBeginning when no record follows (precedes): the cursor is then after the
    // last (before the first) record.
    TskResult RecordGet(LockType lock, std::vector<std::uint8_t> *record, const Deadline &deadline);
    TskResult RecordGetNext(LockType lock, std::vector<std::uint8_t> *record,
                            const Deadline &deadline);
    TskResult RecordGetPrior(LockType lock, std::vector<std::uint8_t> *record,
                             const Deadline &deadline);

    // Inserts Record (RecordLength bytes); the cursor then stands on the new record, locked
    // with LockType.
    TskResult RecordInsert(LockType lock, std::span<const std::uint8_t> record,
                           const Deadline &deadline);
    // Overwrites the current record; ReleaseLock drops the cursor's lock on it afterwards.
    TskResult RecordModify(std::span<const std::uint8_t> record, bool releaseLock,
                           const Deadline &deadline);
    // Deletes the current record (its image into Deleted when given); the cursor stays on the
    // gap it leaves.
    TskResult RecordDelete(std::vector<std::uint8_t> *deleted, const Deadline &deadline);
    // Drops the lock on the current record, or every lock the cursor holds.
    TskResult RecordReleaseLock(bool allLocks);
    TskResult RecordIsLocked(LockType type, bool &locked);

    // Puts this cursor on Source's current record (or end); both must be on the same table.
    // With the same index the position is copied as it is; through another index a gap of
    // Source (a record since deleted) cannot be placed and gives kRecordDeleted.
    TskResult SetToCursor(const Cursor &source);
    // The position in a form a clone copies.
    void CopyPositionFrom(const Cursor &source);

    TskResult GetBookmark(std::vector<std::uint8_t> &bookmark) const;
    TskResult SetToBookmark(std::span<const std::uint8_t> bookmark);
    TskResult CompareBookmarks(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                               std::int32_t &result) const;

    TskResult GetRecordCount(std::uint32_t &count);
    TskResult GetAutoInc(std::uint32_t &value);
    TskResult SetAutoInc(std::uint32_t value, const Deadline &deadline);

    TskResult TableLockAcquire(LockType type, const Deadline &deadline);
    TskResult TableLockRelease(LockType type);
    TskResult TableIsLocked(LockType type, bool &locked);

    // Releases every lock and the table open. Called by the destructor.
    void Close();

private:
    struct Position {
        CursorState state = CursorState::BeforeFirst;
        std::vector<std::uint8_t> rawKey;
        std::string key;
        std::int64_t recno = 0;
    };

    const KeyPlan &plan() const { return table_->plans[indexNo_]; }
    LockKey lockKey() const { return db_.TableKey(table_->name); }
    TskResult checkWritable() const;
    TskResult move(SeekDirection direction, LockType lock, std::vector<std::uint8_t> *record,
                   const Deadline &deadline);
    // Locks RecNo, then reads it again (it may have changed or gone while the lock was awaited).
    TskResult lockAndRead(std::int64_t recno, LockType lock, const Deadline &deadline, Row &row,
                          bool &found);
    TskResult lockRecord(std::int64_t recno, LockType lock, const Deadline &deadline);
    // Outside a transaction: drops the cursor's locks on every record but Keep (0: all).
    void releaseOtherLocks(std::int64_t keep);
    void standOn(const Row &row);
    void standAtEnd(CursorState state);
    bool decodeBookmark(std::span<const std::uint8_t> bookmark, Position &pos) const;
    TskResult checkRecord(std::span<const std::uint8_t> record) const;

    Database &db_;
    std::shared_ptr<const TableInfo> table_;
    std::int32_t indexNo_;
    bool readOnly_;
    HolderId holder_;
    bool closed_ = false;

    CursorState state_ = CursorState::BeforeFirst;
    std::vector<std::uint8_t> rawKey_; // KeyLength bytes, as bookmarks carry it
    std::string key_;                  // its encoding: the position in the index
    std::int64_t recno_ = 0;
    std::set<std::int64_t> ownLocks_; // records locked under the cursor's own id
};

} // namespace sk2server
