// The one dialect of delimited text that export writes and import reads, as spreadsheets write
// it: fields joined by a separator; a field that holds the separator, the surrounder, a carriage
// return or a line feed stands between two surrounders, with every surrounder inside it doubled;
// records end with CR LF when written and with CR LF, LF or CR when read. Texts are bytes in the
// ANSI code page; a UTF-8 file is read as UTF-8 and its texts converted to the code page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vcl/Classes.h"
#include "vcl/SysUtils.h"
#include "win/CodePage.h"

// Whether Text begins with a byte-order mark (UTF-8, or either order of UTF-16). A file's first
// value that does must stand between surrounders, or a reader takes its bytes for the mark.
bool BeginsWithMark(std::string_view text);

// Whether Item must stand between surrounders.
bool NeedsSurrounder(std::string_view item, char separator, char surrounder);

// Appends Item as one field: surrounded when it needs it or when Surround is True (an empty
// value that is present, as opposed to a missing one, is written as two surrounders).
void AppendDelimitedField(std::string &out, std::string_view item, char separator, char surrounder,
                          bool surround = false);

// A fault of the input, with the line (1-based) on which it lies (0: the file as a whole) and,
// when it lies in one value, that value's number in its record (1-based; 0 otherwise).
class EDelimitedText : public Exception {
public:
    EDelimitedText(std::int64_t line, const std::string &detail, std::size_t value = 0);
    std::int64_t Line() const { return line_; }
    std::size_t Value() const { return value_; }
    // The message without its line and value.
    const std::string &Detail() const { return detail_; }

private:
    std::int64_t line_;
    std::size_t value_;
    std::string detail_;
};

// Whether the text Source holds from its position on is to be read as UTF-8, as TTextFileCheck
// tells it. Reads up to the end, or to the first byte that cannot be UTF-8, and puts the position
// back.
// UTF-16 and UTF-32 text (by its byte-order mark, or UTF-16 by its first characters without
// one) raises EDelimitedText (line 0) saying so.
// Step is called after each block read; it may raise to stop the scan.
bool TextIsUtf8(TStream &source, const std::function<void()> &step = {});

struct TDelimitedField {
    std::string Text;
    // The field stood between surrounders: an empty quoted field is an empty value, an empty
    // bare one a missing value.
    bool Quoted = false;
};

// Reads records from a stream, holding only the record being read and one block of the input in
// memory. Lines that hold nothing are skipped. DOS programs end a text file with an end-of-file
// mark (0x1A), and some write a line end after it or the mark twice: in a stream that tells its
// size, the text ends at the first mark of the run of marks and line ends that ends the input,
// when that run holds one (right after the last value, or on a line of its own). A mark anywhere
// else is a character.
class TDelimitedReader {
public:
    // What one record may take: its texts' bytes and kValueBytes for each of its values (what a
    // value costs the reader besides its text), so that a line of nothing but separators is held
    // to the limit as much as one long value is.
    static constexpr std::size_t kMaxRecordBytes = 64u << 20;
    static constexpr std::size_t kValueBytes = sizeof(TDelimitedField);

    // Separator and surrounder must differ and be neither CR nor LF (EDelimitedText, line 0).
    // Utf8: the text is UTF-8 even without the byte-order mark (a mark at the start is skipped
    // and makes it UTF-8 in any case).
    TDelimitedReader(TStream &source, char separator, char surrounder, bool utf8 = false);

    // The next record's fields; False at the end of the input. A malformed record raises
    // EDelimitedText naming its line: a quoted field without its closing surrounder (the line
    // where it opened), a character other than a separator or a line end after a closing
    // surrounder, a record beyond kMaxRecordBytes, and in UTF-8 text a byte sequence that is not
    // UTF-8 or a character the ANSI code page lacks (with the value it lies in).
    bool ReadRecord();
    std::size_t FieldCount() const { return count_; }
    const TDelimitedField &Field(std::size_t index) const { return fields_[index]; }
    // The line on which the last record read began.
    std::int64_t RecordLine() const { return recordLine_; }
    // Bytes of the input consumed so far (at the end, the marks after the text with them).
    std::int64_t BytesRead() const
    {
        return consumed_ + (pos_ - begin_) + (eof_ && pos_ == end_ ? tail_ : 0);
    }
    // The text is read as UTF-8.
    bool Utf8() const { return utf8_; }

private:
    // Sets where the text ends (see above), and puts the position back.
    void FindTextEnd();
    // Reads from the source, no further than the text's end.
    std::int32_t ReadSource(char *into, std::int32_t count);
    bool Fill();
    bool AtEnd();
    // Reads one field into Field; True when the record goes on after it.
    bool ReadField(TDelimitedField &field);
    void ReadQuoted(TDelimitedField &field);
    // Consumes a line end whose first character (CR or LF) was just read.
    void EndOfLine(char first, std::string *keep);
    void Grow(std::size_t bytes);
    // Room for one more value in Fields, within the record's limit.
    TDelimitedField &NextField();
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
    std::int64_t left_ = -1;    // bytes still to read up to the text's end; -1: the input's end
    std::int64_t tail_ = 0;     // bytes after the text's end
    bool eof_ = false;
    bool started_ = false;
    bool utf8_ = false;
    bool marked_ = false; // the input began with the UTF-8 byte-order mark
    std::int64_t line_ = 1;
    std::int64_t recordLine_ = 0;
    std::size_t recordBytes_ = 0;
    std::vector<TDelimitedField> fields_;
    // Bytes the texts of Fields hold (their capacity), kept from record to record while small.
    std::size_t heldBytes_ = 0;
    std::string converted_;
    std::size_t count_ = 0;
};
