// Editing through TskTable on a real server, seen from a second client: edit and post, insert
// and post, cancel, delete (also of a record someone else deleted), the record lock that keeps
// two editors apart, the cursor closed even when releasing its locks fails, and the time-out a
// table's cursor works with.
#include "client_tree.h"
#include "e2e_support.h"

#include "error_code_of.h"
#include "skdbdset.h"
#include "skerry_units.h"

namespace {

using quvaro_test::CodeOf;
using namespace e2e;

constexpr TskResult kRecordLocked = 10241; // "Record locked by another user."

class DatasetEditing : public TwoClients {
protected:
    void SetUp() override
    {
        TwoClients::SetUp();
        auto dict = PeopleDictionary();
        TskDatabaseID id = mine->database->DatabaseID();
        ASSERT_EQ(mine->Remote().TableBuild(id, true, "People", false, *dict), 0);
        TskCursorID cursor = 0;
        TMemoryStream stream;
        ASSERT_EQ(
            mine->Remote().TableOpen(id, "People", false, "", 0, 1, 1, kTimeout, cursor, &stream),
            0);
        for (int i = 1; i <= 5; ++i) {
            Bytes r = Person(*dict, "P" + std::to_string(i), static_cast<std::int16_t>(20 + i));
            ASSERT_EQ(mine->Remote().RecordInsert(cursor, 0, r.data()), 0);
        }
        ASSERT_EQ(mine->Remote().CursorClose(cursor), 0);
    }

    TskTable *Open(Tree &on) { return OpenTable(on, "People"); }

    // The people a table shows from its first record, as "name/age".
    static std::vector<std::string> People(TskTable *table)
    {
        std::vector<std::string> people;
        for (table->First(); !table->Eof(); table->Next())
            people.push_back(table->FieldByName("Name")->AsString() + "/" +
                             table->FieldByName("Age")->AsString());
        return people;
    }

    static void Find(TskTable *table, const std::string &name) { FindRecord(table, "Name", name); }
};

TEST_F(DatasetEditing, EditsInsertsCancelsAndDeletesAreSeenByAnotherClient)
{
    TskTable *a = Open(*mine);
    TskTable *b = Open(*theirs);

    Find(a, "P2");
    a->Edit();
    a->FieldByName("Name")->SetAsString("Second");
    a->FieldByName("Age")->SetAsInteger(99);
    a->Post();
    EXPECT_EQ(a->State(), dsBrowse);
    EXPECT_EQ(a->FieldByName("Name")->AsString(), "Second");
    EXPECT_EQ(People(b),
              (std::vector<std::string>{"P1/21", "Second/99", "P3/23", "P4/24", "P5/25"}));

    a->Append();
    a->FieldByName("Name")->SetAsString("New");
    a->FieldByName("Age")->SetAsInteger(7);
    a->Post();
    EXPECT_EQ(a->FieldByName("Name")->AsString(), "New");
    EXPECT_EQ(a->FieldByName("Id")->AsInteger(), 6); // numbered by the server
    EXPECT_EQ(b->RecordCount(), 6);
    EXPECT_EQ(People(b).back(), "New/7");

    Find(a, "P3");
    a->Edit();
    a->FieldByName("Name")->SetAsString("Dropped");
    a->Cancel();
    EXPECT_EQ(a->FieldByName("Name")->AsString(), "P3");
    Find(b, "P3");
    EXPECT_EQ(b->FieldByName("Age")->AsInteger(), 23);

    Find(a, "P4");
    a->Delete();
    EXPECT_EQ(a->FieldByName("Name")->AsString(), "P5"); // the next record takes its place
    EXPECT_EQ(People(b),
              (std::vector<std::string>{"P1/21", "Second/99", "P3/23", "P5/25", "New/7"}));

    // An insert before the active record, and a whole record at once.
    Find(a, "P1");
    a->InsertRecord({Variant::Null(), "Inserted", 1});
    EXPECT_EQ(b->RecordCount(), 6);
    Find(b, "Inserted");
    EXPECT_EQ(b->FieldByName("Age")->AsInteger(), 1);
}

TEST_F(DatasetEditing, TwoEditorsOfOneRecordAreKeptApartByItsLock)
{
    TskTable *a = Open(*mine);
    TskTable *b = Open(*theirs);
    b->SetTimeout(300); // the loser's wait for the lock
    Find(a, "P2");
    Find(b, "P2");

    a->Edit();
    a->FieldByName("Name")->SetAsString("Winner");
    EXPECT_EQ(CodeOf([&] { b->Edit(); }), kRecordLocked);
    EXPECT_EQ(b->State(), dsBrowse);
    b->Cancel();
    a->Post();
    b->Refresh();
    EXPECT_EQ(b->FieldByName("Name")->AsString(), "Winner");

    // The loser gets the record once the winner lets go, and a cancelled edit lets go too.
    a->Edit();
    EXPECT_EQ(CodeOf([&] { b->Edit(); }), kRecordLocked);
    a->Cancel();
    b->Edit();
    b->FieldByName("Age")->SetAsInteger(50);
    a->SetTimeout(300);
    EXPECT_EQ(CodeOf([&] { a->Edit(); }), kRecordLocked);
    b->Post();
    a->Refresh();
    EXPECT_EQ(a->FieldByName("Age")->AsInteger(), 50);
    EXPECT_EQ(a->FieldByName("Name")->AsString(), "Winner");

    // A posted insert holds no lock: the other client edits the new record at once.
    a->Append();
    a->FieldByName("Name")->SetAsString("Fresh");
    a->Post();
    Find(b, "Fresh");
    b->Edit();
    b->FieldByName("Age")->SetAsInteger(3);
    b->Post();
}

TEST_F(DatasetEditing, DeletingARecordSomeoneElseDeletedRaisesNothing)
{
    TskTable *a = Open(*mine);
    TskTable *b = Open(*theirs);
    Find(a, "P3");
    Find(b, "P3");
    b->Delete();
    a->Delete();
    EXPECT_EQ(a->RecordCount(), 4);
    EXPECT_EQ(People(a), (std::vector<std::string>{"P1/21", "P2/22", "P4/24", "P5/25"}));
}

// Releasing the cursor's locks may fail; the cursor is closed on the server all the same, and
// its lock goes with it.
TEST_F(DatasetEditing, AFailedLockReleaseStillClosesTheServerCursor)
{
    TskTable *a = Open(*mine);
    Find(a, "P2");
    a->Edit();
    server->Hooks().failResult = 10256;
    server->Hooks().failMessage = sknmRecordReleaseLock;
    server->Hooks().failCount = 1;
    EXPECT_EQ(CodeOf([&] { a->Close(); }), 10256);
    EXPECT_FALSE(a->Active());
    EXPECT_EQ(a->CursorID(), 0u);
    EXPECT_FALSE(a->Proxy()->Active());
    EXPECT_EQ(server->Engine().OpenCursorCount(), 0u);

    TskTable *b = Open(*theirs);
    b->SetTimeout(300);
    Find(b, "P2");
    b->Edit(); // the lock went with the cursor
    b->Cancel();
    // The table opens again.
    a->Open();
    EXPECT_EQ(a->RecordCount(), 5);
}

TEST_F(DatasetEditing, TheCursorWorksWithTheEffectiveTimeOut)
{
    TskTable *a = Open(*mine);
    TSKProxyCursor *cursor = nullptr;
    ASSERT_EQ(mine->Remote().CheckCursorHandle(a->CursorID(), cursor), 0);
    EXPECT_EQ(a->Timeout(), kTimeout);
    EXPECT_EQ(cursor->Timeout(), kTimeout);
    a->SetTimeout(1234);
    EXPECT_EQ(cursor->Timeout(), 1234);
    // -1 stands for the database's time-out: the server is told that, not -1.
    a->SetTimeout(-1);
    EXPECT_EQ(cursor->Timeout(), kTimeout);
    EXPECT_EQ(a->Timeout(), kTimeout);
    a->Close();
    a->SetTimeout(700); // closed: kept for the next open
    a->Open();
    ASSERT_EQ(mine->Remote().CheckCursorHandle(a->CursorID(), cursor), 0);
    EXPECT_EQ(cursor->Timeout(), 700);
}

// Exclusive and ReadOnly take effect at the next open (the share and open modes it sends).
TEST_F(DatasetEditing, AnExclusiveTableKeepsOthersOutAndAReadOnlyOneRefusesChanges)
{
    TskTable *a = Open(*mine);
    a->SetExclusive(true);
    EXPECT_FALSE(a->Active()); // the proxy closed, and the table with it
    a->Open();
    auto *b = new TskTable(nullptr);
    tables.emplace_back(b);
    b->SetSessionName(theirs->SessionName());
    b->SetDatabaseName(theirs->DatabaseName());
    b->SetTableName("People");
    EXPECT_NE(CodeOf([&] { b->Open(); }), -1);
    EXPECT_FALSE(b->Active());
    a->Close();
    b->SetReadOnly(true);
    b->Open();
    EXPECT_FALSE(b->CanModify());
    EXPECT_THROW(b->Edit(), EDatabaseError);
    // Its cursor is read-only on the server too.
    Bytes record(b->RecordSize());
    TSKRemoteServerEngine &engine = theirs->Remote();
    ASSERT_EQ(engine.RecordGet(b->CursorID(), 0, record.data()), 0);
    EXPECT_EQ(engine.RecordModify(b->CursorID(), record.data(), true), 10763);
}

// Key values are composed in the table's key buffers: a kept key edit records what was entered,
// a cancelled one puts the buffer back byte for byte, and only key fields may be set.
TEST_F(DatasetEditing, KeyBuffersKeepOrRestoreTheKeyBeingEdited)
{
    TskTable *a = Open(*mine);
    const std::size_t size = static_cast<std::size_t>(a->KeyBufferSize());
    ASSERT_EQ(size, a->RecordSize() + 6);
    for (int slot = 0; slot < TskBaseTable::kKeyBufferCount; ++slot) {
        const std::uint8_t *buffer = a->KeyBuffer(slot);
        ASSERT_NE(buffer, nullptr);
        // A new buffer: every field null, the key info all zero.
        EXPECT_TRUE(a->Dictionary().IsRecordFieldNull(1, buffer));
        EXPECT_EQ(Bytes(buffer + a->KeyInfoOffset(), buffer + size), Bytes(6, 0));
    }

    a->SetKeyBuffer(1, false);
    EXPECT_EQ(a->State(), dsSetKey);
    a->FieldByName("Name")->SetAsString("P3");
    a->Post();
    EXPECT_EQ(a->State(), dsBrowse);
    const Bytes kept(a->KeyBuffer(1), a->KeyBuffer(1) + size);
    EXPECT_EQ(kept[a->KeyInfoOffset() + 5], 1); // modified: a key was entered
    EXPECT_FALSE(a->Dictionary().IsRecordFieldNull(1, kept.data()));

    a->SetKeyBuffer(1, true);
    EXPECT_TRUE(a->FieldByName("Name")->IsNull()); // cleared for the new key
    a->FieldByName("Name")->SetAsString("P9");
    a->Cancel();
    EXPECT_EQ(Bytes(a->KeyBuffer(1), a->KeyBuffer(1) + size), kept);

    auto *calculated = new TIntegerField(a);
    calculated->SetFieldName("Twice");
    calculated->SetFieldKind(fkCalculated);
    a->Close();
    calculated->SetDataSet(a);
    for (const char *name : {"Id", "Name", "Age"}) {
        TField *f = CreateFieldOfType(name[0] == 'I'   ? ftAutoInc
                                      : name[0] == 'N' ? ftString
                                                       : ftSmallint,
                                      a);
        if (name[0] == 'N')
            f->SetSize(20);
        f->SetFieldName(name);
        f->SetDataSet(a);
    }
    a->Open();
    a->SetKeyBuffer(2, true);
    EXPECT_EQ(CodeOf([&] { a->FieldByName("Twice")->SetAsInteger(2); }), 54564);
    a->Cancel();
}

// A lost connection takes the server's cursor along: declining to reconnect closes the table
// without a word to the server; reconnecting opens it again at its first record.
TEST_F(DatasetEditing, ALostConnectionClosesTheTableOrOpensItAgain)
{
    TskTable *a = Open(*mine);
    a->MoveBy(2);
    bool retry = false;
    mine->engine->OnConnectionLost = [&](TskBaseClient *, void *, bool, bool &again) {
        again = retry;
    };
    server->Hooks().hangUpAfterRequests = 1;
    EXPECT_EQ(CodeOf([&] { a->Next(); }), 292);
    server->Hooks().hangUpAfterRequests = 0;
    ASSERT_TRUE(PumpUntil([&] { return !a->Active(); }, 5000));
    EXPECT_EQ(a->CursorID(), 0u);
    EXPECT_FALSE(a->Proxy()->Active());
    EXPECT_TRUE(PumpUntil([&] { return server->Engine().OpenCursorCount() == 0; }, 3000));

    a->Open();
    // An edit or an insert under way when the connection goes ends with it, even before the
    // loss is heard of: the server kept no lock or cursor of the connection, so the table
    // cancels and closes without an error.
    for (bool inserting : {false, true}) {
        SCOPED_TRACE(inserting ? "inserting" : "editing");
        inserting ? a->Append() : a->Edit();
        a->FieldByName("Name")->SetAsString("lost");
        server->Hooks().hangUpAfterRequests = 1;
        EXPECT_EQ(CodeOf([&] { mine->database->StartTransaction(); }), 292);
        server->Hooks().hangUpAfterRequests = 0;
        EXPECT_EQ(CodeOf([&] { a->Cancel(); }), -1);
        EXPECT_EQ(a->State(), dsBrowse);
        EXPECT_EQ(CodeOf([&] { a->Close(); }), -1);
        EXPECT_TRUE(PumpUntil([&] { return !mine->engine->Active(); }, 5000));
        a->Open();
        a->MoveBy(2);
    }

    a->MoveBy(2);
    retry = true;
    const TskClientID before = mine->engine->ClientID();
    server->Hooks().hangUpAfterRequests = 1;
    EXPECT_EQ(CodeOf([&] { a->Next(); }), 292);
    server->Hooks().hangUpAfterRequests = 0;
    ASSERT_TRUE(PumpUntil([&] { return mine->engine->ClientID() != before && a->Active(); }, 5000));
    EXPECT_EQ(a->FieldByName("Name")->AsString(), "P1");
    EXPECT_EQ(a->RecordCount(), 5);
}

TEST_F(DatasetEditing, ATableBeingDestroyedClosesWithoutEventsAndReleasesItsCursor)
{
    auto *a = new TskTable(nullptr);
    a->SetSessionName(mine->SessionName());
    a->SetDatabaseName(mine->DatabaseName());
    a->SetTableName("People");
    a->Open();
    std::vector<std::string> trace;
    a->BeforeClose = [&](TDataSet *) { trace.push_back("BeforeClose"); };
    a->AfterClose = [&](TDataSet *) { trace.push_back("AfterClose"); };
    a->Edit();
    a->Free();
    EXPECT_TRUE(trace.empty());
    EXPECT_EQ(server->Engine().OpenCursorCount(), 0u);
    TskTable *b = Open(*theirs);
    b->SetTimeout(300);
    b->Edit();
    b->Cancel();
}

} // namespace
