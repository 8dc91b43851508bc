// A cursor: an open table, walked in the order of one index.
#include "store/cursor.h"

#include <algorithm>
#include <chrono>

#include "base/result_codes.h"
#include "io/LittleEndian.h"
#include "store/blobs.h"

namespace sk2server {

namespace {

// Moves a position over one table in the order of a chosen index, and reads, locks, inserts,
// changes and deletes records through the Database and its lock manager. The position is state_
// together with key_, recno_ and rawKey_. Moving onto a record or to an end also releases every
// record lock in ownLocks_ except the one on the new current record. Filtered walks run through
// ScanIndex with a visitor whose verdicts come from ScanJudge. A walk that runs out of time is
// saved in paused_ and taken up again by an identical later request, as long as generation_ has
// not moved; every change of range, filter or index moves it. Bookmarks carry the index number,
// record number, table generation and state, plus the raw key when keyInBookmark_ is set.
int rankOf(CursorState state)
{
    // Rank used to order positions: BeforeFirst 0, AfterLast 2, and every other state 1. Positions
    // of rank 1 are the ones that carry a key and record number; CompareBookmarks compares those
    // by key and record number.
    switch (state) {
    case CursorState::BeforeFirst:
        return 0;
    case CursorState::AfterLast:
        return 2;
    default:
        return 1;
    }
}

} // namespace

Cursor::Cursor(Database &db, std::shared_ptr<const TableInfo> table, std::int32_t indexNo,
               bool readOnly, HolderId holder)
    : db_(db), table_(std::move(table)), indexNo_(indexNo), readOnly_(readOnly), holder_(holder)
{
    // The raw key buffer always has the current index's key length. SwitchToIndex and AdoptTable
    // size it again whenever the index changes.
    rawKey_.assign(KeyLength(), 0);
}

Cursor::~Cursor()
{
    // Close is guarded by closed_, so an explicit Close followed by destruction releases
    // everything exactly once.
    Close();
}

void Cursor::Close()
{
    if (closed_)
        return;
    closed_ = true;
    db_.Blobs().CursorClosed(holder_);
    // The set is cleared without unlocking each record, because ReleaseHolder on the next line
    // drops every lock held under holder_ at once.
    ownLocks_.clear();
    // Drops the table open, the table locks and every record lock taken under the cursor's id.
    db_.Locks().ReleaseHolder(holder_);
}

TskResult Cursor::checkWritable() const
{
    // Writing needs both this cursor and its database to allow it.
    return (readOnly_ || db_.ReadOnly()) ? kReadOnly : kOk;
}

TskResult Cursor::checkRecord(std::span<const std::uint8_t> record) const
{
    // The record must have exactly the table's length; a shorter or longer buffer is
    // kInvalidParameter.
    return record.size() == table_->recordLength ? kOk : kInvalidParameter;
}

TskResult Cursor::lockRecord(std::int64_t recno, LockType lock, const Deadline &deadline)
{
    // No lock wanted: the lock manager is not asked at all.
    if (lock == LockType::None)
        return kOk;
    if (lock != LockType::Read && lock != LockType::Write)
        return kInvalidParameter;
    // A cursor that may not write may not keep writers out either.
    if (lock == LockType::Write && checkWritable() != kOk)
        return kReadOnly;
    // A record lock is waited for kRecordLockWait at most, whatever the request's time-out:
    // the holder is usually another user editing the record, for as long as they like, and
    // the one who asks is a user who has just pressed a key, whose program waits for the
    // answer. A short wait still lets a lock held for a moment (another client's write) pass,
    // and keeps the turns of the table's queue; past it the record is refused.
    const Deadline capped = Deadline::In(kRecordLockWait);
    // The sooner of the two deadlines wins, so a request with less time left than kRecordLockWait
    // keeps its own limit.
    const Deadline &wait = capped.At() < deadline.At() ? capped : deadline;
    Requester req = db_.RequesterFor(holder_);
    TskResult rc = db_.Locks().LockRecord(lockKey(), recno, lock, req, wait);
    // Only a lock taken with this cursor as primary holder is tracked. A lock taken under another
    // primary is not the cursor's to drop, so the later calls to releaseOtherLocks leave it alone.
    if (rc == kOk && req.primary == holder_)
        ownLocks_.insert(recno);
    return rc;
}

void Cursor::releaseOtherLocks(std::int64_t keep)
{
    for (auto it = ownLocks_.begin(); it != ownLocks_.end();) {
        // A keep of 0 releases every tracked lock; any other value spares the lock on that record
        // number. Example: with locks on 7 and 12, keep 12 drops only 7, and keep 0 drops both.
        if (*it != keep || keep == 0) {
            db_.Locks().UnlockRecord(lockKey(), *it, holder_);
            it = ownLocks_.erase(it);
        } else {
            ++it;
        }
    }
}

// Makes the row current. The raw key is rebuilt from the record so that it matches the index as
// the record stands now. Any lock already held on this row survives the release of the others.
void Cursor::standOn(const Row &row)
{
    state_ = CursorState::OnRecord;
    recno_ = row.recno;
    key_ = row.key;
    plan().BuildRawKey(row.record, row.recno, rawKey_);
    releaseOtherLocks(row.recno);
}

// Used for both ends and, by SetToKey, for OnKey, which then sets key_ itself. The record number,
// key and raw key are cleared, and every tracked lock is released.
void Cursor::standAtEnd(CursorState state)
{
    state_ = state;
    recno_ = 0;
    key_.clear();
    std::fill(rawKey_.begin(), rawKey_.end(), 0);
    releaseOtherLocks(0);
}

TskResult Cursor::SetToBegin()
{
    standAtEnd(CursorState::BeforeFirst);
    return kOk;
}

TskResult Cursor::SetToEnd()
{
    standAtEnd(CursorState::AfterLast);
    return kOk;
}

// The lock is taken before the read, so the row returned is the one protected by the lock. If the
// read fails or the record is missing, the lock just taken is dropped. The exception is a lock on
// the current record (recno_), which may predate this call; callers such as RecordGet deal with
// that one.
TskResult Cursor::lockAndRead(std::int64_t recno, LockType lock, const Deadline &deadline, Row &row,
                              bool &found)
{
    found = false;
    if (TskResult rc = lockRecord(recno, lock, deadline); rc != kOk)
        return rc;
    TskResult rc = db_.ReadRow(*table_, indexNo_, recno, row, found);
    if ((rc != kOk || !found) && ownLocks_.count(recno) != 0 && recno != recno_) {
        db_.Locks().UnlockRecord(lockKey(), recno, holder_);
        ownLocks_.erase(recno);
    }
    return rc;
}

bool Cursor::passes(std::span<const std::uint8_t> record)
{
    CursorFilter *active = activeFilter();
    return active == nullptr || active->Matches(record);
}

// A filter with a positive time-out of its own shortens the walk. Example: with a 500 ms filter
// time-out and a request deadline 10 s away, the walk stops after about 500 ms. A time-out of 0 or
// less leaves the request's deadline.
Deadline Cursor::scanDeadline(const Deadline &request) const
{
    const CursorFilter *active = activeFilter();
    if (active == nullptr || active->TimeoutMs() <= 0)
        return request;
    const Deadline own = Deadline::In(std::chrono::milliseconds(active->TimeoutMs()));
    return own.At() < request.At() ? own : request;
}

// An untimed judge (timed false) uses Never for both deadlines, so only a server shutdown stops
// it. whole_ starts as retrying: the first judgement after a cut-short row is then bounded only by
// the request deadline and shutdown, not by the filter's time-out. A row that is costlier to judge
// than the time-out can still get a verdict instead of pausing again each time.
Cursor::ScanJudge::ScanJudge(Cursor &cursor, const Deadline &request, bool retrying, bool timed)
    : filter_(cursor.activeFilter()), locks_(cursor.db_.Locks()),
      request_(timed ? request : Deadline::Never()),
      stopAt_(timed ? cursor.scanDeadline(request) : Deadline::Never()), whole_(retrying),
      stop_([this] {
          // The lambda captures this, so the judge has to stay where it was built. A copy would
          // still consult the original's deadlines and whole_.
          return locks_.ShuttingDown() || request_.Expired() || (!whole_ && stopAt_.Expired());
      })
{
}

CursorFilter::Verdict Cursor::ScanJudge::operator()(std::span<const std::uint8_t> record)
{
    if (filter_ == nullptr)
        return CursorFilter::Verdict::Passes;
    const CursorFilter::Verdict verdict = filter_->Judge(record, stop_);
    // Only the very first judgement of a retried walk gets the relaxed stop; every later one is
    // bounded by stopAt_ again.
    whole_ = false;
    return verdict;
}

// whole_ is not consulted here: once any record has been judged and failed, the walk pauses as
// soon as the scan deadline or shutdown arrives.
bool Cursor::ScanJudge::TimeUp() const
{
    return stopAt_.Expired() || locks_.ShuttingDown();
}

// One walk under the active filter. The first passing row ends the walk with Take. A judgement cut
// short pauses at that row and marks it. A failing row is skipped, unless time is up, in which
// case the walk pauses after it.
TskResult Cursor::scan(SeekDirection direction, bool fromEnd, const std::string &key,
                       std::int64_t recno, const KeyBounds &bounds, const Deadline &deadline,
                       ScanEnd &end, bool retrying)
{
    ScanJudge judge(*this, deadline, retrying);
    bool within = false;
    const ScanVisitor visit = [&](std::int64_t, std::span<const std::uint8_t> record,
                                  std::span<const std::uint8_t>) {
        switch (judge(record)) {
        case CursorFilter::Verdict::Passes:
            return ScanStep::Take;
        case CursorFilter::Verdict::Stopped:
            within = true;
            return ScanStep::Pause;
        default:
            return judge.TimeUp() ? ScanStep::Pause : ScanStep::Skip;
        }
    };
    const TskResult rc =
        ScanIndex(db_, *table_, indexNo_, direction, fromEnd, key, recno, bounds, visit, end);
    // within is reported only when the walk really ended in a pause, so that pause() steps back
    // onto the cut-short row only in that case.
    end.within = within && end.step == ScanStep::Pause;
    return rc;
}

// A saved scan is taken up only by the same kind of call, under the same view generation, from the
// same position, and with byte-identical request arguments. Any other call starts a fresh walk.
bool Cursor::resumes(const PausedScan &paused, ScanKind kind,
                     std::span<const std::uint8_t> request) const
{
    return paused.valid && paused.kind == kind && paused.generation == generation_ &&
           paused.state == state_ && paused.key == key_ && paused.recno == recno_ &&
           std::equal(paused.request.begin(), paused.request.end(), request.begin(), request.end());
}

void Cursor::pause(ScanKind kind, std::span<const std::uint8_t> request, const ScanEnd &end)
{
    paused_.valid = true;
    paused_.kind = kind;
    paused_.generation = generation_;
    paused_.state = state_;
    paused_.key = key_;
    paused_.recno = recno_;
    paused_.request.assign(request.begin(), request.end());
    paused_.lastKey = end.row.key;
    paused_.lastRecno = end.row.recno;
    // A row whose judgement was cut short is where the scan goes on: the place just before it
    // in the scan's order (record numbers are whole, so a row of the same key and one number
    // nearer comes first).
    paused_.retry = end.within;
    // Example: a Next walk cut short while judging the row with key K and record 57 saves (K, 56).
    // The resumed walk starts just after (K, 56) and so judges (K, 57) again. For a Prior walk the
    // saved record number is 58.
    if (end.within)
        paused_.lastRecno += kind == ScanKind::Prior ? 1 : -1;
}

void Cursor::viewChanged()
{
    // Bumping the generation means that no scan saved under the old view can ever match resumes()
    // again.
    ++generation_;
    paused_.valid = false;
}

TskResult Cursor::move(SeekDirection direction, LockType lock, std::vector<std::uint8_t> *record,
                       const Deadline &deadline)
{
    DeadlineScope scope(db_.Sql(), deadline);
    const bool next = direction == SeekDirection::Next;
    const ScanKind kind = next ? ScanKind::Next : ScanKind::Prior;
    for (;;) {
        // paused_ is cleared at once, so every way out of this pass leaves no stale pause unless
        // pause() saves a new one.
        const bool resuming = resumes(paused_, kind, {});
        const PausedScan from = paused_;
        paused_.valid = false;
        ScanEnd end;
        TskResult rc = kOk;
        if (resuming) {
            rc = scan(direction, false, from.lastKey, from.lastRecno, range_, deadline, end,
                      from.retry);
        } else {
            if (next && state_ == CursorState::AfterLast)
                return kAtEnd;
            if (!next && state_ == CursorState::BeforeFirst)
                return kAtBeginning;
            // From an end, the walk starts at the first key (or the last, for Prior). From any
            // other place it starts next to key_/recno_. That also works for OnGap and OnKey
            // places, which have no record of their own.
            const bool fromEnd = (next && state_ == CursorState::BeforeFirst) ||
                                 (!next && state_ == CursorState::AfterLast);
            rc = scan(direction, fromEnd, key_, recno_, range_, deadline, end);
        }
        if (rc != kOk)
            return rc;
        // The walk ran off the range or the table without taking a row, so the cursor goes to the
        // end in the walk's direction.
        if (end.step == ScanStep::Skip) {
            standAtEnd(next ? CursorState::AfterLast : CursorState::BeforeFirst);
            return next ? kAtEnd : kAtBeginning;
        }
        // The position is unchanged and the pause is saved; repeating the same call goes on from
        // where this one stopped.
        if (end.step == ScanStep::Pause) {
            pause(kind, {}, end);
            return kFilterTimedOut;
        }
        Row &row = end.row;
        if (lock != LockType::None) {
            // The row is read again under the lock: it may have changed or gone meanwhile.
            Row fresh;
            bool found = false;
            rc = lockAndRead(row.recno, lock, deadline, fresh, found);
            if (rc != kOk)
                return rc;
            if (!found || (hasRange_ && !range_.Contains(fresh.key)) || !passes(fresh.record)) {
                // Gone, or out of the cursor's view, while we waited: step over its place and
                // look again.
                state_ = CursorState::OnGap;
                recno_ = row.recno;
                key_ = row.key;
                plan().BuildRawKey(row.record, row.recno, rawKey_);
                continue;
            }
            // The row delivered is the copy read under the lock, not the one the walk found.
            row = std::move(fresh);
        }
        standOn(row);
        if (record != nullptr)
            *record = std::move(row.record);
        return kOk;
    }
}

TskResult Cursor::RecordGetNext(LockType lock, std::vector<std::uint8_t> *record,
                                const Deadline &deadline)
{
    return move(SeekDirection::Next, lock, record, deadline);
}

TskResult Cursor::RecordGetPrior(LockType lock, std::vector<std::uint8_t> *record,
                                 const Deadline &deadline)
{
    return move(SeekDirection::Prior, lock, record, deadline);
}

// Rows are appended to whatever records already holds, and count says how many were added. No
// record locks are taken.
TskResult Cursor::RecordGetNextBatch(std::uint32_t wanted, std::vector<std::uint8_t> &records,
                                     std::uint32_t &count, const Deadline &deadline)
{
    DeadlineScope scope(db_.Sql(), deadline);
    count = 0;
    // Asking for nothing returns at once and leaves the position and any paused scan untouched.
    if (wanted == 0)
        return kOk;
    const bool resuming = resumes(paused_, ScanKind::Next, {});
    const PausedScan from = paused_;
    paused_.valid = false;
    if (!resuming && state_ == CursorState::AfterLast)
        return kAtEnd;
    ScanJudge judge(*this, deadline, resuming && from.retry);
    bool within = false;
    // Every row but the last is taken in passing; the last ends the walk as a single read's
    // row does.
    std::int64_t lastRecno = 0;
    std::string lastKey;
    const ScanVisitor visit = [&](std::int64_t recno, std::span<const std::uint8_t> record,
                                  std::span<const std::uint8_t> key) {
        switch (judge(record)) {
        case CursorFilter::Verdict::Passes:
            break;
        case CursorFilter::Verdict::Stopped:
            within = true;
            return ScanStep::Pause;
        default:
            return judge.TimeUp() ? ScanStep::Pause : ScanStep::Skip;
        }
        // Example: with wanted 3, the first two passing rows are appended and skipped so that the
        // walk goes on. The third returns Take, which ends the walk, and is appended at the Take
        // case below. With wanted 1, the first passing row is taken directly.
        if (count + 1 == wanted)
            return ScanStep::Take;
        records.insert(records.end(), record.begin(), record.end());
        ++count;
        lastRecno = recno;
        lastKey.assign(key.begin(), key.end());
        return ScanStep::Skip;
    };
    // After an error or a pause, the cursor stands on the last row appended, so the next call
    // starts after it. If no row was appended, the position stays as it was.
    auto standOnLastTaken = [&] {
        if (count == 0)
            return;
        Row row;
        row.recno = lastRecno;
        row.key = lastKey;
        // The last RecordLength bytes of records are the last row appended, because each appended
        // row is exactly one record long.
        row.record.assign(records.end() - RecordLength(), records.end());
        standOn(row);
    };
    ScanEnd end;
    const TskResult rc =
        resuming ? ScanIndex(db_, *table_, indexNo_, SeekDirection::Next, false, from.lastKey,
                             from.lastRecno, range_, visit, end)
                 : ScanIndex(db_, *table_, indexNo_, SeekDirection::Next,
                             state_ == CursorState::BeforeFirst, key_, recno_, range_, visit, end);
    // Rows gathered before the error stay in records and in count.
    if (rc != kOk) {
        standOnLastTaken();
        return rc;
    }
    switch (end.step) {
    case ScanStep::Take:
        records.insert(records.end(), end.row.record.begin(), end.row.record.end());
        ++count;
        standOn(end.row);
        return kOk;
    case ScanStep::Pause:
        // The cursor moves before pause() runs, because pause() saves the current state, key and
        // record number. resumes() then finds them equal on the next call; in the other order the
        // saved position would never match.
        standOnLastTaken();
        // This walk calls ScanIndex directly rather than through scan(), so the cut-short flag is
        // copied into end here.
        end.within = within;
        pause(ScanKind::Next, {}, end);
        return kFilterTimedOut;
    default:
        // The range or the table ran out. The rows gathered stay in records, and the cursor stands
        // after the last record.
        standAtEnd(CursorState::AfterLast);
        return kAtEnd;
    }
}

TskResult Cursor::RecordGet(LockType lock, std::vector<std::uint8_t> *record,
                            const Deadline &deadline)
{
    DeadlineScope scope(db_.Sql(), deadline);
    // The ends and a sought key have no record; a gap is where a record was deleted.
    if (state_ == CursorState::BeforeFirst || state_ == CursorState::AfterLast ||
        state_ == CursorState::OnKey)
        return kNoCurrentRecord;
    if (state_ == CursorState::OnGap)
        return kRecordDeleted;
    Row row;
    bool found = false;
    TskResult rc = lockAndRead(recno_, lock, deadline, row, found);
    if (rc != kOk)
        return rc;
    if (!found) {
        // Deleted by someone else: the cursor stays where the record was.
        state_ = CursorState::OnGap;
        // A missing record drops every tracked lock, including one on recno_ that lockAndRead
        // deliberately kept.
        releaseOtherLocks(0);
        return kRecordDeleted;
    }
    // standOn refreshes the key and raw key, in case another writer changed the record.
    standOn(row);
    if (record != nullptr)
        *record = std::move(row.record);
    return kOk;
}

TskResult Cursor::RecordInsert(LockType lock, std::span<const std::uint8_t> record,
                               const Deadline &deadline)
{
    if (TskResult rc = checkRecord(record); rc != kOk)
        return rc;
    std::vector<TskResult> results;
    TskResult rc = insert(record, lock, results, deadline);
    // checkRecord has made the span exactly one record long, so insert() has filled results with
    // exactly one entry.
    return rc != kOk ? rc : results[0];
}

TskResult Cursor::RecordInsertBatch(std::span<const std::uint8_t> records,
                                    std::vector<TskResult> &results, const Deadline &deadline)
{
    // Example: with 100-byte records and 250 bytes, results gets two kInvalidParameter entries and
    // nothing is inserted. Batch inserts take no record lock.
    if (records.size() % table_->recordLength != 0) {
        results.assign(records.size() / table_->recordLength, kInvalidParameter);
        return kInvalidParameter;
    }
    return insert(records, LockType::None, results, deadline);
}

TskResult Cursor::insert(std::span<const std::uint8_t> records, LockType lock,
                         std::vector<TskResult> &results, const Deadline &deadline)
{
    const std::size_t count = records.size() / table_->recordLength;
    results.assign(count, kOk);
    TskResult rc = checkWritable();
    if (rc == kOk && lock != LockType::None && lock != LockType::Read && lock != LockType::Write)
        rc = kInvalidParameter;
    const LockKey key = lockKey();
    Requester req = db_.RequesterFor(holder_);
    if (rc == kOk)
        rc = db_.Locks().BeginInsert(key, req, deadline);
    if (rc != kOk) {
        results.assign(count, rc);
        return rc;
    }
    // InsertRows gets a writable copy of the images. The cursor's row below is built from this
    // copy, not from the caller's bytes.
    std::vector<std::uint8_t> images(records.begin(), records.end());
    std::int64_t recno = 0;
    rc = db_.InsertRows(*table_, images, results, recno, deadline, holder_);
    db_.Locks().EndInsert(key, req.primary);
    if (rc != kOk)
        return rc;
    // The cursor stands on the last record inserted.
    for (std::size_t i = count; i-- > 0;) {
        if (results[i] != kOk)
            continue;
        // Record numbers are never reused, so no one else can hold a lock on the new one.
        lockRecord(recno, lock, Deadline::Now());
        Row row;
        row.recno = recno;
        const std::size_t length = table_->recordLength;
        row.record.assign(images.begin() + static_cast<std::ptrdiff_t>(i * length),
                          images.begin() + static_cast<std::ptrdiff_t>((i + 1) * length));
        // A Sequential index has no encoded key; its order is the record number itself.
        row.key = plan().Sequential() ? std::string() : plan().EncodeRecord(row.record);
        standOn(row);
        break;
    }
    return kOk;
}

TskResult Cursor::RecordModify(std::span<const std::uint8_t> record, bool releaseLock,
                               const Deadline &deadline)
{
    DeadlineScope scope(db_.Sql(), deadline);
    if (TskResult rc = checkWritable(); rc != kOk)
        return rc;
    if (TskResult rc = checkRecord(record); rc != kOk)
        return rc;
    if (state_ != CursorState::OnRecord)
        return state_ == CursorState::OnGap ? kRecordDeleted : kNoCurrentRecord;
    const Requester req = db_.RequesterFor(holder_);
    // Whether the write lock was held for this requester before the call, for example by a locked
    // read. This decides below whether the lock outlives the write.
    const bool hadLock = db_.Locks().HoldsRecord(lockKey(), recno_, req, LockType::Write);
    if (!hadLock) {
        if (TskResult rc = lockRecord(recno_, LockType::Write, deadline); rc != kOk)
            return rc;
    }
    bool found = false;
    TskResult rc = db_.UpdateRow(*table_, recno_, record, deadline, found, holder_);
    if (rc == kOk && !found) {
        state_ = CursorState::OnGap;
        rc = kRecordDeleted;
    }
    if (rc == kOk) {
        // The key and raw key follow the new record, so the next move proceeds from the record's
        // new place in the index.
        key_ = plan().Sequential() ? std::string() : plan().EncodeRecord(record);
        plan().BuildRawKey(record, recno_, rawKey_);
    }
    // A failed write (a key violation, say) keeps a lock the client took for its edit, so that
    // it can correct the record and post again.
    bool release = !hadLock || (rc == kOk && releaseLock) || rc == kRecordDeleted;
    // Only a tracked lock is released; one held under another primary stays.
    if (release && ownLocks_.count(recno_) != 0) {
        db_.Locks().UnlockRecord(lockKey(), recno_, holder_);
        ownLocks_.erase(recno_);
    }
    return rc;
}

TskResult Cursor::RecordDelete(std::vector<std::uint8_t> *deleted, const Deadline &deadline)
{
    DeadlineScope scope(db_.Sql(), deadline);
    if (TskResult rc = checkWritable(); rc != kOk)
        return rc;
    if (state_ != CursorState::OnRecord)
        return state_ == CursorState::OnGap ? kRecordDeleted : kNoCurrentRecord;
    const Requester req = db_.RequesterFor(holder_);
    if (!db_.Locks().HoldsRecord(lockKey(), recno_, req, LockType::Write)) {
        if (TskResult rc = lockRecord(recno_, LockType::Write, deadline); rc != kOk)
            return rc;
    }
    TskResult rc = kOk;
    bool found = false;
    // The image to hand back is read before the delete. A failed read stops the call before
    // anything is deleted.
    if (deleted != nullptr) {
        Row row;
        rc = db_.ReadRow(*table_, indexNo_, recno_, row, found);
        if (rc == kOk && found)
            *deleted = std::move(row.record);
    }
    if (rc == kOk)
        rc = db_.DeleteRow(*table_, recno_, deadline, found);
    if (rc == kOk) {
        // Deleted now, or by someone else before: either way the cursor is on the gap.
        state_ = CursorState::OnGap;
        if (!found)
            rc = kRecordDeleted;
    }
    // The lock on the record goes whenever the cursor ended on its gap, whether it was held before
    // or taken here. When DeleteRow fails, the cursor stays on the record and keeps the lock.
    if (state_ == CursorState::OnGap && ownLocks_.count(recno_) != 0) {
        db_.Locks().UnlockRecord(lockKey(), recno_, holder_);
        ownLocks_.erase(recno_);
    }
    return rc;
}

TskResult Cursor::RecordReleaseLock(bool allLocks)
{
    // The end of an edit or insert without a post: what it wrote into BLOBs goes.
    db_.Blobs().DiscardPending(holder_);
    // Locks that are not tracked in ownLocks_ are never touched here.
    if (allLocks) {
        releaseOtherLocks(0);
    } else if (ownLocks_.count(recno_) != 0) {
        db_.Locks().UnlockRecord(lockKey(), recno_, holder_);
        ownLocks_.erase(recno_);
    }
    return kOk;
}

TskResult Cursor::RecordIsLocked(LockType type, bool &locked)
{
    locked = false;
    if (state_ != CursorState::OnRecord)
        return state_ == CursorState::OnGap ? kRecordDeleted : kNoCurrentRecord;
    // The question is whether anyone holds the lock, not only this cursor. std::max raises any
    // type ordered below Read to Read.
    locked = db_.Locks().RecordLocked(lockKey(), recno_, std::max(type, LockType::Read));
    return kOk;
}

// Only the position is copied, not the view or a paused scan. A lock this cursor already holds on
// the copied record is kept, and all others go. generation_ does not change, but a saved pause no
// longer matches unless the position is the same.
void Cursor::CopyPositionFrom(const Cursor &source)
{
    state_ = source.state_;
    key_ = source.key_;
    rawKey_ = source.rawKey_;
    recno_ = source.recno_;
    releaseOtherLocks(state_ == CursorState::OnRecord ? recno_ : 0);
}

TskResult Cursor::SetToCursor(const Cursor &source)
{
    // Both cursors must work on the same database file, either as the same object or with the same
    // file id.
    if (&source.db_ != &db_ && source.db_.FileId() != db_.FileId())
        return kInvalidParameter;
    if (source.table_->tid != table_->tid)
        return kInvalidParameter;
    // A record is checked against this cursor's range and filters; other places are taken as
    // they are.
    const bool screens = hasRange_ || filtered();
    // With the same index, the position can be copied as it is, unless a record has to be checked
    // against this cursor's range or filters.
    if (source.indexNo_ == indexNo_ && !(screens && source.state_ == CursorState::OnRecord)) {
        CopyPositionFrom(source);
        return kOk;
    }
    switch (source.state_) {
    case CursorState::BeforeFirst:
    case CursorState::AfterLast:
        // Ends carry across indexes. A gap or a sought key only has a key in the source's index,
        // so it cannot.
        standAtEnd(source.state_);
        return kOk;
    case CursorState::OnGap:
        return kRecordDeleted;
    case CursorState::OnKey:
        return kNoCurrentRecord;
    case CursorState::OnRecord:
        break;
    }
    Row row;
    bool found = false;
    // The source's record is read through this cursor's index to get its key in that index.
    if (TskResult rc = db_.ReadRow(*table_, indexNo_, source.recno_, row, found); rc != kOk)
        return rc;
    if (!found)
        return kRecordDeleted;
    if ((hasRange_ && !range_.Contains(row.key)) || !passes(row.record))
        return kRecordNotFound;
    standOn(row);
    return kOk;
}

void Cursor::CopyViewFrom(const Cursor &source)
{
    // Filters are rebuilt for this cursor's table rather than shared.
    filter_ = source.filter_ ? source.filter_->For(table_) : nullptr;
    override_ = source.override_ ? source.override_->For(table_) : nullptr;
    overriding_ = source.overriding_;
    range_ = source.range_;
    hasRange_ = source.hasRange_;
    result_ = source.result_;
    keyInBookmark_ = source.keyInBookmark_;
    // With the view changed, any scan this cursor had paused is abandoned.
    viewChanged();
}

void Cursor::ServeResult(std::shared_ptr<Database> result)
{
    result_ = std::move(result);
    // Bookmarks carry the raw key whenever the index is not Sequential.
    keyInBookmark_ = !plan().Sequential();
}

// Filters.

TskResult Cursor::SetFilter(std::span<const std::uint8_t> expression, std::int32_t timeoutMs,
                            bool contains)
{
    std::unique_ptr<CursorFilter> made;
    if (TskResult rc = CursorFilter::Make(expression, timeoutMs, contains, table_, made); rc != kOk)
        return rc;
    // The filter is replaced only after Make has succeeded, so an invalid expression keeps the old
    // filter and any paused scan.
    filter_ = std::move(made);
    viewChanged();
    return kOk;
}

TskResult Cursor::OverrideFilter(std::span<const std::uint8_t> expression, std::int32_t timeoutMs,
                                 bool contains)
{
    std::unique_ptr<CursorFilter> made;
    if (TskResult rc = CursorFilter::Make(expression, timeoutMs, contains, table_, made); rc != kOk)
        return rc;
    override_ = std::move(made);
    // filter_ stays as it is under the override; RestoreFilter drops only the override.
    overriding_ = true;
    viewChanged();
    return kOk;
}

TskResult Cursor::RestoreFilter()
{
    override_.reset();
    overriding_ = false;
    viewChanged();
    return kOk;
}

// Indexes and keys.

TskResult Cursor::SwitchToIndex(std::string_view name, std::int32_t number, bool keepPosition)
{
    // A non-empty name takes precedence over number; a negative result from the name lookup is
    // reported as kIndexNotFound.
    const std::int32_t target = name.empty() ? number : table_->dict->GetIndexFromName(name);
    if (target < 0 || target >= table_->dict->IndexCount())
        return kIndexNotFound;
    Row row;
    if (keepPosition) {
        // A gap or a sought key is a key in the old index, and it cannot be placed in the new one.
        if (state_ == CursorState::OnGap || state_ == CursorState::OnKey)
            return kNoCurrentRecord;
        if (state_ == CursorState::OnRecord) {
            bool found = false;
            // The record is read in the new index before anything changes, so any failure leaves
            // the cursor as it was.
            if (TskResult rc = db_.ReadRow(*table_, target, recno_, row, found); rc != kOk)
                return rc;
            if (!found)
                return kNoCurrentRecord;
        }
    }
    indexNo_ = target;
    rawKey_.assign(KeyLength(), 0);
    // Range bounds are keys of the old index, so they are dropped.
    range_ = KeyBounds();
    hasRange_ = false;
    viewChanged();
    if (keepPosition && state_ == CursorState::OnRecord)
        standOn(row);
    else if (keepPosition)
        standAtEnd(state_);
    else
        standAtEnd(CursorState::BeforeFirst);
    return kOk;
}

TskResult Cursor::searchKey(bool directKey, std::uint32_t fieldCount, std::uint32_t partialLength,
                            std::span<const std::uint8_t> key, std::string &encoded) const
{
    encoded.clear();
    if (plan().Sequential())
        return kNoAssociatedIndex;
    const std::uint32_t length = KeyLength();
    std::vector<std::uint8_t> raw(length, 0);
    if (directKey) {
        // A direct key must be exactly a raw key of the index. Otherwise a whole record is
        // expected, and its raw key is built with record number 0.
        if (key.size() != length)
            return kInvalidParameter;
        std::copy(key.begin(), key.end(), raw.begin());
    } else {
        if (key.size() != RecordLength())
            return kInvalidParameter;
        plan().BuildRawKey(key, 0, raw);
    }
    const int fields = plan().FieldCount();
    // fieldCount is capped at the index's field count; 0 means it was not given.
    int count =
        fieldCount > static_cast<std::uint32_t>(fields) ? fields : static_cast<int>(fieldCount);
    if (fieldCount == 0 && partialLength == 0) {
        // The raw key ends with one null bit per key field.
        const std::uint32_t nullBits = length - static_cast<std::uint32_t>((fields + 7) / 8);
        // count becomes one more than the last field whose bit is 0. Example: with 3 fields and
        // bits 0b110, count is 1; with bits 0b011, count is 3. If every bit is 1, count stays 0.
        for (int i = 0; i < fields; ++i)
            if (((raw[nullBits + static_cast<std::uint32_t>(i >> 3)] >> (i & 7)) & 1) == 0)
                count = i + 1;
    }
    encoded = plan().Encode(raw, count, partialLength);
    return kOk;
}

TskResult Cursor::SetRange(bool directKey, std::uint32_t fieldCount1, std::uint32_t partialLength1,
                           std::span<const std::uint8_t> key1, bool inclusive1,
                           std::uint32_t fieldCount2, std::uint32_t partialLength2,
                           std::span<const std::uint8_t> key2, bool inclusive2)
{
    if (plan().Sequential())
        return kNoAssociatedIndex;
    // A start includes every key that begins with it, or only those beyond them; an end
    // includes every key that begins with it, or stops before them.
    KeyBounds bounds;
    bool nothing = false;
    if (!key1.empty()) {
        std::string start;
        if (TskResult rc = searchKey(directKey, fieldCount1, partialLength1, key1, start);
            rc != kOk)
            return rc;
        if (inclusive1) {
            if (!start.empty())
                bounds.lower = start;
        } else if (std::string beyond = PrefixSuccessor(start); !beyond.empty()) {
            bounds.lower = std::move(beyond);
        } else {
            nothing = true;
        }
    }
    if (!key2.empty()) {
        std::string stop;
        if (TskResult rc = searchKey(directKey, fieldCount2, partialLength2, key2, stop); rc != kOk)
            return rc;
        // An exclusive end stops at the first key that starts with it. An inclusive end stops
        // after all such keys, and has no upper bound if nothing follows them.
        if (!inclusive2) {
            if (stop.empty())
                nothing = true;
            else
                bounds.upper = std::move(stop);
        } else if (std::string beyond = PrefixSuccessor(stop); !beyond.empty()) {
            bounds.upper = std::move(beyond);
        }
    }
    if (nothing)
        bounds.lower = bounds.upper = std::string();
    range_ = std::move(bounds);
    hasRange_ = true;
    viewChanged();
    // A new range puts the cursor before its first key.
    standAtEnd(CursorState::BeforeFirst);
    return kOk;
}

TskResult Cursor::ResetRange()
{
    if (plan().Sequential())
        return kNoAssociatedIndex;
    // The position is left where it is.
    range_ = KeyBounds();
    hasRange_ = false;
    viewChanged();
    return kOk;
}

TskResult Cursor::SetToKey(KeySearch search, bool directKey, std::uint32_t fieldCount,
                           std::uint32_t partialLength, std::span<const std::uint8_t> key)
{
    if (search != KeySearch::Equal && search != KeySearch::Greater &&
        search != KeySearch::GreaterOrEqual)
        return kInvalidParameter;
    std::string wanted;
    if (TskResult rc = searchKey(directKey, fieldCount, partialLength, key, wanted); rc != kOk)
        return rc;
    // Equal first checks that some key within the range begins with the wanted one. Filters are
    // not consulted here, and a miss leaves the position unchanged.
    if (search == KeySearch::Equal) {
        KeyBounds bounds = KeyBounds::Prefix(wanted);
        if (hasRange_)
            bounds = bounds.Within(range_);
        const ScanVisitor any = [](std::int64_t, std::span<const std::uint8_t>,
                                   std::span<const std::uint8_t>) { return ScanStep::Take; };
        ScanEnd end;
        if (TskResult rc = ScanIndex(db_, *table_, indexNo_, SeekDirection::Next, true, {}, 0,
                                     bounds, any, end);
            rc != kOk)
            return rc;
        if (end.step != ScanStep::Take)
            return kRecordNotFound;
    }
    // Greater skips every key that begins with the wanted one. The cursor stands on the key, and
    // the next move walks from there.
    std::string at = search == KeySearch::Greater ? PrefixSuccessor(wanted) : wanted;
    if (search == KeySearch::Greater && at.empty()) {
        standAtEnd(CursorState::AfterLast); // nothing is greater
        return kOk;
    }
    standAtEnd(CursorState::OnKey);
    key_ = std::move(at);
    return kOk;
}

TskResult Cursor::RecordGetForKey(bool directKey, std::uint32_t fieldCount,
                                  std::uint32_t partialLength, std::span<const std::uint8_t> key,
                                  std::vector<std::uint8_t> *record, const Deadline &deadline)
{
    DeadlineScope scope(db_.Sql(), deadline);
    std::string wanted;
    if (TskResult rc = searchKey(directKey, fieldCount, partialLength, key, wanted); rc != kOk)
        return rc;
    KeyBounds bounds = KeyBounds::Prefix(wanted);
    if (hasRange_)
        bounds = bounds.Within(range_);
    // The arguments that make a repeat of this request the same search.
    std::vector<std::uint8_t> request;
    // Request bytes: 1 for directKey, 4 for fieldCount, 4 for partialLength, then the key. A
    // repeat with the same bytes takes up a paused search.
    AppendLE(request, directKey ? 1 : 0, 1);
    AppendLE(request, fieldCount, 4);
    AppendLE(request, partialLength, 4);
    request.insert(request.end(), key.begin(), key.end());

    const bool resuming = resumes(paused_, ScanKind::ForKey, request);
    const PausedScan from = paused_;
    paused_.valid = false;
    ScanEnd end;
    TskResult rc = resuming ? scan(SeekDirection::Next, false, from.lastKey, from.lastRecno, bounds,
                                   deadline, end, from.retry)
                            : scan(SeekDirection::Next, true, {}, 0, bounds, deadline, end);
    if (rc != kOk)
        return rc;
    // No row within the bounds passed the filters; the position is unchanged. No lock is taken on
    // a row that is found.
    if (end.step == ScanStep::Skip)
        return kRecordNotFound;
    if (end.step == ScanStep::Pause) {
        pause(ScanKind::ForKey, request, end);
        return kFilterTimedOut;
    }
    standOn(end.row);
    if (record != nullptr)
        *record = std::move(end.row.record);
    return kOk;
}

void Cursor::AdoptTable(std::shared_ptr<const TableInfo> table)
{
    std::int32_t index = 0;
    if (indexNo_ != 0)
        index = std::max(0, table->dict->GetIndexFromName(table_->dict->IndexName(indexNo_)));
    if (filter_)
        filter_ = filter_->For(table);
    if (override_)
        override_ = override_->For(table);
    table_ = std::move(table);
    indexNo_ = index;
    rawKey_.assign(KeyLength(), 0);
    range_ = KeyBounds();
    hasRange_ = false;
    viewChanged();
    Row row;
    bool found = false;
    // A current record that can still be read stays current, with its key in the new table.
    // Anything else, including a gap, goes back before the first record.
    if (state_ == CursorState::OnRecord &&
        db_.ReadRow(*table_, indexNo_, recno_, row, found) == kOk && found) {
        standOn(row);
        return;
    }
    standAtEnd(CursorState::BeforeFirst);
}

TskResult Cursor::ExtractKey(const std::vector<std::uint8_t> *record,
                             std::vector<std::uint8_t> &key) const
{
    key.assign(KeyLength(), 0);
    if (record == nullptr) {
        if (state_ != CursorState::OnRecord)
            return state_ == CursorState::OnGap ? kRecordDeleted : kNoCurrentRecord;
        // Without a record, the current raw key is returned, and a current record is required for
        // that.
        key = rawKey_;
        return kOk;
    }
    if (record->size() != RecordLength())
        return kInvalidParameter;
    plan().BuildRawKey(*record, 0, key);
    return kOk;
}

TskResult Cursor::GetBookmark(std::vector<std::uint8_t> &bookmark) const
{
    bookmark.clear();
    // A sought key has no bookmark.
    if (state_ == CursorState::OnKey)
        return kNoCurrentRecord;
    bookmark.reserve(BookmarkSize());
    // Layout: magic at 0, index at 4, record number at 8 (8 bytes), table generation at 16, state
    // at 20, then the raw key when keyInBookmark_ is set. decodeBookmark reads the same offsets.
    AppendLE(bookmark, kBookmarkMagic, 4);
    AppendLE(bookmark, static_cast<std::uint32_t>(indexNo_), 4);
    AppendLE(bookmark, static_cast<std::uint64_t>(recno_), 8);
    AppendLE(bookmark, table_->generation, 4);
    AppendLE(bookmark, static_cast<std::uint32_t>(state_), 4);
    if (keyInBookmark_)
        bookmark.insert(bookmark.end(), rawKey_.begin(), rawKey_.end());
    return kOk;
}

bool Cursor::decodeBookmark(std::span<const std::uint8_t> bookmark, Position &pos) const
{
    if (bookmark.size() != BookmarkSize())
        return false;
    // A bookmark is refused if it was made for another index or under another table generation.
    if (LoadLE(bookmark.data() + 0, 4) != kBookmarkMagic ||
        LoadLE(bookmark.data() + 4, 4) != static_cast<std::uint32_t>(indexNo_) ||
        LoadLE(bookmark.data() + 16, 4) != table_->generation)
        return false;
    std::uint64_t state = LoadLE(bookmark.data() + 20, 4);
    // Any state value numerically above OnGap's is refused.
    if (state > static_cast<std::uint32_t>(CursorState::OnGap))
        return false;
    pos.state = static_cast<CursorState>(state);
    pos.recno = static_cast<std::int64_t>(LoadLE(bookmark.data() + 8, 8));
    if (keyInBookmark_) {
        pos.rawKey.assign(bookmark.begin() + kBookmarkHeadSize, bookmark.end());
    } else {
        // The record-number order's raw key is the record number itself.
        pos.rawKey.clear();
        AppendLE(pos.rawKey, static_cast<std::uint64_t>(pos.recno), 8);
    }
    // The end positions carry no record: the number and keys are zeroed whatever the bookmark
    // held.
    if (rankOf(pos.state) != 1) {
        pos.recno = 0;
        pos.key.clear();
        std::fill(pos.rawKey.begin(), pos.rawKey.end(), 0);
        return true;
    }
    // A place among the records must have a positive record number.
    if (pos.recno <= 0)
        return false;
    pos.key = plan().Sequential() ? std::string() : plan().EncodeFull(pos.rawKey);
    return true;
}

TskResult Cursor::SetToBookmark(std::span<const std::uint8_t> bookmark)
{
    Position pos;
    if (!decodeBookmark(bookmark, pos))
        return kInvalidParameter;
    if (rankOf(pos.state) != 1) {
        standAtEnd(pos.state);
        return kOk;
    }
    if (pos.state == CursorState::OnRecord) {
        Row row;
        bool found = false;
        TskResult rc = db_.ReadRow(*table_, indexNo_, pos.recno, row, found);
        if (rc != kOk)
            return rc;
        if (found) {
            // The record as it is now: it may have moved in the index since the bookmark.
            standOn(row);
            return kOk;
        }
    }
    // A record that is gone, or a bookmark taken on a gap, leaves the cursor on the gap at the
    // bookmarked place, and every tracked lock is released.
    state_ = CursorState::OnGap;
    recno_ = pos.recno;
    key_ = std::move(pos.key);
    rawKey_ = std::move(pos.rawKey);
    releaseOtherLocks(0);
    return kOk;
}

TskResult Cursor::CompareBookmarks(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                                   std::int32_t &result) const
{
    result = 0;
    Position pa, pb;
    if (!decodeBookmark(a, pa) || !decodeBookmark(b, pb))
        return kInvalidParameter;
    // Different ranks decide at once. Two bookmarks at the same end compare equal.
    int ra = rankOf(pa.state), rb = rankOf(pb.state);
    if (ra != rb) {
        result = ra < rb ? -1 : 1;
        return kOk;
    }
    if (ra != 1)
        return kOk;
    // Ties on key are broken by record number. Example: same key, records 5 and 9, gives -1. The
    // comparison uses the keys stored in the bookmarks, not the records as they are now.
    int c = pa.key.compare(pb.key);
    if (c == 0)
        c = pa.recno < pb.recno ? -1 : (pa.recno > pb.recno ? 1 : 0);
    result = c < 0 ? -1 : (c > 0 ? 1 : 0);
    return kOk;
}

TskResult Cursor::GetRecordCount(std::uint32_t &count, const Deadline &deadline, bool slices)
{
    // The records the cursor delivers: those within its range that pass its filters.
    std::int64_t n = 0;
    TskResult rc = kOk;
    if (filtered()) {
        DeadlineScope scope(db_.Sql(), deadline);
        // A count in slices takes the cursor's paused scan, a count to the end leaves it. The
        // tally goes on only while the table is as it was when the count began (its version,
        // read before this slice's snapshot, unchanged): a count answered is the count of one
        // state of the table, never a sum over several.
        const std::uint64_t version = db_.Sql().Versions().Of(table_->tid);
        const bool resuming =
            slices && resumes(paused_, ScanKind::Count, {}) && paused_.version == version;
        const PausedScan from = paused_;
        // Only a count in slices clears paused_, so a count to the end leaves a paused move or
        // search intact.
        if (slices)
            paused_.valid = false;
        if (resuming)
            n = from.counted;
        // A count to the end has no time but the server's stop.
        ScanJudge judge(*this, deadline, resuming && from.retry, slices);
        bool within = false;
        // Each record is counted before the time is looked at: a paused count goes on after it
        // (or at it, when its judgement was cut short).
        const ScanVisitor visit = [&](std::int64_t, std::span<const std::uint8_t> record,
                                      std::span<const std::uint8_t>) {
            // A passing record is counted before the time is checked, so a pause comes after it. A
            // cut-short record is not counted; it is judged again on the retry.
            switch (judge(record)) {
            case CursorFilter::Verdict::Passes:
                ++n;
                break;
            case CursorFilter::Verdict::Stopped:
                within = true;
                return ScanStep::Pause;
            default:
                break;
            }
            return judge.TimeUp() ? ScanStep::Pause : ScanStep::Skip;
        };
        const KeyBounds bounds = hasRange_ ? range_ : KeyBounds();
        ScanEnd end;
        rc = resuming ? ScanIndex(db_, *table_, indexNo_, SeekDirection::Next, false, from.lastKey,
                                  from.lastRecno, bounds, visit, end)
                      : ScanIndex(db_, *table_, indexNo_, SeekDirection::Next, true, std::string(),
                                  0, bounds, visit, end);
        if (rc == kOk && end.step == ScanStep::Pause) {
            // (A count to the end pauses only when the server stops: its answer hardly matters.)
            if (slices) {
                end.within = within;
                pause(ScanKind::Count, {}, end);
                // counted and version are set after pause(), which fills in the other fields.
                paused_.counted = n;
                paused_.version = version;
            }
            count = 0;
            return kFilterTimedOut;
        }
    } else if (hasRange_) {
        // Without filters, the rows within the range are counted through the index, or the whole
        // table is counted when there is no range.
        rc = CountIndexRows(db_, *table_, indexNo_, range_, n);
    } else {
        rc = db_.CountRows(*table_, n);
    }
    // The count is clamped into 32 bits. Example: 5,000,000,000 records are reported as
    // 4,294,967,295.
    count = static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 0, 0xFFFFFFFF));
    return rc;
}

TskResult Cursor::GetAutoInc(std::uint32_t &value)
{
    return db_.GetAutoInc(*table_, value);
}

TskResult Cursor::SetAutoInc(std::uint32_t value, const Deadline &deadline)
{
    if (TskResult rc = checkWritable(); rc != kOk)
        return rc;
    return db_.SetAutoInc(*table_, value, deadline);
}

TskResult Cursor::TableLockAcquire(LockType type, const Deadline &deadline)
{
    if (type != LockType::Read && type != LockType::Write)
        return kInvalidParameter;
    if (type == LockType::Write && checkWritable() != kOk)
        return kReadOnly;
    // A table lock is requested with this cursor and the database's transaction holder, rather
    // than the requester that RequesterFor builds for record locks.
    return db_.Locks().LockTable(lockKey(), type, Requester{holder_, db_.TransactionHolder()},
                                 deadline);
}

TskResult Cursor::TableLockRelease(LockType type)
{
    if (type != LockType::Read && type != LockType::Write)
        return kInvalidParameter;
    db_.Locks().UnlockTable(lockKey(), type, holder_);
    return kOk;
}

TskResult Cursor::TableIsLocked(LockType type, bool &locked)
{
    // This asks whether any holder has the table lock, not only this cursor.
    locked = db_.Locks().TableLocked(lockKey(), std::max(type, LockType::Read));
    return kOk;
}

} // namespace sk2server
