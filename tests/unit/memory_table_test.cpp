// The in-memory table: editing and its events, memos that belong to the edited record until it
// is posted, closing that empties it, the order of an index (with and without letter case), and
// the master link of a detail table.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "memtable/MemTable.h"

namespace {

using Names = std::vector<std::string>;

TkbmMemTable *Rows(TComponent *owner)
{
    // Owned by `owner`, so tests never delete it. Returned unopened, so a test can add fields or
    // indexes before Open.
    auto *table = new TkbmMemTable(owner);
    table->FieldDefs().Add("Name", ftString, 20);
    table->FieldDefs().Add("Kind", ftSmallint);
    table->FieldDefs().Add("Count", ftInteger);
    table->FieldDefs().Add("Flag", ftBoolean);
    table->FieldDefs().Add("Notes", ftMemo);
    return table;
}

// The values of one field from the first record to the last; the position is kept.
Names Column(TDataSet *table, const char *field)
{
    Names values;
    // The bookmark takes the cursor back afterwards, so a test can call Column between steps
    // without losing its current record.
    TBookmark here = table->GetBookmark();
    table->First();
    while (!table->Eof()) {
        values.push_back(table->FieldByName(field)->AsString());
        table->Next();
    }
    table->GotoBookmark(here);
    return values;
}

class MemTable : public ::testing::Test {
protected:
    void SetUp() override { table = Rows(owner.get()); }

    // Kind is always set, defaulting to 0; empty notes leave the memo unset, so it reads as null.
    void Add(const std::string &name, int kind = 0, const std::string &notes = {})
    {
        table->Append();
        table->FieldByName("Name")->SetAsString(name);
        table->FieldByName("Kind")->SetAsInteger(kind);
        if (!notes.empty())
            table->FieldByName("Notes")->SetAsString(notes);
        table->Post();
    }

    // The owner frees every table and data source built on it when the fixture goes.
    TComponentPtr<TComponent> owner{new TComponent(nullptr)};
    TkbmMemTable *table = nullptr;
};

TEST_F(MemTable, HoldsEveryFieldTypeItIsMadeFor)
{
    table->Open();
    table->Append();
    table->FieldByName("Name")->SetAsString("alpha");
    table->FieldByName("Kind")->SetAsInteger(-7);
    // Two billion still fits the ftInteger field.
    table->FieldByName("Count")->SetAsInteger(2000000000);
    table->FieldByName("Flag")->SetAsBoolean(true);
    table->FieldByName("Notes")->SetAsString("line one\r\nline two");
    table->Post();
    table->Append();
    table->FieldByName("Name")->SetAsString("beta");
    table->Post();

    table->First();
    EXPECT_EQ(table->FieldByName("Name")->AsString(), "alpha");
    EXPECT_EQ(table->FieldByName("Kind")->AsInteger(), -7);
    EXPECT_EQ(table->FieldByName("Count")->AsInteger(), 2000000000);
    EXPECT_TRUE(table->FieldByName("Flag")->AsBoolean());
    EXPECT_EQ(table->FieldByName("Notes")->AsString(), "line one\r\nline two");
    table->Next();
    EXPECT_EQ(table->FieldByName("Name")->AsString(), "beta");
    // Fields never set on the second record read back as null, not as zero or false.
    EXPECT_TRUE(table->FieldByName("Kind")->IsNull());
    EXPECT_TRUE(table->FieldByName("Flag")->IsNull());
    EXPECT_TRUE(table->FieldByName("Notes")->IsNull());
    EXPECT_EQ(table->RecordCount(), 2);
}

TEST_F(MemTable, RefusesATypeItCannotHold)
{
    // A field of type ftDateTime makes Open throw, and the table stays closed.
    table->FieldDefs().Add("When", ftDateTime);
    EXPECT_THROW(table->Open(), EDatabaseError);
    EXPECT_FALSE(table->Active());
}

TEST_F(MemTable, BeforePostSeesAndChangesTheRecordAboutToBeStored)
{
    table->Open();
    Names seen;
    // BeforePost runs once for each post before the record is stored, and what it writes is
    // stored: a Kind of 0 gets empty notes.
    table->BeforePost = [&seen](TDataSet *ds) {
        seen.push_back(ds->FieldByName("Name")->AsString());
        if (ds->FieldByName("Kind")->AsInteger() == 0)
            ds->FieldByName("Notes")->SetAsString("");
    };
    Add("first", 0, "dropped by the event");
    Add("second", 1, "kept");
    EXPECT_EQ(seen, (Names{"first", "second"}));
    EXPECT_EQ(Column(table, "Notes"), (Names{"", "kept"}));

    // An event that refuses the record stops the post and leaves it being edited.
    table->BeforePost = [](TDataSet *) { Abort(); };
    table->Append();
    table->FieldByName("Name")->SetAsString("third");
    EXPECT_THROW(table->Post(), EAbort);
    // After the event refuses the post, the record is still being inserted, and Cancel then drops
    // it, leaving the count at 2.
    EXPECT_EQ(table->State(), dsInsert);
    table->Cancel();
    EXPECT_EQ(table->RecordCount(), 2);
}

TEST_F(MemTable, CancelDropsTheEditIncludingAWrittenMemo)
{
    table->Open();
    Add("one", 1, "old notes");
    table->Edit();
    table->FieldByName("Name")->SetAsString("changed");
    table->FieldByName("Notes")->SetAsString("new notes");
    EXPECT_EQ(table->FieldByName("Notes")->AsString(), "new notes");
    // Cancel restores the name and the memo written during the edit.
    table->Cancel();
    EXPECT_EQ(table->FieldByName("Name")->AsString(), "one");
    EXPECT_EQ(table->FieldByName("Notes")->AsString(), "old notes");

    table->Edit();
    table->FieldByName("Notes")->SetAsString("");
    table->Post();
    // A memo set to empty text and posted is stored as null.
    EXPECT_TRUE(table->FieldByName("Notes")->IsNull());

    // An inserted record that is cancelled leaves nothing behind.
    table->Append();
    table->FieldByName("Notes")->SetAsString("never stored");
    table->Cancel();
    EXPECT_EQ(table->RecordCount(), 1);
    EXPECT_EQ(Column(table, "Name"), (Names{"one"}));
}

TEST_F(MemTable, InsertGoesBeforeTheCurrentRecordAndDeleteMovesOn)
{
    table->Open();
    Add("a");
    Add("c");
    table->Last();
    // On the last record, Insert places the new record before it; after the post, b is current at
    // position 2.
    table->Insert();
    table->FieldByName("Name")->SetAsString("b");
    table->Post();
    EXPECT_EQ(table->FieldByName("Name")->AsString(), "b");
    EXPECT_EQ(Column(table, "Name"), (Names{"a", "b", "c"}));
    EXPECT_EQ(table->RecNo(), 2);

    // Delete moves to the next record, c; deleting c, the last one, falls back to a.
    table->Delete();
    EXPECT_EQ(table->FieldByName("Name")->AsString(), "c");
    table->Delete();
    EXPECT_EQ(table->FieldByName("Name")->AsString(), "a");
    table->Delete();
    EXPECT_TRUE(table->IsEmpty());

    // Insert into an empty table.
    table->Insert();
    table->FieldByName("Name")->SetAsString("only");
    table->Post();
    EXPECT_EQ(Column(table, "Name"), (Names{"only"}));
}

TEST_F(MemTable, ClosingEmptiesItAndItReopensEmpty)
{
    table->Open();
    Add("a", 1, "memo");
    Add("b");
    TBookmark mark = table->GetBookmark();
    table->Close();
    table->Open();
    EXPECT_TRUE(table->IsEmpty());
    EXPECT_EQ(table->RecordCount(), 0);
    // Closing discards the records, so a bookmark taken before is no longer valid after reopening.
    EXPECT_FALSE(table->BookmarkValid(mark));
    Add("fresh");
    EXPECT_EQ(Column(table, "Name"), (Names{"fresh"}));
    EXPECT_EQ(Column(table, "Notes"), (Names{""}));
}

TEST_F(MemTable, TakesItsDefinitionFromFieldsGivenBeforeOpening)
{
    TComponentPtr<TkbmMemTable> own(new TkbmMemTable(nullptr));
    auto *name = new TStringField(owner.get());
    name->SetFieldName("Caption");
    name->SetSize(51);
    // Fields attached before Open define the table in place of FieldDefs; the size of 51 cuts the
    // 60-character value down to 51.
    name->SetDataSet(own.get());
    auto *kind = new TSmallintField(owner.get());
    kind->SetFieldName("Kind");
    kind->SetDataSet(own.get());
    own->Open();
    own->AppendRecord({std::string(60, 'x'), 6});
    EXPECT_EQ(name->AsString(), std::string(51, 'x'));
    EXPECT_EQ(kind->AsInteger(), 6);
    own->Close();
    EXPECT_EQ(own->FieldCount(), 2); // the given fields stay with the table
}

struct OrderCase {
    // Used as the test name by PrintTo and by the name generator of the instantiation.
    const char *name;
    const char *index;
    bool caseInsensitive;
    // An empty name leaves Name unset and a kind of 99 leaves Kind unset, so either can be null.
    std::vector<std::pair<std::string, int>> rows; // name, kind in the order added
    Names expected;                                // "name/kind" in the table's order
};

// Lets gtest print a case by its name.
void PrintTo(const OrderCase &c, std::ostream *os)
{
    *os << c.name;
}

// Derives from the MemTable fixture, so each case gets a fresh, unopened table.
class MemTableOrder : public MemTable, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(MemTableOrder, KeepsRecordsInIndexOrder)
{
    const OrderCase &c = GetParam();
    table->IndexDefs().Add("Key", c.index, c.caseInsensitive ? ixCaseInsensitive : 0);
    table->SetIndexName("Key");
    table->Open();
    for (const auto &[name, kind] : c.rows) {
        table->Append();
        if (!name.empty())
            table->FieldByName("Name")->SetAsString(name);
        if (kind != 99)
            table->FieldByName("Kind")->SetAsInteger(kind);
        table->Post();
        // The posted record stays current wherever it landed.
        EXPECT_EQ(table->FieldByName("Name")->AsString(), name);
    }
    Names order;
    table->First();
    while (!table->Eof()) {
        order.push_back(table->FieldByName("Name")->AsString() + "/" +
                        table->FieldByName("Kind")->AsString());
        table->Next();
    }
    EXPECT_EQ(order, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MemTableOrder,
    ::testing::Values(OrderCase{"TextWithoutCase",
                                "Name",
                                true,
                                {{"banana", 1}, {"Apple", 2}, {"cherry", 3}, {"APPLE", 4}},
                                {"Apple/2", "APPLE/4", "banana/1", "cherry/3"}},
                      OrderCase{"EqualKeysKeepTheOrderOfAdding",
                                "Name",
                                false,
                                {{"b", 1}, {"a", 2}, {"b", 3}},
                                {"a/2", "b/1", "b/3"}},
                      OrderCase{"NegativeNumbersAndNullFirst",
                                "Kind",
                                false,
                                {{"x", 5}, {"y", -3}, {"z", 99}, {"w", 0}},
                                {"z/", "y/-3", "w/0", "x/5"}},
                      OrderCase{"TwoFields",
                                "Kind;Name",
                                true,
                                {{"b", 2}, {"a", 2}, {"c", 1}, {"A", 1}},
                                {"A/1", "c/1", "a/2", "b/2"}}),
    [](const ::testing::TestParamInfo<OrderCase> &info) { return info.param.name; });

TEST_F(MemTable, EditingAKeyMovesTheRecordAndItStaysCurrent)
{
    // Records are ordered by Kind here.
    table->SetIndexFieldNames("Kind");
    table->Open();
    Add("a", 1);
    Add("b", 2);
    Add("c", 3);
    table->First();
    TBookmark a = table->GetBookmark();
    table->Edit();
    table->FieldByName("Kind")->SetAsInteger(9);
    // Raising a's Kind from 1 to 9 moves it from first to third, and it stays the current record.
    table->Post();
    EXPECT_EQ(table->FieldByName("Name")->AsString(), "a");
    EXPECT_EQ(table->RecNo(), 3);
    EXPECT_EQ(Column(table, "Name"), (Names{"b", "c", "a"}));
    table->First();
    // The bookmark taken before the move still finds the record after it.
    ASSERT_TRUE(table->BookmarkValid(a));
    table->GotoBookmark(a);
    EXPECT_EQ(table->FieldByName("Name")->AsString(), "a");
    table->SetRecNo(1);
    EXPECT_EQ(table->FieldByName("Name")->AsString(), "b");

    // Switching the order keeps the records, in the new order.
    table->SetIndexFieldNames("Name");
    EXPECT_EQ(Column(table, "Name"), (Names{"a", "b", "c"}));
    // With no index fields, the order falls back to the order of adding, which is a, b, c here.
    table->SetIndexFieldNames("");
    EXPECT_EQ(Column(table, "Name"), (Names{"a", "b", "c"})); // the order of adding
}

TEST_F(MemTable, AMemoCannotBeAKey)
{
    // A memo field as index key makes Open throw, and the table stays closed.
    table->SetIndexFieldNames("Notes");
    EXPECT_THROW(table->Open(), EDatabaseError);
    EXPECT_FALSE(table->Active());
}

class MasterDetail : public ::testing::Test {
protected:
    void SetUp() override
    {
        master = new TkbmMemTable(owner.get());
        master->FieldDefs().Add("Server", ftString, 70);
        master->Open();
        for (const char *name : {"alpha", "beta", "gamma"})
            master->AppendRecord({std::string(name)});
        // The master starts on alpha, the first of its three records.
        master->First();
        source = new TDataSource(owner.get());
        source->SetDataSet(master);

        detail = new TkbmMemTable(owner.get());
        detail->FieldDefs().Add("Server", ftString, 70);
        detail->FieldDefs().Add("Database", ftString, 40);
        // The caseless index on Server and Database is what lets BETA and beta both match the
        // master's beta, ordered by Database.
        detail->IndexDefs().Add("ByServer", "Server;Database", ixCaseInsensitive);
        detail->SetIndexName("ByServer");
    }

    void Fill()
    {
        // Four detail records: two match beta in different letter case, and delta matches no
        // master record.
        for (const auto &[server, database] : std::vector<std::pair<std::string, std::string>>{
                 {"BETA", "sales"}, {"alpha", "stock"}, {"beta", "archive"}, {"delta", "lost"}})
            detail->AppendRecord({server, database});
    }

    TComponentPtr<TComponent> owner{new TComponent(nullptr)};
    TkbmMemTable *master = nullptr;
    TDataSource *source = nullptr;
    TkbmMemTable *detail = nullptr;
};

TEST_F(MasterDetail, TheDetailShowsTheMastersRecordsAndFollowsIt)
{
    detail->Open();
    Fill();
    detail->SetMasterSource(source);
    detail->SetMasterFields("Server");
    EXPECT_EQ(Column(detail, "Database"), (Names{"stock"}));

    master->Next(); // beta: both letter cases, as the index compares
    EXPECT_EQ(Column(detail, "Database"), (Names{"archive", "sales"}));
    EXPECT_EQ(detail->RecordCount(), 2);
    EXPECT_EQ(detail->FieldByName("Database")->AsString(), "archive");

    master->Next(); // gamma: none
    EXPECT_TRUE(detail->IsEmpty());

    // A record posted for another master leaves the view but is kept.
    master->First();
    detail->AppendRecord({std::string("gamma"), std::string("later")});
    EXPECT_EQ(Column(detail, "Database"), (Names{"stock"}));
    master->Last();
    EXPECT_EQ(Column(detail, "Database"), (Names{"later"}));

    // Without the master's data the detail shows everything again.
    source->SetEnabled(false);
    // The four filled records plus "later" make 5.
    EXPECT_EQ(detail->RecordCount(), 5);
}

TEST_F(MasterDetail, ACaseSensitiveIndexMatchesTheExactTextOnly)
{
    detail->IndexDefs().Clear();
    detail->SetIndexFieldNames("Server;Database");
    detail->SetMasterSource(source);
    detail->SetMasterFields("Server");
    detail->Open();
    // The link is turned off while the records are filled and on again afterwards.
    source->SetEnabled(false);
    Fill();
    source->SetEnabled(true);
    master->Next();
    // A case-sensitive index matches only the exact "beta", so BETA's "sales" record is left out.
    EXPECT_EQ(Column(detail, "Database"), (Names{"archive"}));
}

TEST_F(MasterDetail, ADetailEditIsPostedBeforeTheMasterMoves)
{
    detail->Open();
    Fill();
    detail->SetMasterSource(source);
    detail->SetMasterFields("Server");
    detail->Edit();
    detail->FieldByName("Database")->SetAsString("renamed");
    // Moving the master posts the detail's pending edit, and the detail is back to browsing.
    master->Next();
    EXPECT_EQ(detail->State(), dsBrowse);
    master->First();
    EXPECT_EQ(Column(detail, "Database"), (Names{"renamed"}));
}

TEST_F(MasterDetail, AMasterLinkThatWouldLoopIsRefused)
{
    auto *detailSource = new TDataSource(owner.get());
    detailSource->SetDataSet(detail);
    detail->SetMasterSource(source);
    // A master linked to its own detail would make a loop, so it throws, and the master keeps no
    // master source.
    EXPECT_THROW(master->SetMasterSource(detailSource), EDatabaseError);
    EXPECT_EQ(master->MasterSource(), nullptr);
}

} // namespace
