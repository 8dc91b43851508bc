// Writing and reading the delimited-text dialect.
#include "DelimitedText.h"

#include <cstring>

#include "win/CodePage.h"

namespace {

constexpr std::size_t kBlockBytes = 64u << 10;

// The code point of the UTF-8 sequence at Text[I] (I moves past it), or -1 for a malformed one.
std::int32_t NextUtf8(const std::string &text, std::size_t &i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    std::int32_t cp = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
    } else {
        return -1;
    }
    if (text.size() - i < length)
        return -1;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return -1;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
    static constexpr std::int32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return -1;
    i += length;
    return cp;
}

} // namespace

bool NeedsSurrounder(std::string_view item, char separator, char surrounder)
{
    for (char c : item)
        if (c == separator || c == surrounder || c == '\r' || c == '\n')
            return true;
    return false;
}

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

EDelimitedText::EDelimitedText(std::int64_t line, const std::string &message)
    : Exception(line > 0 ? Format("Line %d: %s", {line, message}) : message), line_(line)
{
}

TDelimitedReader::TDelimitedReader(TStream &source, char separator, char surrounder)
    : source_(source), separator_(separator), surrounder_(surrounder)
{
    if (separator == surrounder)
        Fail(0, "The separator and the surrounder must be different characters");
    if (separator == '\r' || separator == '\n' || surrounder == '\r' || surrounder == '\n')
        Fail(0, "A line break cannot separate or surround values");
    buffer_.resize(kBlockBytes);
    begin_ = pos_ = end_ = buffer_.data();
}

void TDelimitedReader::Fail(std::int64_t line, const std::string &message) const
{
    throw EDelimitedText(line, message);
}

bool TDelimitedReader::Fill()
{
    if (eof_)
        return false;
    consumed_ += end_ - begin_;
    const std::int32_t n = source_.Read(buffer_.data(), static_cast<std::int32_t>(kBlockBytes));
    begin_ = pos_ = buffer_.data();
    end_ = begin_ + (n > 0 ? n : 0);
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    return true;
}

bool TDelimitedReader::AtEnd()
{
    return pos_ == end_ && !Fill();
}

void TDelimitedReader::Grow(std::size_t bytes)
{
    recordBytes_ += bytes;
    if (recordBytes_ > kMaxRecordBytes)
        Fail(recordLine_, Format("the record is longer than %d bytes",
                                 {static_cast<long long>(kMaxRecordBytes)}));
}

void TDelimitedReader::EndOfLine(char first, std::string *keep)
{
    ++line_;
    if (first == '\r' && !AtEnd() && *pos_ == '\n') {
        ++pos_;
        if (keep) {
            Grow(1);
            keep->push_back('\n');
        }
    }
}

void TDelimitedReader::ReadQuoted(TDelimitedField &field)
{
    const std::int64_t opened = line_;
    field.Quoted = true;
    for (;;) {
        if (AtEnd())
            Fail(opened, "the quoted value that begins here has no closing surrounder");
        // The run up to the next surrounder or line end goes over in one piece.
        const char *run = pos_;
        while (pos_ != end_ && *pos_ != surrounder_ && *pos_ != '\r' && *pos_ != '\n')
            ++pos_;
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
        Grow(1);
        field.Text.push_back(c);
        EndOfLine(c, &field.Text);
    }
}

bool TDelimitedReader::ReadField(TDelimitedField &field)
{
    field.Text.clear();
    field.Quoted = false;
    if (AtEnd())
        return false;
    if (*pos_ == surrounder_) {
        ++pos_;
        ReadQuoted(field);
        FinishField(field);
        if (AtEnd())
            return false;
        const char c = *pos_++;
        if (c == separator_)
            return true;
        if (c == '\r' || c == '\n') {
            EndOfLine(c, nullptr);
            return false;
        }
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
        if (pos_ != end_)
            break;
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
    std::string ansi;
    std::size_t stop = Utf8ToAnsiExact(text, ansi);
    if (stop < text.size()) {
        const std::int32_t cp = NextUtf8(text, stop);
        if (cp < 0)
            Fail(line_, "the text is not UTF-8, as the file's byte-order mark says it is");
        Fail(line_, Format("the character U+%.4x cannot be stored in the ANSI code page",
                           {static_cast<unsigned>(cp)}));
    }
    text.swap(ansi);
}

bool TDelimitedReader::ReadRecord()
{
    if (!started_) {
        started_ = true;
        // The mark may straddle a block edge only in a stream that delivers fewer bytes than
        // asked for; read until three bytes are there or the input ends.
        while (!eof_ && end_ - pos_ < 3) {
            const std::ptrdiff_t have = end_ - pos_;
            const std::int32_t n = source_.Read(const_cast<char *>(end_),
                                                static_cast<std::int32_t>(kBlockBytes - have));
            if (n <= 0)
                eof_ = true;
            else
                end_ += n;
        }
        if (end_ - pos_ >= 3 && std::memcmp(pos_, kUtf8Mark.data(), 3) == 0) {
            utf8_ = true;
            pos_ += 3;
        }
    }
    for (;;) {
        count_ = 0;
        recordBytes_ = 0;
        recordLine_ = line_;
        if (AtEnd())
            return false;
        bool more = true;
        while (more) {
            if (count_ == fields_.size())
                fields_.emplace_back();
            more = ReadField(fields_[count_]);
            ++count_;
        }
        // A line with nothing on it is no record.
        if (count_ == 1 && !fields_[0].Quoted && fields_[0].Text.empty())
            continue;
        return true;
    }
}
