// A record being edited keeps its lock on the server until its post or cancel, whatever the
// table is asked meanwhile that reads other records without ending the edit: a record count
// under local filters, the table's own lookup fields calculated again as the record changes, a
// bookmark of another record checked. A second client is refused the record the whole time, so
// that what the first client posts never overwrites a change it did not see.
#include "client_tree.h"
#include "e2e_support.h"

#include <functional>
#include <string>

#include "error_code_of.h"
#include "skdbdset.h"

namespace {

using quvaro_test::CodeOf;
using namespace e2e;

constexpr TskResult kRecordLocked = 10241; // "Record locked by another user."

// Staff: Id, Name (index ByName, letter case counting), Age, BossId and Boss (the boss's Id and
// Name, for lookups of the table's own records); five people P1 to P5, aged 21 to 25, without
// bosses.
class EditLock : public TwoClients {
protected:
    void SetUp() override
    {
        TwoClients::SetUp();
        auto dict = std::make_unique<TskDataDictionary>(4096);
        dict->AddField("Id", "", sktAutoInc, 0, 0, false, nullptr);
        dict->AddField("Name", "", sktShortString, 20, 0, false, nullptr);
        dict->AddField("Age", "", sktInt16, 0, 0, false, nullptr);
        dict->AddField("BossId", "", sktInt32, 0, 0, false, nullptr);
        dict->AddField("Boss", "", sktShortString, 20, 0, false, nullptr);
        dict->AddIndex("ByName", "", 0, 1, std::vector<std::int32_t>{1}, {}, true, true, false);
        ASSERT_EQ(
            mine->Remote().TableBuild(mine->database->DatabaseID(), true, "Staff", false, *dict),
            0);
        TskTable *fill = OpenTable(*mine, "Staff");
        for (int i = 1; i <= 5; ++i)
            fill->AppendRecord({Variant::Null(), "P" + std::to_string(i), 20 + i});
        fill->Close();
    }

    // A table on Staff for On, made ready by Prepare while closed, then opened.
    TskTable *Staff(Tree &on, const std::function<void(TskTable &)> &prepare = nullptr)
    {
        auto *table = new TskTable(nullptr);
        tables.emplace_back(table);
        table->SetSessionName(on.SessionName());
        table->SetDatabaseName(on.DatabaseName());
        table->SetTableName("Staff");
        if (prepare)
            prepare(*table);
        table->Open();
        return table;
    }
};

// The table's fields made persistent, and a lookup field Name of the table itself: the Result
// of the record whose LookupKey equals this record's Key.
void AddOwnLookup(TskTable &table, const char *name, const char *key, const char *lookupKey,
                  const char *result)
{
    table.FieldDefs().Update();
    for (std::int32_t i = 0; i < table.FieldDefs().Count(); ++i)
        table.FieldDefs().Items(i)->CreateField(&table);
    auto *field = new TStringField(&table);
    field->SetFieldName(name);
    field->SetSize(20);
    field->SetFieldKind(fkLookup);
    field->SetLookupDataSet(&table);
    field->SetKeyFields(key);
    field->SetLookupKeyFields(lookupKey);
    field->SetLookupResultField(result);
    field->SetDataSet(&table);
}

void AcceptEveryRecord(TskTable &table)
{
    table.SetOnFilterRecord([](TDataSet *, bool &accept) { accept = true; });
    table.SetFiltered(true);
}

struct EditLockCase {
    const char *name;
    // The first client's table, closed.
    std::function<void(TskTable &)> prepare;
    // Done while the first client edits P2; Elsewhere is a bookmark of P3.
    std::function<void(TskTable &, const TBookmark &elsewhere)> meanwhile;
};

void PrintTo(const EditLockCase &c, std::ostream *os)
{
    *os << c.name;
}

class EditLockPath : public EditLock, public ::testing::WithParamInterface<EditLockCase> {};

TEST_P(EditLockPath, TheSecondClientIsRefusedUntilThePostAndThePostIsWhatStays)
{
    const EditLockCase &c = GetParam();
    TskTable *b = Staff(*theirs);
    b->SetTimeout(300); // the refused editor's wait for the lock
    FindRecord(b, "Name", "P2");

    TskTable *a = Staff(*mine, c.prepare);
    FindRecord(a, "Name", "P3");
    const TBookmark elsewhere = a->GetBookmark();
    FindRecord(a, "Name", "P2");
    a->Edit();
    a->FieldByName("Age")->SetAsInteger(99);
    c.meanwhile(*a, elsewhere);
    EXPECT_EQ(a->State(), dsEdit);
    EXPECT_EQ(CodeOf([&] { b->Edit(); }), kRecordLocked);
    EXPECT_EQ(b->State(), dsBrowse);

    a->Post();
    b->Refresh();
    EXPECT_EQ(b->FieldByName("Name")->AsString(), "P2");
    EXPECT_EQ(b->FieldByName("Age")->AsInteger(), 99);
    // Once posted, the record is free.
    b->Edit();
    b->Cancel();
}

INSTANTIATE_TEST_SUITE_P(
    Paths, EditLockPath,
    ::testing::Values(
        EditLockCase{"ARecordCountUnderARecordFilter", AcceptEveryRecord,
                     [](TskTable &t, const TBookmark &) { EXPECT_EQ(t.RecordCount(), 5); }},
        EditLockCase{"ARecordCountUnderALocalExpressionFilter",
                     [](TskTable &t) {
                         t.SetFilterEval(skeLocal);
                         t.SetFilter("Age < 24");
                         t.SetFiltered(true);
                     },
                     // The edit is not posted: the server still holds age 22.
                     [](TskTable &t, const TBookmark &) { EXPECT_EQ(t.RecordCount(), 3); }},
        EditLockCase{"ALookupByAFieldWithoutIndex",
                     [](TskTable &t) { AddOwnLookup(t, "BossName", "BossId", "Id", "Name"); },
                     [](TskTable &t, const TBookmark &) {
                         t.FieldByName("BossId")->SetAsInteger(3);
                         EXPECT_EQ(t.FieldByName("BossName")->AsString(), "P3");
                     }},
        EditLockCase{"ALookupByTheCurrentIndex",
                     [](TskTable &t) {
                         t.SetIndexName("ByName");
                         AddOwnLookup(t, "BossAge", "Boss", "Name", "Age");
                     },
                     [](TskTable &t, const TBookmark &) {
                         t.FieldByName("Boss")->SetAsString("P5");
                         EXPECT_EQ(t.FieldByName("BossAge")->AsString(), "25");
                     }},
        EditLockCase{"ALookupByTheCurrentIndexUnderARecordFilter",
                     [](TskTable &t) {
                         t.SetIndexName("ByName");
                         AddOwnLookup(t, "BossAge", "Boss", "Name", "Age");
                         AcceptEveryRecord(t);
                     },
                     [](TskTable &t, const TBookmark &) {
                         t.FieldByName("Boss")->SetAsString("P1");
                         EXPECT_EQ(t.FieldByName("BossAge")->AsString(), "21");
                     }},
        EditLockCase{"ABookmarkOfAnotherRecordChecked", nullptr,
                     [](TskTable &t, const TBookmark &elsewhere) {
                         EXPECT_TRUE(t.BookmarkValid(elsewhere));
                     }}));

// The count read on a second cursor is the count of what the table shows: its range, its server
// filter and its local filters all apply.
TEST_F(EditLock, ACountUnderLocalFiltersCountsWhatTheTableShows)
{
    TskTable *t = Staff(*mine, [](TskTable &t) {
        t.SetIndexName("ByName");
        t.SetFilter("Age <> 23"); // on the server
        t.SetOnFilterRecord([](TDataSet *ds, bool &accept) {
            accept = ds->FieldByName("Name")->AsString() != "P5";
        });
        t.SetFiltered(true);
    });
    t->SetRangeStart();
    t->FieldByName("Name")->SetAsString("P2");
    t->SetRangeEnd();
    t->FieldByName("Name")->SetAsString("P5");
    t->ApplyRange();
    // P2, P3, P4 and P5 in the range; not P3 (the server filter) nor P5 (the local one).
    std::vector<std::string> shown;
    for (t->First(); !t->Eof(); t->Next())
        shown.push_back(t->FieldByName("Name")->AsString());
    ASSERT_EQ(shown, (std::vector<std::string>{"P2", "P4"}));
    EXPECT_EQ(t->RecordCount(), 2);
    // Nothing moved: the table goes on from where it was.
    EXPECT_EQ(t->FieldByName("Name")->AsString(), "P4");
    t->Prior();
    EXPECT_EQ(t->FieldByName("Name")->AsString(), "P2");
    // The second cursor is gone again.
    EXPECT_EQ(server->Engine().OpenCursorCount(), 1u);
}

} // namespace
