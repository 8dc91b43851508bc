// Field values through TskTable and a real server, one field of every type the dictionary has:
// a value set on a field becomes the record image the dictionary lays out, travels to the server
// and comes back to another client as the same value; unsigned 32-bit values keep their upper
// half; nulls stay null; a value the field's Skerry type cannot hold is refused and the record
// keeps what it had.
#include "client_tree.h"
#include "e2e_support.h"

#include <cmath>
#include <functional>

#include "error_code_of.h"
#include "skdbdset.h"
#include "skerry_units.h"
#include "skstdate.h"
#include "vcl/FilterExpr.h"

namespace {

using quvaro_test::CodeOf;
using namespace e2e;

// The code expected from CodeOf when the conversion into the record image refuses a value; the
// Byte and Int8 refusals come instead as an EDatabaseError whose message gives the range.
constexpr TskResult kTranslate = 0x2723;
// 1 January of year 1 is day 1 of the framework's dates; 30 December 1899 is day 693594.
constexpr double kDateDelta = 693594;

// Copies the value's bytes in the machine's own byte order, so the expected images assume the
// record holds numbers the way memory does; BytesOf<std::uint16_t>(65000) is the two bytes of
// 65000.
template <class T> Bytes BytesOf(T value)
{
    Bytes b(sizeof value);
    std::memcpy(b.data(), &value, sizeof value);
    return b;
}

// Zero-pads to Size: Padded({5, 'h', 'e', 'l', 'l', 'o'}, 11) is the length byte, five letters and
// five zeros, the 11 bytes the test expects for SS, declared with 10 units.
Bytes Padded(std::initializer_list<std::uint8_t> bytes, std::size_t size)
{
    Bytes b(bytes);
    b.resize(size, 0);
    return b;
}

// Units goes to AddField as the field's size for the sized types (6 for Raw, 10 for each string)
// and is 0 where the type alone decides it.
struct FieldSpec {
    const char *name;
    TskFieldType type;
    std::uint32_t units;
};

// SetUp adds these in this order, and the null test walks them to check every field's null flag in
// the server image.
const FieldSpec kFields[] = {
    {"Bool", sktBoolean, 0},
    {"Ch", sktChar, 0},
    {"WCh", sktWideChar, 0},
    {"By", sktByte, 0},
    {"W16", sktWord16, 0},
    {"W32", sktWord32, 0},
    {"I8", sktInt8, 0},
    {"I16", sktInt16, 0},
    {"I32", sktInt32, 0},
    {"AI", sktAutoInc, 0},
    {"Sng", sktSingle, 0},
    {"Dbl", sktDouble, 0},
    {"Ext", sktExtended, 0},
    {"Cmp", sktComp, 0},
    {"Cur", sktCurrency, 0},
    {"Dt", sktSysToolsDate, 0},
    {"Tm", sktSysToolsTime, 0},
    {"DtTm", sktDateTime, 0},
    {"Memo", sktBLOBMemo, 0},
    {"Pic", sktBLOBGraphic, 0},
    {"Raw", sktByteArray, 6},
    {"SS", sktShortString, 10},
    {"ASS", sktANSIShortString, 10},
    {"NS", sktNullString, 10},
    {"ANS", sktANSINullString, 10},
    {"WS", sktWideString, 10},
};

// Goes through the SysTools date, so DateOf(2021, 3, 4) is the same day the Dt case expects stored
// as StDateFromDMY(4, 3, 2021, 0).
TDateTime DateOf(int year, int month, int day)
{
    return StDateToDateTime(StDateFromDMY(day, month, year, 0));
}

// One value: how it is set on the field, what the record holds for it, how it reads back.
struct ValueCase {
    // A name from kFields, used for FieldByName on both clients and for the slice of the server
    // image.
    const char *field;
    // Runs on the appended record of the writing client before its Post.
    std::function<void(TField *)> set;
    Bytes record; // the field's bytes in the record image
    // Runs on the reading client's table, after it has opened on the posted record.
    std::function<void(TField *)> check;
};

// Mine builds the table and writes; theirs only reads, so any value theirs sees has gone through
// the server.
class DatasetValues : public TwoClients {
protected:
    void SetUp() override
    {
        // The base SetUp runs first so that mine is logged in and has a database before the build.
        TwoClients::SetUp();
        dict = std::make_unique<TskDataDictionary>(4096);
        // Only Cur gets 4 in the argument after units; with it, 1234.5678 is held as the integer
        // 12345678, as the Cur case expects.
        for (const FieldSpec &f : kFields)
            dict->AddField(f.name, "", f.type, f.units, f.type == sktCurrency ? 4 : 0, false,
                           nullptr);
        // An index for Locate's key lookups on W32.
        dict->AddIndex("ByW32", "", 0, 1, std::vector<std::int32_t>{dict->GetFieldFromName("W32")},
                       {}, true, true, false);
        // Every test's table starts empty here, so the first record appended is numbered 1 by the
        // server.
        ASSERT_EQ(
            mine->Remote().TableBuild(mine->database->DatabaseID(), true, "AllTypes", false, *dict),
            0);
    }

    TskTable *Open(Tree &on) { return OpenTable(on, "AllTypes"); }

    // The record image the server holds for the table's current record, read without the
    // dataset.
    Bytes ServerImage(Tree &on, TskTable *table)
    {
        // Sized by the dictionary's record length, the whole image RecordGet writes for the
        // cursor's current record.
        Bytes image(dict->RecordLength());
        EXPECT_EQ(on.Remote().RecordGet(table->CursorID(), 0, image.data()), 0);
        return image;
    }

    Bytes FieldBytes(const Bytes &image, const char *name)
    {
        // Name must be a field of dict; the slice is FieldLength bytes from FieldOffset, so each
        // expected image must have exactly that many bytes.
        std::int32_t f = dict->GetFieldFromName(name);
        auto from = image.begin() + dict->FieldOffset(f);
        return Bytes(from, from + dict->FieldLength(f));
    }

    std::unique_ptr<TskDataDictionary> dict;
};

TEST_F(DatasetValues, EveryFieldTypeRoundTripsThroughTheRecordImageAndTheServer)
{
    const TDateTime march4 = DateOf(2021, 3, 4);
    // 13:45:30 is 13*3600 + 45*60 + 30 = 49530 seconds, as a fraction of a day about 0.5733; the
    // Tm case expects the record to hold the 49530.
    const TDateTime time = (13 * 3600 + 45 * 60 + 30) / 86400.0;
    std::uint8_t ext[10];
    // The 10-byte image Ext is expected to hold for 2.5e10.
    DoubleToExtended(2.5e10, ext);
    const ValueCase cases[] = {
        {"Bool",
         [](TField *f) { f->SetAsBoolean(true); },
         {1},
         [](TField *f) { EXPECT_TRUE(f->AsBoolean()); }},
        {"Ch",
         [](TField *f) { f->SetAsString("Z"); },
         {'Z'},
         [](TField *f) { EXPECT_EQ(f->AsString(), "Z"); }},
        {"WCh",
         [](TField *f) { f->SetAsString("\xE9"); },
         {0xE9, 0},
         [](TField *f) { EXPECT_EQ(f->AsString(), "\xE9"); }},
        {"By",
         [](TField *f) { f->SetAsInteger(200); },
         {200},
         [](TField *f) { EXPECT_EQ(f->AsInteger(), 200); }},
        {"W16", [](TField *f) { f->SetAsInteger(65000); }, BytesOf<std::uint16_t>(65000),
         [](TField *f) { EXPECT_EQ(f->AsInteger(), 65000); }},
        {"W32", [](TField *f) { f->SetAsInteger(123456); }, BytesOf<std::uint32_t>(123456),
         [](TField *f) { EXPECT_EQ(f->AsInteger(), 123456); }},
        {"I8",
         [](TField *f) { f->SetAsInteger(-100); },
         {0x9C},
         [](TField *f) { EXPECT_EQ(f->AsInteger(), -100); }},
        {"I16", [](TField *f) { f->SetAsInteger(-30000); }, BytesOf<std::int16_t>(-30000),
         [](TField *f) { EXPECT_EQ(f->AsInteger(), -30000); }},
        {"I32", [](TField *f) { f->SetAsInteger(-2000000000); }, BytesOf<std::int32_t>(-2000000000),
         [](TField *f) { EXPECT_EQ(f->AsInteger(), -2000000000); }},
        // A 32-bit float reads back as the digits it was given, not as its widened double.
        {"Sng", [](TField *f) { f->SetAsString("37.57"); }, BytesOf<float>(37.57f),
         [](TField *f) {
             // 37.57f widened to double is not 37.57 exactly, so AsFloat is compared with the
             // widened float while AsString must give the digits back.
             EXPECT_EQ(f->AsFloat(), static_cast<double>(37.57f));
             EXPECT_EQ(f->AsString(), "37.57");
         }},
        {"Dbl", [](TField *f) { f->SetAsFloat(3.14159); }, BytesOf<double>(3.14159),
         [](TField *f) { EXPECT_EQ(f->AsFloat(), 3.14159); }},
        {"Ext", [](TField *f) { f->SetAsFloat(2.5e10); }, Bytes(ext, ext + 10),
         [](TField *f) { EXPECT_EQ(f->AsFloat(), 2.5e10); }},
        {"Cmp", [](TField *f) { f->SetAsFloat(123456789012.0); },
         BytesOf<std::int64_t>(123456789012),
         [](TField *f) { EXPECT_EQ(f->AsFloat(), 123456789012.0); }},
        {"Cur", [](TField *f) { f->SetAsFloat(1234.5678); }, BytesOf<std::int64_t>(12345678),
         [](TField *f) { EXPECT_DOUBLE_EQ(f->AsFloat(), 1234.5678); }},
        {"Dt", [&](TField *f) { f->SetAsDateTime(march4); },
         BytesOf<std::int32_t>(StDateFromDMY(4, 3, 2021, 0)),
         [&](TField *f) { EXPECT_EQ(f->AsDateTime(), march4); }},
        {"Tm", [&](TField *f) { f->SetAsDateTime(time); }, BytesOf<std::int32_t>(49530),
         [&](TField *f) { EXPECT_NEAR(f->AsDateTime(), time, 1e-9); }},
        {"DtTm", [&](TField *f) { f->SetAsDateTime(march4 + 0.5); },
         BytesOf<double>(kDateDelta + march4 + 0.5),
         [&](TField *f) { EXPECT_NEAR(f->AsDateTime(), march4 + 0.5, 1e-9); }},
        {"Raw",
         [](TField *f) { f->SetAsString(std::string("\x01\x00\x02\x00\x03\x00", 6)); },
         {1, 0, 2, 0, 3, 0},
         [](TField *f) { EXPECT_EQ(f->AsString(), std::string("\x01\x00\x02\x00\x03\x00", 6)); }},
        {"SS", [](TField *f) { f->SetAsString("hello"); }, Padded({5, 'h', 'e', 'l', 'l', 'o'}, 11),
         [](TField *f) { EXPECT_EQ(f->AsString(), "hello"); }},
        {"ASS",
         [](TField *f) {
             // The literal is split because "\xDFe" would read e as a further hex digit of the
             // escape.
             f->SetAsString("Gr\xFC\xDF"
                            "e");
         },
         Padded({5, 'G', 'r', 0xFC, 0xDF, 'e'}, 11),
         [](TField *f) {
             // Split for the same reason as the value set: a hex escape swallows a following e.
             EXPECT_EQ(f->AsString(), "Gr\xFC\xDF"
                                      "e");
         }},
        {"NS", [](TField *f) { f->SetAsString("abc"); }, Padded({'a', 'b', 'c'}, 11),
         [](TField *f) { EXPECT_EQ(f->AsString(), "abc"); }},
        {"ANS", [](TField *f) { f->SetAsString("0123456789"); },
         Padded({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}, 11),
         [](TField *f) { EXPECT_EQ(f->AsString(), "0123456789"); }},
        {"WS",
         [](TField *f) {
             // "\xEFde" would take d and e into the escape, hence the split.
             f->SetAsString("w\xEF"
                            "de");
         },
         Padded({'w', 0, 0xEF, 0, 'd', 0, 'e', 0}, 22),
         [](TField *f) {
             // Split like the setter's literal so that the escape stays one byte.
             EXPECT_EQ(f->AsString(), "w\xEF"
                                      "de");
         }},
    };

    TskTable *a = Open(*mine);
    // AI, Memo and Pic are not set: AI is left for the server to number and the BLOBs stay null.
    a->Append();
    for (const ValueCase &c : cases)
        c.set(a->FieldByName(c.field));
    a->Post();
    // Read after Post, so it is the record the server stored, not the client's buffer.
    Bytes image = ServerImage(*mine, a);
    for (const ValueCase &c : cases) {
        SCOPED_TRACE(c.field);
        // The field's exact bytes, length included, must equal the case's expected image.
        EXPECT_EQ(FieldBytes(image, c.field), c.record);
        EXPECT_FALSE(dict->IsRecordFieldNull(dict->GetFieldFromName(c.field), image.data()));
    }
    // The auto-increment field was left null and numbered by the server; the BLOBs stay null.
    EXPECT_FALSE(dict->IsRecordFieldNull(dict->GetFieldFromName("AI"), image.data()));
    // Pic is checked as null only through the reading client below.
    EXPECT_TRUE(dict->IsRecordFieldNull(dict->GetFieldFromName("Memo"), image.data()));

    // A fresh table on the other client sits on the single record just posted.
    TskTable *b = Open(*theirs);
    for (const ValueCase &c : cases) {
        SCOPED_TRACE(c.field);
        ASSERT_FALSE(b->FieldByName(c.field)->IsNull());
        c.check(b->FieldByName(c.field));
    }
    // The first record of the freshly built table, numbered by the server.
    EXPECT_EQ(b->FieldByName("AI")->AsInteger(), 1);
    EXPECT_TRUE(b->FieldByName("Memo")->IsNull());
    EXPECT_TRUE(b->FieldByName("Pic")->IsNull());
}

TEST_F(DatasetValues, NullsStayNullAndClearingAValueMakesItNull)
{
    TskTable *a = Open(*mine);
    a->Append();
    a->FieldByName("I32")->SetAsInteger(5);
    a->FieldByName("NS")->SetAsString("x");
    a->Post();
    Bytes image = ServerImage(*mine, a);
    for (const FieldSpec &f : kFields) {
        // I32 and NS were set and AI was numbered by the server, so they are the only non-null
        // fields; every other field must carry a null flag.
        const bool set = std::string(f.name) == "I32" || std::string(f.name) == "NS" ||
                         std::string(f.name) == "AI";
        EXPECT_EQ(dict->IsRecordFieldNull(dict->GetFieldFromName(f.name), image.data()), !set)
            << f.name;
    }
    // Clearing I32 and posting leaves NS and AI as the only non-null fields when theirs reads the
    // record.
    a->Edit();
    a->FieldByName("I32")->Clear();
    a->Post();
    TskTable *b = Open(*theirs);
    for (const FieldSpec &f : kFields) {
        if (std::string(f.name) == "AI" || std::string(f.name) == "NS")
            continue;
        TField *field = b->FieldByName(f.name);
        EXPECT_TRUE(field->IsNull()) << f.name;
        // Fields with no value form (DataSize 0) have nothing for GetData to fill.
        if (field->DataSize() > 0) {
            // A null value reads as a zero-filled value form.
            std::vector<std::uint8_t> value(static_cast<std::size_t>(field->DataSize()), 0xCC);
            // The 0xCC fill is there for the read to overwrite; the test checks only that GetData
            // returns false for the null.
            EXPECT_FALSE(field->GetData(value.data()));
        }
    }
    image = ServerImage(*theirs, b);
    // The cleared I32 is four zero bytes in the server's image, not its old 5.
    EXPECT_EQ(FieldBytes(image, "I32"), Bytes(4, 0));
}

// Word32 and auto-increment values are unsigned 32-bit numbers: from 2^31 up they are typed,
// stored, shown, filtered on (by the server and in the client) and located as themselves.
TEST_F(DatasetValues, UnsignedValuesFromTwoToTheThirtyFirstUpReadAsThemselves)
{
    TskTable *a = Open(*mine);
    // The server numbers the next record 3000000000.
    ASSERT_EQ(mine->Remote().TableSetAutoInc(a->CursorID(), 2999999999u), 0);
    a->Append();
    // Through SetText, the way a typed value arrives, where 3000000000 exceeds a signed 32-bit
    // integer.
    a->FieldByName("W32")->SetText("3000000000");
    // I32 tags the three records 1, 2 and 3, so each filter's result is the list of tags it shows.
    a->FieldByName("I32")->SetAsInteger(1);
    a->Post();
    EXPECT_EQ(FieldBytes(ServerImage(*mine, a), "W32"), BytesOf<std::uint32_t>(3000000000u));
    EXPECT_EQ(FieldBytes(ServerImage(*mine, a), "AI"), BytesOf<std::uint32_t>(3000000000u));
    a->Append();
    // 4294967295 is the largest unsigned 32-bit value; AI numbers this record 3000000001 and the
    // next 3000000002.
    a->FieldByName("W32")->SetAsLargeInt(4294967295);
    a->FieldByName("I32")->SetAsInteger(2);
    a->Post();
    a->Append();
    a->FieldByName("W32")->SetAsInteger(7);
    a->FieldByName("I32")->SetAsInteger(3);
    a->Post();

    TskTable *b = Open(*theirs);
    // First is record 1, where W32 and AI both hold 3000000000 and every read form must show it
    // unsigned.
    b->First();
    for (const char *name : {"W32", "AI"}) {
        TField *f = b->FieldByName(name);
        EXPECT_EQ(f->AsString(), "3000000000") << name;
        EXPECT_EQ(f->DisplayText(), "3000000000") << name;
        EXPECT_EQ(f->Text(), "3000000000") << name;
        EXPECT_EQ(f->AsLargeInt(), 3000000000) << name;
        EXPECT_EQ(f->Value().AsInt64(), 3000000000) << name;
    }
    b->Next();
    EXPECT_EQ(b->FieldByName("W32")->AsString(), "4294967295");
    EXPECT_EQ(b->FieldByName("AI")->AsString(), "3000000001");

    // Collects the I32 tag of every record the filter lets through, then turns the filter off so
    // that the Locate calls below see all three records.
    auto shown = [&](const std::string &filter) {
        b->SetFilter(filter);
        b->SetFiltered(true);
        std::vector<std::int32_t> ids;
        for (b->First(); !b->Eof(); b->Next())
            ids.push_back(b->FieldByName("I32")->AsInteger());
        b->SetFiltered(false);
        return ids;
    };
    using Ids = std::vector<std::int32_t>;
    // The same filters are evaluated once by the server and once in the client, and both must give
    // the same ids.
    for (TskFilterEvaluationType eval : {skeServer, skeLocal}) {
        SCOPED_TRACE(eval == skeServer ? "server filter" : "local filter");
        b->SetFilterEval(eval);
        EXPECT_EQ(shown("W32 = 3000000000"), Ids({1}));
        // W32 is 3000000000, 4294967295 and 7, so only records 1 and 2 lie above 2147483647.
        EXPECT_EQ(shown("W32 > 2147483647"), Ids({1, 2}));
        EXPECT_EQ(shown("W32 < 3000000000"), Ids({3}));
        // AI is 3000000000, 3000000001 and 3000000002, so records 2 and 3.
        EXPECT_EQ(shown("AI >= 3000000001"), Ids({2, 3}));
        // AI 3000000002 is record 3 and W32 4294967295 is record 2.
        EXPECT_EQ(shown("AI = 3000000002 OR W32 = 4294967295"), Ids({2, 3}));

        // By ByW32's key, and by a scan under a filter (no index on AI).
        b->First();
        // On W32 the search can use ByW32's key; on AI, which no index covers, it scans.
        EXPECT_TRUE(b->Locate("W32", Variant(std::int64_t{4294967295}), 0));
        EXPECT_EQ(b->FieldByName("I32")->AsInteger(), 2);
        EXPECT_TRUE(b->Locate("AI", Variant(std::int64_t{3000000000}), 0));
        EXPECT_EQ(b->FieldByName("I32")->AsInteger(), 1);
        // A string value is matched by its number, finding record 1.
        EXPECT_TRUE(b->Locate("W32", Variant("3000000000"), 0));
        EXPECT_EQ(b->FieldByName("I32")->AsInteger(), 1);
        // No record has 3000000001 in W32; the failed Locate leaves the cursor on record 1.
        EXPECT_FALSE(b->Locate("W32", Variant(std::int64_t{3000000001}), 0));
        EXPECT_EQ(b->FieldByName("I32")->AsInteger(), 1);
        // Record 3 has AI 3000000002, and its W32 is 7.
        EXPECT_EQ(b->Lookup("AI", Variant(std::int64_t{3000000002}), "W32").AsInt64(), 7);
    }
}

// A value the field itself takes but the Skerry type cannot hold is refused with 0x2723, and the
// record keeps the value it had, in the buffer and, after a post, on the server.
TEST_F(DatasetValues, ARejectedValueLeavesTheOldOne)
{
    const TDateTime march4 = DateOf(2021, 3, 4);
    TskTable *a = Open(*mine);
    a->Append();
    a->FieldByName("By")->SetAsInteger(200);
    a->FieldByName("Dt")->SetAsDateTime(march4);
    a->FieldByName("Cur")->SetAsFloat(10);
    a->FieldByName("I8")->SetAsInteger(-1);
    a->FieldByName("W32")->SetAsLargeInt(4000000000);
    // The values every refused setter below must leave in place, posted first so that the server
    // holds them too.
    a->Post();

    // Edit puts the posted record in the buffer; the refusals below are tried against it.
    a->Edit();
    // Byte and Int8 values beyond their 8 bits are refused by the field, which states its own
    // range; the others by the conversion into the record image.
    const struct {
        const char *field;
        std::function<void(TField *)> set;
        // Null means the refusal comes as the conversion's code, checked through CodeOf; otherwise
        // the text the error message must contain.
        const char *range; // nullptr: the conversion's code
    } refused[] = {
        {"By", [](TField *f) { f->SetAsInteger(300); }, "The allowed range is 0 to 255"},
        {"I8", [](TField *f) { f->SetAsInteger(200); }, "The allowed range is -128 to 127"},
        {"Dt", [](TField *f) { f->SetAsDateTime(DateOf(1600, 1, 1) - 1); }, nullptr},
        {"Cur", [](TField *f) { f->SetAsFloat(1e16); }, nullptr},
        {"W32", [](TField *f) { f->SetAsInteger(-1); }, nullptr},
        {"W32", [](TField *f) { f->SetAsString("4294967296"); }, nullptr},
    };
    for (const auto &r : refused) {
        if (r.range == nullptr) {
            // CodeOf runs the setter and gives the code it raised, which must be kTranslate for
            // each of these.
            EXPECT_EQ(CodeOf([&] { r.set(a->FieldByName(r.field)); }), kTranslate) << r.field;
            continue;
        }
        try {
            r.set(a->FieldByName(r.field));
            // Reached only if the setter did not throw, which fails the case.
            ADD_FAILURE() << r.field << ": no error";
        } catch (const EDatabaseError &e) {
            EXPECT_NE(e.Message().find(r.range), std::string::npos) << e.Message();
        }
    }
    // After all six refusals the buffer still holds the posted values, 4000000000 in W32 included.
    EXPECT_EQ(a->FieldByName("By")->AsInteger(), 200);
    EXPECT_EQ(a->FieldByName("I8")->AsInteger(), -1);
    EXPECT_EQ(a->FieldByName("Dt")->AsDateTime(), march4);
    EXPECT_EQ(a->FieldByName("Cur")->AsFloat(), 10);
    EXPECT_EQ(a->FieldByName("W32")->AsLargeInt(), 4000000000);
    // The one accepted change, so that the reading client can show that this post reached the
    // server along with the kept values.
    a->FieldByName("I32")->SetAsInteger(1);
    a->Post();

    // Opened after the second Post, so it shows what the server kept for every refused field.
    TskTable *b = Open(*theirs);
    EXPECT_EQ(b->FieldByName("By")->AsInteger(), 200);
    EXPECT_EQ(b->FieldByName("I8")->AsInteger(), -1);
    EXPECT_EQ(b->FieldByName("Dt")->AsDateTime(), march4);
    EXPECT_EQ(b->FieldByName("Cur")->AsFloat(), 10);
    EXPECT_EQ(b->FieldByName("W32")->AsLargeInt(), 4000000000);
    EXPECT_EQ(b->FieldByName("I32")->AsInteger(), 1);
}

} // namespace
