// The export file component's layouts and its buffered output file.
#include "ExpImpComp.h"

#include <algorithm>
#include <filesystem>

#include "DelimitedText.h"

namespace {

// Every layout ends its lines with CR LF; the name-and-value layout writes one more after each
// record, leaving a blank line between records.
constexpr char kLineEnd[] = "\r\n";

} // namespace

// The file being written, through a buffer that goes out in large pieces.
class TExpImp::Output {
public:
    // Appending opens the existing file and seeks to its end, and atStart_ stays true only when
    // that end is offset 0. So the first-field mark test in WriteCSV applies to an empty file but
    // not to one that already has content. Without append the file is created or emptied.
    Output(const std::string &path, bool append)
    {
        if (append) {
            stream_ = std::make_unique<TFileStream>(path, fmOpenWrite);
            atStart_ = stream_->Seek(0, soEnd) == 0;
        } else {
            stream_ = std::make_unique<TFileStream>(path, fmCreate);
        }
        buffer_.reserve(kFlushBytes + 4096);
    }

    std::string &Buffer() { return buffer_; }
    // Nothing is in the file yet.
    bool AtStart() const { return atStart_ && buffer_.empty(); }
    // Writes the buffer once it is large enough.
    void Written()
    {
        // Records collect in memory, and the file is written only once the buffer reaches 256 KiB.
        // The rest goes out in the Flush at the end of WriteRecords.
        if (buffer_.size() >= kFlushBytes)
            Flush();
    }
    void Flush()
    {
        // Writes in pieces of at most 1 << 30 bytes so each count fits the int32_t that
        // WriteBuffer takes. For example, 1.5 GiB goes out as 1 GiB and then 0.5 GiB.
        std::size_t done = 0;
        while (done < buffer_.size()) {
            const auto n =
                static_cast<std::int32_t>(std::min<std::size_t>(buffer_.size() - done, 1u << 30));
            stream_->WriteBuffer(buffer_.data() + done, n);
            done += static_cast<std::size_t>(n);
        }
        if (!buffer_.empty())
            atStart_ = false;
        buffer_.clear();
    }

private:
    static constexpr std::size_t kFlushBytes = 256 * 1024;
    std::unique_ptr<TFileStream> stream_;
    std::string buffer_;
    bool atStart_ = true;
};

TExpImp::TExpImp(TComponent *owner) : TComponent(owner)
{
}

TExpImp::~TExpImp() = default;

void TExpImp::Destroy()
{
    // A write still running loses its file here, flushed as far as it can be.
    if (outputFile_) {
        // Errors from the last flush are swallowed so destruction always completes and the stream
        // is still released.
        try {
            outputFile_->Flush();
        } catch (...) {
        }
        outputFile_.reset();
    }
    TComponent::Destroy();
}

void TExpImp::Raise(const char *text) const
{
    throw Exception(Name() + text);
}

void TExpImp::CheckNotActive() const
{
    if (inProgress_)
        Raise(" is in progress !");
}

void TExpImp::SetFilePath(const std::string &value)
{
    CheckNotActive();
    filePath_ = value;
}

void TExpImp::SetFileType(TExpImpTypes value)
{
    CheckNotActive();
    // eitNone passes this check; WriteRecords refuses it later.
    if (value > eitLIN)
        Raise(" File type is invalid !");
    // Setting the current type again returns early, so a separator or surrounder the caller
    // changed is not reset to the preset.
    if (value == fileType_)
        return;
    fileType_ = value;
    // Only the comma-separated layout sets the surrounder, and eitLIN presets nothing; each other
    // value stays as it was.
    switch (value) {
    case eitCSV:
        fieldSeparator_ = ',';
        fieldSurrounder_ = '"';
        break;
    case eitTAB:
        fieldSeparator_ = '\t';
        break;
    case eitLDIF:
        fieldSeparator_ = ':';
        break;
    default:
        break;
    }
}

void TExpImp::SetFieldCount(std::uint16_t value)
{
    CheckNotActive();
    fieldCount_ = value;
}

void TExpImp::SetFieldSeparator(char value)
{
    CheckNotActive();
    fieldSeparator_ = value;
}

void TExpImp::SetFieldSurrounder(char value)
{
    CheckNotActive();
    fieldSurrounder_ = value;
}

void TExpImp::SetFieldNamesExists(bool value)
{
    CheckNotActive();
    fieldNamesExists_ = value;
}

void TExpImp::WriteRecords(bool appendIfExists)
{
    // This check comes before the OnWrite test, so a missing type raises even without a handler.
    // Without a handler nothing is opened and the file is untouched.
    if (fileType_ == eitNone)
        Raise(" The file type is not set !");
    if (!OnWrite)
        return;
    switch (fileType_) {
    case eitCSV:
        if (fieldSeparator_ == '\0')
            Raise("Field separator not set!");
        if (fieldSurrounder_ == '\0')
            Raise("Field surrounder not set!");
        break;
    case eitLDIF:
        if (fieldSeparator_ == '\0')
            Raise("Field separator not set!");
        break;
    case eitLIN:
        if (fieldCount_ == 0)
            Raise("Field count is not set!");
        break;
    default:
        break;
    }

    // Opening an existing file for appending needs it to exist; anything else creates it.
    std::error_code ec;
    // If the existence check fails, ec is set and the result is false, so the file is created
    // instead of appended to.
    const bool append = appendIfExists && std::filesystem::exists(filePath_, ec);
    outputFile_ = std::make_unique<Output>(filePath_, append);
    TStringList fields;
    inProgress_ = true;
    // The file is released and inProgress_ cleared before steps.Finish(), so the setters accept
    // changes again after any ending.
    Steps steps;
    steps.Run([&] {
        if (OnBeforeActive)
            OnBeforeActive(this);
        bool stopWriting = false;
        do {
            // The record is written even when the handler sets stopWriting in the same call.
            // fields is not cleared between calls, so the handler sees the previous record's
            // items.
            OnWrite(this, fields, stopWriting);
            switch (fileType_) {
            case eitCSV:
                WriteCSV(fields);
                break;
            case eitTAB:
                WriteTAB(fields);
                break;
            case eitLDIF:
                WriteLDIF(fields);
                break;
            case eitLIN:
                WriteLIN(fields);
                break;
            default:
                break;
            }
            outputFile_->Written();
        } while (!stopWriting);
        if (OnAfterActive)
            OnAfterActive(this);
    });
    // What was written so far stays in the file, whatever ended the write.
    steps.Run([&] { outputFile_->Flush(); });
    outputFile_.reset();
    inProgress_ = false;
    steps.Finish();
}

void TExpImp::WriteCSV(const TStringList &fields)
{
    if (fields.Count() == 0)
        return;
    // AtStart is read before this record is added to the buffer, so the mark test covers only the
    // first field of the file's first line.
    const bool atStart = outputFile_->AtStart();
    std::string &out = outputFile_->Buffer();
    for (std::int32_t i = 0; i < fields.Count(); ++i) {
        if (i > 0)
            out.push_back(fieldSeparator_);
        const std::string &item = fields.Strings(i);
        const bool surround =
            fields.Objects(i) == kExpImpSurround || (atStart && i == 0 && BeginsWithMark(item));
        AppendDelimitedField(out, item, fieldSeparator_, fieldSurrounder_, surround);
    }
    out.append(kLineEnd);
}

void TExpImp::WriteTAB(const TStringList &fields)
{
    if (fields.Count() == 0)
        return;
    std::string &out = outputFile_->Buffer();
    for (std::int32_t i = 0; i < fields.Count(); ++i) {
        if (i > 0)
            out.push_back(fieldSeparator_);
        // Tab-separated values are copied as they are, with no surrounder and no escaping.
        out.append(fields.Strings(i));
    }
    out.append(kLineEnd);
}

void TExpImp::WriteLDIF(const TStringList &fields)
{
    if (fields.Count() == 0)
        return;
    std::string &out = outputFile_->Buffer();
    for (std::int32_t i = 0; i < fields.Count(); ++i) {
        const std::string &item = fields.Strings(i);
        // Empty items write no line.
        if (item.empty())
            continue;
        const std::size_t eq = item.find('=');
        if (eq == std::string::npos)
            Raise(" LDIF export fields in wrong format!");
        // The name ends at the first '=', so "a=b=c" writes the name "a" and the value "b=c".
        const std::string name = item.substr(0, eq);
        // Two items of one name both write the first one's value.
        std::string value;
        for (std::int32_t k = 0; k < fields.Count(); ++k) {
            const std::string &other = fields.Strings(k);
            if (other.size() > name.size() && other.compare(0, name.size(), name) == 0 &&
                other[name.size()] == '=') {
                value = other.substr(name.size() + 1);
                break;
            }
        }
        out.append(name);
        out.push_back(fieldSeparator_);
        out.append(value);
        out.append(kLineEnd);
    }
    // Each record is followed by an empty line, which separates it from the next one.
    out.append(kLineEnd);
}

void TExpImp::WriteLIN(const TStringList &fields)
{
    // The empty record that ends every export writes nothing here either.
    if (fields.Count() == 0)
        return;
    // Every record must have exactly FieldCount items. Each item goes on its own line with nothing
    // between records, so a FieldCount of 3 gives 3 lines per record.
    if (fields.Count() != fieldCount_)
        Raise(" Number of fields for export does not match!");
    std::string &out = outputFile_->Buffer();
    for (std::int32_t i = 0; i < fields.Count(); ++i) {
        out.append(fields.Strings(i));
        out.append(kLineEnd);
    }
}
