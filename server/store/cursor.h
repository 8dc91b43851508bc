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
//
// What a cursor delivers: the records of its index within its range, when it has one, that
// pass its filter, when it has one (or, while an override is in force, the override instead).
// A read whose scan outlasts the filter's time-out answers kFilterTimedOut and leaves the cursor
// where it was; the same read asked again at once goes on from the last record the scan judged,
// so a client that repeats it sees every record once.
//
// Keys from a client (ranges, key searches) are record images, or raw keys with DirectKey, cut
// to FieldCount complete key fields and PartialLength characters of the next one. A field count
// of 0 with no partial length means the leading key fields up to the last one that is not null:
// the keys a client composes field by field leave the fields it did not set null, and a null
// field at the end of a bound would otherwise exclude (as an end) or include (as a start) more
// than the fields it set say. A key field holding a default value counts as set.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/deadline.h"
#include "store/cursor_filter.h"
#include "store/lock_manager.h"
#include "store/row_scan.h"
#include "store/storage.h"

namespace sk2server {

// The crack state, as it travels in bookmarks. OnKey, the crack before the keys a key search
// named, has no bookmark.
enum class CursorState : std::uint32_t {
    BeforeFirst = 0,
    OnRecord = 1,
    AfterLast = 2,
    OnGap = 3,
    OnKey = 4
};

// How CursorSetToKey places the cursor: before the first record whose key equals the key
// given (refused when there is none), is greater than it, or is equal or greater.
enum class KeySearch : std::uint8_t { Equal = 0, Greater = 1, GreaterOrEqual = 2 };

// Bookmark layout (little-endian): +0 magic u32, +4 index number u32, +8 record number i64,
// +16 table generation u32, +20 crack state u32, +24 the raw key of the index (KeyLength bytes).
inline constexpr std::uint32_t kBookmarkMagic = 0x4B4D4253; // "SBMK"
inline constexpr std::uint32_t kBookmarkHeadSize = 24;

// The longest a request waits for a record lock that another holder keeps (or that a waiting
// table lock holds back), whatever its time-out: then it is refused "Record locked by another
// user.".
inline constexpr std::chrono::milliseconds kRecordLockWait{500};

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
    std::uint32_t BookmarkSize() const
    {
        return kBookmarkHeadSize + (keyInBookmark_ ? KeyLength() : 0);
    }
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
    // Up to Wanted next records without locks, appended to Records and counted in Count, read
    // by one walk of the index: what Wanted calls of RecordGetNext give, stopping at the first
    // that fails (its code is the result; the records before it are kept). The cursor then
    // stands where those calls leave it.
    TskResult RecordGetNextBatch(std::uint32_t wanted, std::vector<std::uint8_t> &records,
                                 std::uint32_t &count, const Deadline &deadline);

    // Inserts Record (RecordLength bytes); the cursor then stands on the new record, locked
    // with LockType.
    TskResult RecordInsert(LockType lock, std::span<const std::uint8_t> record,
                           const Deadline &deadline);
    // Inserts Records (whole record images back to back) in one write, inside the user
    // transaction when one runs, else in one transaction of their own; each gets its own result
    // (a refused one leaves the others in). The cursor then stands on the last one inserted.
    // The result is 0, or the failure of the whole write (nothing kept).
    TskResult RecordInsertBatch(std::span<const std::uint8_t> records,
                                std::vector<TskResult> &results, const Deadline &deadline);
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
    // Source (a record since deleted) cannot be placed and gives kRecordDeleted. A record this
    // cursor's range or filter hides is refused (kRecordNotFound) and the cursor stays.
    TskResult SetToCursor(const Cursor &source);
    // The position in a form a clone copies.
    void CopyPositionFrom(const Cursor &source);
    // What a clone takes over besides the position: the range and the filters (and, for an
    // SQL result, what ServeResult set).
    void CopyViewFrom(const Cursor &source);
    // Makes this the cursor of an SQL result on the record-number order: its bookmarks leave
    // out the raw key (the head holds the record number already), and Result, the database the
    // result lives in, lives as long as the cursor and its clones.
    void ServeResult(std::shared_ptr<Database> result);

    // Filters. SetFilter replaces the client's filter (the empty expression removes it).
    // OverrideFilter sets the client's filter aside and applies its own expression in its place
    // (the empty one: no filter at all) until RestoreFilter brings the client's back; a filter
    // set meanwhile is the one that comes back. A malformed expression is refused
    // (kInvalidFilter) and changes nothing.
    // Contains: the expression's compare operator 40 finds a text in a field (see
    // CursorFilter::Make); otherwise it evaluates False.
    TskResult SetFilter(std::span<const std::uint8_t> expression, std::int32_t timeoutMs,
                        bool contains = false);
    TskResult OverrideFilter(std::span<const std::uint8_t> expression, std::int32_t timeoutMs,
                             bool contains = false);
    TskResult RestoreFilter();

    // Indexes and keys.
    // Index by name when Name is not empty, else by number. KeepPosition keeps the current
    // record (before the first or after the last stays so); on a crack or a record gone it
    // refuses with kNoCurrentRecord and switches nothing. Without it the cursor goes before the
    // first record. The range goes with the old index.
    TskResult SwitchToIndex(std::string_view name, std::int32_t number, bool keepPosition);
    // Range bounds, each a key or none (empty), inclusive or not. The cursor goes before the
    // first record of the range. Index 0 has no keys: kNoAssociatedIndex.
    TskResult SetRange(bool directKey, std::uint32_t fieldCount1, std::uint32_t partialLength1,
                       std::span<const std::uint8_t> key1, bool inclusive1,
                       std::uint32_t fieldCount2, std::uint32_t partialLength2,
                       std::span<const std::uint8_t> key2, bool inclusive2);
    // Removes the range (none is no fault); the cursor stays where it is.
    TskResult ResetRange();
    bool HasRange() const { return hasRange_; }
    TskResult SetToKey(KeySearch search, bool directKey, std::uint32_t fieldCount,
                       std::uint32_t partialLength, std::span<const std::uint8_t> key);
    // The first record in index order that carries the key, lies within the range and passes
    // the filters: the cursor then stands on it (Record receives it when given). None:
    // kRecordNotFound, and the cursor stays. A scan cut by the filter's time-out answers
    // kFilterTimedOut, and the same request again goes on where it stopped.
    TskResult RecordGetForKey(bool directKey, std::uint32_t fieldCount, std::uint32_t partialLength,
                              std::span<const std::uint8_t> key, std::vector<std::uint8_t> *record,
                              const Deadline &deadline);
    // After a change of the table's layout that this cursor lived through (its own, named in
    // the request): the new description, the same index (found by name; index 0 when gone),
    // its filters read again, no range; on the same record when it still is, else before the
    // first.
    void AdoptTable(std::shared_ptr<const TableInfo> table);
    // The raw key (KeyLength bytes) of Record, or of the current record when Record is null.
    TskResult ExtractKey(const std::vector<std::uint8_t> *record,
                         std::vector<std::uint8_t> &key) const;

    TskResult GetBookmark(std::vector<std::uint8_t> &bookmark) const;
    TskResult SetToBookmark(std::span<const std::uint8_t> bookmark);
    TskResult CompareBookmarks(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                               std::int32_t &result) const;

    // The records the cursor delivers. Counting through a filter judges every record within
    // the range. In Slices, a count that outlasts the filter's time-out answers
    // kFilterTimedOut, and the same request again goes on where it stopped; otherwise the count
    // goes on to its end.
    TskResult GetRecordCount(std::uint32_t &count, const Deadline &deadline = Deadline::Never(),
                             bool slices = false);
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

    // Which read a paused scan belongs to.
    enum class ScanKind : std::uint8_t { Next, Prior, ForKey, Count };
    // A scan cut short by the filter's time-out: where the cursor stood and the last row judged.
    struct PausedScan {
        bool valid = false;
        ScanKind kind = ScanKind::Next;
        std::uint64_t generation = 0;
        CursorState state = CursorState::BeforeFirst;
        std::string key;
        std::int64_t recno = 0;
        std::vector<std::uint8_t> request; // a key search's arguments
        std::string lastKey;
        std::int64_t lastRecno = 0;
        std::int64_t counted = 0; // a count's records so far
        // A count's table version (TableVersions) when its first slice began.
        std::uint64_t version = 0;
        bool retry = false;       // the next row's judgement was cut short: it is judged again
    };
    // Judges the rows of a filtered scan. Its time (the filter's time-out within the request's
    // deadline) and the server's stop end the scan between rows and within one: a row whose
    // test was cut short is judged again when the scan goes on, and then judged whole (only the
    // request's deadline and the server's stop cut it), so that a scan still moves on when one
    // row's test outlasts the filter's time-out.
    class ScanJudge {
    public:
        // Untimed: only the server's stop ends the scan.
        ScanJudge(Cursor &cursor, const Deadline &request, bool retrying, bool timed = true);
        ScanJudge(const ScanJudge &) = delete;
        ScanJudge &operator=(const ScanJudge &) = delete;
        CursorFilter::Verdict operator()(std::span<const std::uint8_t> record);
        // The scan is to pause after a row.
        bool TimeUp() const;

    private:
        CursorFilter *filter_;
        const LockManager &locks_;
        Deadline request_;
        Deadline stopAt_;
        bool whole_; // the next row is judged whole
        std::function<bool()> stop_;
    };

    const KeyPlan &plan() const { return table_->plans[indexNo_]; }
    // The filter in force: while an override is, the override alone (null: none), else the
    // client's own.
    CursorFilter *activeFilter() const { return overriding_ ? override_.get() : filter_.get(); }
    bool filtered() const { return activeFilter() != nullptr; }
    // The record passes the filter in force (true without one).
    bool passes(std::span<const std::uint8_t> record);
    // The deadline of a filtered scan: the active filter's time-out, within the request's.
    Deadline scanDeadline(const Deadline &request) const;
    // Scans from a position for the first row that passes the filters; Pause when the scan's
    // time ran out first (at least one row is judged).
    TskResult scan(SeekDirection direction, bool fromEnd, const std::string &key,
                   std::int64_t recno, const KeyBounds &bounds, const Deadline &deadline,
                   ScanEnd &end, bool retrying = false);
    bool resumes(const PausedScan &paused, ScanKind kind,
                 std::span<const std::uint8_t> request) const;
    // Pauses a scan of Kind at End: after its row, or before it when the row's judgement was
    // cut short.
    void pause(ScanKind kind, std::span<const std::uint8_t> request, const ScanEnd &end);
    // The encoded key a client's key argument stands for (see the header comment).
    TskResult searchKey(bool directKey, std::uint32_t fieldCount, std::uint32_t partialLength,
                        std::span<const std::uint8_t> key, std::string &encoded) const;
    // Something that changes which records the cursor delivers: a paused scan is void.
    void viewChanged();
    LockKey lockKey() const { return db_.TableKey(table_->name); }
    TskResult checkWritable() const;
    TskResult insert(std::span<const std::uint8_t> records, LockType lock,
                     std::vector<TskResult> &results, const Deadline &deadline);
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

    // First, so that it goes last: everything below may use the database it keeps.
    std::shared_ptr<Database> result_;
    bool keyInBookmark_ = true;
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

    std::unique_ptr<CursorFilter> filter_;   // the client's filter; null: none
    std::unique_ptr<CursorFilter> override_; // in force while overriding; null: none
    bool overriding_ = false;
    KeyBounds range_; // in the current index's encoded keys
    bool hasRange_ = false;
    std::uint64_t generation_ = 0; // counts the changes of index, range and filters
    PausedScan paused_;
};

} // namespace sk2server
