// Changes of a table's layout: an index added and dropped, the table restructured with its
// values carried into new field types, each all or nothing, refused while another client has the
// table open; and the value conversions a restructure uses.
#include "server_fixture.h"

#include <cstring>
#include <string>
#include <vector>

#include "store/field_convert.h"

using namespace sk2test;

namespace {

using Bytes = std::vector<std::uint8_t>;

class TableLayoutTest : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        BuildPeople();
        Cursor *c = Open();
        ASSERT_NE(c, nullptr);
        Insert(c, "bob", "Oslo", 30);
        Insert(c, "Alice", "Bergen", 25);
        Insert(c, "carol", "Oslo", 25);
        Insert(c, "Dave", "Bergen", 40);
        // Closing the set-up cursor matters: a layout change whose caller names no cursor of its
        // own answers kTableBusy while any cursor is open on the table, the caller's own included
        // (as the refusal test shows), so every test starts with none open.
        ASSERT_EQ(engine_->CursorClose(owner_, CursorIdOf(c)), kOk);
    }

    // An index on Age and Name, as a client describes it.
    TskIndexDescriptor AgeName(bool allowDups = true)
    {
        // Age comes first and Name second, so records sort by age and then by name within an age.
        // With the four set-up records that gives Alice (25), carol (25), bob (30), Dave (40).
        TskIndexDescriptor x;
        x.Name = "ByAgeName";
        x.FieldCount = 2;
        x.FieldNumbers[0] = 3;
        x.FieldNumbers[1] = 1;
        x.AllowDups = allowDups;
        x.Ascending = true;
        return x;
    }

    // Opens a read-only, shared cursor on the named index and reads every name in that index's
    // order. An empty string gives the table's default order. It closes the cursor again so that
    // no open cursor stands in the way of the next layout change. If no cursor is found, it
    // returns an empty list.
    std::vector<std::string> NamesOn(const std::string &index)
    {
        std::uint32_t id = 0;
        EXPECT_EQ(engine_->TableOpen(owner_, dbId_, "People", index, 0, 0, 1, id), kOk);
        Cursor *c = engine_->FindCursor(owner_, id);
        std::vector<std::string> names = c ? Names(c) : std::vector<std::string>();
        engine_->CursorClose(owner_, id);
        return names;
    }
};

TEST_F(TableLayoutTest, AnIndexAddedOrdersTheRecordsAndADroppedOneIsGone)
{
    std::shared_ptr<const TableInfo> changed;
    ASSERT_EQ(db_->IndexAdd("People", AgeName(), nullptr, changed), kOk);
    ASSERT_TRUE(changed);
    // People has five indexes before the change (the unique-index test reads 5), so the added one
    // is the sixth and sits at position 5, the index used for the bookmark size below.
    EXPECT_EQ(changed->dict->IndexCount(), 6);
    EXPECT_EQ(NamesOn("ByAgeName"), (std::vector<std::string>{"Alice", "carol", "bob", "Dave"}));
    // The others are as they were, and so is every record.
    EXPECT_EQ(NamesOn("ByName"), (std::vector<std::string>{"Alice", "bob", "carol", "Dave"}));
    // A cursor opened now reads records with the new index's bookmark size.
    std::uint32_t id = 0;
    ASSERT_EQ(engine_->TableOpen(owner_, dbId_, "People", "ByAgeName", 0, 0, 1, id), kOk);
    // The bookmark is the fixed head plus the key of the index the cursor is on. For a cursor on
    // ByAgeName that is index 5's key length, taken from the changed dictionary rather than the
    // old one.
    EXPECT_EQ(engine_->FindCursor(owner_, id)->BookmarkSize(),
              kBookmarkHeadSize + changed->dict->Index(5).KeyLength);
    engine_->CursorClose(owner_, id);

    // The same name a second time is refused, and the drop that follows finds "ByName" through
    // "byname", so index names match ignoring case.
    EXPECT_EQ(db_->IndexAdd("People", AgeName(), nullptr, changed), kIndexExists);
    ASSERT_EQ(db_->IndexDrop("People", "byname", 0, nullptr, changed), kOk);
    EXPECT_EQ(changed->dict->GetIndexFromName("ByName"), -1);
    // ByAgeName was at 5. Dropping ByName, which stood before it, moves it to 4, so index numbers
    // a client kept from before a drop can point at a different index afterwards.
    EXPECT_EQ(changed->dict->GetIndexFromName("ByAgeName"), 4); // the later ones move up
    EXPECT_EQ(NamesOn("ByAgeName"), (std::vector<std::string>{"Alice", "carol", "bob", "Dave"}));
    // Descending on age puts Dave (40) and bob (30) first. The two records of age 25 then follow
    // as Alice and carol.
    EXPECT_EQ(NamesOn("ByAgeDesc"), (std::vector<std::string>{"Dave", "bob", "Alice", "carol"}));
    // With an empty name the number is used. Number 4 is now ByAgeName, which leaves four indexes.
    ASSERT_EQ(db_->IndexDrop("People", "", 4, nullptr, changed), kOk);
    EXPECT_EQ(changed->dict->IndexCount(), 4);

    // Refusals change nothing.
    EXPECT_EQ(db_->IndexDrop("People", "NoSuch", 0, nullptr, changed), kIndexNotFound);
    // Index 0 by number is answered kNotApplicable, a different answer from the kIndexNotFound of
    // an unknown name.
    EXPECT_EQ(db_->IndexDrop("People", "", 0, nullptr, changed), kNotApplicable);
    TskIndexDescriptor bad = AgeName();
    // Field number 40 is beyond the table's fields, so the descriptor is refused as invalid rather
    // than built.
    bad.FieldNumbers[1] = 40;
    EXPECT_EQ(db_->IndexAdd("People", bad, nullptr, changed), kInvalidIndexDescriptor);
    TskIndexDescriptor user = AgeName();
    // A negative field count is answered kNotSupported, not kInvalidIndexDescriptor.
    user.FieldCount = -1;
    EXPECT_EQ(db_->IndexAdd("People", user, nullptr, changed), kNotSupported);
    EXPECT_EQ(db_->IndexAdd("Nobody", AgeName(), nullptr, changed), kObjectNotFound);
    // After all the refusals, the default order still reads the four set-up records.
    EXPECT_EQ(NamesOn("").size(), 4u);
}

TEST_F(TableLayoutTest, AUniqueIndexTheRecordsBreakLeavesTheTableAsItWas)
{
    // A second Alice of 25: a unique index on Age and Name cannot be built.
    Cursor *c = Open();
    // With a second (25, Alice), two records share the key of a unique ByAgeName, so the build
    // must fail part way through its records.
    Insert(c, "Alice", "Troms", 25);
    engine_->CursorClose(owner_, CursorIdOf(c));
    std::shared_ptr<const TableInfo> changed;
    EXPECT_EQ(db_->IndexAdd("People", AgeName(false), nullptr, changed), kKeyViolation);
    std::shared_ptr<const TableInfo> info;
    ASSERT_EQ(db_->LoadTable("People", info), kOk);
    EXPECT_EQ(info->dict->IndexCount(), 5);
    // The failed build leaves the index count at 5 and the generation at 1. Had the generation
    // advanced, cursors would have taken the table as changed.
    EXPECT_EQ(info->generation, 1u);
    EXPECT_EQ(NamesOn("ByName").size(), 5u);
}

TEST_F(TableLayoutTest, ChangesAreRefusedWhileAnotherClientHasTheTableOpen)
{
    // SecondConnection gives another owner, with its own handle to the same database, whose
    // cursors count as another client's.
    auto [other, otherDb] = SecondConnection();
    std::uint32_t theirs = 0;
    ASSERT_EQ(engine_->TableOpen(other, otherDb, "People", "", 0, 0, 1, theirs), kOk);
    std::shared_ptr<const TableInfo> changed;
    EXPECT_EQ(db_->IndexAdd("People", AgeName(), nullptr, changed), kTableBusy);
    EXPECT_EQ(db_->IndexDrop("People", "ByName", 0, nullptr, changed), kTableBusy);
    // The caller's own cursor, named as its own, does not stand in the way; another's does.
    Cursor *mine = Open(2);
    engine_->CursorClose(other, theirs);
    // The other client's cursor is closed by now, yet the drop is still refused. The caller's own
    // open cursor blocks it too, as long as it is not passed as the caller's.
    EXPECT_EQ(db_->IndexDrop("People", "ByCityAge", 0, nullptr, changed), kTableBusy);
    std::vector<std::uint8_t> r;
    ASSERT_EQ(mine->RecordGetNext(LockType::None, &r, Deadline::Now()), kOk); // Alice
    // Passing mine as the caller's cursor is what lets the same drop go through.
    ASSERT_EQ(db_->IndexDrop("People", "ByCityAge", 0, mine, changed), kOk);
    // The cursor follows the change on its own index and stays on its record.
    mine->AdoptTable(changed);
    EXPECT_EQ(mine->IndexNumber(), 2);
    ASSERT_EQ(mine->RecordGetNext(LockType::None, &r, Deadline::Now()), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "bob");
    EXPECT_EQ(Names(mine), (std::vector<std::string>{"Alice", "bob", "carol", "Dave"}));
    // Its own index cannot go.
    EXPECT_EQ(db_->IndexDrop("People", "ByName", 0, mine, changed), kNotApplicable);
    // Inside a transaction a layout change would hold the file's writers for its whole length.
    ASSERT_EQ(db_->TransactionStart(Deadline::In(std::chrono::seconds(5))), kOk);
    // Even with the caller's cursor named, an open transaction is refused before any layout work.
    // The rollback then ends the transaction.
    EXPECT_EQ(db_->IndexAdd("People", AgeName(), mine, changed), kTransactionActive);
    ASSERT_EQ(db_->TransactionRollback(), kOk);
}

TEST_F(TableLayoutTest, ARestructureCarriesValuesIntoNewTypesOrChangesNothing)
{
    // Name shorter and wide, City by the name Town, Age as a 32-bit integer, Score as currency,
    // Id dropped, a new field Extra (null); indexes on the new fields.
    TskDataDictionary d(4096);
    // Length 4 on the wide field holds four characters, which is why "Alice" and "carol" come back
    // as "Alic" and "caro".
    d.AddField("Name", "", sktWideString, 4, 0, false, nullptr);
    d.AddField("Town", "", sktNullString, 12, 0, false, nullptr);
    d.AddField("Age", "", sktInt32, 0, 0, false, nullptr);
    d.AddField("Score", "", sktCurrency, 0, 0, false, nullptr);
    d.AddField("Extra", "", sktInt16, 0, 0, false, nullptr);
    d.AddIndex("ByTown", "", 0, 1, std::vector<std::int32_t>{1}, {}, true, true, false);
    std::vector<std::uint8_t> stream;
    d.WriteToStream(stream);
    MaintenanceHooks hooks;
    // The name list gives, in the new fields' order, the old field each of the first new fields
    // takes its values from, so Town is filled from City. The expectations below show that Age and
    // Score keep their values, while Extra, which has no old field, stays null.
    ASSERT_EQ(db_->RestructureTable("People", stream, {"Name", "City"}, hooks), kOk);

    std::uint32_t id = 0;
    ASSERT_EQ(engine_->TableOpen(owner_, dbId_, "People", "ByTown", 0, 0, 1, id), kOk);
    Cursor *c = engine_->FindCursor(owner_, id);
    const TskDataDictionary &nd = *c->Table().dict;
    std::vector<std::uint8_t> r;
    std::vector<std::string> seen;
    // Reading is in ByTown order, so the Bergen records come before the Oslo ones. Within each
    // town, the order is the one seen below.
    while (c->RecordGetNext(LockType::None, &r, Deadline::Now()) == kOk) {
        std::string name;
        // Each wide character is read as two little-endian bytes up to a zero or the end of the
        // field. Only the low byte is kept, which is enough for these ASCII names.
        for (std::uint32_t i = 0; i + 1 < nd.FieldLength(0); i += 2) {
            char16_t u =
                static_cast<char16_t>(r[nd.FieldOffset(0) + i] | r[nd.FieldOffset(0) + i + 1] << 8);
            if (u == 0)
                break;
            name += static_cast<char>(u);
        }
        const char *town = reinterpret_cast<const char *>(r.data() + nd.FieldOffset(1));
        std::int32_t age = 0;
        // memcpy reads the 32-bit age without relying on the offset being aligned in the record
        // buffer.
        std::memcpy(&age, r.data() + nd.FieldOffset(2), 4);
        seen.push_back(name + "/" + town + "/" + std::to_string(age));
        EXPECT_TRUE(nd.IsRecordFieldNull(4, r.data()));
        EXPECT_FALSE(nd.IsRecordFieldNull(3, r.data()));
    }
    // Names cut to the wide field's room.
    EXPECT_EQ(seen, (std::vector<std::string>{"Alic/Bergen/25", "Dave/Bergen/40", "bob/Oslo/30",
                                              "caro/Oslo/25"}));
    engine_->CursorClose(owner_, id);
}

TEST_F(TableLayoutTest, ARestructureThatCannotCarryAValueLeavesTheTableWhole)
{
    std::vector<std::uint8_t> stream;
    // Age into a small integer: 25, 30 and 40 fit...
    {
        TskDataDictionary d(4096);
        d.AddField("Age", "", sktInt8, 0, 0, false, nullptr);
        d.WriteToStream(stream);
    }
    MaintenanceHooks hooks;
    // ... but not with a record of age 300.
    Cursor *c = Open();
    // Age 300 does not fit in eight bits. A single such record makes the whole restructure answer
    // kOutOfRange.
    Insert(c, "Old", "Oslo", 300);
    engine_->CursorClose(owner_, CursorIdOf(c));
    EXPECT_EQ(db_->RestructureTable("People", stream, {}, hooks), kOutOfRange);
    // A type that cannot carry the value at all.
    TskDataDictionary d2(4096);
    // Text cannot become a double at all (compare "text into a number" in the conversion cases),
    // so this is refused as an invalid parameter, not as out of range.
    d2.AddField("Name", "", sktDouble, 0, 0, false, nullptr);
    std::vector<std::uint8_t> stream2;
    d2.WriteToStream(stream2);
    EXPECT_EQ(db_->RestructureTable("People", stream2, {}, hooks), kInvalidParameter);
    // Three arbitrary bytes are not a dictionary stream.
    EXPECT_EQ(db_->RestructureTable("People", std::vector<std::uint8_t>{1, 2, 3}, {}, hooks),
              kDictionaryCorrupt);
    std::shared_ptr<const TableInfo> info;
    ASSERT_EQ(db_->LoadTable("People", info), kOk);
    // After three refusals the table still has its six fields and all five records, the record of
    // age 300 included.
    EXPECT_EQ(info->dict->FieldCount(), 6);
    EXPECT_EQ(NamesOn("ByName"),
              (std::vector<std::string>{"Alice", "bob", "carol", "Dave", "Old"}));
}

TEST(FieldConversion, ValuesCarriedBetweenTypes)
{
    // Builds the n low bytes of v, least significant first. For example, le(0xFFFE, 2) is {0xFE,
    // 0xFF}, which read as Int16 is -2.
    auto le = [](std::uint64_t v, std::size_t n) {
        Bytes b(n);
        for (std::size_t i = 0; i < n; ++i, v >>= 8)
            b[i] = static_cast<std::uint8_t>(v);
        return b;
    };
    // Gives the double's own eight bytes, so the expected values compare exactly with what the
    // conversion writes.
    auto f64 = [](double d) {
        Bytes b(8);
        std::memcpy(b.data(), &d, 8);
        return b;
    };
    struct Case {
        const char *what;
        TskFieldType from;
        Bytes value;
        TskFieldType to;
        std::size_t size;
        TskResult result;
        Bytes expected;
    };
    // Currency holds four decimal places: 7 becomes 70000 and 12345 becomes 1.2345. A NUL string
    // keeps room for its terminator, so a field of 3 takes "ab". A short string's length byte is
    // bounded by the bytes actually present: 200 still yields only "ab".
    const Case cases[] = {
        {"short string into a NUL-terminated one",
         sktShortString,
         {3, 'a', 'b', 'c', 'x'},
         sktNullString,
         3,
         kOk,
         {'a', 'b', 0}},
        {"NUL string into a short one",
         sktNullString,
         {'h', 'i', 0, 'z'},
         sktShortString,
         4,
         kOk,
         {2, 'h', 'i', 0}},
        {"a length byte beyond the field is cut",
         sktShortString,
         {200, 'a', 'b'},
         sktNullString,
         4,
         kOk,
         {'a', 'b', 0, 0}},
        {"text into wide",
         sktNullString,
         {0xE9, 'a', 0},
         sktWideString,
         6,
         kOk,
         {0xE9, 0, 'a', 0, 0, 0}},
        {"wide into a character", sktWideString, {'Q', 0, 'x', 0}, sktChar, 1, kOk, {'Q'}},
        {"negative into a wider signed", sktInt16, le(0xFFFE, 2), sktInt32, 4, kOk,
         le(0xFFFFFFFE, 4)},
        {"negative into unsigned", sktInt16, le(0xFFFE, 2), sktWord16, 2, kOutOfRange, {0, 0}},
        {"unsigned 32 into 64", sktWord32, le(0xFFFFFFFF, 4), sktComp, 8, kOk, le(0xFFFFFFFF, 8)},
        {"too large for a byte", sktInt32, le(256, 4), sktByte, 1, kOutOfRange, {0}},
        {"double rounds into an integer", sktDouble, f64(2.5), sktInt32, 4, kOk, le(2, 4)},
        {"integer into currency", sktInt16, le(7, 2), sktCurrency, 8, kOk, le(70000, 8)},
        {"currency into double", sktCurrency, le(12345, 8), sktDouble, 8, kOk, f64(1.2345)},
        {"byte array cut", sktByteArray, {1, 2, 3}, sktByteArray, 2, kOk, {1, 2}},
        {"BLOB kinds keep their number", sktBLOBMemo, le(0x1122, 8), sktBLOB, 8, kOk,
         le(0x1122, 8)},
        {"text into a number",
         sktNullString,
         {'1', 0},
         sktInt32,
         4,
         kInvalidParameter,
         {0, 0, 0, 0}},
        {"date into time",
         sktSysToolsDate,
         le(5, 4),
         sktSysToolsTime,
         4,
         kInvalidParameter,
         {0, 0, 0, 0}},
    };
    // CanConvertField must be false in exactly the cases ConvertFieldValue refuses as invalid. The
    // output is prefilled with 0xAA, so any byte a conversion leaves unwritten shows up. In the
    // out-of-range cases the expected zeros show that the field is cleared rather than left partly
    // written.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CanConvertField(c.from, c.to), c.result != kInvalidParameter);
        Bytes out(c.size, 0xAA);
        EXPECT_EQ(ConvertFieldValue(c.from, c.value, c.to, out), c.result);
        if (c.result != kInvalidParameter) {
            EXPECT_EQ(out, c.expected);
        }
    }
}

} // namespace
