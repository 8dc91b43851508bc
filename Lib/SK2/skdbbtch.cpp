// Reading and appending the records of a Skerry dataset in batches: one request carries as many
// records as fit into a batch, so that a pass over a large table, or a long run of appends,
// costs a request per batch instead of one or two per record.
#include <algorithm>
#include <cstring>
#include <vector>

#include "skdbdset.h"
#include "skmsgcat.h"

struct TskDataSet::BatchState {
    std::vector<std::uint8_t> records; // record images, recordSize_ bytes each
    std::uint32_t count = 0;           // records held
    std::uint32_t capacity = 0;        // records one batch carries; 0: one request each
    // Scanning: the next held record to show, and why the server stopped (0: it did not).
    bool scanning = false;
    std::uint32_t next = 0;
    TskResult stopped = 0;
    bool ended = false;
    // Appending.
    bool appending = false;
    std::int32_t failed = -1;
    std::uint32_t inFlight = 0; // records sent by SendBatch whose answer is still to come
};

namespace {

std::uint32_t BatchCapacity(std::uint32_t recordSize)
{
    return recordSize == 0 ? 0 : skcMaxBatchBytes / recordSize;
}

} // namespace

void TskDataSet::BatchStateFree::operator()(BatchState *state) const
{
    delete state;
}

TskDataSet::BatchState &TskDataSet::Batch()
{
    if (!batch_)
        batch_.reset(new BatchState);
    return *batch_;
}

bool TskDataSet::Scanning() const
{
    return batch_ && batch_->scanning;
}

bool TskDataSet::BatchAppending() const
{
    return batch_ && batch_->appending;
}

// ---- Scanning ---------------------------------------------------------------------------------

void TskDataSet::BeginScan()
{
    CheckActive();
    if (Scanning() || BatchAppending())
        DatabaseError("A pass over the records is already running", this);
    CheckBrowseMode();
    // The buffers are read afresh first: a table that had no records may have some now.
    First();
    DisableControls();
    BatchState &batch = Batch();
    batch.scanning = true;
    batch.records.clear();
    batch.count = batch.next = 0;
    batch.stopped = 0;
    batch.ended = IsEmpty();
    batch.capacity = BatchCapacity(recordSize_);
    try {
        // The pass reads the cursor from its beginning; the buffered records no longer say
        // where it stands.
        CursorPosChanged();
        if (!batch.ended)
            InternalFirst();
    } catch (...) {
        EndScan();
        throw;
    }
}

bool TskDataSet::ScanNext()
{
    if (!Scanning())
        DatabaseError("No pass over the records is running", this);
    BatchState &batch = *batch_;
    TRecordBuffer buffer = ActiveBuffer();
    for (;;) {
        if (batch.next < batch.count) {
            std::memcpy(buffer, batch.records.data() + std::size_t{batch.next} * recordSize_,
                        recordSize_);
            ++batch.next;
            if (!RecordMatchesClientFilters(buffer))
                continue;
            GetCalcFields(buffer);
            return true;
        }
        if (batch.stopped != 0) {
            // The records that came before the server stopped have been shown.
            const TskResult rc = batch.stopped;
            batch.stopped = 0;
            batch.ended = true;
            if (rc != skerrAtEnd)
                Check(rc);
        }
        if (batch.ended)
            return false;
        batch.next = batch.count = 0;
        if (batch.capacity == 0) {
            // A record too long for a batch comes on its own.
            const TskResult rc = GetNextRecordFiltered(buffer);
            if (rc != 0) {
                batch.stopped = rc;
                continue;
            }
            GetCalcFields(buffer);
            return true;
        }
        batch.records.resize(std::size_t{batch.capacity} * recordSize_);
        std::uint32_t received = 0;
        TskResult stopped = 0;
        Check(ServerEngine()->RecordGetBatch(cursorID_, batch.capacity, recordSize_, received,
                                             batch.records.data(), stopped));
        batch.count = std::min(received, batch.capacity);
        // A server filter that ran out of time resumes where it stopped, unless the handler
        // cancels the fetch.
        if (stopped == skerrServerFilterTimeout && !DoServerFilterTimeout())
            stopped = 0;
        batch.stopped = stopped;
        if (batch.count == 0 && stopped == 0 && received == 0)
            batch.stopped = skerrAtEnd;
    }
}

void TskDataSet::EndScan()
{
    if (!Scanning())
        return;
    batch_->scanning = false;
    batch_->records.clear();
    batch_->records.shrink_to_fit();
    batch_->count = batch_->next = 0;
    Steps steps;
    steps.Run([this] {
        CursorPosChanged();
        if (Active())
            First();
    });
    EnableControls();
    steps.Finish();
}

// ---- Appending --------------------------------------------------------------------------------

void TskDataSet::BeginBatchAppend()
{
    if (Scanning() || BatchAppending())
        DatabaseError("Records are already being read or appended in batches", this);
    Append();
    BatchState &batch = Batch();
    batch.appending = true;
    batch.records.clear();
    batch.count = 0;
    batch.failed = -1;
    batch.inFlight = 0;
    batch.capacity = BatchCapacity(recordSize_);
}

bool TskDataSet::PostToBatch()
{
    if (!BatchAppending() || State() != dsInsert)
        DatabaseError("No records are being appended in batches", this);
    BatchState &batch = *batch_;
    UpdateRecord();
    DoBeforePost();
    // The framework's checks of a post (fields that must have a value).
    TDataSet::InternalPost();
    TRecordBuffer buffer = ActiveBuffer();
    if (batch.capacity == 0) {
        batch.failed = 0;
        InsertUnlocked(buffer);
        batch.failed = -1;
    } else {
        batch.records.insert(batch.records.end(), buffer, buffer + recordSize_);
        ++batch.count;
    }
    // BLOBs written for the record are let go; their new content waits for the record.
    FreeFieldBuffers();
    InitRecord(buffer);
    SetBookmarkFlag(buffer, bfEOF);
    DoOnNewRecord();
    SetModified(false);
    return batch.capacity != 0 && batch.count >= batch.capacity;
}

std::int32_t TskDataSet::BatchCount() const
{
    return batch_ ? static_cast<std::int32_t>(batch_->count) : 0;
}

std::int32_t TskDataSet::FailedBatchRecord() const
{
    return batch_ ? batch_->failed : -1;
}

void TskDataSet::checkBatch(TskResult rc, const std::vector<TskResult> &results,
                            std::uint32_t before)
{
    if (rc == 0)
        return;
    const auto refused =
        std::find_if(results.begin(), results.end(), [](TskResult r) { return r != 0; });
    if (refused != results.end())
        batch_->failed = static_cast<std::int32_t>(before + (refused - results.begin()));
    Check(rc);
}

std::uint32_t TskDataSet::receiveBatch(bool refusals)
{
    BatchState &batch = *batch_;
    const std::uint32_t count = batch.inFlight;
    if (count == 0)
        return 0;
    batch.inFlight = 0;
    std::vector<TskResult> results(count, 0);
    const TskResult rc = ServerEngine()->RecordInsertBatchResult(cursorID_, count, results.data());
    if (refusals)
        checkBatch(rc, results, 0);
    return rc == 0 ? count : 0;
}

void TskDataSet::sendQueued(std::uint32_t before)
{
    BatchState &batch = *batch_;
    if (batch.count == 0)
        return;
    std::vector<TskResult> results(batch.count, 0);
    const TskResult rc = ServerEngine()->RecordInsertBatch(cursorID_, batch.count, recordSize_,
                                                           batch.records.data(), results.data());
    batch.records.clear();
    batch.count = 0;
    checkBatch(rc, results, before);
}

void TskDataSet::FlushBatch()
{
    if (!BatchAppending())
        DatabaseError("No records are being appended in batches", this);
    batch_->failed = -1;
    sendQueued(receiveBatch(true));
}

std::uint32_t TskDataSet::SendBatch()
{
    if (!BatchAppending())
        DatabaseError("No records are being appended in batches", this);
    BatchState &batch = *batch_;
    batch.failed = -1;
    const std::uint32_t stored = receiveBatch(true);
    const std::uint32_t count = batch.count;
    if (count == 0)
        return stored;
    bool sent = false;
    Check(ServerEngine()->RecordInsertBatchSend(cursorID_, count, recordSize_, batch.records.data(),
                                                sent));
    if (!sent) {
        sendQueued(stored);
        return stored + count;
    }
    batch.inFlight = count;
    batch.records.clear();
    batch.count = 0;
    return stored;
}

void TskDataSet::EndBatchAppend(bool send)
{
    if (!BatchAppending())
        return;
    Steps steps;
    if (send)
        steps.Run([this] { FlushBatch(); });
    else
        steps.Run([this] { receiveBatch(false); }); // the answer goes, refused or not
    batch_->appending = false;
    batch_->records.clear();
    batch_->records.shrink_to_fit();
    batch_->count = 0;
    // The record begun last was never filled: the insert ends without it.
    steps.Run([this] { Cancel(); });
    steps.Finish();
}
