// The in-memory table: records, their order, the master link, and the dataset framework's record
// buffers over them.
#include "memtable/MemTable.h"

#include <algorithm>
#include <cstring>

#include "win/CodePage.h"

namespace {

// Record buffer: the record image, the calculated-fields area, the record's identity (4 bytes)
// and the bookmark flag (1 byte).
constexpr std::int32_t kIdSize = 4;

// The only field types InternalOpen accepts; it refuses to open over any other type. A memo gets
// just a has-value byte in the record image, and its text is kept in Record::memos.
bool Holds(TFieldType type)
{
    return type == ftString || type == ftSmallint || type == ftInteger || type == ftBoolean ||
           type == ftMemo;
}

// Copies with memcpy rather than casting the pointer, so a value can be read from any offset in
// the image, aligned or not, in the machine's own byte order.
template <class T> T Load(const std::uint8_t *p)
{
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Compares two has-value slots of one type: null first, then by value.
int CompareSlots(TFieldType type, const std::uint8_t *a, const std::uint8_t *b,
                 bool caseInsensitive)
{
    // Byte 0 of a slot is its has-value flag. Two nulls give 0; a null against a value gives -1
    // when it is on the left and 1 when it is on the right, so nulls sort before every value.
    if (a[0] == 0 || b[0] == 0)
        return (a[0] != 0) - (b[0] != 0);
    const std::uint8_t *x = a + 1;
    const std::uint8_t *y = b + 1;
    // Brings each case to -1, 0 or 1. For text, only the sign of the comparison function's result
    // is used.
    auto order = [](auto p, auto q) { return p < q ? -1 : (p > q ? 1 : 0); };
    switch (type) {
    case ftString: {
        auto *s = reinterpret_cast<const char *>(x);
        auto *t = reinterpret_cast<const char *>(y);
        int result = caseInsensitive ? AnsiCompareText(s, t) : AnsiCompareStr(s, t);
        return order(result, 0);
    }
    case ftSmallint:
        return order(Load<std::int16_t>(x), Load<std::int16_t>(y));
    case ftInteger:
        return order(Load<std::int32_t>(x), Load<std::int32_t>(y));
    case ftBoolean:
        // A Boolean is held in 16 bits; any nonzero value counts as true, and false sorts before
        // true.
        return order(Load<std::uint16_t>(x) != 0, Load<std::uint16_t>(y) != 0);
    // Memos compare equal here, but KeyPartsOf refuses them as key fields, so neither the sort nor
    // the master match passes one in.
    default:
        return 0;
    }
}

// Splits on ";", trims spaces and drops empty parts. For example " A; B;;C " gives A, B, C, and an
// empty string gives no names. The "<=" also reads the part after the last ";", even when that
// part is empty.
std::vector<std::string> SplitNames(const std::string &names)
{
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start <= names.size()) {
        std::size_t end = names.find(';', start);
        if (end == std::string::npos)
            end = names.size();
        std::string part = names.substr(start, end - start);
        // A part of only spaces makes find_first_not_of return npos, so the whole part is erased
        // and then skipped as empty.
        part.erase(0, part.find_first_not_of(' '));
        part.erase(part.find_last_not_of(' ') + 1);
        if (!part.empty())
            result.push_back(part);
        start = end + 1;
    }
    return result;
}

} // namespace

// =============================================================================================
// The stream over a memo of the active record

class TkbmMemTable::BlobStream : public TStream {
public:
    // Picks the stream's starting content. Write mode starts empty; otherwise a memo already
    // written during this edit wins; otherwise the stored record's memo is used.
    BlobStream(TkbmMemTable *table, TField *field, TBlobStreamMode mode)
        : table_(table), field_(field), mode_(mode)
    {
        const Slot *slot = table->SlotOf(field);
        if (!slot || slot->memo < 0)
            DatabaseErrorFmt("Field '%s' is not a memo field", {field->DisplayName()}, table);
        memo_ = slot->memo;
        TDataSetState state = table->State();
        editing_ = state == dsEdit || state == dsInsert;
        // Read mode is allowed in any state; writing or resizing needs an edit or insert.
        if (mode != bmRead && !editing_)
            DatabaseError("Dataset not in edit or insert mode", table);
        if (mode == bmWrite) {
            // Marking it modified means that even a stream that writes nothing clears the memo
            // when it is destroyed.
            modified_ = true; // a write starts from nothing
            return;
        }
        // A memo written by an earlier stream in the same edit has not been posted yet, so it is
        // read from pendingMemos_, not from the record.
        auto pending = table->pendingMemos_.find(memo_);
        if (editing_ && pending != table->pendingMemos_.end()) {
            content_ = pending->second;
            return;
        }
        TRecordBuffer buffer = table->FieldBuffer();
        // Only a buffer flagged bfCurrent holds the identity of a posted record. A record being
        // inserted has none, so its memo starts empty.
        if (buffer && table->GetBookmarkFlag(buffer) == bfCurrent)
            if (const Record *record = table->RecordOf(IdOf(buffer + table->BookmarkOffset())))
                content_ = record->memos[static_cast<std::size_t>(memo_)];
    }

    // Commits the content to pendingMemos_. InternalPost moves it into the record; InternalEdit,
    // InternalInsert and InternalCancel throw it away.
    ~BlobStream() override
    {
        if (!modified_)
            return;
        // A destructor must not throw: the record buffer is ours and the notice only redraws.
        try {
            table_->pendingMemos_[memo_] = content_;
            TRecordBuffer buffer = table_->ActiveBuffer();
            // Sets the memo's has-value byte in the active buffer, so empty content reads as null
            // through GetFieldData.
            buffer[table_->SlotOf(field_)->offset] = content_.empty() ? 0 : 1;
            static_cast<TBlobField *>(field_)->SetModified(true);
            table_->DataEvent(deFieldChange, reinterpret_cast<std::intptr_t>(field_));
        } catch (...) {
        }
    }

    std::int32_t Read(void *buffer, std::int32_t count) override
    {
        // Can be negative after a Seek past the end. For example, 10 bytes with position 12 give
        // -2, which is clamped to 0 bytes read. With position 8 and count 5, 2 bytes are read and
        // the position becomes 10.
        std::int64_t available = static_cast<std::int64_t>(content_.size()) - position_;
        auto n = static_cast<std::int32_t>(std::clamp<std::int64_t>(available, 0, count));
        if (n > 0)
            std::memcpy(buffer, content_.data() + position_, static_cast<std::size_t>(n));
        position_ += n;
        return n;
    }

    std::int32_t Write(const void *buffer, std::int32_t count) override
    {
        if (mode_ == bmRead || count <= 0)
            return 0;
        // Writing past the end grows the content and zero-fills the gap. For example, 4 bytes with
        // position 6 and count 3 resize to 9 bytes, and bytes 4 and 5 become zero.
        auto end = static_cast<std::size_t>(position_) + static_cast<std::size_t>(count);
        if (end > content_.size())
            content_.resize(end);
        std::memcpy(content_.data() + position_, buffer, static_cast<std::size_t>(count));
        position_ += count;
        modified_ = true;
        return count;
    }

    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override
    {
        // A position past the end is accepted, and Read then returns 0. A negative result throws
        // and leaves the position unchanged.
        std::int64_t base = origin == soBeginning ? 0
                            : origin == soCurrent ? position_
                                                  : static_cast<std::int64_t>(content_.size());
        if (base + offset < 0)
            throw EStreamError("Invalid stream position");
        position_ = base + offset;
        return position_;
    }

    void SetSize(std::int64_t size) override
    {
        if (mode_ == bmRead || size < 0)
            throw EStreamError("Stream cannot be resized");
        // Growing zero-fills the new bytes. Shrinking pulls the position back to the new end.
        content_.resize(static_cast<std::size_t>(size));
        position_ = std::min(position_, size);
        modified_ = true;
    }

private:
    TkbmMemTable *table_;
    TField *field_;
    TBlobStreamMode mode_;
    // Ordinal into Record::memos and into the table's pendingMemos_.
    std::int32_t memo_ = -1;
    bool editing_ = false;
    std::string content_;
    std::int64_t position_ = 0;
    // Decides whether the destructor commits the content at all.
    bool modified_ = false;
};

// =============================================================================================
// Construction

TkbmMemTable::TkbmMemTable(TComponent *owner)
    : TDataSet(owner), indexDefs_(this), masterLink_(std::make_unique<TMasterDataLink>(this))
{
    // Both events run MasterChanged, which reads masterLink_->Active(). A disabled master
    // therefore clears the filter and shows every record again.
    masterLink_->OnMasterChange = [this](TMasterDataLink *) { MasterChanged(); };
    masterLink_->OnMasterDisable = [this](TMasterDataLink *) { MasterChanged(); };
}

void TkbmMemTable::Destroy()
{
    // The link leaves its source before the table's fields and records go.
    masterLink_->OnMasterChange = nullptr;
    // With both handlers cleared first, leaving the source cannot call back into MasterChanged.
    masterLink_->OnMasterDisable = nullptr;
    masterLink_->SetDataSource(nullptr);
    TDataSet::Destroy();
}

// =============================================================================================
// Index and master link

void TkbmMemTable::SetIndexName(const std::string &value)
{
    // The check runs only while the table is open. A closed table just stores the name, and
    // InternalOpen resolves it.
    if (Active())
        CheckBrowseMode();
    indexName_ = value;
    // Only one of the two may be set, because ResolveIndex prefers IndexName when both are set.
    indexFieldNames_.clear();
    if (!Active())
        return;
    // The order changes where each record stands, so the key is resolved, the view is rebuilt, and
    // then the cursor goes back to the first record.
    ResolveIndex();
    RebuildView();
    First();
}

void TkbmMemTable::SetIndexFieldNames(const std::string &value)
{
    if (Active())
        CheckBrowseMode();
    indexFieldNames_ = value;
    indexName_.clear();
    if (!Active())
        return;
    ResolveIndex();
    RebuildView();
    First();
}

std::vector<TkbmMemTable::KeyPart> TkbmMemTable::KeyPartsOf(const std::string &fields,
                                                            bool caseInsensitive) const
{
    std::vector<KeyPart> parts;
    for (const std::string &name : SplitNames(fields)) {
        TField *field = FieldByName(name);
        const Slot *slot = SlotOf(field);
        // Memo fields, and fields with no slot (those outside the record image), cannot be keys.
        if (!slot || slot->memo >= 0)
            DatabaseErrorFmt("Field '%s' cannot be a key field", {field->DisplayName()}, this);
        // Every part gets the same case flag; the key compares text in one way throughout.
        parts.push_back({field->FieldNo(), caseInsensitive});
    }
    return parts;
}

void TkbmMemTable::ResolveIndex()
{
    key_.clear();
    if (!indexName_.empty()) {
        TIndexDef *def = indexDefs_.Find(indexName_);
        key_ = KeyPartsOf(def->Fields(), (def->Options() & ixCaseInsensitive) != 0);
    } else if (!indexFieldNames_.empty()) {
        // A found index counts only when its field list equals IndexFieldNames, ignoring letter
        // case. Otherwise, or when no index is found, text compares case-sensitively.
        TIndexDef *def = indexDefs_.GetIndexForFields(indexFieldNames_, false);
        bool exact = def && AnsiCompareText(def->Fields(), indexFieldNames_) == 0;
        key_ = KeyPartsOf(indexFieldNames_, exact && (def->Options() & ixCaseInsensitive) != 0);
    }
}

bool TkbmMemTable::GetIsIndexField(TField *field)
{
    // Reports the fields of the order in force (key_), not those of every index in IndexDefs.
    for (const KeyPart &part : key_)
        if (part.fieldNo == field->FieldNo())
            return true;
    return false;
}

void TkbmMemTable::SetMasterSource(TDataSource *value)
{
    if (value && IsLinkedTo(value))
        DatabaseError("Circular datalinks are not allowed", this);
    masterLink_->SetDataSource(value);
}

void TkbmMemTable::SetMasterFields(const std::string &value)
{
    masterLink_->SetFieldNames(value);
}

bool TkbmMemTable::MatchesMaster(const Record &record) const
{
    // Without an active master, every record matches.
    if (!masterActive_)
        return true;
    for (const auto &[part, value] : masterValues_) {
        const Slot &slot = slots_.at(part.fieldNo);
        const std::uint8_t *mine = record.image.data() + slot.offset;
        // Equality under the key part's own case rule. A null master value matches only a null
        // detail value, since two nulls compare equal.
        if (CompareSlots(slot.type, mine, value.data(), part.caseInsensitive) != 0)
            return false;
    }
    return true;
}

void TkbmMemTable::MasterChanged()
{
    masterValues_.clear();
    masterActive_ = false;
    // A closed table only drops the filter; InternalOpen runs this again once the slots exist.
    if (!open_)
        return;
    const std::vector<TField *> &masterFields = masterLink_->Fields();
    if (masterLink_->Active() && !masterFields.empty()) {
        std::vector<KeyPart> parts;
        // With an index, the detail fields are its first N key parts, where N is the number of
        // master fields. For example, a key (A, B, C) with two master fields compares A and B, as
        // the index compares them.
        if (!key_.empty()) {
            if (key_.size() < masterFields.size())
                DatabaseError("The index has fewer fields than the master fields", this);
            parts.assign(key_.begin(),
                         key_.begin() + static_cast<std::ptrdiff_t>(masterFields.size()));
        } else {
            // The names are joined with a trailing ";", and SplitNames drops the empty part after
            // it. Without an index, text compares case-sensitively.
            std::string names;
            for (TField *field : masterFields)
                names += field->FieldName() + ";";
            parts = KeyPartsOf(names, false);
        }
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const Slot &slot = slots_.at(parts[i].fieldNo);
            // The master's value in the detail field's own has-value form.
            std::vector<std::uint8_t> value(1 + static_cast<std::size_t>(slot.size), 0);
            if (!masterFields[i]->IsNull()) {
                std::vector<std::uint8_t> native =
                    VariantToNative(slot.type, masterFields[i]->Value());
                value[0] = 1;
                // At most the slot's size is copied, and a shorter native form leaves zeros after
                // it. For a string, the last byte is then forced to 0, so at most size - 1
                // characters are kept.
                std::memcpy(value.data() + 1, native.data(),
                            std::min(native.size(), static_cast<std::size_t>(slot.size)));
                if (slot.type == ftString)
                    value.back() = 0; // cut to the field's size, still terminated
            }
            masterValues_.emplace_back(parts[i], std::move(value));
        }
        masterActive_ = true;
    }
    // The view is rebuilt even when no master is active, so dropping a master shows all records
    // again.
    RebuildView();
    if (Active())
        First();
}

int TkbmMemTable::CompareKeys(const Record &a, const Record &b) const
{
    // Key parts are compared in order, and the first difference decides. For example, with key (A,
    // B), the records (1, "x") and (1, "y") tie on A, and B gives -1.
    for (const KeyPart &part : key_) {
        const Slot &slot = slots_.at(part.fieldNo);
        int result = CompareSlots(slot.type, a.image.data() + slot.offset,
                                  b.image.data() + slot.offset, part.caseInsensitive);
        if (result != 0)
            return result;
    }
    return 0;
}

void TkbmMemTable::RebuildView()
{
    view_.clear();
    // Starts from all_, which is in the order of adding.
    for (Record *record : all_)
        if (MatchesMaster(*record))
            view_.push_back(record);
    // stable_sort keeps records with equal keys in the order of adding. ViewIndexOf's binary
    // search relies on view_ being sorted by CompareKeys.
    if (!key_.empty())
        std::stable_sort(view_.begin(), view_.end(), [this](const Record *a, const Record *b) {
            return CompareKeys(*a, *b) < 0;
        });
}

// =============================================================================================
// Opening and closing

void TkbmMemTable::InternalInitFieldDefs()
{
    // Field definitions that already exist win. Only data fields are copied, so calculated and
    // lookup fields given before opening do not become record slots.
    if (FieldDefs().Count() > 0 || FieldCount() == 0)
        return;
    // The fields given before opening define the table.
    for (TField *field : Fields())
        if (field->FieldKind() == fkData)
            FieldDefs().Add(field->FieldName(), field->DataType(), field->Size(),
                            field->Required());
}

// Lays out the record image field after field. A field of native size S takes 1 + S bytes, and a
// memo keeps size 0 and takes only its flag byte. For example, sizes 4, then a memo, then 2 give
// offsets 0, 5 and 6, and recordSize_ 9.
void TkbmMemTable::InternalOpen()
{
    InternalInitFieldDefs();
    slots_.clear();
    memoCount_ = 0;
    recordSize_ = 0;
    for (std::int32_t i = 0; i < FieldDefs().Count(); ++i) {
        TFieldDef *def = FieldDefs()[i];
        if (!Holds(def->DataType()))
            DatabaseErrorFmt("Field '%s' is of a type an in-memory table cannot hold (%s)",
                             {def->Name(), FieldTypeName(def->DataType())}, this);
        Slot slot;
        slot.type = def->DataType();
        slot.offset = recordSize_;
        if (def->DataType() == ftMemo)
            slot.memo = memoCount_++;
        else
            slot.size = NativeDataSize(def->DataType(), def->Size());
        slots_[def->FieldNo()] = slot;
        recordSize_ += 1 + slot.size;
    }
    if (DefaultFields())
        CreateFields();
    BindFields(true);
    // Each buffer holds the image, then the calculated-fields area, then the 4-byte identity, then
    // the flag byte. bufferSize_ is their sum.
    SetBookmarkSize(kIdSize);
    bufferSize_ = recordSize_ + CalcFieldsSize() + kIdSize + 1;
    // From here on a failure closes the cursor again (the framework's InternalClose).
    open_ = true;
    cursor_ = -1;
    // ResolveIndex must run first, because MasterChanged takes the detail fields from key_.
    // MasterChanged then builds view_.
    ResolveIndex();
    MasterChanged();
}

void TkbmMemTable::InternalClose()
{
    // Closing empties the table.
    view_.clear();
    all_.clear();
    records_.clear();
    pendingMemos_.clear();
    key_.clear();
    masterValues_.clear();
    masterActive_ = false;
    cursor_ = -1;
    // Identities start again at 1 after the table is reopened.
    nextId_ = 1;
    open_ = false;
    BindFields(false);
    if (DefaultFields())
        DestroyFields();
}

// =============================================================================================
// Record buffers

TRecordBuffer TkbmMemTable::AllocRecordBuffer()
{
    // The trailing () zero-fills the buffer, so a fresh buffer has every has-value byte, its
    // identity and its flag at 0.
    return new std::uint8_t[static_cast<std::size_t>(bufferSize_)]();
}

void TkbmMemTable::FreeRecordBuffer(TRecordBuffer &buffer)
{
    delete[] buffer;
    buffer = nullptr;
}

std::int32_t TkbmMemTable::IdOf(const void *bookmark)
{
    std::int32_t id = 0;
    // memcpy lets the bookmark sit at any alignment.
    std::memcpy(&id, bookmark, kIdSize);
    return id;
}

TkbmMemTable::Record *TkbmMemTable::RecordOf(std::int32_t id) const
{
    // Identities start at 1, so the 0 of an unposted buffer finds nothing and gives null.
    auto it = records_.find(id);
    return it == records_.end() ? nullptr : it->second.get();
}

std::int32_t TkbmMemTable::ViewIndexOf(const Record *record) const
{
    // Gives -1 for a null record, and for one that the master filter keeps out of view_.
    if (!record)
        return -1;
    if (!key_.empty()) {
        // Sorted by key, then in the order of adding: search the run of equal keys.
        auto [low, high] = std::equal_range(
            view_.begin(), view_.end(), record,
            [this](const Record *a, const Record *b) { return CompareKeys(*a, *b) < 0; });
        auto it = std::find(low, high, record);
        return it == high ? -1 : static_cast<std::int32_t>(it - view_.begin());
    }
    auto it = std::find(view_.begin(), view_.end(), record);
    return it == view_.end() ? -1 : static_cast<std::int32_t>(it - view_.begin());
}

void TkbmMemTable::Fill(TRecordBuffer buffer, const Record &record)
{
    // Copies the image, the identity and the bfCurrent flag. The calculated area is left for
    // GetCalcFields to fill.
    std::memcpy(buffer, record.image.data(), static_cast<std::size_t>(recordSize_));
    std::memcpy(buffer + BookmarkOffset(), &record.id, kIdSize);
    buffer[BookmarkOffset() + kIdSize] = bfCurrent;
}

TGetResult TkbmMemTable::GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck)
{
    switch (mode) {
    case gmNext:
        // Stepping past the last record parks the cursor at ViewCount(), after the last.
        if (cursor_ + 1 >= ViewCount()) {
            cursor_ = ViewCount();
            return grEOF;
        }
        ++cursor_;
        break;
    case gmPrior:
        if (cursor_ - 1 < 0) {
            cursor_ = -1;
            return grBOF;
        }
        // The min brings a cursor parked after the last back onto the last record. For example,
        // with 3 records and cursor_ 3, the cursor becomes 2.
        cursor_ = std::min(cursor_, ViewCount()) - 1;
        break;
    case gmCurrent:
        // A cursor before the first or after the last record has no current record; doCheck
        // chooses an exception over grError.
        if (cursor_ < 0 || cursor_ >= ViewCount()) {
            if (doCheck)
                DatabaseError("No current record", this);
            return grError;
        }
        break;
    }
    Fill(buffer, *view_[static_cast<std::size_t>(cursor_)]);
    GetCalcFields(buffer);
    return grOK;
}

void TkbmMemTable::InternalSetToRecord(TRecordBuffer buffer)
{
    InternalGotoBookmark(buffer + BookmarkOffset());
}

void TkbmMemTable::InternalGotoBookmark(const void *bookmark)
{
    // A null bookmark, an unknown identity, or a record filtered out of view all raise the error.
    // On success, the next gmCurrent read returns that record.
    std::int32_t index = bookmark ? ViewIndexOf(RecordOf(IdOf(bookmark))) : -1;
    if (index < 0)
        DatabaseError("Record not found", this);
    cursor_ = index;
}

bool TkbmMemTable::BookmarkValid(const TBookmark &bookmark)
{
    // Valid only while the table is open, for a 4-byte bookmark whose record is in the current
    // view.
    return open_ && bookmark.size() == kIdSize && ViewIndexOf(RecordOf(IdOf(bookmark.data()))) >= 0;
}

std::int32_t TkbmMemTable::CompareBookmarks(const TBookmark &bookmark1, const TBookmark &bookmark2)
{
    auto place = [this](const TBookmark &b) {
        // A bookmark of the wrong size, or one whose record is out of view, places at -1. It sorts
        // before every valid one, and two such bookmarks compare equal.
        return b.size() == kIdSize ? ViewIndexOf(RecordOf(IdOf(b.data()))) : -1;
    };
    std::int32_t a = place(bookmark1);
    std::int32_t b = place(bookmark2);
    return a < b ? -1 : (a > b ? 1 : 0);
}

void TkbmMemTable::GetBookmarkData(TRecordBuffer buffer, void *data)
{
    std::memcpy(data, buffer + BookmarkOffset(), kIdSize);
}

void TkbmMemTable::SetBookmarkData(TRecordBuffer buffer, const void *data)
{
    std::memcpy(buffer + BookmarkOffset(), data, kIdSize);
}

TBookmarkFlag TkbmMemTable::GetBookmarkFlag(TRecordBuffer buffer)
{
    // The flag byte directly follows the 4-byte identity.
    return static_cast<TBookmarkFlag>(buffer[BookmarkOffset() + kIdSize]);
}

void TkbmMemTable::SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag)
{
    buffer[BookmarkOffset() + kIdSize] = flag;
}

void TkbmMemTable::ClearCalcFields(TRecordBuffer buffer)
{
    // Zeroes only the area between the image and the identity, leaving the stored record and its
    // bookmark intact.
    std::memset(buffer + recordSize_, 0, static_cast<std::size_t>(CalcFieldsSize()));
}

std::int32_t TkbmMemTable::GetRecNo()
{
    TRecordBuffer buffer = ActiveBuffer();
    // Gives -1 with no posted current record, for example while inserting, when the flag is not
    // bfCurrent.
    if (!open_ || IsEmpty() || !buffer || GetBookmarkFlag(buffer) != bfCurrent)
        return -1;
    std::int32_t index = ViewIndexOf(RecordOf(IdOf(buffer + BookmarkOffset())));
    // The view index is 0-based; the record number is 1-based.
    return index < 0 ? -1 : index + 1;
}

void TkbmMemTable::SetRecNo(std::int32_t value)
{
    CheckBrowseMode();
    if (ViewCount() == 0 || value == RecNo())
        return;
    DoBeforeScroll();
    // Out-of-range values are clamped. For example, with 3 records, 7 goes to record 3 and 0 goes
    // to record 1.
    cursor_ = std::clamp(value, 1, ViewCount()) - 1;
    Resync(rmCenter);
    DoAfterScroll();
}

// =============================================================================================
// Field data

const TkbmMemTable::Slot *TkbmMemTable::SlotOf(const TField *field) const
{
    auto it = slots_.find(field->FieldNo());
    return it == slots_.end() ? nullptr : &it->second;
}

TRecordBuffer TkbmMemTable::FieldBuffer() const
{
    switch (State()) {
    case dsBrowse:
        // An empty table in browse mode has no buffer to read, so every field reads as null.
        return IsEmpty() ? nullptr : ActiveBuffer();
    case dsEdit:
    case dsInsert:
        return ActiveBuffer();
    case dsCalcFields:
        return CalcBuffer();
    default:
        return nullptr;
    }
}

bool TkbmMemTable::GetFieldData(TField *field, void *buffer)
{
    TRecordBuffer record = FieldBuffer();
    if (!record)
        return false;
    const std::uint8_t *value = nullptr;
    std::int32_t size = field->DataSize();
    // Data fields are read from their slot. Other fields are read from the calculated area at
    // their own offset, which uses the same has-value byte layout.
    if (field->FieldNo() > 0) {
        const Slot *slot = SlotOf(field);
        if (!slot)
            return false;
        value = record + slot->offset;
        size = slot->size;
    } else {
        value = record + recordSize_ + field->Offset();
    }
    if (value[0] == 0)
        return false;
    // A null buffer only asks whether the field has a value. A memo's slot size is 0, so only its
    // flag is reported.
    if (buffer && size > 0)
        std::memcpy(buffer, value + 1, static_cast<std::size_t>(size));
    return true;
}

void TkbmMemTable::SetFieldData(TField *field, const void *buffer)
{
    TDataSetState state = State();
    if (state != dsEdit && state != dsInsert && state != dsCalcFields)
        DatabaseError("Dataset not in edit or insert mode", this);
    TRecordBuffer record = FieldBuffer();
    std::uint8_t *value = nullptr;
    std::int32_t size = field->DataSize();
    if (field->FieldNo() > 0) {
        const Slot *slot = SlotOf(field);
        // Memos are written only through CreateBlobStream.
        if (!slot || slot->memo >= 0)
            DatabaseErrorFmt("Field '%s' cannot be modified", {field->DisplayName()}, this);
        if (field->ReadOnly())
            DatabaseErrorFmt("Field '%s' cannot be modified", {field->DisplayName()}, this);
        value = record + slot->offset;
        size = slot->size;
    } else {
        value = record + recordSize_ + field->Offset();
    }
    // Validation runs before anything is stored, so a refused value leaves the old one in place.
    field->Validate(buffer);
    // The whole slot is cleared first, so a null buffer stores null with its flag at 0 and no old
    // bytes are left behind.
    std::memset(value, 0, 1 + static_cast<std::size_t>(size));
    if (buffer) {
        value[0] = 1;
        std::memcpy(value + 1, buffer, static_cast<std::size_t>(size));
    }
    // Calculated values are set while records are fetched, and they raise no field-change notice.
    if (state != dsCalcFields)
        DataEvent(deFieldChange, reinterpret_cast<std::intptr_t>(field));
}

std::unique_ptr<TStream> TkbmMemTable::CreateBlobStream(TField *field, TBlobStreamMode mode)
{
    CheckActive();
    return std::make_unique<BlobStream>(this, field, mode);
}

// =============================================================================================
// Editing

void TkbmMemTable::InternalInitRecord(TRecordBuffer buffer)
{
    // Every field starts null, and the zero identity matches no record.
    std::memset(buffer, 0, static_cast<std::size_t>(recordSize_));
    // No identity: a record not yet posted stands before none.
    std::memset(buffer + BookmarkOffset(), 0, kIdSize);
}

void TkbmMemTable::InternalEdit()
{
    // Memos from an earlier edit that was not posted are dropped.
    pendingMemos_.clear();
    if (cursor_ < 0 || cursor_ >= ViewCount())
        DatabaseError("No current record", this);
    // The stored record as it is now, not as it was buffered.
    Fill(ActiveBuffer(), *view_[static_cast<std::size_t>(cursor_)]);
}

void TkbmMemTable::InternalInsert()
{
    pendingMemos_.clear();
}

void TkbmMemTable::InternalCancel()
{
    pendingMemos_.clear();
}

void TkbmMemTable::InternalPost()
{
    // The framework's own step runs before the record is stored.
    TDataSet::InternalPost();
    TRecordBuffer buffer = ActiveBuffer();
    Record *record = nullptr;
    // An edit replaces the image of the record named by the buffer's identity. Its memos change
    // only where pendingMemos_ has an entry.
    if (State() == dsEdit) {
        record = RecordOf(IdOf(buffer + BookmarkOffset()));
        if (!record)
            DatabaseError("Record not found", this);
        record->image.assign(buffer, buffer + recordSize_);
    } else {
        auto added = std::make_unique<Record>();
        added->id = nextId_++;
        added->image.assign(buffer, buffer + recordSize_);
        added->memos.resize(static_cast<std::size_t>(memoCount_));
        record = added.get();
        // A record inserted before another one takes its place; an appended one goes last.
        auto at = all_.end();
        // bfBOF puts the new record first. bfInserted puts it before the record named in the
        // buffer. Any other flag, or an unknown identity, puts it last.
        TBookmarkFlag flag = GetBookmarkFlag(buffer);
        if (flag == bfBOF)
            at = all_.begin();
        else if (flag == bfInserted)
            if (Record *before = RecordOf(IdOf(buffer + BookmarkOffset())))
                at = std::find(all_.begin(), all_.end(), before);
        all_.insert(at, record);
        records_.emplace(record->id, std::move(added));
    }
    // Each memo written during the edit replaces the record's memo with the same ordinal.
    for (auto &[memo, content] : pendingMemos_)
        record->memos[static_cast<std::size_t>(memo)] = std::move(content);
    pendingMemos_.clear();
    // The cursor's place is kept before RebuildView, in case the posted record falls out of the
    // view.
    std::int32_t place = cursor_;
    RebuildView();
    std::int32_t index = ViewIndexOf(record);
    // A record that no longer matches the master leaves the view; the cursor stays where it
    // was, so the following record becomes current.
    cursor_ = index >= 0 ? index : std::clamp(place, -1, ViewCount());
}

void TkbmMemTable::InternalDelete()
{
    if (cursor_ < 0 || cursor_ >= ViewCount())
        DatabaseError("No current record", this);
    Record *record = view_[static_cast<std::size_t>(cursor_)];
    // The record is erased from view_ and all_ first, because they hold plain pointers; records_
    // owns the record and frees it last. The cursor stays where it was, so the next record moves
    // into its place.
    view_.erase(view_.begin() + cursor_);
    all_.erase(std::find(all_.begin(), all_.end(), record));
    records_.erase(record->id);
}
