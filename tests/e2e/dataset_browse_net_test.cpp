// TskTable over the sample database on a real server: opening (field definitions from the
// dictionary, the read-only retry, the errors of a table that cannot open, a layout read from
// storage), the record buffer, a request per row read with its bookmark (and two from a server
// that refuses the wire additions), bookmarks, the record count under a local filter and under a
// slow server filter, and closing (every server cursor released). The walks over the 100 000
// events are in dataset_scan_*.
#include "client_tree.h"
#include "e2e_support.h"
#include "table_demo_fixture.h"

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "demo.h"
#include "error_code_of.h"
#include "skdbdset.h"
#include "skerry_units.h"
#include "skmsgcat.h"
#include "store/cursor_filter.h"

namespace {

using quvaro_test::CodeOf;
using namespace e2e;

// A grid's view: a window of Rows buffered records.
class GridLink : public TDataLink {
public:
    explicit GridLink(std::int32_t rows) { SetBufferCount(rows); }
    int changes = 0;

protected:
    void DataSetChanged() override { ++changes; }
};

class DatasetBrowse : public DemoTables {
protected:
    static void SetUpTestSuite() { MakeRoot(1000); }
};

TEST_F(DatasetBrowse, FieldDefinitionsAndValuesFollowTheDictionary)
{
    TskTable *events = NewTable("Events");
    events->Open();
    const struct {
        const char *name;
        TFieldType type;
        std::int32_t size;
    } expected[] = {
        {"EventNo", ftAutoInc, 0}, {"At", ftDateTime, 0},   {"Kind", ftString, 12},
        {"Level", ftSmallint, 0},  {"Reading", ftFloat, 0}, {"Counter", ftLargeint, 0},
        {"Code", ftFloat, 0},      {"Label", ftString, 41}, {"Flag", ftString, 1},
        {"Payload", ftBytes, 8},
    };
    ASSERT_EQ(events->FieldDefs().Count(), 10);
    for (std::int32_t i = 0; i < 10; ++i) {
        TFieldDef *def = events->FieldDefs().Items(i);
        EXPECT_EQ(def->Name(), expected[i].name);
        EXPECT_EQ(def->DataType(), expected[i].type) << def->Name();
        EXPECT_EQ(def->Size(), expected[i].size) << def->Name();
        EXPECT_EQ(def->FieldNo(), i + 1);
    }
    // The first event as the sample database made it.
    EXPECT_EQ(events->FieldByName("EventNo")->AsInteger(), 1);
    EXPECT_EQ(events->FieldByName("Label")->AsString(), "event 0");
    EXPECT_DOUBLE_EQ(events->FieldByName("At")->AsDateTime(), 43831.0); // 2020-01-01 00:00
    const std::set<std::string> kinds = {"login", "logout", "backup", "alert", "update", "audit"};
    EXPECT_EQ(kinds.count(events->FieldByName("Kind")->AsString()), 1u);
    EXPECT_LE(std::abs(events->FieldByName("Level")->AsInteger()), 5);
    EXPECT_EQ(events->FieldByName("Flag")->AsString().size(), 1u);

    TskTable *customers = NewTable("Customers");
    customers->Open();
    EXPECT_EQ(customers->FieldByName("CustNo")->DataType(), ftAutoInc);
    EXPECT_EQ(customers->FieldByName("CreditLimit")->DataType(), ftCurrency);
    EXPECT_EQ(customers->FieldByName("Since")->DataType(), ftDate);
    EXPECT_EQ(customers->FieldByName("Active")->DataType(), ftBoolean);
    EXPECT_EQ(customers->FieldByName("Notes")->DataType(), ftMemo);
    EXPECT_EQ(customers->FieldByName("Contact")->Size(), 30);
    EXPECT_TRUE(customers->FieldByName("Notes")->IsNull());
    EXPECT_EQ(customers->RecordCount(), 500);
    // The customer's index information: the dictionary's index 0 is the cursor's.
    EXPECT_EQ(customers->IndexNumber(), 0);
    EXPECT_EQ(customers->IndexFieldCount(), 0);
}

TEST_F(DatasetBrowse, TheRecordBufferHoldsImageCalculatedFieldsBookmarkAndRecordInfo)
{
    TskTable *orders = NewTable("Orders");
    auto *total = new TCurrencyField(orders);
    total->SetFieldName("Double");
    total->SetFieldKind(fkCalculated);
    total->SetDataSet(orders);
    for (const char *name : {"OrderNo", "Total"}) {
        TField *f = CreateFieldOfType(name[0] == 'O' ? ftAutoInc : ftCurrency, orders);
        f->SetFieldName(name);
        f->SetDataSet(orders);
    }
    orders->OnCalcFields = [](TDataSet *ds) {
        ds->FieldByName("Double")->SetAsFloat(2 * ds->FieldByName("Total")->AsFloat());
    };
    orders->Open();
    const std::uint32_t record = orders->Dictionary().RecordLength();
    const std::uint32_t bookmark = orders->Dictionary().IndexBookmarkSize(0);
    EXPECT_EQ(orders->RecordSize(), record);
    EXPECT_EQ(orders->CalcFieldsOffset(), record);
    EXPECT_EQ(orders->BookmarkOffset(), record + 9); // one calculated field of 8 bytes and its flag
    EXPECT_EQ(orders->RecInfoOffset(), record + 9 + bookmark);
    EXPECT_EQ(orders->RecordBufferSize(), record + 9 + bookmark + 5);
    for (int i = 0; i < 3; ++i, orders->Next())
        EXPECT_DOUBLE_EQ(orders->FieldByName("Double")->AsFloat(),
                         2 * orders->FieldByName("Total")->AsFloat());
}

TEST_F(DatasetBrowse, EachRowIsReadWithOneRoundTripAndKeepsABookmarkThatFindsIt)
{
    // The record read answers with the record's bookmark after it: a row costs one request,
    // and the bookmark lands in the buffer's own place, past the calculated fields. From a
    // server that refuses the wire additions the record comes alone, and the dataset asks for
    // the bookmark apart: two requests a row, the same rows and bookmarks.
    struct Case {
        const char *what;
        const char *table;
        const char *key;
        bool calculated; // a calculated field between the record and its bookmark
        bool forward;
    };
    const Case cases[] = {
        {"forward", "Events", "EventNo", false, true},
        {"backward", "Events", "EventNo", false, false},
        {"forward past a calculated field", "Orders", "OrderNo", true, true},
        {"backward past a calculated field", "Orders", "OrderNo", true, false},
    };
    constexpr int kRows = 20;
    std::mutex mutex;
    std::map<std::uint32_t, int> requests;
    server->ObserveRequests([&](std::uint32_t, std::uint32_t msg, auto) {
        std::lock_guard<std::mutex> lock(mutex);
        ++requests[msg];
    });
    for (bool refused : {false, true}) {
        server->Hooks().refuseWireAdditions = refused;
        // A login of its own, made under the server's answer.
        Tree *login = refused ? SecondClient() : tree.get();
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (refused ? ", additions refused" : ""));
            TskTable *table = NewTable(c.table, login);
            if (c.calculated) {
                auto *twice = new TCurrencyField(table);
                twice->SetFieldName("Twice");
                twice->SetFieldKind(fkCalculated);
                twice->SetDataSet(table);
                for (const char *name : {"OrderNo", "Total"}) {
                    TField *f = CreateFieldOfType(name[0] == 'O' ? ftAutoInc : ftCurrency, table);
                    f->SetFieldName(name);
                    f->SetDataSet(table);
                }
                table->OnCalcFields = [](TDataSet *ds) {
                    ds->FieldByName("Twice")->SetAsFloat(2 * ds->FieldByName("Total")->AsFloat());
                };
            }
            table->Open();
            c.forward ? table->First() : table->Last();
            {
                std::lock_guard<std::mutex> lock(mutex);
                requests.clear();
            }
            std::vector<std::pair<TBookmark, std::int32_t>> seen;
            for (int i = 0; i < kRows; ++i) {
                c.forward ? table->Next() : table->Prior();
                ASSERT_FALSE(c.forward ? table->Eof() : table->Bof());
                seen.emplace_back(table->GetBookmark(), table->FieldByName(c.key)->AsInteger());
                if (c.calculated) {
                    EXPECT_DOUBLE_EQ(table->FieldByName("Twice")->AsFloat(),
                                     2 * table->FieldByName("Total")->AsFloat());
                }
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                EXPECT_EQ(requests[c.forward ? sknmRecordGetNext : sknmRecordGetPrior], kRows);
                EXPECT_EQ(requests[sknmCursorGetBookmark], refused ? kRows : 0);
                int all = 0;
                for (const auto &[msg, count] : requests)
                    all += count;
                EXPECT_EQ(all, refused ? 2 * kRows : kRows) << "requests besides the reads";
            }
            for (const auto &[bookmark, key] : seen) {
                table->GotoBookmark(bookmark);
                EXPECT_EQ(table->FieldByName(c.key)->AsInteger(), key);
            }
            // An edit reads the record again, locked, into the row's own buffer: its bookmark and
            // calculated field stay right.
            table->GotoBookmark(seen.front().first);
            table->Edit();
            EXPECT_EQ(table->CompareBookmarks(table->GetBookmark(), seen.front().first), 0);
            if (c.calculated) {
                EXPECT_DOUBLE_EQ(table->FieldByName("Twice")->AsFloat(),
                                 2 * table->FieldByName("Total")->AsFloat());
            }
            table->Cancel();
            table->Close();
        }
    }
    server->Hooks().refuseWireAdditions = false;
    server->ObserveRequests(nullptr);
}

TEST_F(DatasetBrowse, BookmarksGoBackCompareAndKnowARecordThatIsGone)
{
    TskTable *orders = NewTable("Orders");
    orders->Open();
    orders->MoveBy(10);
    TBookmark tenth = orders->GetBookmark();
    const std::int32_t tenthNo = orders->FieldByName("OrderNo")->AsInteger();
    orders->MoveBy(20);
    TBookmark thirtieth = orders->GetBookmark();
    EXPECT_LT(orders->CompareBookmarks(tenth, thirtieth), 0);
    EXPECT_GT(orders->CompareBookmarks(thirtieth, tenth), 0);
    EXPECT_EQ(orders->CompareBookmarks(tenth, tenth), 0);
    EXPECT_EQ(orders->CompareBookmarks({}, {}), 0);
    EXPECT_EQ(orders->CompareBookmarks(tenth, {}), -1);
    EXPECT_EQ(orders->CompareBookmarks({}, tenth), 1);
    EXPECT_TRUE(orders->BookmarkValid(tenth));
    EXPECT_FALSE(orders->BookmarkValid({}));
    EXPECT_FALSE(orders->BookmarkValid(TBookmark(3, 0)));

    orders->GotoBookmark(tenth);
    EXPECT_EQ(orders->FieldByName("OrderNo")->AsInteger(), tenthNo);

    // Another client deletes the tenth order: its bookmark no longer finds a record.
    Tree other("Other", "Demo");
    TskTable *theirs = NewTable("Orders", &other);
    theirs->Open();
    theirs->MoveBy(10);
    ASSERT_EQ(theirs->FieldByName("OrderNo")->AsInteger(), tenthNo);
    theirs->Delete();
    EXPECT_FALSE(orders->BookmarkValid(tenth));
    // The next move still reads the records that follow.
    orders->Next();
    EXPECT_GT(orders->FieldByName("OrderNo")->AsInteger(), tenthNo);
    tables.back().reset();
}

// The record count under a local filter scans the table on the server cursor; the next move of
// the window must read on from the rows it shows, not from where the scan left the cursor.
TEST_F(DatasetBrowse, ARecordCountUnderALocalFilterLeavesTheNextMoveOnTheRightRow)
{
    TskTable *orders = NewTable("Orders");
    orders->SetOnFilterRecord([](TDataSet *ds, bool &accept) {
        accept = ds->FieldByName("OrderNo")->AsInteger() % 3 == 0;
    });
    orders->SetFiltered(true);
    TComponentPtr<TDataSource> source(new TDataSource(nullptr));
    source->SetDataSet(orders);
    GridLink grid(4);
    grid.SetDataSource(source.get());
    orders->Open();
    EXPECT_EQ(orders->FieldByName("OrderNo")->AsInteger(), 3);
    // The window shows 9, 12, 15 and 18; the active row is 12, not the last one shown.
    orders->MoveBy(5);
    orders->MoveBy(-2);
    ASSERT_EQ(orders->FieldByName("OrderNo")->AsInteger(), 12);
    EXPECT_EQ(orders->RecordCount(), 1000);
    EXPECT_EQ(orders->FieldByName("OrderNo")->AsInteger(), 12);
    std::vector<std::int32_t> seen;
    for (int i = 0; i < 6; ++i) {
        orders->Next();
        seen.push_back(orders->FieldByName("OrderNo")->AsInteger());
    }
    EXPECT_EQ(seen, (std::vector<std::int32_t>{15, 18, 21, 24, 27, 30}));
    orders->Prior();
    EXPECT_EQ(orders->FieldByName("OrderNo")->AsInteger(), 27);
    grid.SetDataSource(nullptr);
}

TEST_F(DatasetBrowse, ARecordCountWithAFilterThatAcceptsNothingIsZeroAndKeepsThePosition)
{
    TskTable *orders = NewTable("Orders");
    bool acceptAll = true;
    orders->SetOnFilterRecord([&acceptAll](TDataSet *, bool &accept) { accept = acceptAll; });
    orders->SetFiltered(true);
    orders->Open();
    orders->MoveBy(7);
    const std::int32_t at = orders->FieldByName("OrderNo")->AsInteger();
    acceptAll = false;
    EXPECT_EQ(orders->RecordCount(), 0);
    acceptAll = true;
    EXPECT_EQ(orders->FieldByName("OrderNo")->AsInteger(), at);
    orders->Next();
    EXPECT_EQ(orders->FieldByName("OrderNo")->AsInteger(), at + 1);
}

TEST_F(DatasetBrowse, ACountAndALocateUnderASlowServerFilterAreRightWithOrWithoutTheAdditions)
{
    // Every record the server's filter judges takes a millisecond, its time-out is 30 ms. A
    // server that counts in slices answers 15444 until the count is done, asked again each
    // time; one that refuses the additions answers the one request with the count. Either way
    // the count is the filter's, and a Locate by scan finds only records the filter shows.
    TskTable *all = NewTable("Events");
    all->Open();
    std::int32_t expected = 0;
    std::string shown, hidden;
    for (all->First(); !all->Eof(); all->Next()) {
        const bool passes = all->FieldByName("Level")->AsInteger() > 0;
        expected += passes;
        (passes ? shown : hidden) = all->FieldByName("Label")->AsString();
    }
    all->Close();
    ASSERT_GT(expected, 0);
    ASSERT_FALSE(hidden.empty());
    std::mutex mutex;
    int counts = 0;
    server->ObserveRequests([&](std::uint32_t, std::uint32_t msg, auto) {
        std::lock_guard<std::mutex> lock(mutex);
        counts += msg == sknmTableGetRecordCount;
    });
    struct Undo {
        ~Undo() { sk2server::SetFilterDelayForTesting(std::chrono::microseconds(0)); }
    } undo;
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "additions refused" : "additions granted");
        server->Hooks().refuseWireAdditions = refused;
        TskTable *events = NewTable("Events", SecondClient());
        events->SetFilterTimeout(30);
        int timeOuts = 0;
        events->OnServerFilterTimeout = [&](TskDataSet *, bool &cancel) {
            ++timeOuts;
            cancel = false;
        };
        events->SetFilter("Level > 0");
        events->SetFiltered(true);
        events->Open();
        {
            std::lock_guard<std::mutex> lock(mutex);
            counts = 0;
        }
        sk2server::SetFilterDelayForTesting(std::chrono::milliseconds(1));
        timeOuts = 0;
        EXPECT_EQ(events->RecordCount(), expected);
        sk2server::SetFilterDelayForTesting(std::chrono::microseconds(0));
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (refused) {
                EXPECT_EQ(counts, 1);
                EXPECT_EQ(timeOuts, 0);
            } else {
                EXPECT_GT(counts, 1);
                EXPECT_EQ(timeOuts, counts - 1);
            }
        }
        EXPECT_FALSE(events->Locate("Label", Variant(hidden), 0));
        EXPECT_TRUE(events->Locate("Label", Variant(shown), 0));
        EXPECT_EQ(events->FieldByName("Label")->AsString(), shown);
        events->Close();
    }
    server->Hooks().refuseWireAdditions = false;
    server->ObserveRequests(nullptr);
}

TEST_F(DatasetBrowse, AnEmptyTableIsAtBothEndsWithACountOfZero)
{
    TMemoryStream stream;
    auto dict = PeopleDictionary();
    tree->database->Open();
    ASSERT_EQ(tree->Remote().TableBuild(tree->database->DatabaseID(), true, "Nobody", false, *dict),
              0);
    TskTable *nobody = NewTable("Nobody");
    nobody->Open();
    EXPECT_TRUE(nobody->IsEmpty());
    EXPECT_TRUE(nobody->Bof());
    EXPECT_TRUE(nobody->Eof());
    EXPECT_EQ(nobody->RecordCount(), 0);
    nobody->Next();
    EXPECT_TRUE(nobody->Eof());
    EXPECT_TRUE(nobody->FieldByName("Name")->IsNull());
}

TEST_F(DatasetBrowse, TablesThatCannotOpenSayWhy)
{
    TskTable *unnamed = NewTable("");
    std::string message;
    EXPECT_EQ(CodeOf([&] { unnamed->Open(); }, &message), 54569);
    EXPECT_FALSE(unnamed->Active());

    TskTable *lost = NewTable("Orders");
    lost->SetDatabaseName("");
    EXPECT_EQ(CodeOf([&] { lost->Open(); }), 54570);

    TskTable *missing = NewTable("NoSuchTable");
    EXPECT_NE(CodeOf([&] { missing->Open(); }), -1);
    EXPECT_FALSE(missing->Active());
    EXPECT_FALSE(missing->Proxy()->Active());
    EXPECT_EQ(missing->CursorID(), 0u);
}

TEST_F(DatasetBrowse, ATableOfAReadOnlyDatabaseOpensReadOnlyOnTheSecondTry)
{
    tree->database->SetReadOnly(true);
    TskTable *orders = NewTable("Orders");
    ASSERT_FALSE(orders->ReadOnly());
    orders->Open();
    EXPECT_TRUE(orders->ReadOnly());
    EXPECT_FALSE(orders->CanModify());
    EXPECT_THROW(orders->Edit(), EDatabaseError);
    orders->Close();
    // It stays read-only after closing.
    EXPECT_TRUE(orders->ReadOnly());
}

TEST_F(DatasetBrowse, ClosingReleasesTheCursorAndTheDatabaseClosingClosesTheTable)
{
    TskTable *orders = NewTable("Orders");
    orders->Open();
    EXPECT_EQ(server->Engine().OpenCursorCount(), 1u);
    EXPECT_TRUE(orders->Proxy()->Active());
    orders->Close();
    EXPECT_EQ(server->Engine().OpenCursorCount(), 0u);
    EXPECT_FALSE(orders->Proxy()->Active());
    EXPECT_EQ(orders->CursorID(), 0u);

    orders->Open();
    tree->database->Close();
    EXPECT_FALSE(orders->Active());
    EXPECT_EQ(server->Engine().OpenCursorCount(), 0u);
    orders->Open();
    EXPECT_TRUE(orders->Active());
}

// The field definitions of a closed table come from a cursor opened for the question alone.
TEST_F(DatasetBrowse, AClosedTableAnswersWithItsFieldDefinitions)
{
    TskTable *products = NewTable("Products");
    products->FieldDefs().Update();
    EXPECT_EQ(products->FieldDefs().Count(), 11);
    EXPECT_EQ(products->FieldDefs().Items(1)->DataType(), ftString);
    EXPECT_EQ(products->FieldDefs().Items(1)->Size(), 40);
    EXPECT_FALSE(products->Active());
    EXPECT_EQ(products->CursorID(), 0u);
    EXPECT_FALSE(products->Proxy()->Active());
    EXPECT_EQ(server->Engine().OpenCursorCount(), 0u);

    TskTable *unnamed = NewTable("");
    EXPECT_EQ(CodeOf([&] { unnamed->FieldDefs().Update(); }), 54561);
}

// A table read from a stored layout opens once the layout is loaded, after its owners.
TEST_F(DatasetBrowse, ATableReadFromAStoredLayoutOpensWhenLoadingEnds)
{
    TComponentPtr<TComponent> form(new TComponent(nullptr));
    auto *customers = new TskTable(form.get());
    ReadComponent(form.get(), [&] {
        customers->SetSessionName(tree->SessionName());
        customers->SetDatabaseName(tree->DatabaseName());
        customers->SetTableName("Customers");
        customers->Open();
        EXPECT_FALSE(customers->Active());
    });
    EXPECT_TRUE(customers->Active());
    EXPECT_TRUE(tree->database->Active());
    EXPECT_EQ(customers->RecordCount(), 500);
}

TEST_F(DatasetBrowse, TheProxyIsNamedAfterTheTableAndTheNameIsTheTablePart)
{
    TskTable *orders = NewTable("C:\\DATA\\ORDERS.SK2");
    EXPECT_EQ(orders->TableName(), "ORDERS");
    orders->SetTableName(std::string(40, 'x') + ".SK2");
    EXPECT_EQ(orders->TableName(), std::string(31, 'x'));
    orders->SetName("Orders");
    EXPECT_EQ(orders->Proxy()->Name(), "Orders_Proxy");
}

} // namespace
