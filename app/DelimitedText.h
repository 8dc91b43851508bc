// The one dialect of delimited text that export writes and import reads, as spreadsheets write
// it: fields joined by a separator; a field that holds the separator, the surrounder, a carriage
// return or a line feed stands between two surrounders, with every surrounder inside it doubled;
// records end with CR LF when written and with CR LF, LF or CR when read. Texts are bytes in the
// ANSI code page; a file that begins with the UTF-8 byte-order mark is read as UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vcl/Classes.h"
#include "vcl/SysUtils.h"

// The UTF-8 byte-order mark. A file's first value that begins with these bytes must stand between
// surrounders, or a reader takes them for the mark.
inline constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

// Whether Item must stand between surrounders.
bool NeedsSurrounder(std::string_view item, char separator, char surrounder);

// Appends Item as one field: surrounded when it needs it or when Surround is True (an empty
// value that is present, as opposed to a missing one, is written as two surrounders).
void AppendDelimitedField(std::string &out, std::string_view item, char separator, char surrounder,
                          bool surround = false);

// A fault of the input, with the line (1-based) on which it lies.
class EDelimitedText : public Exception {
public:
    EDelimitedText(std::int64_t line, const std::string &message);
    std::int64_t Line() const { return line_; }

private:
    std::int64_t line_;
};

struct TDelimitedField {
    std::string Text;
    // The field stood between surrounders: an empty quoted field is an empty value, an empty
    // bare one a missing value.
    bool Quoted = false;
};

// Reads records from a stream, holding only the record being read (at most kMaxRecordBytes of
// it) and one block of the input in memory. Lines that hold nothing are skipped.
class TDelimitedReader {
public:
    static constexpr std::size_t kMaxRecordBytes = 64u << 20;

    // Separator and surrounder must differ and be neither CR nor LF (EDelimitedText, line 0).
    TDelimitedReader(TStream &source, char separator, char surrounder);

    // The next record's fields; False at the end of the input. A malformed record raises
    // EDelimitedText naming its line: a quoted field without its closing surrounder (the line
    // where it opened), a character other than a separator or a line end after a closing
    // surrounder, a record longer than kMaxRecordBytes, and in a UTF-8 file a byte sequence that
    // is not UTF-8 or a character the ANSI code page lacks.
    bool ReadRecord();
    std::size_t FieldCount() const { return count_; }
    const TDelimitedField &Field(std::size_t index) const { return fields_[index]; }
    // The line on which the last record read began.
    std::int64_t RecordLine() const { return recordLine_; }
    // Bytes of the input consumed so far.
    std::int64_t BytesRead() const { return consumed_ + (pos_ - begin_); }
    // The input began with the UTF-8 byte-order mark.
    bool Utf8() const { return utf8_; }

private:
    bool Fill();
    bool AtEnd();
    // Reads one field into Field; True when the record goes on after it.
    bool ReadField(TDelimitedField &field);
    void ReadQuoted(TDelimitedField &field);
    // Consumes a line end whose first character (CR or LF) was just read.
    void EndOfLine(char first, std::string *keep);
    void Grow(std::size_t bytes);
    void FinishField(TDelimitedField &field);
    [[noreturn]] void Fail(std::int64_t line, const std::string &message) const;

    TStream &source_;
    char separator_;
    char surrounder_;
    std::vector<char> buffer_;
    const char *begin_ = nullptr;
    const char *pos_ = nullptr;
    const char *end_ = nullptr;
    std::int64_t consumed_ = 0; // bytes before the buffer's first one
    bool eof_ = false;
    bool started_ = false;
    bool utf8_ = false;
    std::int64_t line_ = 1;
    std::int64_t recordLine_ = 0;
    std::size_t recordBytes_ = 0;
    std::vector<TDelimitedField> fields_;
    std::size_t count_ = 0;
};
