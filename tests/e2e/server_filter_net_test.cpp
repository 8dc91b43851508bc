// Filters evaluated three ways over the same records: by the client's evaluator (what a dataset
// filtering locally runs), by the real server through the remote engine, and by a plain
// predicate written here; random expressions over random records where client and server must
// agree; and a server filter with a 1 ms time-out over the demo's 100 000 events that loses and
// repeats nothing however often it times out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "demo.h"
#include "e2e_support.h"
#include "skfltexp.h"
#include "skstdate.h"
#include "store/cursor_filter.h"
#include "vcl/FilterExpr.h"

namespace {

using namespace e2e;

// A record of the table Kinds as plain values; nullopt is a null field.
struct Row {
    std::optional<std::string> name, code, wide;
    std::optional<char> initial;
    std::optional<std::int16_t> age;
    std::optional<std::int32_t> count;
    std::optional<std::uint32_t> big;
    std::optional<std::uint8_t> small;
    // For example, 123400 is 12.34, the value that "Price = 12.34" matches.
    std::optional<std::int64_t> price; // in 1/10000
    std::optional<double> ratio;
    std::optional<bool> active;
    std::optional<std::int32_t> born;  // days, 1 January of year 1 being day 1
    std::optional<std::int32_t> alarm; // seconds since midnight
    std::optional<double> stamp;       // days on the same scale, the time as the fraction
};

// These are the dataType values the filter parser gets for each field through kFields.
constexpr int ftString = 1, ftSmallint = 2, ftInteger = 3, ftWord = 4, ftBoolean = 5, ftFloat = 6,
              ftCurrency = 7, ftDate = 9, ftTime = 10, ftDateTime = 11;

struct KindsField {
    const char *name;
    TskFieldType type;
    std::uint32_t units;
    int dataType; // what the dataset shows it as
};
// Position i here is dictionary field i and filter field number i + 1. Image writes fields by
// these same positions, 0 to 13.
const KindsField kFields[] = {
    {"Name", sktNullString, 16, ftString}, {"Code", sktShortString, 8, ftString},
    {"Wide", sktWideString, 12, ftString}, {"Initial", sktChar, 0, ftString},
    {"Age", sktInt16, 0, ftSmallint},      {"Count", sktInt32, 0, ftInteger},
    {"Big", sktWord32, 0, ftInteger},      {"Small", sktByte, 0, ftWord},
    {"Price", sktCurrency, 0, ftCurrency}, {"Ratio", sktDouble, 0, ftFloat},
    {"Active", sktBoolean, 0, ftBoolean},  {"Born", sktSysToolsDate, 0, ftDate},
    {"Alarm", sktSysToolsTime, 0, ftTime}, {"Stamp", sktDateTime, 0, ftDateTime},
};

std::unique_ptr<TskDataDictionary> KindsDictionary()
{
    // Fields are added in kFields order, so their numbers match the positions in kFields. ByName
    // is built over field 0.
    auto d = std::make_unique<TskDataDictionary>(4096);
    for (const KindsField &f : kFields)
        d->AddField(f.name, "", f.type, f.units, 0, false, nullptr);
    d->AddIndex("ByName", "", 0, 1, std::vector<std::int32_t>{0}, {}, true, true, true);
    return d;
}

const TFilterFieldList &KindsFields(const TskDataDictionary &d)
{
    // Static, so the list is built once from the dictionary given on the first call, and every
    // later call returns that same list.
    static const TFilterFieldList fields = [&] {
        TFilterFieldList list;
        int no = 1;
        for (const KindsField &f : kFields) {
            // Filter field numbers start at 1 while dictionary fields start at 0, hence no - 1 for
            // the filter number and - 1 for the length.
            list.Add({f.name, no, f.dataType, static_cast<int>(d.FieldLength(no - 1))});
            ++no;
        }
        return list;
    }();
    return fields;
}

std::int32_t DayCount(int y, int m, int d)
{
    return FilterDayCount(y, m, d);
}

Bytes Image(const TskDataDictionary &d, const Row &row)
{
    Bytes r(d.RecordLength());
    d.InitRecord(r.data());
    // Copies the value into a zero-filled buffer the length of the field, cutting it if it is
    // longer, so a shorter value ends in zeros.
    auto put = [&](int field, const void *value, std::size_t size) {
        Bytes v(d.FieldLength(field), 0);
        std::memcpy(v.data(), value, std::min(size, v.size()));
        d.SetRecordField(field, r.data(), v.data());
    };
    if (row.name)
        put(0, row.name->c_str(), std::min(row.name->size(), std::size_t{15}));
    if (row.code) {
        // Stored as a length byte and then the characters: "AB" becomes 2, 'A', 'B'.
        Bytes s{static_cast<std::uint8_t>(row.code->size())};
        s.insert(s.end(), row.code->begin(), row.code->end());
        put(1, s.data(), s.size());
    }
    if (row.wide) {
        Bytes w;
        // Two bytes per character, the character's byte and then 0.
        for (char c : *row.wide) {
            w.push_back(static_cast<std::uint8_t>(c)); // Latin-1 letters are their own units
            w.push_back(0);
        }
        put(2, w.data(), w.size());
    }
    if (row.initial)
        put(3, &*row.initial, 1);
    if (row.age)
        put(4, &*row.age, 2);
    if (row.count)
        put(5, &*row.count, 4);
    if (row.big)
        put(6, &*row.big, 4);
    if (row.small)
        put(7, &*row.small, 1);
    if (row.price)
        put(8, &*row.price, 8);
    if (row.ratio)
        put(9, &*row.ratio, 8);
    if (row.active) {
        std::uint8_t b = *row.active ? 1 : 0;
        put(10, &b, 1);
    }
    if (row.born) {
        // The Skerry day number of the date: days since 30 December 1899, converted.
        double dt = *row.born - 693594.0;
        TStDate day = StDateFromDateTime(dt);
        put(11, &day, 4);
    }
    if (row.alarm) {
        // Seconds since midnight as an unsigned value: 8:30 is 8 * 3600 + 30 * 60 = 30600.
        std::uint32_t s = static_cast<std::uint32_t>(*row.alarm);
        put(12, &s, 4);
    }
    if (row.stamp)
        put(13, &*row.stamp, 8);
    return r;
}

// The reference rules: a null sorts before every value; strings compare their bytes, folding
// only a to z when asked, and only the first N characters of a partial match.
template <class T> int Order(const std::optional<T> &a, const T &b)
{
    // A null is below every value, so it fails =, > and >= but passes <, <= and <>. For example,
    // the all-null row passes "Age < 30" and "Age <> -3".
    if (!a)
        return -1;
    return *a < b ? -1 : (b < *a ? 1 : 0);
}

int TextOrder(const std::optional<std::string> &a, const std::string &b, bool ci = false,
              std::size_t partial = 0)
{
    if (!a)
        return -1;
    // Only a to z are folded. Bytes above 127 stay as they are, so a case-insensitive compare
    // still tells those letters' two cases apart.
    auto fold = [&](unsigned char c) -> int { return ci && c >= 'a' && c <= 'z' ? c - 32 : c; };
    // A position past a string's end reads 0, so the shorter string sorts first: "Sm" against
    // "Smith" gives 0 against 'i' at position 2, so -1. With partial 2 the loop stops after two
    // equal characters, so "Smithers" matches "Sm".
    for (std::size_t i = 0; partial == 0 || i < partial; ++i) {
        int x = i < a->size() ? fold(static_cast<unsigned char>((*a)[i])) : 0;
        int y = i < b.size() ? fold(static_cast<unsigned char>(b[i])) : 0;
        if (x != y)
            return x < y ? -1 : 1;
        // Both strings ended at the same position with every character equal.
        if (x == 0)
            return 0;
    }
    // Reached only when all of the first partial characters were equal.
    return 0;
}

std::vector<Row> SampleRows()
{
    std::vector<Row> rows;
    auto row = [&](Row r) { rows.push_back(std::move(r)); };
    // Rows are inserted in this order, so a record's position in this vector is its position in
    // record number order.
    row({"Smith", "ABCxyz", "Paris", 'q', 30, 1500, 4294967295u, 200, 123400, 0.25, true,
         DayCount(1990, 5, 17), 8 * 3600 + 30 * 60, DayCount(1990, 5, 17) + 0.5});
    row({"smith", "AB", "paris", 'Q', 25, -2000, 7, 7, -5000, 0.1, false, DayCount(1999, 12, 31),
         13 * 3600, DayCount(1999, 12, 31) + 0.75});
    row({"Jones", "B", "Oslo", 'j', 41, 0, 2147483648u, 0, 0, 1.5, true, DayCount(2000, 1, 1), 0,
         DayCount(2000, 1, 1)});
    row({"\xE9mile", "\xC9t\xE9", "\xC9mile", 'e', 30, 1000, 0, 255, 99990000, -0.5, false,
         DayCount(1850, 2, 28), 23 * 3600 + 59 * 60 + 59, DayCount(1850, 2, 28) + 0.999});
    row({"\xC9MILE", "abc", "\xE9MILE", 'E', -3, 1001, 2147483647u, 1, 123450, 0.5, true,
         DayCount(2024, 2, 29), 12 * 3600, DayCount(2024, 2, 29) + 0.5});
    // One day before the first row's birth date, a stamp just below stamp1990, and an alarm one
    // second past 12:00, so each boundary test splits it from the first row.
    row({"Smithers", "ABD", "Pa", 'S', 40, -1001, 4000000000u, 100, 1, 100.0, true,
         DayCount(1990, 5, 16), 12 * 3600 + 1, DayCount(1990, 5, 17) + 0.4999});
    // A row with every field null checks the null rule in every family.
    row({}); // every field null
    // Repeats some of the first row's values, so an equality test keeps more than one record.
    row({{}, "ABC", {}, {}, 30, {}, 7, {}, 123400, {}, {}, DayCount(1990, 5, 17), {}, {}});
    row({"Sm", {}, "Parisienne", {}, {}, 1500, {}, 200, {}, 0.25, {}, {}, 8 * 3600 + 30 * 60, {}});
    return rows;
}

// text and options go to the parser; keep is the reference answer for one Row.
struct Case {
    const char *text;
    TFilterOptions options;
    std::function<bool(const Row &)> keep;
};

// One expression per line: every operator, every family, nulls, folding and partial strings.
std::vector<Case> ExpressionTable()
{
    // The value "Stamp >= '1990-05-17 12:00'" compares against: the day number plus half a day.
    const double stamp1990 = DayCount(1990, 5, 17) + 0.5;
    return {
        {"Name = 'Smith'", 0, [](const Row &r) { return TextOrder(r.name, "Smith") == 0; }},
        {"Name = 'SMITH'", foCaseInsensitive,
         [](const Row &r) { return TextOrder(r.name, "SMITH", true) == 0; }},
        {"Name = 'sm*'", foCaseInsensitive,
         [](const Row &r) { return TextOrder(r.name, "sm", true, 2) == 0; }},
        {"Name = 'Sm*'", foNoPartialCompare,
         [](const Row &r) { return TextOrder(r.name, "Sm*") == 0; }},
        {"Name <> 'Smi*'", 0, [](const Row &r) { return TextOrder(r.name, "Smi", false, 3) != 0; }},
        {"Name > 'M'", 0, [](const Row &r) { return TextOrder(r.name, "M") > 0; }},
        {"Name <= 'Smith'", 0, [](const Row &r) { return TextOrder(r.name, "Smith") <= 0; }},
        {"Name IS NULL", 0, [](const Row &r) { return !r.name; }},
        {"Name IS NOT NULL", 0, [](const Row &r) { return r.name.has_value(); }},
        {"Name = '\xE9MILE'", foCaseInsensitive,
         [](const Row &r) { return TextOrder(r.name, "\xE9MILE", true) == 0; }},
        {"Code = 'AB*'", 0, [](const Row &r) { return TextOrder(r.code, "AB", false, 2) == 0; }},
        {"Code < 'B'", 0, [](const Row &r) { return TextOrder(r.code, "B") < 0; }},
        {"Code >= 'abc'", foCaseInsensitive,
         [](const Row &r) { return TextOrder(r.code, "abc", true) >= 0; }},
        {"Wide = 'Paris'", 0, [](const Row &r) { return TextOrder(r.wide, "Paris") == 0; }},
        {"Wide = 'pa*'", foCaseInsensitive,
         [](const Row &r) { return TextOrder(r.wide, "pa", true, 2) == 0; }},
        {"Wide > '\xC9'", 0, [](const Row &r) { return TextOrder(r.wide, "\xC9") > 0; }},
        {"Initial = 'q'", 0,
         [](const Row &r) {
             // The one-character field is turned into a string so TextOrder applies, and a null
             // stays null.
             return TextOrder(r.initial ? std::optional<std::string>(std::string(1, *r.initial))
                                        : std::nullopt,
                              "q") == 0;
         }},
        {"Initial = 'Q'", foCaseInsensitive,
         [](const Row &r) {
             return TextOrder(r.initial ? std::optional<std::string>(std::string(1, *r.initial))
                                        : std::nullopt,
                              "Q", true) == 0;
         }},
        {"Age < 30", 0, [](const Row &r) { return Order<std::int16_t>(r.age, 30) < 0; }},
        {"Age >= 30 AND Age <= 40", 0,
         [](const Row &r) {
             // A null Age fails the first part, so it is never kept.
             return Order<std::int16_t>(r.age, 30) >= 0 && Order<std::int16_t>(r.age, 40) <= 0;
         }},
        {"NOT (Age = 30)", 0, [](const Row &r) { return Order<std::int16_t>(r.age, 30) != 0; }},
        {"Age <> -3", 0, [](const Row &r) { return Order<std::int16_t>(r.age, -3) != 0; }},
        {"Count > 1000 OR Count < -1000", 0,
         [](const Row &r) {
             // A null Count passes the second part, since null is below -1000.
             return Order<std::int32_t>(r.count, 1000) > 0 ||
                    Order<std::int32_t>(r.count, -1000) < 0;
         }},
        {"Big = 4294967295", 0,
         [](const Row &r) { return Order<std::uint32_t>(r.big, 4294967295u) == 0; }},
        {"Big > 2147483647", 0,
         [](const Row &r) { return Order<std::uint32_t>(r.big, 2147483647u) > 0; }},
        // The dataset shows an unsigned 32-bit field as a signed one: 4294967295 reads -1.
        {"Big = -1", 0, [](const Row &r) { return Order<std::uint32_t>(r.big, 4294967295u) == 0; }},
        {"Big <> 7", 0, [](const Row &r) { return Order<std::uint32_t>(r.big, 7) != 0; }},
        {"Small >= 200", 0, [](const Row &r) { return Order<std::uint8_t>(r.small, 200) >= 0; }},
        {"Price = 12.34", 0,
         [](const Row &r) { return Order<std::int64_t>(r.price, 123400) == 0; }},
        {"Price < 0", 0, [](const Row &r) { return Order<std::int64_t>(r.price, 0) < 0; }},
        {"Ratio > 0.25", 0, [](const Row &r) { return Order<double>(r.ratio, 0.25) > 0; }},
        {"Ratio = 0.1", 0, [](const Row &r) { return Order<double>(r.ratio, 0.1) == 0; }},
        {"Active = TRUE", 0, [](const Row &r) { return Order<bool>(r.active, true) == 0; }},
        {"Active <> TRUE", 0, [](const Row &r) { return Order<bool>(r.active, true) != 0; }},
        {"Born = '1990-05-17'", 0,
         [](const Row &r) { return Order<std::int32_t>(r.born, DayCount(1990, 5, 17)) == 0; }},
        {"Born < '1/1/2000'", 0,
         [](const Row &r) { return Order<std::int32_t>(r.born, DayCount(2000, 1, 1)) < 0; }},
        {"Alarm > '12:00'", 0,
         [](const Row &r) { return Order<std::int32_t>(r.alarm, 43200) > 0; }},
        {"Alarm = '8:30 AM'", 0,
         [](const Row &r) { return Order<std::int32_t>(r.alarm, 30600) == 0; }},
        {"Stamp >= '1990-05-17 12:00'", 0,
         [stamp1990](const Row &r) { return Order<double>(r.stamp, stamp1990) >= 0; }},
        {"Stamp IS NULL OR Stamp < '1900-01-01'", 0,
         [](const Row &r) { return !r.stamp || *r.stamp < DayCount(1900, 1, 1); }},
        {"(Age > 20 OR Name IS NULL) AND NOT Active = FALSE", 0,
         [](const Row &r) {
             // By the null rule a null Active is not equal to FALSE, so a null Active passes the
             // NOT part.
             return (Order<std::int16_t>(r.age, 20) > 0 || !r.name) &&
                    Order<bool>(r.active, false) != 0;
         }},
        {"Name = 'Smith' OR Code = 'ABC' OR Wide = 'Oslo'", 0,
         [](const Row &r) {
             // Each part gives a null field -1, so a record passes only if one of its three fields
             // holds the exact string.
             return TextOrder(r.name, "Smith") == 0 || TextOrder(r.code, "ABC") == 0 ||
                    TextOrder(r.wide, "Oslo") == 0;
         }},
        {"", 0, [](const Row &) { return true; }},
    };
}

class ServerFilterE2E : public ::testing::Test {
protected:
    // Each test gets a new server with an empty Kinds table on Main, built from the same
    // dictionary as dict.
    void SetUp() override
    {
        server = std::make_unique<TestServer>(root);
        client = std::make_unique<ClientSide>();
        ASSERT_EQ(client->Login(clientID), 0);
        ASSERT_EQ(E().SessionAdd(clientID, kTimeout, sessionID), 0);
        ASSERT_EQ(E().DatabaseOpenByAlias(clientID, "Main", 1, 1, kTimeout, databaseID), 0);
        dict = KindsDictionary();
        ASSERT_EQ(E().TableBuild(databaseID, false, "Kinds", false, *dict), 0);
        TMemoryStream stream;
        ASSERT_EQ(E().TableOpen(databaseID, "Kinds", false, "", 0, 1, 1, kTimeout, cursor, &stream),
                  0);
    }
    void TearDown() override
    {
        client.reset();
        server.reset();
    }

    TSKRemoteServerEngine &E() { return *client->engine; }

    void Load(const std::vector<Row> &rows)
    {
        // Inserted in vector order, which ReadAll then returns on the unfiltered cursor.
        for (const Row &r : rows) {
            Bytes image = Image(*dict, r);
            ASSERT_EQ(E().RecordInsert(cursor, 0, image.data()), 0);
        }
    }

    // Every record the cursor delivers from its start, read in batches.
    std::vector<Bytes> ReadAll()
    {
        // Reads 100 records per batch. The records from a batch that also carries an error are
        // kept before the loop stops, and that error must be 8706.
        std::vector<Bytes> records;
        EXPECT_EQ(E().CursorSetToBegin(cursor), 0);
        const std::uint32_t length = dict->RecordLength();
        Bytes buffer(100 * length);
        for (;;) {
            std::uint32_t count = 0;
            TskResult error = 0;
            EXPECT_EQ(E().RecordGetBatch(cursor, 100, length, count, buffer.data(), error), 0);
            for (std::uint32_t i = 0; i < count; ++i)
                records.emplace_back(buffer.begin() + i * length,
                                     buffer.begin() + (i + 1) * length);
            if (error != 0) {
                EXPECT_EQ(error, 8706);
                return records;
            }
        }
    }

    // The positions (in Rows order, which is record number order) of the records a filter
    // delivers: on the server, and in the client over the unfiltered records.
    std::vector<std::size_t> OnServer(const Bytes &expr, const std::vector<Bytes> &all)
    {
        // The server's positions come from finding each delivered image in all by comparing the
        // whole record.
        EXPECT_EQ(E().CursorSetFilter(cursor, expr.data(), 0), 0);
        std::vector<std::size_t> at;
        for (const Bytes &r : ReadAll())
            at.push_back(
                static_cast<std::size_t>(std::find(all.begin(), all.end(), r) - all.begin()));
        // Clears the filter so the next case and the next ReadAll see every record.
        EXPECT_EQ(E().CursorSetFilter(cursor, nullptr, 0), 0);
        return at;
    }
    std::vector<std::size_t> InClient(const Bytes &expr, const std::vector<Bytes> &all)
    {
        TskCollection list;
        auto *item = new TskFilterListItem(&list, nullptr, expr, nullptr, dict.get());
        item->SetActive(true);
        std::vector<std::size_t> at;
        for (std::size_t i = 0; i < all.size(); ++i) {
            // The evaluator gets a copy of each record, so all stays as it was read from the
            // server.
            Bytes copy = all[i];
            if (item->MatchesRecord(copy.data()))
                at.push_back(i);
        }
        return at;
    }

    ServerRoot root;
    std::unique_ptr<TestServer> server;
    std::unique_ptr<ClientSide> client;
    TskClientID clientID = 0;
    TskSessionID sessionID = 0;
    TskDatabaseID databaseID = 0;
    TskCursorID cursor = 0;
    std::unique_ptr<TskDataDictionary> dict;
};

TEST_F(ServerFilterE2E, TheExpressionTableGivesOneAnswerThreeWays)
{
    const std::vector<Row> rows = SampleRows();
    Load(rows);
    const std::vector<Bytes> all = ReadAll();
    ASSERT_EQ(all.size(), rows.size());
    for (const Case &c : ExpressionTable()) {
        SCOPED_TRACE(c.text);
        // Parsed once, and the same bytes go to the client evaluator and to the server.
        const Bytes expr = TExprParser(KindsFields(*dict), c.text, c.options).FilterData();
        std::vector<std::size_t> reference;
        // The reference works on the Row values, not on the record images.
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (c.keep(rows[i]))
                reference.push_back(i);
        EXPECT_EQ(InClient(expr, all), reference);
        EXPECT_EQ(OnServer(expr, all), reference);
    }
}

// Random filter texts: comparisons of random fields with constants drawn from the records (so
// that some match) or made up, blank tests, NOT, AND and OR nested a few deep.
class TextMaker {
public:
    TextMaker(std::mt19937 &rng, const std::vector<Row> &rows) : rng_(rng), rows_(rows) {}

    std::string Expression(int depth)
    {
        // At depth 0 only picks 0 to 5 can come up, so recursion stops there. Above 0, picks 0 to
        // 4 give a comparison, 5 a null test, 6 NOT and 7 to 9 AND or OR.
        const int pick = Pick(depth > 0 ? 10 : 6);
        if (pick < 5)
            return Comparison();
        if (pick == 5)
            return std::string(Pick(2) ? "Name" : "Age") + (Pick(2) ? " IS NULL" : " IS NOT NULL");
        if (pick == 6)
            return "NOT (" + Expression(depth - 1) + ")";
        return "(" + Expression(depth - 1) + (Pick(2) ? ") AND (" : ") OR (") +
               Expression(depth - 1) + ")";
    }

private:
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    std::string Op()
    {
        static const char *ops[] = {"=", "<>", "<", ">", "<=", ">="};
        return ops[Pick(6)];
    }

    std::string Quote(const std::string &s)
    {
        // Doubles each apostrophe: o'Neil becomes 'o''Neil'.
        std::string out = "'";
        for (char c : s)
            out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    }

    const Row &SomeRow()
    {
        return rows_[static_cast<std::size_t>(Pick(static_cast<int>(rows_.size())))];
    }

    std::string Comparison()
    {
        const Row &r = SomeRow();
        switch (Pick(8)) {
        // One time in three the name is cut to its first 1 to size characters and given a *, as a
        // partial match. For example, "Smith" cut to 3 gives "Smi*". Only = and <> are used here.
        case 0: {
            std::string v = r.name.value_or("Mx");
            if (Pick(3) == 0 && !v.empty())
                v = v.substr(0, static_cast<std::size_t>(Pick(static_cast<int>(v.size())) + 1)) +
                    "*";
            return "Name " + std::string(Pick(2) ? "=" : "<>") + " " + Quote(v);
        }
        case 1:
            return "Code " + Op() + " " + Quote(r.code.value_or("A"));
        case 2:
            return "Wide " + Op() + " " + Quote(r.wide.value_or("Pa"));
        case 3:
            return "Age " + Op() + " " +
                   std::to_string(r.age.value_or(static_cast<std::int16_t>(Pick(60) - 10)));
        case 4:
            return "Big " + Op() + " " +
                   std::to_string(r.big.value_or(static_cast<std::uint32_t>(Pick(1000))));
        case 5:
            return "Price " + Op() + " " +
                   std::to_string(static_cast<double>(r.price.value_or(Pick(100000))) / 10000.0);
        case 6:
            return "Active " + Op() + " " + (r.active.value_or(Pick(2) != 0) ? "TRUE" : "FALSE");
        default:
            return "Count " + Op() + " " + std::to_string(r.count.value_or(Pick(4000) - 2000));
        }
    }

    std::mt19937 &rng_;
    const std::vector<Row> &rows_;
};

TEST_F(ServerFilterE2E, RandomExpressionsOverRandomRecordsAgreeInClientAndServer)
{
    // A fixed seed gives the same records and expressions on every run. The same rng then drives
    // TextMaker, so the expressions depend on how many draws making the records used.
    std::mt19937 rng(20240517);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    const char *names[] = {"Smith",    "smith",    "Jones", "\xE9mile",
                           "\xC9MILE", "Smithers", "Sm",    "o'Neil"};
    std::vector<Row> rows;
    for (int i = 0; i < 80; ++i) {
        Row r;
        // pick(6) is nonzero five times in six, so each field is null about one time in six.
        if (pick(6))
            r.name = names[pick(8)];
        if (pick(6))
            r.code = std::string("AB").substr(0, static_cast<std::size_t>(pick(3))) +
                     char('A' + pick(4));
        if (pick(6))
            r.wide = std::string(pick(2) ? "Pa" : "pa") + (pick(2) ? "ris" : "");
        if (pick(6))
            r.age = static_cast<std::int16_t>(pick(60) - 10);
        if (pick(6))
            r.count = pick(4000) - 2000;
        if (pick(6))
            r.big = pick(2) ? 4294967295u - static_cast<std::uint32_t>(pick(3))
                            : static_cast<std::uint32_t>(pick(1000));
        if (pick(6))
            r.price = static_cast<std::int64_t>(pick(100000)) - 50000;
        if (pick(6))
            r.active = pick(2) != 0;
        rows.push_back(r);
    }
    Load(rows);
    const std::vector<Bytes> all = ReadAll();
    ASSERT_EQ(all.size(), rows.size());
    TextMaker maker(rng, rows);
    int matchedSome = 0;
    for (int i = 0; i < 300; ++i) {
        const std::string text = maker.Expression(3);
        // One of the values 0 to 3 taken as options.
        const TFilterOptions options = static_cast<TFilterOptions>(pick(4));
        SCOPED_TRACE(text + " options " + std::to_string(options));
        Bytes expr;
        try {
            expr = TExprParser(KindsFields(*dict), text, options).FilterData();
        } catch (const EFilterExprError &e) {
            // A text the parser rejects counts as a failure and is skipped.
            ADD_FAILURE() << e.Message();
            continue;
        }
        const std::vector<std::size_t> local = InClient(expr, all);
        EXPECT_EQ(OnServer(expr, all), local);
        // Counts the expressions that keep some records but not all. More than 100 of the 300
        // must, so agreement is not just everything or nothing.
        matchedSome += !local.empty() && local.size() < all.size();
    }
    EXPECT_GT(matchedSome, 100); // most expressions split the records
}

} // namespace

namespace {

// The demo's Events table (100 000 records) through a filter of about one record in a thousand
// with a time-out of 1 ms: the scan is cut again and again, and each repeated read goes on where
// the last one stopped.
TEST(ServerFilterTimeOutE2E, AOneMillisecondFilterOverTheEventsLosesAndRepeatsNothing)
{
    ServerRoot root;
    std::string error;
    sk2server::DemoSize size;
    // The demo is created with one customer, product and order, and the Events count checked below
    // must still be 100 000.
    size.customers = 1;
    size.products = 1;
    size.orders = 1;
    ASSERT_TRUE(sk2server::CreateDemo(root.Root(), error, {}, size)) << error;
    TestServer server(root);
    ClientSide client;
    TskClientID clientID = 0;
    TskSessionID sessionID = 0;
    TskDatabaseID databaseID = 0;
    TskCursorID cursor = 0;
    ASSERT_EQ(client.Login(clientID), 0);
    TSKRemoteServerEngine &e = *client.engine;
    ASSERT_EQ(e.SessionAdd(clientID, kTimeout, sessionID), 0);
    ASSERT_EQ(e.DatabaseOpenByAlias(clientID, "Demo", 0, 1, kTimeout, databaseID), 0);
    TMemoryStream stream;
    ASSERT_EQ(e.TableOpen(databaseID, "Events", false, "", 0, 0, 1, kTimeout, cursor, &stream), 0);
    TMemoryStream dictStream;
    ASSERT_EQ(e.TableGetDictionary(databaseID, "Events", false, &dictStream), 0);
    TskDataDictionary dict(4096);
    dict.ReadFromStream(dictStream.Bytes());
    const std::uint32_t length = dict.RecordLength();
    const std::int32_t counter = dict.GetFieldFromName("Counter");
    ASSERT_GE(counter, 0);

    // What the client's evaluator keeps of every record, read unfiltered.
    const TFilterFieldList fields({{"Counter", counter + 1, 3, 4}});
    const Bytes expr = TExprParser(fields, "Counter < 4294967", 0).FilterData();
    TskFilterEvaluator local(expr, &dict);
    std::vector<Bytes> expected;
    std::size_t total = 0;
    ASSERT_EQ(e.CursorSetToBegin(cursor), 0);
    // Holds as many whole records as fit in 65500 bytes. For example, 100-byte records give 655
    // per batch.
    Bytes buffer(std::size_t{65500 / length} * length);
    for (;;) {
        std::uint32_t count = 0;
        TskResult batchError = 0;
        ASSERT_EQ(
            e.RecordGetBatch(cursor, 65500 / length, length, count, buffer.data(), batchError), 0);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint8_t *r = buffer.data() + std::size_t{i} * length;
            // The expected records come from the client evaluator over the unfiltered read, in
            // read order, and the filtered server read must reproduce them exactly.
            if (local.MatchesRecord(r, length))
                expected.emplace_back(r, r + length);
        }
        total += count;
        if (batchError != 0) {
            ASSERT_EQ(batchError, 8706);
            break;
        }
    }
    ASSERT_EQ(total, 100000u);
    ASSERT_GT(expected.size(), 20u);

    // Each record costs at least 2 us more, so that a gap of a thousand records outlasts the
    // time-out on any machine.
    sk2server::SetFilterDelayForTesting(std::chrono::microseconds(2));
    // Its destructor puts the delay back to zero on every way out of the test, including an ASSERT
    // that returns early.
    struct Undo {
        ~Undo() { sk2server::SetFilterDelayForTesting(std::chrono::microseconds(0)); }
    } undo;
    // Here the 1 is the filter's 1 ms time-out.
    ASSERT_EQ(e.CursorSetFilter(cursor, expr.data(), 1), 0);
    ASSERT_EQ(e.CursorSetToBegin(cursor), 0);
    std::vector<Bytes> delivered;
    int retries = 0;
    Bytes record(length);
    for (;;) {
        const TskResult rc = e.RecordGetNext(cursor, 0, record.data());
        if (rc == 15444) { // the filter timed out: asked again, as a client's user would
            ++retries;
            continue;
        }
        // The loop ends only at end of table or when an ASSERT fails on any other code.
        if (rc == 8706)
            break;
        ASSERT_EQ(rc, 0);
        delivered.push_back(record);
    }
    EXPECT_GT(retries, 0);
    EXPECT_EQ(delivered, expected); // in the same order: none lost, none twice
    std::printf("%zu of %zu records through a 1 ms filter, %d time-outs\n", delivered.size(), total,
                retries);
}

} // namespace
