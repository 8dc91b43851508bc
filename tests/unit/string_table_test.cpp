// The "STR0" string-table reader: lookups, cutting, refusal of damaged tables, the generator's
// output and the tables compiled into the program.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "skclbase.h"
#include "skdbbase.h"
#include "skllexcp.h"
#include "sksrbase.h"
#include "sksrmgr.h"
#include "skunits.h"
#include "win/Resources.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends v as four bytes, low byte first: 0x0102 gives 02 01 00 00, the byte order of every
// number in the table.
void put32(Bytes &out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Overwrites the four bytes at `at` in the same order; the caller must keep at + 4 within the
// vector, because operator[] checks no bounds.
void set32(Bytes &out, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// One table row; the id is unsigned so that tests can hold ids such as 0x80000000 that no int32
// can.
struct Row {
    std::uint32_t id;
    std::u16string text;
};

// Lays rows out as the resource layout says: "STR0", Count, {Id, Offset, Length} x Count, then
// the UTF-16LE texts back to back. Tests damage the result byte by byte.
Bytes layout(const std::vector<Row> &rows)
{
    Bytes out = {'S', 'T', 'R', '0'};
    put32(out, static_cast<std::uint32_t>(rows.size()));
    // Texts start after the 8-byte signature and count and the 12-byte index entries: three rows
    // put the first text at 8 + 36 = 44.
    std::uint32_t offset = 8 + 12 * static_cast<std::uint32_t>(rows.size());
    for (const Row &row : rows) {
        put32(out, row.id);
        put32(out, offset);
        put32(out, static_cast<std::uint32_t>(row.text.size()));
        // Offsets count bytes but lengths count UTF-16 units, so each text moves the offset by
        // twice its length.
        offset += 2 * static_cast<std::uint32_t>(row.text.size());
    }
    // Texts are written in index order, so each one lands at the offset its entry already records.
    for (const Row &row : rows)
        for (char16_t u : row.text) {
            // Low byte first: UTF-16LE.
            out.push_back(static_cast<std::uint8_t>(u));
            out.push_back(static_cast<std::uint8_t>(u >> 8));
        }
    return out;
}

// skInit and skFinish run once for the whole suite, not around each test; each test gets its own
// module_.
class StringTableTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { skInit(); }
    static void TearDownTestSuite() { skFinish(); }

    // Registers a copy of the bytes as TEST_TABLE and opens it; the constructor checks the table,
    // so a damaged one throws here.
    std::unique_ptr<TskStringResource> open(const Bytes &bytes)
    {
        module_.AddCopy("TEST_TABLE", bytes);
        return std::make_unique<TskStringResource>(&module_, "TEST_TABLE");
    }

    // Any other outcome returns "(opened)", so a damaged table that opens fails the comparison
    // with the expected message instead of passing silently.
    std::string openError(const Bytes &bytes)
    {
        try {
            // The returned table is not kept and is destroyed at once; only the throw matters.
            open(bytes);
        } catch (const EskStringResourceError &e) {
            return e.Message();
        }
        return "(opened)";
    }

    TResourceModule module_;
};

TEST_F(StringTableTest, BinarySearchFindsFirstLastAndNothingBetween)
{
    // The ids span small values, values above 16 bits, the int32 maximum and 0x80000000, which
    // reaches GetString as a negative int32 through the cast.
    std::vector<Row> rows = {{5, u"five"},        {9, u"nine"},    {200, u"two hundred"},
                             {201, u"next"},      {70000, u"big"}, {0x7FFFFFFF, u"max"},
                             {0x80000000u, u"hi"}};
    auto table = open(layout(rows));
    EXPECT_EQ(table->Count(), 7u);
    for (const Row &row : rows)
        EXPECT_EQ(table->GetString(static_cast<std::int32_t>(row.id)),
                  std::string(row.text.begin(), row.text.end()))
            << row.id;
    // Each absent id sits just beside a present one or just past either end, so any slip in the
    // search bounds shows.
    for (std::int32_t absent : {0, 4, 6, 10, 199, 202, 69999, 70001, 0x7FFFFFFE})
        EXPECT_EQ(table->GetString(absent), "") << absent;
}

TEST_F(StringTableTest, ZeroCountOpensAndFindsNothing)
{
    // With no rows the table is just the 8-byte signature and count.
    auto table = open(layout({}));
    EXPECT_EQ(table->Count(), 0u);
    for (std::int32_t id : {0, 1, -1, 0x7FFFFFFF})
        EXPECT_EQ(table->GetString(id), "");
    // The buffer is prefilled, so it only compares equal to "" if GetStringZ writes the
    // terminator.
    char buffer[8] = "xxxxxxx";
    EXPECT_STREQ(table->GetStringZ(1, buffer, sizeof buffer), "");
}

TEST_F(StringTableTest, TextsConvertToTheAnsiCodePage)
{
    auto table = open(layout({{1, u"Caf\u00E9 \u20AC5"}, // e-acute and the euro sign map
                              {2, u"\u4E2D!"},           // no ANSI form: '?'
                              {3, u"a\U0001F600b"},      // one code point, one '?'
                              {4, u""}}));
    // The expected bytes put e-acute at 0xE9 and the euro sign at 0x80; the literal is split so
    // that the hex escape does not swallow the '5' as a further digit.
    EXPECT_EQ(table->GetString(1), "Caf\xE9 \x80"
                                   "5");
    EXPECT_EQ(table->GetString(2), "?!");
    // A surrogate pair is one code point and becomes a single '?', not two.
    EXPECT_EQ(table->GetString(3), "a?b");
    EXPECT_EQ(table->GetString(4), "");
}

// bufSize counts the terminator: "Hello" needs 6, so size 5 keeps "Hell"; in id 2, size 3 stops
// before the '?' that stands for the whole pair.
TEST_F(StringTableTest, GetStringZCutsToWholeCharactersAndTerminates)
{
    auto table = open(layout({{1, u"Hello"}, {2, u"ab\U0001F600c"}}));
    struct Case {
        std::int32_t id;
        std::size_t bufSize;
        const char *expected;
    } cases[] = {
        {1, 64, "Hello"}, {1, 6, "Hello"}, {1, 5, "Hell"}, {1, 2, "H"}, {1, 1, ""},
        {2, 5, "ab?c"},   {2, 4, "ab?"},   {2, 3, "ab"},   {99, 8, ""},
    };
    for (const Case &c : cases) {
        // Four 'Z' guard bytes follow the size handed over, so any write beyond bufSize is caught.
        std::vector<char> buffer(c.bufSize + 4, 'Z');
        char *result = table->GetStringZ(c.id, buffer.data(), c.bufSize);
        // GetStringZ returns the caller's buffer itself.
        EXPECT_EQ(result, buffer.data());
        EXPECT_STREQ(buffer.data(), c.expected) << c.id << "/" << c.bufSize;
        // Nothing past the caller's buffer is touched.
        for (std::size_t i = c.bufSize; i < buffer.size(); ++i)
            EXPECT_EQ(buffer[i], 'Z');
    }
    // With size 0 nothing is written, not even a terminator, and the pointer still comes back.
    char untouched = 'Q';
    EXPECT_EQ(table->GetStringZ(1, &untouched, 0), &untouched);
    EXPECT_EQ(untouched, 'Q');
    // A null buffer yields null instead of a write.
    EXPECT_EQ(table->GetStringZ(1, nullptr, 10), nullptr);
}

TEST_F(StringTableTest, UnalignedTextsAndExactFitAreRead)
{
    // One byte of padding after the index puts the text at an odd offset; it ends exactly at
    // the end of the resource.
    Bytes bytes = {'S', 'T', 'R', '0'};
    put32(bytes, 1);
    // Row id 42; the next field is its offset, 21 = 8 header + 12 index + 1 padding byte, which is
    // odd.
    put32(bytes, 42);
    put32(bytes, 21);
    // Two UTF-16 units, 4 bytes, so the text ends at 21 + 4 = 25, the resource's last byte.
    put32(bytes, 2);
    bytes.push_back(0xEE);
    // Each ASCII character becomes its code unit, low byte then 0.
    for (char c : std::string("ok"))
        bytes.insert(bytes.end(), {static_cast<std::uint8_t>(c), 0});
    // 4 + 4 + 12 + 1 + 4 = 25.
    ASSERT_EQ(bytes.size(), 25u);
    EXPECT_EQ(open(bytes)->GetString(42), "ok");
}

TEST_F(StringTableTest, DamagedTablesAreRefused)
{
    // Three rows: the index ends at 44, and the texts sit at 44 ("one", 6 bytes), 50 ("two") and
    // 56 ("three", 10 bytes), 66 bytes in all.
    Bytes good = layout({{1, u"one"}, {2, u"two"}, {3, u"three"}});
    struct Case {
        const char *name;
        Bytes bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"empty resource", {}});
    cases.push_back({"shorter than the signature", {'S', 'T', 'R'}});
    Bytes wrongSignature = good;
    wrongSignature[3] = '1';
    cases.push_back({"wrong signature", wrongSignature});
    // Only two bytes of the four-byte count are present.
    cases.push_back({"no count", {'S', 'T', 'R', '0', 1, 0}});
    // 8 + 24 + 5 = 37 bytes: two full index entries and five bytes of the third.
    cases.push_back({"index cut short", Bytes(good.begin(), good.begin() + 8 + 12 * 2 + 5)});
    Bytes hugeCount = {'S', 'T', 'R', '0'};
    // A count of 0xFFFFFFFF with no index bytes behind it.
    put32(hugeCount, 0xFFFFFFFFu);
    cases.push_back({"count far beyond the size", hugeCount});
    // 8 + 12 x 0x15555556 is 16 in 32-bit arithmetic, so a wrapping check would accept it.
    Bytes wrappingCount = {'S', 'T', 'R', '0'};
    put32(wrappingCount, 0x15555556u);
    // Padding to 32 bytes makes the resource larger than the wrapped index size of 16, so only an
    // unwrapped size check refuses it.
    wrappingCount.resize(32, 0);
    cases.push_back({"index size wraps 32 bits", wrappingCount});
    Bytes textPastEnd = good;
    // Byte 36 is the third entry's offset; size - 9 = 57 plus 10 bytes of "three" ends at 67, one
    // past the 66 bytes.
    set32(textPastEnd, 8 + 12 * 2 + 4, static_cast<std::uint32_t>(good.size()) - 9);
    cases.push_back({"last text one byte past the end", textPastEnd});
    Bytes offsetPastEnd = good;
    // Byte 12 is the first entry's offset, moved far past the 66-byte resource.
    set32(offsetPastEnd, 8 + 4, 0x10000);
    cases.push_back({"offset past the end", offsetPastEnd});
    // Offset + 2 x Length is 0x100000000: zero in 32-bit arithmetic.
    Bytes wrappingLength = good;
    set32(wrappingLength, 8 + 4, 0x10);
    // Offset 16 alone lies inside the resource; only the sum, taken in 32 bits, wraps.
    set32(wrappingLength, 8 + 8, 0x7FFFFFF8u);
    cases.push_back({"text length wraps 32 bits", wrappingLength});
    Bytes duplicate = good;
    // Byte 20 is the second entry's id, set equal to the first.
    set32(duplicate, 8 + 12, 1);
    cases.push_back({"duplicate id", duplicate});
    Bytes descending = good;
    // Byte 32 is the third entry's id, set below the second's.
    set32(descending, 8 + 24, 0);
    cases.push_back({"ids not ascending", descending});

    // Every kind of damage yields the same single message.
    for (const Case &c : cases)
        EXPECT_EQ(openError(c.bytes), "Invalid TPString resource") << c.name;
    // The undamaged table opens, so each refusal above comes from its one change alone.
    EXPECT_EQ(open(good)->GetString(3), "three");
}

TEST_F(StringTableTest, ARefusedSwitchLeavesNoTableBehind)
{
    auto table = open(layout({{1, u"one"}}));
    Bytes bad = layout({{1, u"one"}});
    // Dropping the last byte leaves the last text one byte past the end.
    bad.pop_back();
    module_.AddCopy("BAD", bad);
    EXPECT_THROW(table->SwitchTable(&module_, "BAD"), EskStringResourceError);
    // After a refused switch the old table is gone too: a lookup throws "Cannot lock resource"
    // instead of reading either table.
    try {
        table->GetString(1);
        FAIL() << "a lookup in a refused table must not read it";
    } catch (const EskStringResourceError &e) {
        EXPECT_EQ(e.Message(), "Cannot lock resource");
    }
    // Switching to a good table makes lookups work again.
    table->SwitchTable(&module_, "TEST_TABLE");
    EXPECT_EQ(table->GetString(1), "one");
}

TEST_F(StringTableTest, OpeningFailuresNameTheResource)
{
    // The table is built on the stack so that only the constructor's outcome counts.
    auto error = [&](std::string_view name) -> std::string {
        try {
            TskStringResource table(&module_, name);
        } catch (const EskStringResourceError &e) {
            return e.Message();
        }
        return "(opened)";
    };
    EXPECT_EQ(error("NO_SUCH_TABLE"), "String resource not found: NO_SUCH_TABLE");
    // A name registered to a file that cannot be opened gives a different message from an unknown
    // name.
    module_.AddFile("FROM_FILE", "/nonexistent/quvaro/table.bin");
    EXPECT_EQ(error("FROM_FILE"), "Unable to open string resource: FROM_FILE");

    // A table read from a file goes through the same checks.
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("strtab_" + std::to_string(::getpid()) + ".bin");
    Bytes bytes = layout({{10, u"from a file"}});
    // The temporary stream is closed and flushed at the end of this statement, before the table
    // reads the file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    // FROM_FILE is registered again, this time with a file that exists.
    module_.AddFile("FROM_FILE", path.string());
    // The lower-case name still finds the entry registered as FROM_FILE.
    EXPECT_EQ(TskStringResource(&module_, "from_file").GetString(10), "from a file");
    std::filesystem::remove(path);
}

TEST_F(StringTableTest, ClosedTableAndReportError)
{
    auto table = open(layout({{1, u"one"}}));
    // With error reporting on, a missing id throws with the id in its message instead of yielding
    // "".
    table->SetReportError(true);
    try {
        table->GetString(77);
        FAIL();
    } catch (const EskStringResourceError &e) {
        EXPECT_EQ(e.Message(), "String not found: 77");
    }
    // Ids that are present still return their text.
    EXPECT_EQ(table->GetString(1), "one");

    table->SwitchTable(&module_, ""); // no name: closes and opens nothing
    EXPECT_EQ(table->Count(), 0u);
    // With no table open, both kinds of lookup throw.
    EXPECT_THROW(table->GetString(1), EskStringResourceError);
    char buffer[4];
    EXPECT_THROW(table->GetStringZ(1, buffer, sizeof buffer), EskStringResourceError);
}

// --- the generator -----------------------------------------------------------------------------

std::filesystem::path generatorPath()
{
    // The generator is expected in the same directory as the running test binary, found through
    // the Linux /proc/self/exe link.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "strtab_gen";
}

struct RunResult {
    int status;
    std::string output;
};

RunResult runGenerator(const std::string &args)
{
    // Arguments pass through the shell unquoted, so paths must hold no spaces; 2>&1 puts the
    // generator's error messages into the captured output.
    std::string command = generatorPath().string() + " " + args + " 2>&1";
    FILE *pipe = ::popen(command.c_str(), "r");
    // -1 marks that the run itself failed, apart from any exit code.
    if (pipe == nullptr)
        return {-1, "popen failed"};
    std::string output;
    char chunk[256];
    // fread returns 0 once the pipe reaches end of file, ending the loop.
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe))
        output.append(chunk, n);
    int status = ::pclose(pipe);
    // Only a normal exit gives an exit code; a process ended by a signal counts as -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

class StringTableGeneratorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array, not a
        // literal.
        char pattern[] = "/tmp/strtab_gen_test_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    // Removes the directory and everything the generator wrote into it.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string source(const std::string &name, const std::string &content)
    {
        // The ".txt" suffix is what the generator's messages name, as in "SRC.txt:2".
        std::filesystem::path path = dir_ / (name + ".txt");
        // Binary mode keeps "\r\n" exactly as written.
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    std::filesystem::path dir_;
};

TEST_F(StringTableGeneratorTest, BlobMatchesTheDocumentedLayout)
{
    std::string in = source("SMALL", "7\tAB\n"
                                     "300\t\xC3\xA9\n"           // U+00E9
                                     "65536\t\xF0\x9F\x98\x80\n" // U+1F600: a surrogate pair
                                     "70000\t\n");               // an empty text
    std::string out = (dir_ / "small.bin").string();
    // The generator takes the output path after --blob, then the source file.
    RunResult run = runGenerator("--blob " + out + " " + in);
    ASSERT_EQ(run.status, 0) << run.output;

    // 8 header bytes + 4 x 12 index bytes put the first text at 56; "AB" takes 4 bytes, U+00E9 2
    // and the surrogate pair 4, so lengths count UTF-16 units and the empty text sits at 66 with
    // length 0.
    const std::uint8_t expected[] = {
        'S',  'T',  'R',  '0',  0x04, 0x00, 0x00, 0x00, // signature, Count 4
        0x07, 0x00, 0x00, 0x00, 0x38, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, // 7 @56 len 2
        0x2C, 0x01, 0x00, 0x00, 0x3C, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, // 300 @60 len 1
        0x00, 0x00, 0x01, 0x00, 0x3E, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, // 65536 @62 len 2
        0x70, 0x11, 0x01, 0x00, 0x42, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // 70000 @66 len 0
        'A',  0x00, 'B',  0x00,                                                 // "AB"
        0xE9, 0x00,                                                             // U+00E9
        0x3D, 0xD8, 0x00, 0xDE,                                                 // D83D DE00
    };
    std::ifstream blob(out, std::ios::binary);
    // The extra parentheses keep the first argument from being read as a function declaration.
    Bytes actual((std::istreambuf_iterator<char>(blob)), std::istreambuf_iterator<char>());
    EXPECT_EQ(actual, Bytes(std::begin(expected), std::end(expected)));
}

TEST_F(StringTableGeneratorTest, MalformedSourcesAreRefused)
{
    struct Case {
        const char *content;
        const char *message;
    } cases[] = {
        {"1\tone\n1\tagain\n", "SRC.txt:2: error: duplicate id 1"},
        {"5\tfive\n4\tfour\n", "SRC.txt:2: error: id 4 is not above the previous id 5"},
        {"1 one\n", "SRC.txt:1: error: expected <id> TAB <text>"},
        {"\n", "SRC.txt:1: error: expected <id> TAB <text>"},
        {"x1\tone\n", "SRC.txt:1: error: the id must be a decimal number"},
        {"-1\tone\n", "SRC.txt:1: error: the id must be a decimal number"},
        {"\tone\n", "SRC.txt:1: error: the id must be a decimal number"},
        {"4294967296\tone\n", "SRC.txt:1: error: the id 4294967296 does not fit in 32 bits"},
        {"1\tbad \xC3\n", "SRC.txt:1: error: the text is not valid UTF-8"},
        {"1\tover\xC0\xAFlong\n", "SRC.txt:1: error: the text is not valid UTF-8"},
        {"1\ttab\tinside\n", "SRC.txt:1: error: control character in the text"},
    };
    for (const Case &c : cases) {
        std::string in = source("SRC", c.content);
        std::string out = (dir_ / "out.bin").string();
        RunResult run = runGenerator("--blob " + out + " " + in);
        // Every malformed source must exit with status 1.
        EXPECT_EQ(run.status, 1) << c.content;
        // The message is searched for, not compared whole, since the output may carry more text.
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        // A refused source leaves no output file behind.
        EXPECT_FALSE(std::filesystem::exists(out)) << c.content;
    }
    // Windows line ends and a last line without a newline are accepted.
    std::string in = source("OK", "1\tone\r\n2\ttwo");
    // Both lines must be accepted, the CRLF one and the one with no final newline.
    EXPECT_EQ(runGenerator("--blob " + (dir_ / "ok.bin").string() + " " + in).status, 0);
}

// --- the tables compiled into the program -----------------------------------------------------

// Ids written as ranges "a-b, c, ...".
std::vector<std::uint32_t> idList(std::uint32_t base, const std::string &ranges)
{
    std::vector<std::uint32_t> ids;
    std::stringstream in(ranges);
    std::string part;
    // Each comma-separated part is a single id or an inclusive range; %u skips the space after
    // each comma.
    while (std::getline(in, part, ',')) {
        std::uint32_t from = 0, to = 0;
        // A lone number matches only the first %u, so the range becomes that one id: "114" gives
        // 114, "256-260" gives five ids.
        if (std::sscanf(part.c_str(), "%u-%u", &from, &to) != 2)
            to = from;
        for (std::uint32_t id = from; id <= to; ++id)
            ids.push_back(base + id);
    }
    return ids;
}

std::vector<std::uint32_t> idsOf(const TskStringResource *table)
{
    std::vector<std::uint32_t> ids;
    // IdAt walks the index in stored order, which the checks require to be ascending.
    for (std::uint32_t i = 0; i < table->Count(); ++i)
        ids.push_back(table->IdAt(i));
    return ids;
}

TEST_F(StringTableTest, EachProgramTableHoldsItsIds)
{
    struct Case {
        const char *name;
        TskStringResource *table;
        std::uint32_t count;
        std::vector<std::uint32_t> ids;
    } cases[] = {
        {"SKSRMGR_STRINGS", SKSRMGR_STRINGS, 6, idList(0, "1-6")},
        {"SK_GENERAL_STRINGS", SK_GENERAL_STRINGS, 57,
         idList(0, "114, 198, 256-260, 272-274, 288-294, 320-345, 368-370, 384-387, 416-419, "
                   "432-434")},
        {"SK_SERVER_CMP_STRINGS", SK_SERVER_CMP_STRINGS, 11, idList(0, "1280-1290")},
        {"SK_SERVER_STRINGS", SK_SERVER_STRINGS, 85,
         idList(0, "0-10, 32-37, 48-54, 64-66, 80-88, 112, 113, 115, 144-152, 160-180, "
                   "182-197")},
        {"SK_WINSOCK_ERROR_STRINGS", SK_WINSOCK_ERROR_STRINGS, 51,
         idList(0, "10004, 10009, 10013, 10014, 10022, 10024, 10035-10071, 10091-10093, "
                   "10101, 11001-11004")},
        {"SK_CLIENT_STRINGS", SK_CLIENT_STRINGS, 23, idList(0, "1008-1010, 1024-1040, 1104-1106")},
        {"SK_DATASET_ERROR_STRINGS", SK_DATASET_ERROR_STRINGS, 60, idList(0, "54528-54587")},
    };
    for (const Case &c : cases) {
        // A table that failed to load is null, and the loop stops before dereferencing it.
        ASSERT_NE(c.table, nullptr) << c.name;
        EXPECT_EQ(c.table->Count(), c.count) << c.name;
        // The whole id list must match in order, so no id may be added, dropped or moved.
        EXPECT_EQ(idsOf(c.table), c.ids) << c.name;
    }
}

TEST_F(StringTableTest, BdeTableHoldsEveryCategoryRowWithoutPlaceholders)
{
    // Each id is the category times 256 plus a low number: 0x2E and 1 give 11777.
    struct Category {
        std::uint32_t category;
        const char *lows;
        // The text of the row's first id, exactly as the system words it.
        const char *first;
    } categories[] = {
        {0x21, "1-11", "Cannot open a system file."},
        {0x22, "1-11", "At beginning of table."},
        {0x23, "1-3, 5-9", "Corrupt table/index header."},
        {0x24, "1-6", "Read failure."},
        {0x25, "1-24, 26-29", "Insufficient memory for this operation."},
        {0x26, "1-23", "Key violation."},
        {0x27, "1-72, 74-82", "Number is out of range."},
        {0x28, "1-20", "Record locked by another user."},
        {0x29, "1-8", "Insufficient field rights for operation."},
        {0x2A, "1-20", "Field is not a BLOB."},
        {0x2B, "1-13, 15-22, 33-35, 39, 50-53, 100-105", "Invalid function number."},
        {0x2C, "1-11, 13-14", "Network initialization failed."},
        {0x2D, "1-2", "Optional parameter is required."},
        {0x2E, "1-122, 150-161, 170-185", "obsolete"},
        {0x2F, "1-8", "Interface mismatch. Engine version different."},
        {0x30, "1-6", "Capability not supported."},
        {0x31, "1-6", "Invalid database alias specification."},
        {0x32, "1-7, 9-12", "Object implicitly dropped."},
        {0x33, "1-6", "File already exists."},
        {0x34, "1-3", "Different sort order."},
        {0x35, "1-14, 16-26", "Data Dictionary is corrupt"},
        {0x3C, "0-3, 6-12, 19, 32-34, 49, 51-53, 61-73, 80-89, 96-102, 119-121, 144-145, 148, "
               "151, 154, 160-162, 210",
         "SK SERVER ERROR: TskFileInfo record contains invalid data"},
    };
    ASSERT_NE(SK_BDE_ERROR_STRINGS, nullptr);
    std::vector<std::uint32_t> expected;
    for (const Category &c : categories) {
        std::vector<std::uint32_t> ids = idList(c.category * 256, c.lows);
        expected.insert(expected.end(), ids.begin(), ids.end());
        // Only the first id of each category has its text checked here.
        EXPECT_EQ(SK_BDE_ERROR_STRINGS->GetString(static_cast<std::int32_t>(ids.front())), c.first)
            << ids.front();
    }
    // The category ranges add up to all 542 rows, so the table holds nothing else.
    EXPECT_EQ(SK_BDE_ERROR_STRINGS->Count(), 542u);
    EXPECT_EQ(idsOf(SK_BDE_ERROR_STRINGS), expected);
    // These texts reach the user as the bare argument of a message: a placeholder would show.
    for (std::uint32_t id : expected) {
        std::string text = SK_BDE_ERROR_STRINGS->GetString(static_cast<std::int32_t>(id));
        EXPECT_FALSE(text.empty()) << id;
        EXPECT_EQ(text.find('%'), std::string::npos) << id << ": " << text;
    }
    // Every server text must be non-empty too, and hold no '%' except where noted.
    for (std::uint32_t id : idsOf(SK_SERVER_STRINGS)) {
        std::string text = SK_SERVER_STRINGS->GetString(static_cast<std::int32_t>(id));
        EXPECT_FALSE(text.empty()) << id;
        if (id != 82) { // the one server text the client formats itself
            EXPECT_EQ(text.find('%'), std::string::npos) << id << ": " << text;
        }
    }
}

TEST_F(StringTableTest, ProgramTablesKeepTheirTextsExactly)
{
    struct Case {
        TskStringResource *table;
        std::int32_t id;
        const char *text;
    } cases[] = {
        {SKSRMGR_STRINGS, 5, "Invalid TPString resource"},
        {SK_GENERAL_STRINGS, 293, "Transport error occurred.  See transport log for details."},
        {SK_GENERAL_STRINGS, 434, "\\Software\\Larkspur\\Skerry\\"},
        {SK_GENERAL_STRINGS, 114,
         "The cursor dictionaries are incompatible. Verify the correct field types, lengths, "
         "units, and decimal places have been specified."},
        {SK_CLIENT_STRINGS, 1009, "\\Software\\Larkspur\\Skerry\\2.0"},
        {SK_CLIENT_STRINGS, 1037, "Error in schema file: %s  has invalid field decimal places %s"},
        {SK_CLIENT_STRINGS, 1104,
         "The MasterSource property of ''%s'' must be linked to a DataSource"},
        {SK_DATASET_ERROR_STRINGS, 54536,
         "The %s object [%s] has no owner in the database heirarchy or it cannot be found"},
        {SK_SERVER_CMP_STRINGS, 1290, "Parameter %s must be specified for %s."},
        {SK_WINSOCK_ERROR_STRINGS, 10037, "WSAEALREADY: watch out, Al is ready"},
        {SK_WINSOCK_ERROR_STRINGS, 11004, "Valid name, but no data record of requested type"},
        {SK_SERVER_STRINGS, 82, "The maximum number of indexes have already been added [%s]"},
        {SK_SERVER_STRINGS, 178, "Cannot compare BLOB fields in a table"},
        {SK_BDE_ERROR_STRINGS, 11777, "obsolete"},
        {SK_BDE_ERROR_STRINGS, 13569, "Data Dictionary is corrupt"},
        {SK_BDE_ERROR_STRINGS, 8708, "Record/Key deleted."},
        {SK_BDE_ERROR_STRINGS, 10048, "Invalid index type"},
        {SK_BDE_ERROR_STRINGS, 10050, "Filter handle is invalid"},
        {SK_BDE_ERROR_STRINGS, 15443,
         "SK SERVER ERROR: The transaction was corrupt due to an earlier failure and has been "
         "rolled back. No commit took place."},
    };
    // Texts must match byte for byte, doubled quotes and spacing included.
    for (const Case &c : cases)
        EXPECT_EQ(c.table->GetString(c.id), c.text) << c.id;
}

} // namespace
