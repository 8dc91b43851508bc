// Streams over a field of a Skerry dataset's current record.
#include "skdbblob.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "vcl/DBFields.h"

namespace {

constexpr TskResult kFilteredAccess = 54577;
constexpr TskResult kReadOnlyField = 54578;
constexpr TskResult kNotEditing = 54579;

bool FieldModified(TField &field)
{
    auto *blob = dynamic_cast<TBlobField *>(&field);
    return blob && blob->Modified();
}

void MarkModified(TField &field)
{
    if (auto *blob = dynamic_cast<TBlobField *>(&field))
        blob->SetModified(true);
}

// The checks of a stream being opened on the active record: True with RecBuf when there is a
// record. The errors name the field.
bool OpenOnRecord(TskDataSet &dataSet, TField &field, TBlobStreamMode mode, TRecordBuffer &recBuf)
{
    recBuf = nullptr;
    if (!dataSet.GetActiveRecordBuffer(recBuf) || !recBuf)
        return false;
    const TDataSetState state = dataSet.State();
    if (state == dsFilter)
        RaiseObjectError(&field, kFilteredAccess);
    if (!FieldModified(field)) {
        if (mode != bmRead) {
            if (field.ReadOnly())
                RaiseObjectError(&field, kReadOnlyField);
            if (state != dsEdit && state != dsInsert)
                RaiseObjectError(&field, kNotEditing);
        }
        dataSet.SetBlobWriteOpen(field.FieldNo(), mode != bmRead);
    }
    return true;
}

// Tells the controls that the field's content changed. An exception cannot leave a destructor:
// it goes to the application's handler.
void AnnounceChange(TskDataSet &dataSet, TField &field)
{
    try {
        dataSet.DataEvent(deFieldChange, reinterpret_cast<std::intptr_t>(&field));
    } catch (...) {
        if (ApplicationExceptionHandler)
            ApplicationExceptionHandler();
    }
}

// A long text field that the framework shows as a memo: its text is in the record image, and the
// stream reads and writes it there.
class TextFieldStream : public TStream {
public:
    TextFieldStream(TskDataSet &dataSet, TField &field, TskFieldDescItem &desc,
                    TBlobStreamMode mode)
        : dataSet_(dataSet), field_(field), desc_(desc)
    {
        opened_ = OpenOnRecord(dataSet, field, mode, recordBuffer_);
        if (!opened_)
            return;
        if (mode == bmWrite) {
            store();
            return;
        }
        // The text and its NUL take at most the field's own length.
        std::vector<char> value(desc.PhysicalDesc().Length + 1u, '\0');
        bool isNull = true;
        Check(dataSet.ReadFieldValue(desc, recordBuffer_, isNull, value.data()));
        text_ = value.data();
    }
    ~TextFieldStream() override
    {
        if (!modified_)
            return;
        MarkModified(field_);
        AnnounceChange(dataSet_, field_);
    }

    std::int32_t Read(void *buffer, std::int32_t count) override
    {
        if (!opened_ || count <= 0 || position_ >= static_cast<std::int64_t>(text_.size()))
            return 0;
        const auto n = static_cast<std::int32_t>(
            std::min<std::int64_t>(count, static_cast<std::int64_t>(text_.size()) - position_));
        std::memcpy(buffer, text_.data() + position_, static_cast<std::size_t>(n));
        position_ += n;
        return n;
    }
    std::int32_t Write(const void *buffer, std::int32_t count) override
    {
        if (!opened_ || count <= 0 || position_ < 0)
            return 0;
        // The field holds no more than its length less the NUL; writing beyond changes nothing.
        const auto room = static_cast<std::int64_t>(desc_.PhysicalDesc().Length) - 1;
        if (position_ > room)
            return 0;
        const auto end = static_cast<std::size_t>(std::min<std::int64_t>(position_ + count, room));
        if (text_.size() < end)
            text_.resize(end, ' ');
        const auto n = end - static_cast<std::size_t>(position_);
        std::memcpy(text_.data() + position_, buffer, n);
        position_ += count;
        store();
        return count;
    }
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override
    {
        const std::int64_t base = origin == soBeginning ? 0
                                  : origin == soCurrent ? position_
                                                        : static_cast<std::int64_t>(text_.size());
        position_ = base + offset;
        return position_;
    }

private:
    void store()
    {
        Check(dataSet_.WriteFieldValue(desc_, recordBuffer_, text_.c_str()));
        modified_ = true;
    }

    TskDataSet &dataSet_;
    TField &field_;
    TskFieldDescItem &desc_;
    TRecordBuffer recordBuffer_ = nullptr;
    bool opened_ = false;
    bool modified_ = false;
    std::string text_;
    std::int64_t position_ = 0;
};

} // namespace

// =============================================================================================
// TskBlobStream

TskBlobStream::TskBlobStream(TskDataSet &dataSet, TField &field, TBlobStreamMode mode)
    : dataSet_(dataSet), field_(field), fieldNo_(field.FieldNo()), mode_(mode)
{
    opened_ = OpenOnRecord(dataSet, field, mode, recordBuffer_);
    if (opened_ && mode == bmWrite)
        Truncate();
}

TskBlobStream::~TskBlobStream()
{
    if (opened_) {
        if (modified_)
            MarkModified(field_);
        // A pure read lets go of the server's hold on the BLOB now; a written BLOB is released
        // when the record's field buffers go (after the post or cancel).
        if (!FieldModified(field_)) {
            try {
                dataSet_.FreeBlob(recordBuffer_, fieldNo_);
            } catch (...) {
                if (ApplicationExceptionHandler)
                    ApplicationExceptionHandler();
            }
        }
    }
    if (modified_)
        AnnounceChange(dataSet_, field_);
}

std::int32_t TskBlobStream::Read(void *buffer, std::int32_t count)
{
    if (!opened_)
        return 0;
    auto *out = static_cast<std::uint8_t *>(buffer);
    std::int32_t total = 0;
    while (count > 0) {
        const std::int32_t chunk = std::min(kChunkSize, count);
        // A position the server cannot be asked for lies beyond every BLOB.
        if (position_ < 0 || position_ > std::numeric_limits<std::uint32_t>::max())
            break;
        TskBlobNumber number;
        bool isNull = true;
        Check(dataSet_.GetBlobNumber(recordBuffer_, fieldNo_, number, isNull));
        std::uint32_t bytesRead = 0;
        if (!isNull) {
            const TskResult rc = Engine().BlobRead(
                dataSet_.CursorID(), number, static_cast<std::uint32_t>(position_),
                static_cast<std::uint32_t>(chunk), out + total, bytesRead);
            // Never more than was asked for, whatever the server says.
            bytesRead = std::min(bytesRead, static_cast<std::uint32_t>(chunk));
            if (rc == 0 || rc == skerrEndOfBlob)
                position_ += bytesRead;
            else if (rc == skerrBlobOffset)
                bytesRead = 0;
            else
                Check(rc);
        }
        count -= static_cast<std::int32_t>(bytesRead);
        total += static_cast<std::int32_t>(bytesRead);
        if (bytesRead < static_cast<std::uint32_t>(chunk))
            break;
    }
    return total;
}

std::int32_t TskBlobStream::Write(const void *buffer, std::int32_t count)
{
    if (!opened_)
        return 0;
    const auto *in = static_cast<const std::uint8_t *>(buffer);
    std::int32_t total = 0;
    while (count > 0) {
        const std::int32_t chunk = std::min(kChunkSize, count);
        if (position_ < 0 || position_ > std::numeric_limits<std::uint32_t>::max() - chunk)
            Check(skerrBlobOffset);
        TskBlobNumber number;
        // The first write to a null field makes the BLOB and puts its number in the record.
        Check(dataSet_.CreateBlob(recordBuffer_, fieldNo_, number));
        Check(Engine().BlobWrite(dataSet_.CursorID(), number, static_cast<std::uint32_t>(position_),
                                 static_cast<std::uint32_t>(chunk), in + total));
        // What reached the server is a change, even if a later chunk fails.
        modified_ = true;
        position_ += chunk;
        total += chunk;
        count -= chunk;
    }
    modified_ = true;
    return total;
}

std::int64_t TskBlobStream::Seek(std::int64_t offset, TSeekOrigin origin)
{
    switch (origin) {
    case soBeginning:
        position_ = offset;
        break;
    case soCurrent:
        position_ += offset;
        break;
    case soEnd:
        position_ = GetBlobLength() + offset;
        break;
    }
    return position_;
}

std::int64_t TskBlobStream::GetBlobLength()
{
    if (!opened_)
        return 0;
    TskBlobNumber number;
    bool isNull = true;
    Check(dataSet_.GetBlobNumber(recordBuffer_, fieldNo_, number, isNull));
    if (isNull)
        return 0;
    std::uint32_t length = 0;
    Check(Engine().BlobGetLength(dataSet_.CursorID(), number, length));
    return length;
}

void TskBlobStream::Truncate()
{
    if (!opened_)
        return;
    if (position_ < 0 || position_ > std::numeric_limits<std::uint32_t>::max())
        Check(skerrBlobOffset);
    Check(dataSet_.TruncateBlob(recordBuffer_, fieldNo_, static_cast<std::uint32_t>(position_)));
    modified_ = true;
}

std::unique_ptr<TStream> CreateFieldStream(TskDataSet &dataSet, TField &field, TBlobStreamMode mode)
{
    TskFieldDescItem *desc = nullptr;
    TRecordBuffer recBuf = nullptr;
    if (field.FieldNo() > 0 && dataSet.GetActiveRecordBuffer(recBuf) && recBuf &&
        dataSet.FindFieldDesc(field.FieldNo(), desc)) {
        const unsigned type = desc->PhysicalDesc().FieldType;
        if (type == sktNullString || type == sktANSINullString || type == sktWideString)
            return std::make_unique<TextFieldStream>(dataSet, field, *desc, mode);
        if (type < sktBLOB || type > sktBLOBFile)
            Check(skerrNotABlob);
    }
    return std::make_unique<TskBlobStream>(dataSet, field, mode);
}
