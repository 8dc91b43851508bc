// Writing and reading the delimited-text dialect.
#include "DelimitedText.h"

#include <algorithm>
#include <cstring>

#include "win/CodePage.h"

namespace {

// Reads go in 64 KiB blocks (65,536 bytes), both in the encoding check and in the reader's buffer.
constexpr std::size_t kBlockBytes = 64u << 10;

// DOS programs end a text file with this byte: at the file's end it is no character.
constexpr char kDosEndOfFile = '\x1A';

// Fields whose texts hold more than this between them are let go of before the next record, so
// that what one long record took is not kept for the rest of the file.
constexpr std::size_t kKeepBytes = 1u << 20;

// Never returns. Marked picks the wording: "The file holds UTF-16 text" when a byte-order mark
// says so, "The file looks like UTF-16 text" when only the content suggests it.
[[noreturn]] void FailOtherText(const char *name, bool marked = true)
{
    throw EDelimitedText(0,
                         Format("The file %s %s text, which cannot be imported; save it as "
                                "UTF-8 or Windows-1252 text and import that",
                                {std::string(marked ? "holds" : "looks like"), std::string(name)}));
}

} // namespace

// True for the UTF-8 mark and for either UTF-16 mark. "\xFF\xFE" also begins the UTF-32
// little-endian mark, so that mark counts too.
bool BeginsWithMark(std::string_view text)
{
    return text.starts_with(kUtf8Mark) || text.starts_with("\xFF\xFE") ||
           text.starts_with("\xFE\xFF");
}

// A value needs surrounding when it holds the separator, the surrounder or a line break; an empty
// value never does.
bool NeedsSurrounder(std::string_view item, char separator, char surrounder)
{
    for (char c : item)
        if (c == separator || c == surrounder || c == '\r' || c == '\n')
            return true;
    return false;
}

// With surround false, a value is surrounded only when NeedsSurrounder asks for it. Inside, each
// surrounder is doubled, so a"b with '"' becomes "a""b".
void AppendDelimitedField(std::string &out, std::string_view item, char separator, char surrounder,
                          bool surround)
{
    if (!surround && !NeedsSurrounder(item, separator, surrounder)) {
        out.append(item);
        return;
    }
    out.push_back(surrounder);
    for (char c : item) {
        if (c == surrounder)
            out.push_back(surrounder);
        out.push_back(c);
    }
    out.push_back(surrounder);
}

namespace {

std::string LineMessage(std::int64_t line, std::size_t value, const std::string &detail)
{
    std::string message = detail;
    if (value > 0)
        message = Format("value %d: %s", {static_cast<long long>(value), message});
    if (line > 0)
        message = Format("Line %d: %s", {line, message});
    return message;
}

} // namespace

EDelimitedText::EDelimitedText(std::int64_t line, const std::string &detail, std::size_t value)
    : Exception(LineMessage(line, value, detail)), line_(line), value_(value), detail_(detail)
{
}

// Reads from the current position until the stream ends or the checker refuses more input, then
// seeks back so the caller reads the same bytes again. Step is called after each block the checker
// took.
bool TextIsUtf8(TStream &source, const std::function<void()> &step)
{
    const std::int64_t start = source.Position();
    std::vector<char> block(kBlockBytes);
    TTextFileCheck check;
    for (;;) {
        const std::int32_t n = source.Read(block.data(), static_cast<std::int32_t>(kBlockBytes));
        if (n <= 0 || !check.Feed(std::string_view(block.data(), static_cast<std::size_t>(n))))
            break;
        if (step)
            step();
    }
    // A stream that cannot seek back is refused, because the reading that follows must begin where
    // this check began.
    if (source.Seek(start, soBeginning) != start)
        throw EDelimitedText(0, "The file cannot be read again from its start");
    // UTF-16 and UTF-32 throw, and because FailOtherText never returns, no case falls into the
    // next. ANSI gives false.
    switch (check.Encoding()) {
    case TTextEncoding::Utf16:
        // Reported as "looks like" only when the check found no mark.
        FailOtherText("UTF-16", !check.Unmarked());
    case TTextEncoding::Utf32:
        FailOtherText("UTF-32");
    case TTextEncoding::Utf8:
        return true;
    case TTextEncoding::Ansi:
        break;
    }
    return false;
}

// The reader starts in UTF-8 mode when the caller passes true; ReadRecord can also switch it on
// when it finds the UTF-8 mark.
TDelimitedReader::TDelimitedReader(TStream &source, char separator, char surrounder, bool utf8)
    : source_(source), separator_(separator), surrounder_(surrounder), utf8_(utf8)
{
    // A line break must always end a line, and the separator and surrounder must be told apart, or
    // the grammar becomes ambiguous.
    if (separator == surrounder)
        Fail(0, "The separator and the surrounder must be different characters");
    if (separator == '\r' || separator == '\n' || surrounder == '\r' || surrounder == '\n')
        Fail(0, "A line break cannot separate or surround values");
    // The begin_, pos_ and end_ pointers all point into this one buffer, which stays empty until
    // the first Fill.
    buffer_.resize(kBlockBytes);
    begin_ = pos_ = end_ = buffer_.data();
}

void TDelimitedReader::Fail(std::int64_t line, const std::string &message) const
{
    throw EDelimitedText(line, message);
}

// A negative left_ means no limit. Otherwise it caps every read, so the trailing end-of-file run
// is never read: with left_ 10 and count 65,536 only 10 bytes are asked for, and every later call
// returns 0.
std::int32_t TDelimitedReader::ReadSource(char *into, std::int32_t count)
{
    if (left_ >= 0)
        count = static_cast<std::int32_t>(std::min<std::int64_t>(count, left_));
    if (count == 0)
        return 0;
    const std::int32_t n = source_.Read(into, count);
    if (left_ >= 0 && n > 0)
        left_ -= n;
    return n;
}

// Sets the limit only when the file ends in end-of-file bytes mixed with line ends. For
// "a,b\r\n\x1A" read from 0 (size 6), mark is 5, so left_ becomes 5 and tail_ becomes 1.
void TDelimitedReader::FindTextEnd()
{
    const std::int64_t start = source_.Position();
    const std::int64_t size = source_.Size();
    // A stream without a position, or with nothing after it, gets no limit.
    if (start < 0 || size <= start)
        return;
    // From the end backwards, block by block, over the run of marks and line ends.
    std::int64_t at = size;
    std::int64_t mark = -1;
    bool text = false;
    while (at > start && !text) {
        const auto n = static_cast<std::int32_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(buffer_.size()), at - start));
        at -= n;
        std::int32_t got = 0;
        // A failed seek leaves got at 0, which is reported as an unreadable end.
        if (source_.Seek(at, soBeginning) == at)
            while (got < n) {
                const std::int32_t k = source_.Read(buffer_.data() + got, n - got);
                if (k <= 0)
                    break;
                got += k;
            }
        if (got != n)
            Fail(0, "The file's end cannot be read");
        for (std::int32_t i = n; i-- > 0 && !text;) {
            const char c = buffer_[static_cast<std::size_t>(i)];
            // Scanning backwards, mark ends at the earliest end-of-file byte of the trailing run:
            // "x\x1A\n\x1A" gives mark 1, so only "x" is read. An end-of-file byte inside the text
            // stays a character.
            if (c == kDosEndOfFile)
                mark = at + i;
            else
                text = c != '\r' && c != '\n';
        }
    }
    // The backward scan moved the stream, so it returns to where reading began.
    if (source_.Seek(start, soBeginning) != start)
        Fail(0, "The file cannot be read again from its start");
    // Without an end-of-file byte in the trailing run, left_ stays unlimited.
    if (mark >= 0) {
        left_ = mark - start;
        tail_ = size - mark;
    }
}

// Once the input has ended, later calls return false without reading again.
bool TDelimitedReader::Fill()
{
    if (eof_)
        return false;
    consumed_ += end_ - begin_;
    const std::int32_t n = ReadSource(buffer_.data(), static_cast<std::int32_t>(kBlockBytes));
    begin_ = pos_ = buffer_.data();
    // A failed or empty read leaves the buffer empty and sets eof_, so AtEnd stays true from then
    // on.
    end_ = begin_ + (n > 0 ? n : 0);
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    return true;
}

// Refills only when the buffer is spent, so it is true only at the input's end or at the limit
// from FindTextEnd.
bool TDelimitedReader::AtEnd()
{
    return pos_ == end_ && !Fill();
}

// Each byte of a record, plus kValueBytes per value, counts against kMaxRecordBytes. Crossing it
// throws at the record's first line.
void TDelimitedReader::Grow(std::size_t bytes)
{
    recordBytes_ += bytes;
    if (recordBytes_ > kMaxRecordBytes)
        Fail(recordLine_, Format("the record is longer than %d bytes (each value counts %d bytes "
                                 "besides its text)",
                                 {static_cast<long long>(kMaxRecordBytes),
                                  static_cast<long long>(kValueBytes)}));
}

// Field slots are reused from record to record: each Text keeps its capacity, and heldBytes_
// tracks the total capacity held.
TDelimitedField &TDelimitedReader::NextField()
{
    Grow(kValueBytes);
    if (count_ == fields_.size()) {
        // The list grows by doubling, but never past the most values a record can have.
        if (fields_.size() == fields_.capacity())
            fields_.reserve(std::min(std::max<std::size_t>(16, 2 * fields_.capacity()),
                                     kMaxRecordBytes / kValueBytes + 1));
        fields_.emplace_back();
        heldBytes_ += fields_.back().Text.capacity();
    }
    return fields_[count_];
}

// A CR followed by LF counts as one line end, and a lone CR or LF also ends a line. When keep is
// given (inside a quoted value), the LF is appended after the CR.
void TDelimitedReader::EndOfLine(char first, std::string *keep)
{
    ++line_;
    // AtEnd may refill, so a CR at a block's end still pairs with an LF at the next block's start.
    if (first == '\r' && !AtEnd() && *pos_ == '\n') {
        ++pos_;
        if (keep) {
            Grow(1);
            keep->push_back('\n');
        }
    }
}

// Called after the opening surrounder. It reads up to a single closing surrounder and keeps line
// breaks, so one value can span lines, and line_ advances for each break.
void TDelimitedReader::ReadQuoted(TDelimitedField &field)
{
    const std::int64_t opened = line_;
    field.Quoted = true;
    for (;;) {
        // Input that ends inside quotes fails at the line where the value opened, not where the
        // input ran out.
        if (AtEnd())
            Fail(opened, "the quoted value that begins here has no closing surrounder");
        // The run up to the next surrounder or line end goes over in one piece.
        const char *run = pos_;
        while (pos_ != end_ && *pos_ != surrounder_ && *pos_ != '\r' && *pos_ != '\n')
            ++pos_;
        // The next turn's AtEnd refills the buffer when the run reached its end.
        if (pos_ != run) {
            Grow(static_cast<std::size_t>(pos_ - run));
            field.Text.append(run, static_cast<std::size_t>(pos_ - run));
            continue;
        }
        const char c = *pos_++;
        if (c == surrounder_) {
            // A doubled surrounder stands for one; a single one closes the value.
            if (!AtEnd() && *pos_ == surrounder_) {
                ++pos_;
                Grow(1);
                field.Text.push_back(c);
                continue;
            }
            return;
        }
        // The line break is kept in the text, and a CR LF keeps both bytes.
        Grow(1);
        field.Text.push_back(c);
        EndOfLine(c, &field.Text);
    }
}

// Returns true when a separator follows (more values in this record). Returns false when the
// record ended at a line end or at the input's end.
bool TDelimitedReader::ReadField(TDelimitedField &field)
{
    field.Text.clear();
    field.Quoted = false;
    // At the input's end the result is an empty unquoted field and false.
    if (AtEnd())
        return false;
    if (*pos_ == surrounder_) {
        ++pos_;
        ReadQuoted(field);
        FinishField(field);
        // A closing surrounder at the input's end ends the record.
        if (AtEnd())
            return false;
        const char c = *pos_++;
        if (c == separator_)
            return true;
        if (c == '\r' || c == '\n') {
            EndOfLine(c, nullptr);
            return false;
        }
        // For "ab"c this throws with the value's 1-based number.
        Fail(line_, Format("the character after the closing surrounder of value %d is neither "
                           "a separator nor a line end",
                           {static_cast<long long>(count_ + 1)}));
    }
    // A bare value: a surrounder inside it is an ordinary character.
    for (;;) {
        const char *run = pos_;
        while (pos_ != end_ && *pos_ != separator_ && *pos_ != '\r' && *pos_ != '\n')
            ++pos_;
        if (pos_ != run) {
            Grow(static_cast<std::size_t>(pos_ - run));
            field.Text.append(run, static_cast<std::size_t>(pos_ - run));
        }
        // Stopping before the buffer's end means a separator or line end was found. Otherwise the
        // run used up the buffer and more input is needed.
        if (pos_ != end_)
            break;
        // The input ended inside the value, so the value and the record end here.
        if (!Fill()) {
            FinishField(field);
            return false;
        }
    }
    FinishField(field);
    const char c = *pos_++;
    if (c == separator_)
        return true;
    EndOfLine(c, nullptr);
    return false;
}

// Acts only in UTF-8 mode; pure ASCII texts are left as they are. Other text must be valid UTF-8
// that maps exactly onto Windows-1252, or this throws. The result goes to converted_ and is
// swapped in, so the two strings trade buffers and converted_ keeps capacity for the next value.
void TDelimitedReader::FinishField(TDelimitedField &field)
{
    if (!utf8_)
        return;
    std::string &text = field.Text;
    bool plain = true;
    for (char c : text)
        plain = plain && static_cast<unsigned char>(c) < 0x80;
    if (plain)
        return;
    TUtf8Check check;
    // The message names why UTF-8 was expected: the mark, or the caller's finding from earlier
    // text.
    if (!check.Feed(text) || !check.Valid())
        Fail(line_, marked_ ? "the text is not UTF-8, as the file's byte-order mark says it is"
                            : "the text is not UTF-8, as the file's earlier text is");
    char32_t unmappable = 0;
    if (!Utf8ToAnsiExact(text, converted_, unmappable))
        throw EDelimitedText(line_,
                             Format("the character %s cannot be stored in the ANSI code page "
                                    "(Windows-1252)",
                                    {CodePointName(unmappable)}),
                             count_ + 1);
    text.swap(converted_);
}

// The first call sets the text limit and skips a UTF-8 mark. Each call then reads until a record
// that is not a blank line, and returns false at the input's end.
bool TDelimitedReader::ReadRecord()
{
    if (!started_) {
        started_ = true;
        // Must run before any byte is buffered, because it works from the stream's current
        // position and seeks back to it.
        FindTextEnd();
        // The mark may straddle a block edge only in a stream that delivers fewer bytes than
        // asked for; read until three bytes are there or the input ends.
        while (!eof_ && end_ - pos_ < 3) {
            const std::ptrdiff_t have = end_ - pos_;
            const std::int32_t n =
                ReadSource(const_cast<char *>(end_), static_cast<std::int32_t>(kBlockBytes - have));
            if (n <= 0)
                eof_ = true;
            else
                end_ += n;
        }
        // The mark switches on UTF-8 even when the caller passed false; an input shorter than
        // three bytes cannot hold one.
        if (end_ - pos_ >= 3 && std::memcmp(pos_, kUtf8Mark.data(), 3) == 0) {
            utf8_ = marked_ = true;
            pos_ += 3;
        }
    }
    for (;;) {
        // Checked before each record: when the slots' texts and the slot array together exceed 1
        // MiB, all are released and the count starts again from zero.
        if (heldBytes_ + fields_.capacity() * sizeof(TDelimitedField) > kKeepBytes) {
            std::vector<TDelimitedField>().swap(fields_);
            std::string().swap(converted_);
            heldBytes_ = 0;
        }
        count_ = 0;
        recordBytes_ = 0;
        // Size errors report the record's first line, even after a quoted value has spanned lines.
        recordLine_ = line_;
        if (AtEnd())
            return false;
        bool more = true;
        while (more) {
            TDelimitedField &field = NextField();
            const std::size_t held = field.Text.capacity();
            more = ReadField(field);
            // heldBytes_ follows the change in this slot's capacity, not its length.
            heldBytes_ = heldBytes_ - held + field.Text.capacity();
            ++count_;
        }
        // A line with nothing on it is no record.
        if (count_ == 1 && !fields_[0].Quoted && fields_[0].Text.empty())
            continue;
        // A line holding only "" is a record of one empty value, because its field is Quoted; ","
        // gives two empty values.
        return true;
    }
}
