// Maintenance of a server table through TskTable on a real server: rename, empty, delete and
// reindex, each refused while a second client has the table open; GotoCurrent between two tables
// on one server table.
#include "table_demo_fixture.h"

#include <algorithm>

#include "error_code_of.h"

namespace {

using quvaro_test::CodeOf;
using namespace e2e;

// Fixture over DemoTables with a helper that builds a copy of Products, so the maintenance tests
// rename, empty and delete a table of their own rather than the demo tables.
class MaintenanceTest : public DemoTables {
protected:
    // A copy of Products under Name, made through the remote engine.
    void Copy(const std::string &name)
    {
        // The database is opened before its ID is taken for the remote engine calls below.
        tree->database->Open();
        TSKRemoteServerEngine &e = tree->Remote();
        const TskDatabaseID db = tree->database->DatabaseID();
        TMemoryStream stream;
        // Products' data dictionary is read into a stream and parsed into d, so the new table gets
        // the same structure; a failing ASSERT returns from this helper only.
        ASSERT_EQ(e.TableGetDictionary(db, "Products", false, &stream), 0);
        TskDataDictionary d(4096);
        d.ReadFromStream(stream.Bytes());
        ASSERT_EQ(e.TableBuild(db, true, name, false, d), 0);
        TskTable *from = NewTable("Products");
        TskTable *to = NewTable(name);
        from->Open();
        to->Open();
        // Only ProdNo and Name are copied, one appended record per source record; the tests expect
        // the copy to hold 200 rows.
        for (; !from->Eof(); from->Next()) {
            to->Append();
            to->FieldByName("ProdNo")->SetAsInteger(from->FieldByName("ProdNo")->AsInteger());
            to->FieldByName("Name")->SetAsString(from->FieldByName("Name")->AsString());
            to->Post();
        }
        // Both are closed, so this client holds no open copy of Scratch when a test begins.
        from->Close();
        to->Close();
    }
};

TEST_F(MaintenanceTest, RenameEmptyAndDeleteAreRefusedWhileAnotherClientHasTheTable)
{
    Copy("Scratch");
    // The second client's open table is what the refusals below depend on.
    TskTable *theirs = NewTable("Scratch", SecondClient());
    theirs->Open();
    TskTable *t = NewTable("Scratch");
    // The rename is refused with 10243 and the table keeps its name.
    EXPECT_EQ(CodeOf([&] { t->RenameTable("Renamed"); }), 10243);
    EXPECT_EQ(t->TableName(), "Scratch");
    EXPECT_EQ(CodeOf([&] { t->DeleteTable(); }), 10243);
    t->Open();
    // EmptyTable on an open table is refused, yet t is left open with all 200 rows.
    EXPECT_EQ(CodeOf([&] { t->EmptyTable(); }), 10243);
    EXPECT_TRUE(t->Active()); // opened again after the refusal
    EXPECT_EQ(t->RecordCount(), 200);
    theirs->Close();

    // Now alone: emptied (open before and after), renamed (left closed), deleted.
    t->EmptyTable();
    EXPECT_TRUE(t->Active());
    EXPECT_EQ(t->RecordCount(), 0);
    EXPECT_TRUE(t->Eof());
    // RenameTable leaves the table closed, so it is reopened under the new name to check it.
    t->RenameTable("Renamed");
    EXPECT_FALSE(t->Active());
    EXPECT_EQ(t->TableName(), "Renamed");
    t->Open();
    EXPECT_EQ(t->RecordCount(), 0);
    t->Close();
    t->DeleteTable();
    EXPECT_EQ(CodeOf([&] { t->Open(); }), 8712); // "Could not find object."
    // The server's table list must hold neither the old name nor the new one.
    std::vector<std::string> names;
    tree->database->GetTableNames(&names);
    EXPECT_EQ(std::count(names.begin(), names.end(), "Renamed"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "Scratch"), 0);
}

TEST_F(MaintenanceTest, AReindexRunsAsATaskUnlessAnotherClientHasTheTable)
{
    Copy("Scratch");
    TskTable *theirs = NewTable("Scratch", SecondClient());
    theirs->Open();
    TskTable *t = NewTable("Scratch");
    std::int32_t task = 0;
    // The refused reindex starts no task and sets task to -1.
    EXPECT_EQ(t->ReIndexTable(0, task), 10243);
    EXPECT_EQ(task, -1);
    theirs->Close();
    // With the other client gone, the reindex starts as a task whose id comes back in task.
    ASSERT_EQ(t->ReIndexTable(0, task), 0);
    bool completed = false;
    TskRebuildStatus status{};
    // The session's task status is polled until it reports completion; the ASSERT fails the test
    // if the 20000 limit passes first.
    ASSERT_TRUE(PumpUntil(
        [&] {
            EXPECT_EQ(tree->session->GetTaskStatus(task, completed, status), 0);
            return completed;
        },
        20000));
    // After the reindex the table opens on ByName with all 200 rows.
    t->SetIndexName("ByName");
    t->Open();
    EXPECT_EQ(t->RecordCount(), 200);
}

TEST_F(MaintenanceTest, GotoCurrentPutsATableOnAnotherTablesRecord)
{
    // Two tables on one server table, each in the order of a different index.
    TskTable *a = NewTable("Customers");
    a->SetIndexName("ByCompany");
    TskTable *b = NewTable("Customers");
    b->SetIndexName("ByCustNo");
    a->Open();
    b->Open();
    // a moves 37 records on in company order; that record's CustNo is the one b must land on.
    a->MoveBy(37);
    const std::int32_t custNo = a->FieldByName("CustNo")->AsInteger();
    b->GotoCurrent(a);
    EXPECT_EQ(b->FieldByName("CustNo")->AsInteger(), custNo);
    b->Next();
    // Next follows b's CustNo order, so the test expects the next customer number to be custNo +
    // 1.
    EXPECT_EQ(b->FieldByName("CustNo")->AsInteger(), custNo + 1); // in b's own order
    TskTable *other = NewTable("Orders");
    other->Open();
    // A table on another server table cannot be a GotoCurrent source and raises 54560.
    EXPECT_EQ(CodeOf([&] { b->GotoCurrent(other); }), 54560);
}

} // namespace
