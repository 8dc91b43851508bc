// TskTable's indexes, key ranges and master/detail link over the demo database on a real server:
// switching the index keeps the record (with bookmarks of a longer key after the switch), index
// names and field lists, ranges on the first key fields with inclusive and exclusive ends, and a
// detail table following its master's moves.
#include "table_demo_fixture.h"

#include <algorithm>
#include <map>

#include "error_code_of.h"

namespace {

using quvaro_test::CodeOf;
using namespace e2e;

using IndexTest = DemoTables;

std::string Upper(std::string s)
{
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

TEST_F(IndexTest, SwitchingTheIndexKeepsTheRecordAndItsLongerBookmarks)
{
    TskTable *t = NewTable("Customers");
    t->SetIndexName("ByCustNo");
    t->Open();
    t->MoveBy(10);
    const std::int32_t custNo = t->FieldByName("CustNo")->AsInteger();
    const std::string company = t->FieldByName("Company")->AsString();
    const std::size_t shortMark = t->GetBookmark().size();

    t->SetIndexName("ByCompany");
    EXPECT_EQ(t->FieldByName("CustNo")->AsInteger(), custNo);
    EXPECT_EQ(t->IndexName(), "ByCompany");
    EXPECT_EQ(t->IndexFieldNames(), "");
    const TBookmark mark = t->GetBookmark();
    EXPECT_GT(mark.size(), shortMark + 30); // a 40-character key now
    // Onwards in company order, and back by the new bookmark.
    t->Next();
    EXPECT_LE(Upper(company), Upper(t->FieldByName("Company")->AsString()));
    t->Last();
    t->GotoBookmark(mark);
    EXPECT_EQ(t->FieldByName("CustNo")->AsInteger(), custNo);
    std::vector<std::string> names = Column(t, "Company");
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end(),
                               [](auto &a, auto &b) { return Upper(a) < Upper(b); }));

    // By a field list: the first index on those fields; the name then reads empty.
    t->SetIndexFieldNames("Country;City");
    EXPECT_EQ(t->IndexName(), "");
    EXPECT_EQ(t->IndexFieldNames(), "Country;City");
    EXPECT_EQ(t->CurrentIndexName(), "ByCountryCity");
    t->First();
    std::vector<std::string> countries = Column(t, "Country");
    EXPECT_TRUE(std::is_sorted(countries.begin(), countries.end()));
    // Another spelling of a name is the same index.
    t->SetIndexName("BYCOMPANY");
    EXPECT_EQ(t->IndexName(), "BYCOMPANY");
    EXPECT_EQ(t->IndexNumber(), 2);

    EXPECT_EQ(CodeOf([&] { t->SetIndexName("NoSuch"); }), 0x270D);
    EXPECT_THROW(t->SetIndexFieldNames("Notes"), EDatabaseError);
    EXPECT_EQ(CodeOf([&] { t->tcGetIndexField(t->IndexFieldCount()); }), 54573);
    EXPECT_EQ(CodeOf([&] { t->tcGetIndexField(-1); }), 54573);
    EXPECT_EQ(t->tcGetIndexField(0)->FieldName(), "Company");

    // An empty field list is the first index, by number.
    t->SetIndexFieldNames("");
    EXPECT_EQ(t->IndexNumber(), 0);
    EXPECT_EQ(t->IndexName(), "");
    EXPECT_EQ(t->IndexFieldNames(), "");
}

// A bookmark is as long as the key of the index it was taken on: one kept across a switch has
// the wrong length for the new index, and going to it is refused without moving, whichever way
// the lengths differ.
TEST_F(IndexTest, ABookmarkOfTheIndexBeforeASwitchIsRefusedAfterIt)
{
    TskTable *t = NewTable("Customers");
    t->SetIndexName("ByCustNo");
    t->Open();
    t->MoveBy(5);
    const TBookmark shortMark = t->GetBookmark();
    const std::int32_t marked = t->FieldByName("CustNo")->AsInteger();
    t->SetIndexName("ByCompany");
    t->MoveBy(3);
    const TBookmark longMark = t->GetBookmark();
    ASSERT_LT(shortMark.size(), longMark.size());

    const std::int32_t here = t->FieldByName("CustNo")->AsInteger();
    EXPECT_THROW(t->GotoBookmark(shortMark), EDatabaseError);
    EXPECT_EQ(t->FieldByName("CustNo")->AsInteger(), here);
    EXPECT_FALSE(t->BookmarkValid(shortMark));

    t->SetIndexName("ByCustNo");
    const std::int32_t back = t->FieldByName("CustNo")->AsInteger();
    EXPECT_THROW(t->GotoBookmark(longMark), EDatabaseError);
    EXPECT_EQ(t->FieldByName("CustNo")->AsInteger(), back);
    // On its own index again, the bookmark leads to its record.
    t->GotoBookmark(shortMark);
    EXPECT_EQ(t->FieldByName("CustNo")->AsInteger(), marked);
}

// The server finds index names folding only a to z: a name in other letters goes to it as the
// table spells it.
TEST_F(IndexTest, AnIndexNameInOtherLettersIsSentAsTheTableSpellsIt)
{
    TskDataDictionary d(4096);
    d.AddField("Wort", "", sktShortString, 20, 0, false, nullptr);
    d.AddIndex("\xC4nderung", "", 0, 1, std::vector<std::int32_t>{0}, {}, true, true, false);
    tree->database->Open();
    ASSERT_EQ(tree->Remote().TableBuild(tree->database->DatabaseID(), true, "Words", false, d), 0);
    TskTable *t = NewTable("Words");
    t->Open();
    for (const char *w : {"b", "c", "a"}) {
        t->Append();
        t->FieldByName("Wort")->SetAsString(w);
        t->Post();
    }
    t->SetIndexName("\xE4nderung");
    EXPECT_EQ(t->IndexNumber(), 1);
    t->First();
    EXPECT_EQ(Column(t, "Wort"), (std::vector<std::string>{"a", "b", "c"}));
    t->Close();
    t->SetIndexName("\xE4NDERUNG");
    t->Open();
    EXPECT_EQ(t->IndexNumber(), 1);
}

TEST_F(IndexTest, AClosedTableOpensOnTheIndexOfItsFieldList)
{
    TskTable *t = NewTable("Customers");
    t->SetIndexFieldNames("Company");
    EXPECT_EQ(server->Engine().OpenCursorCount(), 0u);
    t->Open();
    EXPECT_EQ(t->CurrentIndexName(), "ByCompany");
    std::vector<std::string> names = Column(t, "Company");
    EXPECT_EQ(names.size(), 500u);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end(),
                               [](auto &a, auto &b) { return Upper(a) < Upper(b); }));
    // An index name that does not exist fails the open and leaves no cursor behind.
    TskTable *bad = NewTable("Customers");
    bad->SetIndexName("Nowhere");
    EXPECT_EQ(CodeOf([&] { bad->Open(); }), 0x270D);
    EXPECT_FALSE(bad->Active());
    EXPECT_EQ(server->Engine().OpenCursorCount(), 1u);
}

TEST_F(IndexTest, RangesOnTheFirstKeyFieldsWithInclusiveAndExclusiveEnds)
{
    TskTable *all = NewTable("Orders");
    all->Open();
    std::multimap<std::int32_t, std::int32_t> byCustomer; // CustNo -> OrderDate
    for (; !all->Eof(); all->Next())
        byCustomer.emplace(all->FieldByName("CustNo")->AsInteger(),
                           static_cast<std::int32_t>(all->FieldByName("OrderDate")->AsDateTime()));
    all->Close();
    auto count = [&](std::int32_t from, std::int32_t to) {
        std::size_t n = 0;
        for (const auto &[cust, date] : byCustomer)
            n += cust >= from && cust <= to;
        return n;
    };

    TskTable *t = NewTable("Orders");
    t->SetIndexName("ByCustDate");
    t->Open();
    // Start and end on the customer alone: the order date stays null in both keys.
    t->SetRangeStart();
    t->FieldByName("CustNo")->SetAsInteger(5);
    t->SetRangeEnd();
    t->FieldByName("CustNo")->SetAsInteger(7);
    t->ApplyRange();
    std::vector<std::string> customers = Column(t, "CustNo");
    EXPECT_EQ(customers.size(), count(5, 7));
    for (const std::string &c : customers)
        EXPECT_TRUE(c == "5" || c == "6" || c == "7") << c;
    // The same keys again: nothing is sent and the table does not go back to the first record.
    t->First();
    t->Next();
    const std::string second = t->FieldByName("OrderNo")->AsString();
    t->ApplyRange();
    EXPECT_EQ(t->FieldByName("OrderNo")->AsString(), second);

    // An end that excludes its own key: the key information's exclusive flag.
    t->SetRangeEnd();
    t->FieldByName("CustNo")->SetAsInteger(7);
    t->KeyBuffer(2)[t->KeyInfoOffset() + 4] = 1;
    t->Post();
    t->ApplyRange();
    EXPECT_EQ(Column(t, "CustNo").size(), count(5, 6));

    // Only a start: everything from customer 495 on.
    t->SetRangeStart();
    t->FieldByName("CustNo")->SetAsInteger(495);
    t->SetRangeEnd();
    t->ApplyRange();
    EXPECT_EQ(Column(t, "CustNo").size(), count(495, 1000));

    // Cancelled: every order again; an index switch drops a range too.
    t->CancelRange();
    t->First();
    EXPECT_EQ(Column(t, "CustNo").size(), byCustomer.size());
    t->SetRangeStart();
    t->FieldByName("CustNo")->SetAsInteger(3);
    t->SetRangeEnd();
    t->FieldByName("CustNo")->SetAsInteger(3);
    t->ApplyRange();
    EXPECT_EQ(Column(t, "CustNo").size(), count(3, 3));
    t->SetIndexName("ByOrderNo");
    t->First();
    EXPECT_EQ(Column(t, "CustNo").size(), byCustomer.size());
}

TEST_F(IndexTest, ADetailFollowsItsMastersMoves)
{
    TskTable *master = NewTable("Customers");
    master->SetIndexName("ByCustNo");
    TskTable *detail = NewTable("Orders");
    detail->SetIndexName("ByCustDate");
    detail->SetMasterSource(SourceOf(master));
    detail->SetMasterFields("CustNo");
    master->Open();
    detail->Open();

    std::map<std::int32_t, std::size_t> orders;
    {
        TskTable *all = NewTable("Orders");
        all->Open();
        for (; !all->Eof(); all->Next())
            ++orders[all->FieldByName("CustNo")->AsInteger()];
        all->Close();
    }
    auto check = [&] {
        const std::int32_t cust = master->FieldByName("CustNo")->AsInteger();
        SCOPED_TRACE(cust);
        detail->First();
        std::vector<std::string> seen = Column(detail, "CustNo");
        EXPECT_EQ(seen.size(), orders[cust]);
        for (const std::string &c : seen)
            EXPECT_EQ(c, std::to_string(cust));
    };
    check();
    for (int i = 0; i < 3; ++i) {
        master->Next();
        check();
    }
    master->MoveBy(100);
    check();
    master->Last();
    check();
    ASSERT_TRUE(master->Locate("CustNo", Variant(250), 0));
    check();

    // A new detail record takes the master's key.
    detail->Insert();
    EXPECT_EQ(detail->FieldByName("CustNo")->AsInteger(), 250);
    detail->Cancel();
    // A master that depends on the detail is refused.
    EXPECT_EQ(CodeOf([&] { master->SetMasterSource(SourceOf(detail)); }), 54576);
    EXPECT_EQ(CodeOf([&] { detail->SetMasterSource(SourceOf(detail)); }), 54576);
}

} // namespace
