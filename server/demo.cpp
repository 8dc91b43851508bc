// The sample database.
#include "demo.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <sys/stat.h>
#include <vector>

#include "base/result_codes.h"
#include "dispatch/server_engine.h"
#include "io/LittleEndian.h"
#include "sklldict.h"
#include "store/cursor.h"

namespace sk2server {

namespace {

// Day 0 is 1 January 1600; 153402 is 1 January 2020. A date-time field holds days on the scale
// where 1 January of year 1 is day 1: 737425 is 1 January 2020.
constexpr std::int32_t kDay2020 = 153402;
// The two scales differ by 584023 days, the distance between their day zeros.
constexpr double kDateTime2020 = 737425.0;

// Fills record images field by field, by field name.
class RecordBuilder {
public:
    // The record buffer is sized once from the dictionary; Start re-initialises it before each
    // record.
    explicit RecordBuilder(const TskDataDictionary &dict)
        : dict_(dict), record_(dict.RecordLength())
    {
    }

    void Start() { dict_.InitRecord(record_.data()); }
    std::vector<std::uint8_t> &Record() { return record_; }

    // Every integer-like field (integers, Boolean, dates, times, Currency, Comp) is handed the
    // same 8-byte image, low byte first; the field number comes from the name and throws when the
    // name is unknown.
    void Int(const char *field, std::int64_t value)
    {
        std::int32_t f = number(field);
        std::uint8_t bytes[8];
        StoreLE64(bytes, static_cast<std::uint64_t>(value));
        dict_.SetRecordField(f, record_.data(), bytes);
    }

    void Bool(const char *field, bool value) { Int(field, value ? 1 : 0); }

    // Floating fields get the value in the machine's native layout, in as many bytes as the type
    // has: 4 for Single, 10 for Extended, 8 for the rest (Double, DateTime); the buffer is zeroed
    // beyond them.
    void Float(const char *field, double value)
    {
        std::int32_t f = number(field);
        std::uint8_t bytes[16] = {};
        switch (dict_.FieldType(f)) {
        case sktSingle: {
            float v = static_cast<float>(value);
            std::memcpy(bytes, &v, 4);
            break;
        }
        case sktExtended: {
            // This check guarantees that the first 10 bytes of a long double are the 80-bit
            // extended value copied below.
            static_assert(std::numeric_limits<long double>::digits == 64,
                          "the 10-byte extended type is the x87 format");
            long double v = value;
            std::memcpy(bytes, &v, 10);
            break;
        }
        default:
            std::memcpy(bytes, &value, 8);
            break;
        }
        dict_.SetRecordField(f, record_.data(), bytes);
    }

    // Currency and Comp hold a scaled 64-bit integer (Currency: 4 decimals).
    void Currency(const char *field, double value)
    {
        // The cast truncates toward zero: 1234.5 becomes 12345000, and anything finer than 0.0001
        // is dropped.
        Int(field, static_cast<std::int64_t>(value * 10000.0));
    }

    // The text is cut to the field's unit count before it is laid out, and the zero-filled buffer
    // covers the whole field length.
    void Str(const char *field, const std::string &text)
    {
        std::int32_t f = number(field);
        std::uint32_t units = dict_.FieldUnits(f);
        std::vector<std::uint8_t> bytes(dict_.FieldLength(f), 0);
        std::string t = text.substr(0, units);
        switch (dict_.FieldType(f)) {
        case sktShortString:
        case sktANSIShortString:
            // Short strings take a length byte followed by the characters.
            bytes[0] = static_cast<std::uint8_t>(t.size());
            std::memcpy(bytes.data() + 1, t.data(), t.size());
            break;
        case sktWideString:
            // Each byte widens to a 16-bit little-endian unit whose high byte stays zero.
            for (std::size_t i = 0; i < t.size(); ++i)
                bytes[2 * i] = static_cast<std::uint8_t>(t[i]);
            break;
        case sktWideChar:
        case sktChar:
            // Only the first character is stored; an empty text stores 0, and for WideChar the
            // second byte stays zero.
            bytes[0] = t.empty() ? 0 : static_cast<std::uint8_t>(t[0]);
            break;
        // The zeroed buffer supplies the terminator after the copied characters.
        default: // NUL-terminated
            std::memcpy(bytes.data(), t.data(), t.size());
            break;
        }
        dict_.SetRecordField(f, record_.data(), bytes.data());
    }

private:
    // The Exception thrown here for an unknown field name ends CreateDemo with that message as its
    // error.
    std::int32_t number(const char *field) const
    {
        std::int32_t f = dict_.GetFieldFromName(field);
        if (f < 0)
            throw Exception(std::string("no field ") + field);
        return f;
    }

    const TskDataDictionary &dict_;
    std::vector<std::uint8_t> record_;
};

struct FieldDef {
    const char *name;
    TskFieldType type;
    std::uint32_t units;
    std::uint32_t decimals;
};

// Helpers hold one helper name per index (empty for none); the three flags are passed to AddIndex
// in this order.
struct IndexDef {
    const char *name;
    std::vector<const char *> fields;
    std::vector<std::string> helpers;
    bool allowDups;
    bool ascending;
    bool caseInsensitive;
};

// The BLOB file is added before the fields, and all fields are added before any index, because
// each index looks its fields up by name; fields are numbered in the order they are listed.
std::unique_ptr<TskDataDictionary> makeDictionary(std::uint32_t blockSize,
                                                  const std::vector<FieldDef> &fields,
                                                  const std::vector<IndexDef> &indexes,
                                                  bool blobFile)
{
    auto dict = std::make_unique<TskDataDictionary>(blockSize);
    if (blobFile)
        dict->AddFile("BLOB File", "BLB", blockSize, skftBLOB);
    for (const FieldDef &f : fields)
        dict->AddField(f.name, "", f.type, f.units, f.decimals, false, nullptr);
    for (const IndexDef &ix : indexes) {
        std::vector<std::int32_t> numbers;
        for (const char *name : ix.fields)
            numbers.push_back(dict->GetFieldFromName(name));
        dict->AddIndex(ix.name, "", 0, static_cast<std::int32_t>(numbers.size()), numbers,
                       ix.helpers, ix.allowDups, ix.ascending, ix.caseInsensitive);
    }
    return dict;
}

// kCities and kCountries pair by index, so one index picks both a city and its country (Oslo and
// Bergen both give Norway).
const char *const kCities[] = {"Zürich", "Lyon",   "Oslo",   "Åre",    "München",   "Málaga",
                               "Porto",  "Kraków", "Bergen", "Aarhus", "Reykjavík", "Cork"};
const char *const kCountries[] = {"Switzerland", "France",  "Norway",   "Sweden",
                                  "Germany",     "Spain",   "Portugal", "Poland",
                                  "Norway",      "Denmark", "Iceland",  "Ireland"};
const char *const kWords[] = {"North", "Blue",   "Stone", "River", "Oak",   "Harbour",
                              "Iron",  "Bright", "Coast", "Field", "Maple", "Silver"};
const char *const kKinds[] = {"login", "logout", "backup", "alert", "update", "audit"};

// Windows-1252 bytes of the UTF-8 literals above. A letter outside the code page would reach
// every client as '?', so it stops the sample's making instead.
std::string ansi(const char *utf8)
{
    // Only ASCII and two-byte UTF-8 sequences are accepted. For example, ü is C3 BC, which gives
    // (0x03 << 6) | 0x3C = 0xFC. Any other lead byte, or a string that ends after a lead byte (its
    // next byte is the NUL), yields 0 and throws.
    std::string out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(utf8); *p;) {
        if (*p < 0x80) {
            out.push_back(static_cast<char>(*p++));
            continue;
        }
        const unsigned c = (p[0] & 0xE0) == 0xC0 && (p[1] & 0xC0) == 0x80
                               ? ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu)
                               : 0;
        // From 0xA0 to 0xFF, Windows-1252 and the Unicode code points coincide, so c is the byte
        // itself.
        if (c < 0xA0 || c > 0xFF)
            throw Exception(std::string("sample text outside Windows-1252: ") + utf8);
        out.push_back(static_cast<char>(c));
        p += 2;
    }
    return out;
}

// Works on one database already open under Owner; the constructor dereferences FindDatabase's
// result, so the database must be open before a writer is made.
class DemoWriter {
public:
    DemoWriter(ServerEngine &engine, OwnerId owner, std::uint32_t dbId)
        : engine_(engine), owner_(owner), dbId_(dbId), db_(*engine.FindDatabase(owner, dbId))
    {
    }

    // Builds the table (replacing it) and fills it with Count records from Fill, in one
    // transaction.
    TskResult Table(const char *name, TskDataDictionary &dict, int count,
                    const std::function<void(RecordBuilder &, int)> &fill)
    {
        std::vector<std::uint8_t> stream;
        dict.WriteToStream(stream);
        // One 30-second deadline covers the build, the transaction start and every insert of the
        // table together.
        Deadline deadline = Deadline::In(std::chrono::seconds(30));
        TskResult rc = db_.TableBuild(name, stream, true, deadline);
        if (rc != kOk)
            return rc;
        std::uint32_t cursorId = 0;
        if ((rc = engine_.TableOpen(owner_, dbId_, name, "", 0, 1, 0, cursorId)) != kOk)
            return rc;
        Cursor *cursor = engine_.FindCursor(owner_, cursorId);
        if ((rc = db_.TransactionStart(deadline)) != kOk)
            return rc;
        RecordBuilder builder(dict);
        // The loop stops at the first failed insert, and rc keeps that failure.
        for (int i = 0; i < count && rc == kOk; ++i) {
            builder.Start();
            fill(builder, i);
            rc = cursor->RecordInsert(LockType::None, builder.Record(), deadline);
        }
        // The transaction is committed only when every insert succeeded, otherwise it is rolled
        // back. An insert failure is returned in preference to the commit's or rollback's own
        // result.
        TskResult end = rc == kOk ? db_.TransactionCommit() : db_.TransactionRollback();
        engine_.CursorClose(owner_, cursorId);
        return rc != kOk ? rc : end;
    }

private:
    ServerEngine &engine_;
    OwnerId owner_;
    std::uint32_t dbId_;
    Database &db_;
};

} // namespace

// Creates the root directory, the engine, the Demo directory and one connection, then builds
// Customers, Products, Orders and Events in that order. On failure, Error holds the reason and the
// function returns false; tables finished before the failure are left in place.
bool CreateDemo(const std::string &root, std::string &error,
                const std::function<void(const std::string &)> &progress, const DemoSize &size)
{
    // An existing directory is accepted, so the sample can be made again over an earlier one; each
    // table is then rebuilt in place.
    if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
        error = "cannot create " + root + ": " + std::strerror(errno);
        return false;
    }
    auto engine = ServerEngine::Create(root, error);
    if (!engine)
        return false;
    // The Demo directory is made under the engine's root before the database is opened by the
    // alias Demo.
    std::string alias = engine->Root().Path() + "/Demo";
    if (mkdir(alias.c_str(), 0755) != 0 && errno != EEXIST) {
        error = "cannot create " + alias + ": " + std::strerror(errno);
        return false;
    }
    OwnerId owner = engine->Connect();
    std::uint32_t dbId = 0;
    // Error is passed to the open call for its own detail, and that detail then follows the result
    // code in the message.
    if (TskResult rc = engine->DatabaseOpenByAlias(owner, "Demo", 1, 0, dbId, &error); rc != kOk) {
        error = "cannot open the Demo database (" + std::to_string(rc) + ") " + error;
        return false;
    }
    DemoWriter writer(*engine, owner, dbId);
    // With a fixed seed the generator yields the same sequence on every run.
    std::mt19937 rng(20500);
    // n must be positive; the result lies in 0 to n - 1.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto report = [&](const char *table, int count) {
        if (progress)
            progress(std::string(table) + ": " + std::to_string(count) + " records");
    };

    try {
        auto customers =
            makeDictionary(4096,
                           {{"CustNo", sktAutoInc, 0, 0},
                            {"Company", sktShortString, 40, 0},
                            {"Contact", sktANSIShortString, 30, 0},
                            {"Phone", sktShortString, 20, 0},
                            {"City", sktANSIShortString, 30, 0},
                            {"Country", sktShortString, 20, 0},
                            {"Active", sktBoolean, 0, 0},
                            {"CreditLimit", sktCurrency, 0, 2},
                            {"Since", sktSysToolsDate, 0, 0},
                            {"Notes", sktBLOBMemo, 0, 0}},
                           {{"ByCustNo", {"CustNo"}, {}, false, true, false},
                            {"ByCompany", {"Company"}, {}, true, true, true},
                            {"ByCountryCity", {"Country", "City"}, {}, true, true, false},
                            {"ByPhone", {"Phone"}, {"NumbersOnly"}, true, true, false},
                            {"ByCreditLimitDesc", {"CreditLimit"}, {}, true, false, false}},
                           true);
        TskResult rc =
            writer.Table("Customers", *customers, size.customers, [&](RecordBuilder &r, int i) {
                // The city index is picked once so that City and Country agree.
                int city = pick(12);
                // For example, i = 0 gives a name ending in "Ltd 1", i = 1 one ending in "AG 2",
                // and i = 2 one ending in "and Sons 3".
                r.Str("Company", std::string(kWords[pick(12)]) + " " + kWords[pick(12)] + " " +
                                     (i % 3 == 0   ? "Ltd"
                                      : i % 3 == 1 ? "AG"
                                                   : "and Sons") +
                                     " " + std::to_string(i + 1));
                r.Str("Contact", ansi(i % 2 ? "Zoë Ångström" : "José Müller") + std::string(" ") +
                                     std::to_string(i % 97));
                char phone[24];
                std::snprintf(phone, sizeof phone, "(%d) %d-%d", 200 + pick(700), 100 + pick(900),
                              1000 + pick(9000));
                r.Str("Phone", phone);
                r.Str("City", ansi(kCities[city]));
                r.Str("Country", kCountries[city]);
                r.Bool("Active", pick(5) != 0);
                // Every tenth customer (i = 0, 10, 20 and so on) keeps the CreditLimit that Start
                // gave it; the others get 500 to 100000 in steps of 500.
                if (i % 10 != 0)
                    r.Currency("CreditLimit", 500.0 * (1 + pick(200)));
                // Since falls 0 to 3649 days before 1 January 2020.
                r.Int("Since", kDay2020 - pick(3650));
            });
        if (rc != kOk)
            throw Exception("Customers: result code " + std::to_string(rc));
        report("Customers", size.customers);

        auto products =
            makeDictionary(4096,
                           {{"ProdNo", sktInt32, 0, 0},
                            {"Name", sktANSINullString, 40, 0},
                            {"Price", sktDouble, 10, 2},
                            {"Weight", sktSingle, 8, 3},
                            {"Stock", sktInt16, 0, 0},
                            {"Grade", sktChar, 0, 0},
                            {"Category", sktByte, 0, 0},
                            {"Discontinued", sktBoolean, 0, 0},
                            {"Added", sktDateTime, 0, 0},
                            {"Description", sktBLOBFmtMemo, 0, 0},
                            {"Picture", sktBLOBGraphic, 0, 0}},
                           {{"ByProdNo", {"ProdNo"}, {}, false, true, false},
                            {"ByName", {"Name"}, {}, true, true, true},
                            {"ByCategoryPrice", {"Category", "Price"}, {}, true, true, false}},
                           true);
        rc = writer.Table("Products", *products, size.products, [&](RecordBuilder &r, int i) {
            r.Int("ProdNo", 1000 + i);
            r.Str("Name",
                  std::string(kWords[pick(12)]) + " " + kWords[pick(12)] + " " + std::to_string(i));
            // Price runs from 1.00 to 1000.99 and Weight from 0.01 to 50.00; Stock runs from -100
            // to 1899.
            r.Float("Price", (100 + pick(100000)) / 100.0);
            r.Float("Weight", (1 + pick(5000)) / 100.0);
            r.Int("Stock", pick(2000) - 100);
            r.Str("Grade", std::string(1, static_cast<char>('A' + pick(5))));
            r.Int("Category", 1 + pick(12));
            r.Bool("Discontinued", pick(10) == 0);
            // A day up to 999 days before 2020, plus a fraction of a day in steps of one second.
            r.Float("Added", kDateTime2020 - pick(1000) + pick(86400) / 86400.0);
        });
        if (rc != kOk)
            throw Exception("Products: result code " + std::to_string(rc));
        report("Products", size.products);

        auto orders =
            makeDictionary(4096,
                           {{"OrderNo", sktAutoInc, 0, 0},
                            {"CustNo", sktInt32, 0, 0},
                            {"ProdNo", sktInt32, 0, 0},
                            {"Quantity", sktWord16, 0, 0},
                            {"OrderDate", sktSysToolsDate, 0, 0},
                            {"OrderTime", sktSysToolsTime, 0, 0},
                            {"Total", sktCurrency, 0, 2},
                            {"Shipped", sktBoolean, 0, 0}},
                           {{"ByOrderNo", {"OrderNo"}, {}, false, true, false},
                            {"ByCustDate", {"CustNo", "OrderDate"}, {}, true, true, false},
                            {"ByDateDesc", {"OrderDate"}, {}, true, false, false}},
                           false);
        rc = writer.Table("Orders", *orders, size.orders, [&](RecordBuilder &r, int) {
            int quantity = 1 + pick(20);
            // CustNo falls in 1 to the customer count, and ProdNo in the 1000-based range given to
            // Products' ProdNo.
            r.Int("CustNo", 1 + pick(size.customers));
            r.Int("ProdNo", 1000 + pick(size.products));
            r.Int("Quantity", quantity);
            r.Int("OrderDate", kDay2020 + pick(1500));
            // OrderTime takes a value from 0 to 86399.
            r.Int("OrderTime", pick(86400));
            // For example, quantity 3 with a pick of 6 gives 3 * 7 / 4 = 5.25, stored as 52500.
            r.Currency("Total", quantity * (1 + pick(1000)) / 4.0);
            r.Bool("Shipped", pick(3) != 0);
        });
        if (rc != kOk)
            throw Exception("Orders: result code " + std::to_string(rc));
        report("Orders", size.orders);

        auto events = makeDictionary(16384,
                                     {{"EventNo", sktAutoInc, 0, 0},
                                      {"At", sktDateTime, 0, 0},
                                      {"Kind", sktShortString, 12, 0},
                                      {"Level", sktInt8, 0, 0},
                                      {"Reading", sktExtended, 18, 6},
                                      {"Counter", sktWord32, 0, 0},
                                      {"Code", sktComp, 0, 0},
                                      {"Label", sktWideString, 20, 0},
                                      {"Flag", sktWideChar, 0, 0},
                                      {"Payload", sktByteArray, 8, 0}},
                                     {{"ByEventNo", {"EventNo"}, {}, false, true, false},
                                      {"ByKindAt", {"Kind", "At"}, {}, true, true, true},
                                      {"ByReadingDesc", {"Reading"}, {}, true, false, false}},
                                     false);
        rc = writer.Table("Events", *events, size.events, [&](RecordBuilder &r, int i) {
            // Events follow one another 1/300 of a day (4.8 minutes) apart, starting at 1 January
            // 2020.
            r.Float("At", kDateTime2020 + i / 300.0);
            r.Str("Kind", kKinds[pick(6)]);
            r.Int("Level", pick(11) - 5);
            // Readings spread over roughly -1003 to +1003.
            r.Float("Reading", (static_cast<double>(pick(2000000)) - 1000000.0) / 997.0);
            r.Int("Counter", static_cast<std::int64_t>(rng()));
            // A 32-bit draw times 4096, less 2^40, spans about -2^40 to 15 * 2^40 and fits the
            // 64-bit Comp.
            r.Int("Code", static_cast<std::int64_t>(rng()) * 4096 - (1ll << 40));
            r.Str("Label", "event " + std::to_string(i));
            r.Str("Flag", std::string(1, static_cast<char>('a' + pick(26))));
            // The up to ten decimal digits are cut to the field's 8 units by Str.
            r.Str("Payload", std::to_string(rng()));
        });
        if (rc != kOk)
            throw Exception("Events: result code " + std::to_string(rc));
        report("Events", size.events);
    } catch (const Exception &e) {
        error = "making the demo database: " + e.Message();
        engine->Disconnect(owner);
        return false;
    }
    engine->Disconnect(owner);
    return true;
}

} // namespace sk2server
