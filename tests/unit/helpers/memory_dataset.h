// A small dataset over an array of record images, driving the dataset framework the way a server
// cursor does: records fetched one at a time through GetRecord, bookmarks that are record
// identities, field values read from and written into record buffers, an OnFilterRecord filter
// tested in the filter state, BLOBs through streams. Used by the dataset tests.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "vcl/DB.h"

// Record buffer: the record image (per field: a has-value byte, then the native form; BLOB
// fields hold a 4-byte handle into the BLOB store), the calculated-fields area, a 4-byte
// bookmark (the record's identity) and the bookmark flag.
class MemoryDataSet : public TDataSet {
public:
    explicit MemoryDataSet(TComponent *owner = nullptr) : TDataSet(owner) {}

    // Counters the tests look at.
    int liveBuffers = 0;
    int closeBlobCalls = 0;
    int getRecordCalls = 0;
    // Set by a test to make one post fail: InternalPost resets it and raises "Post refused" after
    // the base InternalPost runs but before the image is stored, so the records are unchanged and
    // the next post goes through.
    bool failNextPost = false;
    // The next open fails once its fields are made and bound, its cursor given up again.
    bool failNextOpen = false;
    // Read only by GetCanModify, which reports the dataset as modifiable while this is false.
    bool readOnly = false;

    // Adds a record (the dataset must be open); Values in field-definition order.
    void AddRow(const std::vector<Variant> &values) { AppendRecord(values); }
    // Counts every stored record whatever the filter says, unlike GetRecordCount, which counts
    // only the records Accepts lets through.
    std::int32_t StoredCount() const { return static_cast<std::int32_t>(records_.size()); }
    // Puts the cursor on record Index behind the window's back, as a scan of the records does;
    // the framework is told that its cursor position is no longer known.
    void MoveCursorAway(std::int32_t index)
    {
        // The index is not checked, so -1 and StoredCount() stand for the cracks before the first
        // and after the last record, as cursor_ does elsewhere.
        cursor_ = index;
        CursorPosChanged();
    }
    // The identity of the record the cursor stands on (-1 at a crack).
    std::int32_t CursorId() const
    {
        // Out of range means a crack: for example, after InternalLast, cursor_ equals
        // StoredCount() and this gives -1.
        return cursor_ >= 0 && cursor_ < StoredCount()
                   ? records_[static_cast<std::size_t>(cursor_)].id
                   : -1;
    }
    using TDataSet::BufferCount;
    using TDataSet::BufferedRecordCount;
    using TDataSet::CalcBuffer;
    using TDataSet::TempBuffer;

    // Returns false when no buffer applies in the current state or the slot's has-value byte is 0.
    // A null Buffer only asks whether a value exists; otherwise DataSize() bytes after the
    // has-value byte are copied out.
    bool GetFieldData(TField *field, void *buffer) override
    {
        TRecordBuffer rec = ActiveRecordBuffer();
        if (!rec)
            return false;
        const std::uint8_t *slot = Slot(field, rec);
        if (!slot || slot[0] == 0)
            return false;
        if (buffer && field->DataSize() > 0)
            std::memcpy(buffer, slot + 1, static_cast<std::size_t>(field->DataSize()));
        return true;
    }

    // Writes are allowed only in the edit, insert, set-key, calc-fields and filter states. The
    // read-only check is skipped in dsSetKey so key values can be filled in for read-only data
    // fields.
    void SetFieldData(TField *field, const void *buffer) override
    {
        TDataSetState state = State();
        if (state != dsEdit && state != dsInsert && state != dsSetKey && state != dsCalcFields &&
            state != dsFilter)
            DatabaseError("Not in edit mode", this);
        TRecordBuffer rec = ActiveRecordBuffer();
        if (!rec)
            DatabaseError("No active buffer", this);
        if (field->FieldKind() == fkData && field->ReadOnly() && state != dsSetKey)
            DatabaseError("Field is read-only", this);
        field->Validate(buffer);
        std::uint8_t *slot = Slot(field, rec);
        // The has-value byte and the whole native area are zeroed first, so a null Buffer leaves
        // the field null and no bytes of an older value survive.
        std::memset(slot, 0, 1 + static_cast<std::size_t>(std::max(field->DataSize(), 0)));
        if (buffer) {
            slot[0] = 1;
            if (field->DataSize() > 0)
                std::memcpy(slot + 1, buffer, static_cast<std::size_t>(field->DataSize()));
        }
        // Calc-fields and filter writes fill scratch buffers, so no deFieldChange goes out for
        // them.
        if (state != dsCalcFields && state != dsFilter)
            DataEvent(deFieldChange, reinterpret_cast<std::intptr_t>(field));
    }

    std::unique_ptr<TStream> CreateBlobStream(TField *field, TBlobStreamMode mode) override
    {
        return std::make_unique<BlobStream>(this, field, mode);
    }
    // Only counts calls; a BLOB stream's own destructor stores what it wrote.
    void CloseBlob(TField *) override { ++closeBlobCalls; }

    // When the dataset is active, browse mode is checked before the flag changes, and First()
    // re-reads the window from the start under the new filter. When it is inactive, only the flags
    // are set.
    void SetFiltered(bool value) override
    {
        if (Active()) {
            CheckBrowseMode();
            filtering_ = value;
            TDataSet::SetFiltered(value);
            First();
        } else {
            filtering_ = value;
            TDataSet::SetFiltered(value);
        }
    }

    bool BookmarkValid(const TBookmark &bookmark) override
    {
        // A bookmark is valid only if it is exactly 4 bytes and its record still exists, so the
        // bookmark of a deleted record is rejected.
        return bookmark.size() == 4 && IndexOfId(IdOf(bookmark.data())) >= 0;
    }
    std::int32_t CompareBookmarks(const TBookmark &a, const TBookmark &b) override
    {
        // Empty bookmarks sort after non-empty ones, and two empty bookmarks compare equal.
        if (a.empty() || b.empty())
            return a.empty() && b.empty() ? 0 : (a.empty() ? 1 : -1);
        // Compared by present storage position, not by id. With ids 1, 3, 2 stored in that order,
        // the bookmark of id 3 compares less than that of id 2.
        std::int32_t ia = IndexOfId(IdOf(a.data())), ib = IndexOfId(IdOf(b.data()));
        return ia < ib ? -1 : ia > ib ? 1 : 0;
    }

protected:
    // Works on a private copy of the BLOB. If the copy was modified, the destructor appends it to
    // blobs_ as a new entry and writes the new handle into the record slot. Older entries are
    // never overwritten, so a stored record image that still holds an old handle keeps its old
    // content.
    class BlobStream : public TStream {
    public:
        BlobStream(MemoryDataSet *dataSet, TField *field, TBlobStreamMode mode)
            : dataSet_(dataSet), field_(field), mode_(mode)
        {
            // Only bmRead may open outside the edit and insert states.
            if (mode != bmRead && dataSet->State() != dsEdit && dataSet->State() != dsInsert)
                DatabaseError("Not editing", dataSet);
            TRecordBuffer rec = dataSet->ActiveRecordBuffer();
            slot_ = rec ? dataSet->Slot(field, rec) : nullptr;
            // With bmWrite the stream counts as modified even if nothing is written. Destroying it
            // stores empty content and clears the has-value byte, which makes the field null.
            if (mode == bmWrite)
                modified_ = true; // the content starts empty
            else if (slot_ && slot_[0])
                content_ = dataSet->blobs_[Handle()];
        }
        ~BlobStream() override
        {
            if (!modified_ || !slot_)
                return;
            dataSet_->blobs_.push_back(content_);
            auto handle = static_cast<std::int32_t>(dataSet_->blobs_.size() - 1);
            // Empty content clears the has-value byte, but the new handle is still written.
            slot_[0] = content_.empty() ? 0 : 1;
            std::memcpy(slot_ + 1, &handle, 4);
            static_cast<TBlobField *>(field_)->SetModified(true);
            dataSet_->DataEvent(deFieldChange, reinterpret_cast<std::intptr_t>(field_));
        }
        std::int32_t Read(void *buffer, std::int32_t count) override
        {
            // Reads at most what lies between the position and the end; a position at or past the
            // end reads 0 bytes.
            auto n = static_cast<std::int32_t>(std::min<std::int64_t>(
                count, static_cast<std::int64_t>(content_.size()) - position_));
            if (n <= 0)
                return 0;
            std::memcpy(buffer, content_.data() + position_, static_cast<std::size_t>(n));
            position_ += n;
            return n;
        }
        std::int32_t Write(const void *buffer, std::int32_t count) override
        {
            if (mode_ == bmRead)
                return 0;
            // Writing past the end grows the string with zero bytes. For example, with 3 bytes of
            // content, Seek(5, soBeginning) and then Write of 2 bytes gives 7 bytes, where bytes 3
            // and 4 are zero.
            auto end = static_cast<std::size_t>(position_ + count);
            if (end > content_.size())
                content_.resize(end);
            std::memcpy(content_.data() + position_, buffer, static_cast<std::size_t>(count));
            position_ += count;
            modified_ = true;
            return count;
        }
        std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override
        {
            std::int64_t base = origin == soBeginning ? 0
                                : origin == soCurrent ? position_
                                                      : static_cast<std::int64_t>(content_.size());
            // Clamped at 0 from below only; seeking past the end is allowed and shows up in Read
            // and Write.
            position_ = std::max<std::int64_t>(0, base + offset);
            return position_;
        }

    private:
        // The handle is the 4 bytes after the slot's has-value byte, an index into blobs_.
        std::size_t Handle() const
        {
            std::int32_t handle = 0;
            std::memcpy(&handle, slot_ + 1, 4);
            return static_cast<std::size_t>(handle);
        }
        MemoryDataSet *dataSet_;
        TField *field_;
        TBlobStreamMode mode_;
        std::uint8_t *slot_ = nullptr;
        std::string content_;
        std::int64_t position_ = 0;
        bool modified_ = false;
    };

    TRecordBuffer AllocRecordBuffer() override
    {
        ++liveBuffers;
        // Zero-filled and sized bufferSize_, which InternalOpen sets. liveBuffers rises and falls
        // with FreeRecordBuffer, so a test can see buffers left unfreed.
        return new std::uint8_t[static_cast<std::size_t>(bufferSize_)]();
    }
    void FreeRecordBuffer(TRecordBuffer &buffer) override
    {
        --liveBuffers;
        delete[] buffer;
        buffer = nullptr;
    }

    // cursor_ runs from -1, before the first record, to StoredCount(), after the last. gmNext and
    // gmPrior step over records that Accepts rejects and, at the end, leave cursor_ on the crack
    // they ran into.
    TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) override
    {
        ++getRecordCalls;
        std::int32_t count = StoredCount();
        switch (mode) {
        case gmNext: {
            // Example: cursor_ is -1, there are 3 records and record 0 is rejected, so pos goes
            // from 0 to 1 and cursor_ becomes 1.
            std::int32_t pos = std::max(cursor_ + 1, 0);
            while (pos < count && !Accepts(pos))
                ++pos;
            if (pos >= count) {
                cursor_ = count;
                return grEOF;
            }
            cursor_ = pos;
            break;
        }
        case gmPrior: {
            // From the crack after the end, or beyond it, the search starts at the last record.
            std::int32_t pos = std::min(cursor_ - 1, count - 1);
            while (pos >= 0 && !Accepts(pos))
                --pos;
            if (pos < 0) {
                cursor_ = -1;
                return grBOF;
            }
            cursor_ = pos;
            break;
        }
        case gmCurrent:
            // The current record fails on a crack or when the filter now rejects it; with doCheck
            // set this raises an error instead of returning grError.
            if (cursor_ < 0 || cursor_ >= count || !Accepts(cursor_)) {
                if (doCheck)
                    DatabaseError("No current record", this);
                return grError;
            }
            break;
        }
        // Calculated fields are computed on the freshly filled buffer, so they always match the
        // fetched image.
        Fill(buffer, cursor_);
        GetCalcFields(buffer);
        return grOK;
    }

    std::int32_t GetRecordSize() override { return recordSize_; }
    bool IsCursorOpen() override { return open_; }

    void InternalOpen() override
    {
        open_ = true; // the cursor exists from here on, as a server cursor would
        recordSize_ = 0;
        offsets_.clear();
        // Slots follow the FieldDefs order, each taking 1 has-value byte plus SlotSize. For
        // example, two BLOB fields get offsets 0 and 5, giving a record size of 10.
        for (std::int32_t i = 0; i < FieldDefs().Count(); ++i) {
            TFieldDef *def = FieldDefs()[i];
            offsets_[def->FieldNo()] = recordSize_;
            recordSize_ += 1 + SlotSize(def->DataType(), def->Size());
        }
        if (DefaultFields())
            CreateFields();
        BindFields(true);
        if (failNextOpen) {
            failNextOpen = false;
            open_ = false;
            DatabaseError("Open refused", this);
        }
        // Buffer layout: the image (recordSize_), the calc area, a 4-byte bookmark, then 1 flag
        // byte. With recordSize_ 10 and no calc fields, bufferSize_ is 15, the bookmark sits at 10
        // and the flag at 14.
        SetBookmarkSize(4);
        bufferSize_ = recordSize_ + CalcFieldsSize() + 4 + 1;
        cursor_ = -1;
    }
    void InternalClose() override
    {
        // Only fields are released; records_ and blobs_ survive a close and are there again on the
        // next open.
        BindFields(false);
        if (DefaultFields())
            DestroyFields();
        open_ = false;
    }

    // Both put the cursor on a crack, so the framework's next gmNext or gmPrior lands on the first
    // or last accepted record.
    void InternalFirst() override { cursor_ = -1; }
    void InternalLast() override { cursor_ = StoredCount(); }
    void InternalSetToRecord(TRecordBuffer buffer) override
    {
        InternalGotoBookmark(buffer + BookmarkOffset());
    }
    void InternalGotoBookmark(const void *bookmark) override
    {
        // A null bookmark or an id no longer stored raises an error, so the cursor never moves
        // onto a missing record.
        std::int32_t index = bookmark ? IndexOfId(IdOf(bookmark)) : -1;
        if (index < 0)
            DatabaseError("Bookmark not found", this);
        cursor_ = index;
    }
    void InternalInitRecord(TRecordBuffer buffer) override
    {
        // Only the image is cleared; the calc area and the bookmark bytes are left as they were.
        std::memset(buffer, 0, static_cast<std::size_t>(recordSize_));
    }
    void InternalEdit() override
    {
        if (cursor_ < 0 || cursor_ >= StoredCount())
            DatabaseError("No current record", this);
        // Editing starts from the stored image, not from whatever the active buffer held.
        Fill(ActiveBuffer(), cursor_);
    }
    void InternalPost() override
    {
        TDataSet::InternalPost();
        if (failNextPost) {
            failNextPost = false;
            DatabaseError("Post refused", this);
        }
        TRecordBuffer rec = ActiveBuffer();
        std::vector<std::uint8_t> image(rec, rec + recordSize_);
        // An edit replaces the image in place and keeps the record's id, so its bookmark stays the
        // same.
        if (State() == dsEdit) {
            records_[static_cast<std::size_t>(cursor_)].image = image;
            return;
        }
        std::int32_t at = StoredCount();
        // An insert goes before the record whose bookmark the buffer carries (bfInserted), at the
        // front for bfBOF, and otherwise at the end. With ids 1 and 2 stored, inserting with the
        // bookmark of id 2 gives the order 1, 3, 2; ids come from nextId_ and are never reused.
        if (GetBookmarkFlag(rec) == bfInserted) {
            std::int32_t before = IndexOfId(IdOf(rec + BookmarkOffset()));
            if (before >= 0)
                at = before;
        } else if (GetBookmarkFlag(rec) == bfBOF) {
            at = 0;
        }
        records_.insert(records_.begin() + at, Record{nextId_++, image});
        cursor_ = at;
    }
    void InternalDelete() override
    {
        // Deleting the last record leaves the cursor on the crack after the end.
        records_.erase(records_.begin() + cursor_);
        if (cursor_ >= StoredCount())
            cursor_ = StoredCount();
    }

    void GetBookmarkData(TRecordBuffer buffer, void *data) override
    {
        std::memcpy(data, buffer + BookmarkOffset(), 4);
    }
    void SetBookmarkData(TRecordBuffer buffer, const void *data) override
    {
        std::memcpy(buffer + BookmarkOffset(), data, 4);
    }
    TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) override
    {
        return static_cast<TBookmarkFlag>(buffer[BookmarkOffset() + 4]);
    }
    void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) override
    {
        buffer[BookmarkOffset() + 4] = flag;
    }
    void ClearCalcFields(TRecordBuffer buffer) override
    {
        std::memset(buffer + recordSize_, 0, static_cast<std::size_t>(CalcFieldsSize()));
    }
    bool GetCanModify() override { return !readOnly; }
    // Runs the filter over every stored record, so its cost grows with the whole store, not with
    // the window.
    std::int32_t GetRecordCount() override
    {
        std::int32_t n = 0;
        for (std::int32_t i = 0; i < StoredCount(); ++i)
            if (Accepts(i))
                ++n;
        return n;
    }
    std::int32_t GetRecNo() override
    {
        TRecordBuffer rec = ActiveBuffer();
        if (IsEmpty() || !rec)
            return -1;
        // The position is 1-based, in storage order, and ignores the filter.
        return IndexOfId(IdOf(rec + BookmarkOffset())) + 1;
    }
    bool FindRecord(bool restart, bool goForward) override
    {
        CheckBrowseMode();
        DoBeforeScroll();
        UpdateCursorPos();
        CursorPosChanged();
        bool wasFiltered = filtering_;
        // Forced on so OnFilterRecord decides the match even when Filtered is off. Without
        // restart, the search goes on from the position UpdateCursorPos synchronised.
        filtering_ = true;
        if (restart)
            cursor_ = goForward ? -1 : StoredCount();
        TGetResult result = GetRecord(TempBuffer(), goForward ? gmNext : gmPrior, false);
        filtering_ = wasFiltered;
        if (result != grOK)
            return false;
        // Done after filtering_ is restored, so the window is rebuilt around the found record
        // under the dataset's own filter setting.
        Resync(rmExact | rmCenter);
        DoAfterScroll();
        return true;
    }

private:
    struct Record {
        // The id doubles as the 4-byte bookmark and stays the same across inserts and deletes;
        // only its index changes.
        std::int32_t id;
        std::vector<std::uint8_t> image;
    };

    static std::int32_t SlotSize(TFieldType type, std::int32_t size)
    {
        return IsBlobType(type) ? 4 : NativeDataSize(type, size);
    }
    static std::int32_t IdOf(const void *bookmark)
    {
        std::int32_t id = 0;
        std::memcpy(&id, bookmark, 4);
        return id;
    }
    std::int32_t IndexOfId(std::int32_t id) const
    {
        for (std::size_t i = 0; i < records_.size(); ++i)
            if (records_[i].id == id)
                return static_cast<std::int32_t>(i);
        return -1;
    }
    // The bookmark sits after the image and the calc area; the flag byte follows it.
    std::int32_t BookmarkOffset() const { return recordSize_ + CalcFieldsSize(); }

    void Fill(TRecordBuffer buffer, std::int32_t index)
    {
        const Record &r = records_[static_cast<std::size_t>(index)];
        std::memcpy(buffer, r.image.data(), static_cast<std::size_t>(recordSize_));
        std::memcpy(buffer + BookmarkOffset(), &r.id, 4);
        // Each record filled from storage is marked bfCurrent, as opposed to a record being
        // inserted.
        buffer[BookmarkOffset() + 4] = bfCurrent;
    }

    // The buffer that field access reads and writes in the current state.
    TRecordBuffer ActiveRecordBuffer()
    {
        switch (State()) {
        case dsBrowse:
            // An empty dataset in browse mode gives no buffer, so field reads report no value.
            return IsEmpty() ? nullptr : ActiveBuffer();
        case dsEdit:
        case dsInsert:
            return ActiveBuffer();
        case dsCalcFields:
            return CalcBuffer();
        case dsFilter:
            return filterBuffer_;
        default:
            return nullptr;
        }
    }

    std::uint8_t *Slot(TField *field, TRecordBuffer rec)
    {
        // Data fields, which have positive field numbers, are found through offsets_, and an
        // unknown number gives null. All other fields live in the calc area at their Offset() past
        // the image.
        if (field->FieldNo() > 0) {
            auto it = offsets_.find(field->FieldNo());
            return it == offsets_.end() ? nullptr : rec + it->second;
        }
        return rec + recordSize_ + field->Offset();
    }

    // OnFilterRecord sees the candidate record through the filter state.
    bool Accepts(std::int32_t index)
    {
        // The candidate gets a full-size buffer, so the bookmark and calc offsets are valid while
        // the filter runs. The state and filterBuffer_ are restored even if the handler throws,
        // and the handler accepts unless it sets the flag to false.
        if (!filtering_ || !OnFilterRecord())
            return true;
        std::vector<std::uint8_t> candidate(static_cast<std::size_t>(bufferSize_), 0);
        Fill(candidate.data(), index);
        TDataSetState saved = SetTempState(dsFilter);
        filterBuffer_ = candidate.data();
        bool accept = true;
        try {
            OnFilterRecord()(this, accept);
        } catch (...) {
            filterBuffer_ = nullptr;
            RestoreState(saved);
            throw;
        }
        filterBuffer_ = nullptr;
        RestoreState(saved);
        return accept;
    }

    std::vector<Record> records_;
    // Append-only: an entry is added each time a modified BLOB stream closes and is never removed.
    std::vector<std::string> blobs_;
    std::map<std::int32_t, std::int32_t> offsets_; // field number -> offset in the image
    std::int32_t recordSize_ = 0;
    std::int32_t bufferSize_ = 0;
    std::int32_t cursor_ = -1;
    // Starts at 1 and only grows, so an id is never given to two records.
    std::int32_t nextId_ = 1;
    bool open_ = false;
    bool filtering_ = false;
    TRecordBuffer filterBuffer_ = nullptr;
};

// Records what a data link hears.
class RecordingLink : public TDataLink {
public:
    // The link's callbacks are appended in the order they arrive, one short string per call, for
    // tests to compare with an expected sequence.
    std::vector<std::string> events;

protected:
    void ActiveChanged() override { events.push_back(Active() ? "active" : "inactive"); }
    void EditingChanged() override { events.push_back(Editing() ? "editing" : "not editing"); }
    void DataSetChanged() override { events.push_back("changed"); }
    void DataSetScrolled(std::int32_t distance) override
    {
        events.push_back("scrolled " + std::to_string(distance));
    }
    void RecordChanged(TField *field) override
    {
        events.push_back(field ? "record " + field->FieldName() : "record");
    }
    void LayoutChanged() override { events.push_back("layout"); }
    void CheckBrowseMode() override { events.push_back("check"); }
    void UpdateData() override { events.push_back("update"); }
};
