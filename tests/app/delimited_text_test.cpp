// The delimited-text dialect: the records a file's bytes give, the faults that name their line,
// the bytes a record is written as, and records that come back as they were written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "DelimitedText.h"

namespace {

using namespace std::string_literals;

// One field as the reader gives it: its text, and whether it stood between surrounders. The
// defaulted equality lets whole records be compared with a single EXPECT_EQ.
struct Value {
    std::string text;
    bool quoted = false;
    bool operator==(const Value &) const = default;
};
using Record = std::vector<Value>;

// Q makes a surrounded value and B a bare one, so that the case tables below stay one line per
// record.
Value Q(std::string text)
{
    return {std::move(text), true};
}
Value B(std::string text)
{
    return {std::move(text), false};
}

// gtest prints a Value through this when a comparison fails. PrintToString escapes NUL and high
// bytes, so a mismatch reads as, say, Q("a,b") instead of raw bytes.
std::ostream &operator<<(std::ostream &out, const Value &v)
{
    return out << (v.quoted ? "Q(" : "B(") << testing::PrintToString(v.text) << ")";
}

// A stream that hands out at most Step bytes per read, so that every block edge of the reader
// falls somewhere inside the input.
class TrickleStream : public TStream {
public:
    TrickleStream(std::string bytes, std::int32_t step) : bytes_(std::move(bytes)), step_(step) {}
    // Each read gives the smallest of Count, Step and the bytes left, and 0 once all are given.
    // For example, five bytes with Step 2 and Count 4096 give 2, 2, 1, then 0.
    std::int32_t Read(void *buffer, std::int32_t count) override
    {
        const auto n = static_cast<std::int32_t>(std::min<std::size_t>(
            std::min(count, step_), bytes_.size() - static_cast<std::size_t>(pos_)));
        std::memcpy(buffer, bytes_.data() + pos_, static_cast<std::size_t>(n));
        pos_ += n;
        return n;
    }
    std::int32_t Write(const void *, std::int32_t) override { return 0; }
    // The new position is clamped to the string's bounds, so a seek before the start or past the
    // end lands on 0 or the length instead of outside the bytes.
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override
    {
        const std::int64_t base = origin == soBeginning ? 0
                                  : origin == soCurrent ? pos_
                                                        : static_cast<std::int64_t>(bytes_.size());
        pos_ = std::clamp<std::int64_t>(base + offset, 0, static_cast<std::int64_t>(bytes_.size()));
        return pos_;
    }

private:
    std::string bytes_;
    std::int32_t step_;
    std::int64_t pos_ = 0;
};

// The records read, and beside each at the same index the line it began on.
struct Read {
    std::vector<Record> records;
    std::vector<std::int64_t> lines;
};

// Step defaults to 1 << 30, so each read is bounded only by what the reader asks for. A reader
// that throws leaves ReadAll at once, and the BytesRead check then does not run.
Read ReadAll(const std::string &bytes, char separator = ',', char surrounder = '"',
             std::int32_t step = 1 << 30)
{
    TrickleStream stream(bytes, step);
    TDelimitedReader reader(stream, separator, surrounder);
    Read out;
    while (reader.ReadRecord()) {
        Record record;
        for (std::size_t i = 0; i < reader.FieldCount(); ++i)
            record.push_back({reader.Field(i).Text, reader.Field(i).Quoted});
        out.records.push_back(record);
        out.lines.push_back(reader.RecordLine());
    }
    // The reader must have consumed every byte, trailing line ends and end-of-file marks included,
    // even when they yield no record.
    EXPECT_EQ(reader.BytesRead(), static_cast<std::int64_t>(bytes.size()));
    return out;
}

struct ReadCase {
    const char *name;
    std::string bytes;
    std::vector<Record> records;
    std::vector<std::int64_t> lines;
};

TEST(DelimitedText, ReadsTheRecordsOfTheGrammar)
{
    const ReadCase cases[] = {
        {"plain records, CR LF",
         "a,b,c\r\n1,2,3\r\n",
         {{B("a"), B("b"), B("c")}, {B("1"), B("2"), B("3")}},
         {1, 2}},
        {"LF line ends", "a,b\n1,2\n", {{B("a"), B("b")}, {B("1"), B("2")}}, {1, 2}},
        {"CR line ends", "a\rb\r", {{B("a")}, {B("b")}}, {1, 2}},
        {"no line end after the last record",
         "a,b\r\n1,2",
         {{B("a"), B("b")}, {B("1"), B("2")}},
         {1, 2}},
        {"a quoted separator", "\"a,b\",c", {{Q("a,b"), B("c")}}, {1}},
        {"doubled surrounders", "\"say \"\"hi\"\"\",\"\"\"\"", {{Q("say \"hi\""), Q("\"")}}, {1}},
        {"line breaks inside a value",
         "\"one\r\ntwo\nthree\rfour\",x\r\nnext,y\r\n",
         {{Q("one\r\ntwo\nthree\rfour"), B("x")}, {B("next"), B("y")}},
         {1, 5}},
        {"empty fields", ",,\r\n", {{B(""), B(""), B("")}}, {1}},
        {"a trailing separator", "a,b,\r\n", {{B("a"), B("b"), B("")}}, {1}},
        {"an empty value is not a missing one", "\"\",,\"\"", {{Q(""), B(""), Q("")}}, {1}},
        {"empty lines are no records", "\r\na\r\n\r\n\n\rb\r\n\r\n", {{B("a")}, {B("b")}}, {2, 6}},
        {"a line of one empty quoted value is a record", "\"\"\r\n", {{Q("")}}, {1}},
        {"a bare surrounder is an ordinary character", "ab\"c,d\"", {{B("ab\"c"), B("d\"")}}, {1}},
        {"spaces belong to the value", " a , \"b\"", {{B(" a "), B(" \"b\"")}}, {1}},
        {"ANSI bytes pass unchanged",
         "Jos\xE9,\x80\x81\xFF",
         {{B("Jos\xE9"), B("\x80\x81\xFF")}},
         {1}},
        {"NUL and control bytes in a quoted value",
         "\"a\0b\x1a\",c"s,
         {{Q("a\0b\x1a"s), B("c")}},
         {1}},
        {"UTF-8 after the byte-order mark",
         "\xEF\xBB\xBFname,city\r\nJos\xC3\xA9,\xE2\x82\xAC\r\n",
         {{B("name"), B("city")}, {B("Jos\xE9"), B("\x80")}},
         {1, 2}},
        {"only a byte-order mark", "\xEF\xBB\xBF", {}, {}},
        {"an empty file", "", {}, {}},
        // DOS programs end a text file with 0x1A: at the very end it is no character.
        {"a DOS end-of-file mark after the last line",
         "a,b\r\n1,2\r\n\x1A",
         {{B("a"), B("b")}, {B("1"), B("2")}},
         {1, 2}},
        {"a DOS end-of-file mark after the last value", "a,1\x1A", {{B("a"), B("1")}}, {1}},
        {"a DOS end-of-file mark after a quoted value", "a,\"1\"\x1A", {{B("a"), Q("1")}}, {1}},
        // Some programs write a line end after the mark, or the mark twice.
        {"a mark and a line end after the last line",
         "a,b\r\n1,2\r\n\x1A\r\n",
         {{B("a"), B("b")}, {B("1"), B("2")}},
         {1, 2}},
        {"two marks after the last line",
         "a,b\r\n1,2\r\n\x1A\x1A",
         {{B("a"), B("b")}, {B("1"), B("2")}},
         {1, 2}},
        {"a mark on a line of its own, LF", "a\n1\n\x1A\n", {{B("a")}, {B("1")}}, {1, 2}},
        {"a mark and a line end after the last value", "a,1\x1A\r\n", {{B("a"), B("1")}}, {1}},
        {"marks and empty lines after a quoted value",
         "a,\"1\"\x1A\r\n\x1A\r\n\r\n",
         {{B("a"), Q("1")}},
         {1}},
        {"nothing but marks and line ends", "\x1A\r\n\x1A", {}, {}},
        {"0x1A before the end is a character",
         "a\x1A,b\r\n\x1A\r\nc",
         {{B("a\x1A"), B("b")}, {B("\x1A")}, {B("c")}},
         {1, 2, 3}},
        {"the mark's bytes later on are ANSI",
         "x\r\n\xEF\xBB\xBF",
         {{B("x")}, {B("\xEF\xBB\xBF")}},
         {1, 2}},
    };
    for (const ReadCase &c : cases) {
        // Step 1, 2 and 3 split CR LF pairs, doubled surrounders and the byte-order mark's three
        // bytes across reads. The records and lines must come out the same as with one large read.
        for (std::int32_t step : {1 << 30, 1, 2, 3}) {
            Read got = ReadAll(c.bytes, ',', '"', step);
            EXPECT_EQ(got.records, c.records) << c.name << ", step " << step;
            EXPECT_EQ(got.lines, c.lines) << c.name << ", step " << step;
        }
    }
}

TEST(DelimitedText, ReadsOtherSeparatorsAndSurrounders)
{
    // Here the surrounder is the apostrophe, so it is doubled inside a value, while the double
    // quote in the tab case is just a character.
    Read semicolons = ReadAll("'x;y';'it''s';z\r\n", ';', '\'');
    EXPECT_EQ(semicolons.records, (std::vector<Record>{{Q("x;y"), Q("it's"), B("z")}}));
    Read tabs = ReadAll("a\tb c\t\"d\te\"\r\n", '\t', '"');
    EXPECT_EQ(tabs.records, (std::vector<Record>{{B("a"), B("b c"), Q("d\te")}}));
}

TEST(DelimitedText, MalformedInputNamesItsLine)
{
    struct Case {
        const char *name;
        std::string bytes;
        std::int64_t line;
        const char *says;
    };
    const Case cases[] = {
        {"unterminated quote", "a,b\r\n\"open,\r\nmore\r\n", 2, "no closing surrounder"},
        {"unterminated at the very end", "a\r\nb,\"", 2, "no closing surrounder"},
        {"text after a closing surrounder", "a\r\n\"x\"y,z\r\n", 2, "after the closing"},
        {"a backslash escape", "\"a\\\"b\",c\r\n", 1, "after the closing"},
        {"binary garbage", "\x89PNG\r\n\x1a\n\"\x00\x01\xff"s, 3, "no closing surrounder"},
        {"not UTF-8 after the mark", "\xEF\xBB\xBFok\r\n\xC3\x28\r\n", 2, "not UTF-8"},
        {"an overlong UTF-8 form", "\xEF\xBB\xBF\xC0\xAF", 1, "not UTF-8"},
        {"a character the code page lacks", "\xEF\xBB\xBF\xE4\xB8\xAD", 1, "U+4E2D"},
    };
    for (const Case &c : cases) {
        // Each case runs both with one large read and byte by byte. The fault's line must not
        // depend on where the reads split.
        for (std::int32_t step : {1 << 30, 1}) {
            // ReadAll throws out of its loop, so ADD_FAILURE is reached only when the reader
            // accepted the input.
            try {
                ReadAll(c.bytes, ',', '"', step);
                ADD_FAILURE() << c.name << ": no error";
            } catch (const EDelimitedText &e) {
                EXPECT_EQ(e.Line(), c.line) << c.name;
                EXPECT_NE(e.Message().find(c.says), std::string::npos) << e.Message();
                // rfind with position 0 succeeds only when the message starts with "Line N: ".
                EXPECT_EQ(e.Message().rfind("Line " + std::to_string(c.line) + ": ", 0), 0u)
                    << e.Message();
            }
        }
    }
}

TEST(DelimitedText, RefusesSeparatorsThatCannotWork)
{
    TMemoryStream stream;
    // The refusal comes from the constructor, before anything is read, so an empty stream is
    // enough.
    EXPECT_THROW(TDelimitedReader(stream, ',', ','), EDelimitedText);
    EXPECT_THROW(TDelimitedReader(stream, '\n', '"'), EDelimitedText);
    EXPECT_THROW(TDelimitedReader(stream, ',', '\r'), EDelimitedText);
}

// An endless quoted value: the reader gives up at its limit instead of holding the input.
class EndlessQuote : public TStream {
public:
    // Every read fills all Count bytes and never ends. The first read starts with "ok\r\n\"", so
    // record 1 is ok and record 2 is a surrounded value that never closes.
    std::int32_t Read(void *buffer, std::int32_t count) override
    {
        auto *out = static_cast<char *>(buffer);
        std::memset(out, 'x', static_cast<std::size_t>(count));
        if (first_) {
            static const char head[] = "ok\r\n\"";
            std::memcpy(out, head, sizeof head - 1);
            first_ = false;
        }
        given_ += count;
        return count;
    }
    std::int32_t Write(const void *, std::int32_t) override { return 0; }
    std::int64_t Seek(std::int64_t, TSeekOrigin) override { return 0; }
    // given_ counts every byte handed to the reader, so the test can bound how far it read.
    std::int64_t given_ = 0;

private:
    bool first_ = true;
};

TEST(DelimitedText, ARecordLongerThanTheLimitIsRefused)
{
    EndlessQuote stream;
    TDelimitedReader reader(stream, ',', '"');
    ASSERT_TRUE(reader.ReadRecord());
    try {
        reader.ReadRecord();
        FAIL() << "no error";
    } catch (const EDelimitedText &e) {
        EXPECT_EQ(e.Line(), 2);
        EXPECT_NE(e.Message().find("longer than"), std::string::npos);
    }
    // Fewer than twice kMaxRecordBytes handed out shows the reader gave up near its limit instead
    // of buffering the endless value.
    EXPECT_LT(stream.given_, static_cast<std::int64_t>(TDelimitedReader::kMaxRecordBytes) * 2);
}

// A first line, then a line of Count separators: a record of nothing but empty values.
class SeparatorLine : public TStream {
public:
    explicit SeparatorLine(std::int64_t count) : left_(count) {}
    // The first read gives "ok\r\n" and then separators. Later reads give only separators until
    // Count of them have been given, and after that each read returns 0.
    std::int32_t Read(void *buffer, std::int32_t count) override
    {
        auto *out = static_cast<char *>(buffer);
        std::int32_t n = 0;
        if (first_) {
            static const char head[] = "ok\r\n";
            std::memcpy(out, head, sizeof head - 1);
            n = sizeof head - 1;
            first_ = false;
        }
        const auto separators = static_cast<std::int32_t>(std::min<std::int64_t>(count - n, left_));
        std::memset(out + n, ',', static_cast<std::size_t>(separators));
        left_ -= separators;
        given_ += n + separators;
        return n + separators;
    }
    std::int32_t Write(const void *, std::int32_t) override { return 0; }
    std::int64_t Seek(std::int64_t, TSeekOrigin) override { return 0; }
    std::int64_t given_ = 0;

private:
    std::int64_t left_;
    bool first_ = true;
};

TEST(DelimitedText, ARecordOfSeparatorsIsHeldToTheLimitByItsValues)
{
    // Each value counts against the record's limit, text or none: the reader stops after the
    // values the limit has room for, however few bytes they take in the file.
    const auto most = static_cast<std::int64_t>(TDelimitedReader::kMaxRecordBytes /
                                                TDelimitedReader::kValueBytes);
    // Five times as many separators as the limit has values for, so the record would hold most * 5
    // + 1 empty values if nothing held it back.
    SeparatorLine stream(most * 5);
    TDelimitedReader reader(stream, ',', '"');
    ASSERT_TRUE(reader.ReadRecord());
    try {
        reader.ReadRecord();
        FAIL() << "no error, " << reader.FieldCount() << " values";
    } catch (const EDelimitedText &e) {
        EXPECT_EQ(e.Line(), 2);
        EXPECT_NE(e.Message().find("longer than"), std::string::npos) << e.Message();
    }
    // The bound allows the four bytes of "ok\r\n", the separators the limit has room for, and 64
    // KiB more.
    EXPECT_LE(stream.given_, most + (64 << 10) + 4);
    // The charge per value is at least the size of one TDelimitedField, so a record of empty
    // values cannot take more memory than its limit.
    EXPECT_GE(TDelimitedReader::kValueBytes, sizeof(TDelimitedField));
}

TEST(DelimitedText, TellsUtf8FromTheCodePageByTheWholeFile)
{
    using namespace std::string_literals;
    const std::string ascii(200000, 'a');
    struct Case {
        const char *name;
        std::string bytes;
        bool utf8;
    };
    // The verdict rests on the whole file. A multibyte sequence 200 000 bytes in makes it UTF-8,
    // and one byte that is not UTF-8 anywhere, or a sequence cut off at the end, makes it not.
    // Plain ASCII alone does not count as UTF-8.
    const Case cases[] = {
        {"an empty file", "", false},
        {"ASCII only", "Name,City\r\nAna,Lisbon\r\n", false},
        {"UTF-8 without a mark", "Name,City\r\nAna,S\xC3\xA3o Paulo\r\n", true},
        {"UTF-8 with the mark", "\xEF\xBB\xBFName\r\n", true},
        {"the mark alone", "\xEF\xBB\xBF", true},
        {"Windows-1252", "Name,City\r\nAna,S\xE3o Paulo\r\n", false},
        {"Windows-1252 that begins like UTF-8", "\xC3\xA9t\xE9", false},
        {"UTF-8 far into the file", ascii + "\xE2\x82\xAC", true},
        {"Windows-1252 far into a file of UTF-8", "\xC3\xA9" + ascii + "\xE9", false},
        {"cut short at its end", ascii + "\xE2\x82", false},
        {"an encoded surrogate", "\xED\xA0\x80", false},
        {"zero bytes are ASCII", "a\0b\xC3\xA9"s, true},
        {"zero bytes that do not pair with every character", "a\0b\0c,d\r\n"s, false},
    };
    for (const Case &c : cases) {
        // Steps 1 and 3 split multibyte sequences across reads. The stream must be back at
        // position 0 afterwards, so that the reader can start from the beginning.
        for (std::int32_t step : {1 << 30, 1, 3}) {
            TrickleStream stream(c.bytes, step);
            stream.Seek(0, soBeginning);
            EXPECT_EQ(TextIsUtf8(stream), c.utf8) << c.name << ", step " << step;
            // The reading starts again where it was.
            EXPECT_EQ(stream.Position(), 0) << c.name;
        }
    }
}

TEST(DelimitedText, SaysSoForUtf16AndUtf32)
{
    using namespace std::string_literals;
    struct Case {
        const char *name;
        std::string bytes;
        const char *says;
    };
    const Case cases[] = {
        {"UTF-16 little-endian", "\xFF\xFEN\0a\0m\0e\0"s, "UTF-16"},
        {"UTF-16 big-endian", "\xFE\xFF\0N\0a\0m\0e"s, "UTF-16"},
        {"UTF-16 with only its mark", "\xFF\xFE", "UTF-16"},
        {"UTF-16 little-endian without a mark", "N\0a\0m\0e\0,\0"s, "looks like UTF-16"},
        {"UTF-16 big-endian without a mark", "\0N\0a\0m\0e\0,"s, "looks like UTF-16"},
        {"UTF-32 little-endian", "\xFF\xFE\0\0N\0\0\0"s, "UTF-32"},
        {"UTF-32 big-endian", "\0\0\xFE\xFF\0\0\0N"s, "UTF-32"},
    };
    for (const Case &c : cases) {
        TrickleStream stream(c.bytes, 1);
        try {
            TextIsUtf8(stream);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const EDelimitedText &e) {
            EXPECT_EQ(e.Line(), 0) << c.name;
            EXPECT_NE(e.Message().find(c.says), std::string::npos) << e.Message();
            EXPECT_NE(e.Message().find("save it as UTF-8"), std::string::npos) << e.Message();
        }
    }
}

TEST(DelimitedText, Utf8TextIsReadIntoTheCodePageOrRefusedNamingItsValue)
{
    TrickleStream good("Name,City\r\nAna,S\xC3\xA3o \xE2\x82\xAC\r\n", 2);
    // The last argument asks the reader to convert UTF-8 into the code page, and Utf8() reports
    // that it did.
    TDelimitedReader reader(good, ',', '"', true);
    ASSERT_TRUE(reader.ReadRecord());
    ASSERT_TRUE(reader.ReadRecord());
    EXPECT_EQ(reader.Field(1).Text, "S\xE3o \x80");
    EXPECT_TRUE(reader.Utf8());

    struct Case {
        const char *name;
        std::string bytes;
        std::int64_t line;
        std::size_t value;
        const char *says;
    };
    const Case cases[] = {
        {"a character beyond the code page", "a,b\r\nc,\xE6\x9D\xB1\r\n", 2, 2, "U+6771"},
        {"in a quoted value over two lines", "\"x\r\n\xF0\x9F\x98\x80\"", 2, 1, "U+1F600"},
        {"bytes that are not UTF-8", "a\r\n\xE9\r\n", 2, 0, "not UTF-8"},
    };
    for (const Case &c : cases) {
        TrickleStream stream(c.bytes, 1);
        TDelimitedReader bad(stream, ',', '"', true);
        try {
            // The reader reads until it throws. Reaching the end without an exception is the
            // failure.
            while (bad.ReadRecord()) {
            }
            ADD_FAILURE() << c.name << ": no error";
        } catch (const EDelimitedText &e) {
            EXPECT_EQ(e.Line(), c.line) << c.name;
            EXPECT_EQ(e.Value(), c.value) << c.name;
            EXPECT_NE(e.Message().find(c.says), std::string::npos) << e.Message();
        }
    }
}

TEST(DelimitedText, WritesAFieldSurroundedOnlyWhenItMustBe)
{
    struct Case {
        std::string item;
        bool surround;
        std::string written;
    };
    // With the apostrophe as surrounder, a value is surrounded only if it holds the separator, the
    // surrounder, CR or LF, or if Surround is set. A double quote needs nothing here, and each
    // surrounder inside is doubled.
    const Case cases[] = {
        {"plain", false, "plain"},
        {"", false, ""},
        {"", true, "''"},
        {"two,three", false, "'two,three'"},
        {"it's", false, "'it''s'"},
        {"''", false, "''''''"},
        {"a\r\nb", false, "'a\r\nb'"},
        {"cr\r", false, "'cr\r'"},
        {"lf\n", false, "'lf\n'"},
        {"say \"x\"", false, "say \"x\""},
        {"\xE9\x80", false, "\xE9\x80"},
    };
    for (const Case &c : cases) {
        std::string out;
        AppendDelimitedField(out, c.item, ',', '\'', c.surround);
        EXPECT_EQ(out, c.written) << c.item;
    }
}

TEST(DelimitedText, WrittenRecordsReadBackAsTheyWere)
{
    const std::vector<std::string> items = {
        "",      "a,b",    "\"",       "\"\"", "x\r\ny", "\r",           "\n", "\r\n\r\n",
        " lead", "trail ", "\xFF\x80", "\0"s,  "a\"b,c", "\xEF\xBB\xBF", ",",  "\t"};
    // The tab and comma items need surrounding only when they match the separator in use.
    for (char separator : {',', ';', '\t'}) {
        std::string file;
        std::vector<Record> expected;
        // Every item in every place, once with a record of its own.
        for (const std::string &item : items) {
            Record record;
            // Each item comes second, after "first", and again third. The expected Quoted flag is
            // whatever NeedsSurrounder says the writer did.
            for (const std::string &before : {std::string("first"), item}) {
                AppendDelimitedField(file, before, separator, '"');
                file.push_back(separator);
                record.push_back({before, NeedsSurrounder(before, separator, '"')});
            }
            // At the end of a record, an empty item is written surrounded and must read back as
            // Q(""), while the same empty item in the middle stays bare.
            AppendDelimitedField(file, item, separator, '"', item.empty());
            record.push_back({item, NeedsSurrounder(item, separator, '"') || item.empty()});
            file += "\r\n";
            expected.push_back(record);
        }
        // Step 7 makes reads end at offsets that shift from one record to the next.
        Read got = ReadAll(file, separator, '"', 7);
        EXPECT_EQ(got.records, expected) << "separator " << int(separator);
    }
}

} // namespace
