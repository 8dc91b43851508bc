// Locate and Lookup on TskTable over the demo database on a real server: through the table's own
// index, a second cursor on another index, or a scan under a filter; letter case and partial keys;
// a user filter in force is never looked past, evaluated in the server or in the client (a scan
// lands on the first record the filter shows); and the table's filter properties.
#include "table_demo_fixture.h"

#include <algorithm>

#include "error_code_of.h"
#include "skmsgcat.h"
#include "store/cursor_filter.h"

namespace {

using quvaro_test::CodeOf;
using namespace e2e;

std::string Upper(std::string s)
{
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

class LocateTest : public DemoTables {
protected:
    // Company, Contact and Active of every customer, by number.
    struct Customer {
        std::string company, contact, city;
        bool active = false;
    };
    void LoadCustomers()
    {
        TskTable *all = NewTable("Customers");
        all->SetIndexName("ByCustNo");
        all->Open();
        for (; !all->Eof(); all->Next())
            customers[all->FieldByName("CustNo")->AsInteger()] = Customer{
                all->FieldByName("Company")->AsString(), all->FieldByName("Contact")->AsString(),
                all->FieldByName("City")->AsString(), all->FieldByName("Active")->AsBoolean()};
        all->Close();
    }
    std::map<std::int32_t, Customer> customers;
};

TEST_F(LocateTest, ThroughTheOwnIndexASecondCursorOrAScan)
{
    LoadCustomers();
    const Customer &c42 = customers.at(42);
    TskTable *t = NewTable("Customers");
    t->SetIndexName("ByCustNo");
    t->Open();

    // The current index starts with the field: the table's own cursor.
    ASSERT_TRUE(t->Locate("CustNo", Variant(42), 0));
    EXPECT_EQ(t->FieldByName("Company")->AsString(), c42.company);
    EXPECT_EQ(t->LocateCursorID(), 0u);
    EXPECT_FALSE(t->Locate("CustNo", Variant(4242), 0));
    EXPECT_EQ(t->FieldByName("CustNo")->AsInteger(), 42); // stays where it was

    // A case-insensitive index on the field, asked without regard to case: one second cursor,
    // kept for the next search on the same field.
    const std::string shouted = Upper(c42.company);
    t->First();
    ASSERT_TRUE(t->Locate("Company", Variant(shouted), loCaseInsensitive));
    EXPECT_EQ(t->FieldByName("CustNo")->AsInteger(), 42);
    const TskCursorID clone = t->LocateCursorID();
    EXPECT_NE(clone, 0u);
    ASSERT_TRUE(t->Locate("Company", Variant(customers.at(7).company), loCaseInsensitive));
    EXPECT_EQ(t->FieldByName("CustNo")->AsInteger(), 7);
    EXPECT_EQ(t->LocateCursorID(), clone);
    // Asked with regard to case, the same spelling is found and another one is not: the
    // case-insensitive index may not serve.
    ASSERT_TRUE(t->Locate("Company", Variant(c42.company), 0));
    EXPECT_EQ(t->FieldByName("CustNo")->AsInteger(), 42);
    if (shouted != c42.company) {
        EXPECT_FALSE(t->Locate("Company", Variant(shouted), 0));
    }
    EXPECT_EQ(t->LocateCursorID(), 0u);

    // A partial key: the first company that starts so, in company order.
    ASSERT_TRUE(
        t->Locate("Company", Variant(std::string("BLUE")), loCaseInsensitive | loPartialKey));
    const std::string found = t->FieldByName("Company")->AsString();
    EXPECT_EQ(found.substr(0, 5), "Blue ");
    std::string least = found;
    for (const auto &[no, c] : customers)
        if (c.company.substr(0, 5) == "Blue " && Upper(c.company) < Upper(least))
            least = c.company;
    EXPECT_EQ(found, least);

    // A field no index serves: a scan, evaluated by the server or by the client.
    for (TskFilterEvaluationType eval : {skeServer, skeLocal}) {
        SCOPED_TRACE(eval);
        t->SetFilterEval(eval);
        ASSERT_TRUE(t->Locate("Contact;City",
                              Variant::FromArray({Variant(c42.contact), Variant(c42.city)}), 0));
        EXPECT_EQ(t->FieldByName("Contact")->AsString(), c42.contact);
        EXPECT_EQ(t->FieldByName("City")->AsString(), c42.city);
        EXPECT_FALSE(t->Locate("Contact", Variant(std::string("Nobody at all")), 0));
    }
}

TEST_F(LocateTest, AUserFilterInForceIsNeverLookedPast)
{
    LoadCustomers();
    // An inactive customer and an active one.
    std::int32_t hidden = 0, shown = 0;
    for (const auto &[no, c] : customers) {
        if (!c.active && hidden == 0)
            hidden = no;
        if (c.active && shown == 0 && no > 100)
            shown = no;
    }
    ASSERT_NE(hidden, 0);
    ASSERT_NE(shown, 0);
    for (TskFilterEvaluationType eval : {skeServer, skeLocal}) {
        for (const char *index : {"ByCustNo", "ByCompany"}) {
            SCOPED_TRACE(std::string(index) + (eval == skeServer ? " server" : " local"));
            TskTable *t = NewTable("Customers");
            t->SetIndexName(index);
            t->SetFilterEval(eval);
            t->SetFilter("Active = TRUE");
            t->SetFiltered(true);
            t->Open();
            // By number (the own index or a second cursor), by company (the other way round),
            // and by contact (a scan).
            EXPECT_FALSE(t->Locate("CustNo", Variant(hidden), 0));
            EXPECT_FALSE(
                t->Locate("Company", Variant(customers.at(hidden).company), loCaseInsensitive));
            EXPECT_FALSE(t->Locate("Contact;Company",
                                   Variant::FromArray({Variant(customers.at(hidden).contact),
                                                       Variant(customers.at(hidden).company)}),
                                   0));
            ASSERT_TRUE(t->Locate("CustNo", Variant(shown), 0));
            EXPECT_EQ(t->FieldByName("CustNo")->AsInteger(), shown);
            ASSERT_TRUE(
                t->Locate("Company", Variant(customers.at(shown).company), loCaseInsensitive));
            EXPECT_EQ(t->FieldByName("CustNo")->AsInteger(), shown);
            // The filter is whole again after a scan: every record it shows is active.
            t->First();
            for (int i = 0; i < 50 && !t->Eof(); ++i, t->Next())
                EXPECT_TRUE(t->FieldByName("Active")->AsBoolean());
            t->Close();
        }
    }
}

TEST_F(LocateTest, AScanUnderAFilterLandsOnTheFirstRecordTheFilterShows)
{
    LoadCustomers();
    // A city whose first customer (by number) the filter hides, with a shown one after it.
    std::string city;
    std::int32_t shown = 0;
    std::map<std::string, bool> firstHidden;
    for (const auto &[no, c] : customers) {
        auto [it, first] = firstHidden.emplace(c.city, !c.active);
        if (!first && it->second && c.active && shown == 0) {
            city = c.city;
            shown = no;
        }
    }
    ASSERT_NE(shown, 0);
    for (TskFilterEvaluationType eval : {skeServer, skeLocal}) {
        SCOPED_TRACE(eval == skeServer ? "server" : "local");
        TskTable *t = NewTable("Customers");
        t->SetIndexName("ByCustNo");
        t->SetFilterEval(eval);
        t->SetFilter("Active = TRUE");
        t->SetFiltered(true);
        t->Open();
        // No index serves City: a scan from the first record, which passes the hidden one.
        ASSERT_TRUE(t->Locate("City", Variant(city), 0));
        EXPECT_EQ(t->LocateCursorID(), 0u);
        EXPECT_EQ(t->FieldByName("CustNo")->AsInteger(), shown);
        ASSERT_TRUE(t->Locate("City", Variant(Upper(city)), loCaseInsensitive));
        EXPECT_EQ(t->FieldByName("CustNo")->AsInteger(), shown);
        // Unfiltered, the same scan finds the hidden one; filtered again, the shown one.
        t->SetFiltered(false);
        ASSERT_TRUE(t->Locate("City", Variant(city), 0));
        EXPECT_NE(t->FieldByName("CustNo")->AsInteger(), shown);
        EXPECT_FALSE(t->FieldByName("Active")->AsBoolean());
        t->SetFiltered(true);
        ASSERT_TRUE(t->Locate("City", Variant(city), 0));
        EXPECT_EQ(t->FieldByName("CustNo")->AsInteger(), shown);
        t->Close();
    }
}

TEST_F(LocateTest, LookupGivesTheFieldsOfTheRecordFoundAndStaysPut)
{
    LoadCustomers();
    TskTable *t = NewTable("Customers");
    t->SetIndexName("ByCompany");
    t->Open();
    t->MoveBy(3);
    const std::string here = t->FieldByName("Company")->AsString();
    Variant v = t->Lookup("CustNo", Variant(42), "Company;City");
    ASSERT_TRUE(v.IsArray());
    EXPECT_EQ(v.Item(0).AsString(), customers.at(42).company);
    EXPECT_EQ(v.Item(1).AsString(), customers.at(42).city);
    EXPECT_EQ(t->FieldByName("Company")->AsString(), here);
    EXPECT_TRUE(t->Lookup("CustNo", Variant(99999), "Company").IsNull());
    // Through no index: a scan.
    EXPECT_EQ(t->Lookup("Contact;Company",
                        Variant::FromArray(
                            {Variant(customers.at(9).contact), Variant(customers.at(9).company)}),
                        "CustNo")
                  .AsInteger(),
              9);
}

TEST_F(LocateTest, FilterPropertiesOnAnOpenTable)
{
    LoadCustomers();
    std::size_t active = 0;
    for (const auto &[no, c] : customers)
        active += c.active;
    TskTable *t = NewTable("Customers");
    t->Open();
    auto count = [&] {
        t->First();
        return Column(t, "CustNo").size();
    };
    t->SetFilter("Active = TRUE");
    EXPECT_EQ(count(), customers.size()); // not filtered yet
    t->SetFiltered(true);
    EXPECT_EQ(count(), active);
    // From the server's evaluation to the client's and back: the same records.
    t->SetFilterEval(skeLocal);
    EXPECT_EQ(count(), active);
    t->SetFilterEval(skeServer);
    EXPECT_EQ(count(), active);
    // A new text while filtered applies at once; options too (case folding on the server).
    t->SetFilter("Company = 'NORTH*'");
    EXPECT_EQ(count(), 0u);
    t->SetFilterOptions(foCaseInsensitive);
    EXPECT_GT(count(), 0u);
    // An empty text ends filtering...
    t->SetFilter("");
    EXPECT_FALSE(t->Filtered());
    EXPECT_EQ(count(), customers.size());
    // ... but not while a record handler still filters.
    t->SetOnFilterRecord(
        [](TDataSet *d, bool &accept) { accept = d->FieldByName("CustNo")->AsInteger() % 2 == 0; });
    t->SetFilter("Active = TRUE");
    t->SetFiltered(true);
    std::size_t both = 0;
    for (const auto &[no, c] : customers)
        both += c.active && no % 2 == 0;
    EXPECT_EQ(count(), both);
    t->SetFilter("");
    EXPECT_TRUE(t->Filtered());
    EXPECT_EQ(count(), customers.size() / 2);
    t->SetOnFilterRecord(nullptr);
    EXPECT_EQ(count(), customers.size());
    t->SetFiltered(false);

    // A search applies the filter text without filtering the table.
    t->SetFilter("CustNo > 490");
    ASSERT_TRUE(t->FindFirst());
    EXPECT_EQ(t->FieldByName("CustNo")->AsInteger(), 491);
    ASSERT_TRUE(t->FindNext());
    EXPECT_EQ(t->FieldByName("CustNo")->AsInteger(), 492);
    ASSERT_TRUE(t->FindLast());
    EXPECT_EQ(t->FieldByName("CustNo")->AsInteger(), 500);
    EXPECT_FALSE(t->Filtered());
    EXPECT_EQ(count(), customers.size());
    // A text the parser refuses leaves the table unfiltered where it was.
    t->SetFilter("CustNo >");
    t->First();
    t->MoveBy(5);
    EXPECT_THROW(t->SetFiltered(true), EDatabaseError);
    EXPECT_FALSE(t->Filtered());
    t->Next();
    EXPECT_EQ(t->FieldByName("CustNo")->AsInteger(), 7);
}

} // namespace

namespace {

using namespace e2e;

using LocateUnderRangeTest = DemoTables;

// With local filters the key is searched under a temporary range from the key to the key; the
// table's own range is put back as it was.
TEST_F(LocateUnderRangeTest, AKeyLookupUnderLocalFiltersKeepsTheTablesRange)
{
    struct Order {
        std::int32_t no, cust, quantity;
    };
    TskTable *all = NewTable("Orders");
    all->SetIndexName("ByCustDate");
    all->Open();
    std::vector<Order> orders; // in index order
    for (; !all->Eof(); all->Next())
        orders.push_back({all->FieldByName("OrderNo")->AsInteger(),
                          all->FieldByName("CustNo")->AsInteger(),
                          all->FieldByName("Quantity")->AsInteger()});
    all->Close();
    // In customers 5 to 9, the first customer whose first order the filter hides but a later
    // one it shows, and a customer whose orders it hides all.
    std::size_t inRange = 0;
    std::int32_t target = 0, targetOrder = 0, hiddenAll = 0;
    for (std::int32_t cust = 5; cust <= 9; ++cust) {
        std::vector<Order> mine;
        for (const Order &o : orders)
            if (o.cust == cust)
                mine.push_back(o);
        std::int32_t firstShown = 0;
        for (const Order &o : mine)
            if (o.quantity > 15 && firstShown == 0)
                firstShown = o.no;
        for (const Order &o : mine)
            inRange += o.quantity > 15;
        if (firstShown == 0 && hiddenAll == 0)
            hiddenAll = cust;
        if (firstShown != 0 && firstShown != mine.front().no && target == 0) {
            target = cust;
            targetOrder = firstShown;
        }
    }
    ASSERT_NE(target, 0) << "the demo data has no customer to show the filter at work";

    TskTable *t = NewTable("Orders");
    t->SetIndexName("ByCustDate");
    t->SetFilterEval(skeLocal);
    t->SetFilter("Quantity > 15");
    t->SetFiltered(true);
    t->Open();
    t->SetRangeStart();
    t->FieldByName("CustNo")->SetAsInteger(5);
    t->SetRangeEnd();
    t->FieldByName("CustNo")->SetAsInteger(9);
    t->ApplyRange();

    ASSERT_TRUE(t->Locate("CustNo", Variant(target), 0));
    EXPECT_EQ(t->FieldByName("OrderNo")->AsInteger(), targetOrder);
    if (hiddenAll != 0) {
        EXPECT_FALSE(t->Locate("CustNo", Variant(hiddenAll), 0));
    }
    EXPECT_FALSE(t->Locate("CustNo", Variant(12), 0)); // outside the range
    // The range is in force as before.
    t->First();
    std::vector<std::string> customers = Column(t, "CustNo");
    EXPECT_EQ(customers.size(), inRange);
    for (const std::string &c : customers)
        EXPECT_TRUE(c >= "5" && c <= "9") << c;
    EXPECT_TRUE(t->RangeStack().HasCurrent());
    EXPECT_TRUE(t->RangeStack().IsEmpty());
}

} // namespace

namespace {

using namespace e2e;
using quvaro_test::CodeOf;

using LocateFailureTest = DemoTables;

// Only the codes that say nothing was found mean "not found": any other failure is raised, and a
// scan's Locate filter is taken off the server all the same.
TEST_F(LocateFailureTest, AFailedSearchIsRaisedAndTheLocateFilterGoesAllTheSame)
{
    TskTable *t = NewTable("Customers");
    t->SetIndexName("ByCustNo");
    t->SetFilter("CustNo > 400");
    t->SetFiltered(true);
    t->Open();
    sk2server::TestHooks &hooks = server->Hooks();
    hooks.failResult = 9217; // "Read failure."
    hooks.failMessage = sknmRecordGetForKey;
    hooks.failCount = 1;
    EXPECT_EQ(CodeOf([&] { t->Locate("CustNo", Variant(450), 0); }), 9217);
    ASSERT_TRUE(t->Locate("CustNo", Variant(450), 0));

    // The scan: its read fails, and afterwards the table shows its own filter's records again.
    hooks.failMessage = sknmRecordGetNext;
    hooks.failCount = 1;
    EXPECT_EQ(CodeOf([&] { t->Locate("Contact", Variant(std::string("nobody")), 0); }), 9217);
    t->First();
    EXPECT_EQ(Column(t, "CustNo").size(), 100u);
}

// A key search cut by the server filter's time-out is asked again, and goes on where it stopped.
TEST_F(LocateFailureTest, AKeySearchCutByTheFilterTimeOutGoesOn)
{
    TskTable *t = NewTable("Customers");
    t->SetIndexName("ByCompany");
    t->SetFilter("CustNo > 480");
    t->SetFilterTimeout(1);
    t->SetFiltered(true);
    int timeOuts = 0;
    t->OnServerFilterTimeout = [&](TskDataSet *, bool &cancel) {
        ++timeOuts;
        cancel = false;
    };
    t->Open();
    // The first company of "North..." among those the filter shows, in company order.
    std::string expected;
    for (t->First(); !t->Eof(); t->Next()) {
        const std::string company = t->FieldByName("Company")->AsString();
        if (company.substr(0, 5) == "North") {
            expected = company;
            break;
        }
    }
    ASSERT_FALSE(expected.empty());
    t->First();
    sk2server::SetFilterDelayForTesting(std::chrono::microseconds(300));
    struct Undo {
        ~Undo() { sk2server::SetFilterDelayForTesting(std::chrono::microseconds(0)); }
    } undo;
    ASSERT_TRUE(
        t->Locate("Company", Variant(std::string("north")), loCaseInsensitive | loPartialKey));
    EXPECT_EQ(t->FieldByName("Company")->AsString(), expected);
    EXPECT_GT(timeOuts, 0);
}

} // namespace
