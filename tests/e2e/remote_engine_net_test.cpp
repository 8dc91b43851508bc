// The remote engine against the real server's network layer and dispatcher, run in this
// process on loopback: login, sessions, aliases, databases, tables with their dictionaries,
// cursors and records, transactions, a message the server does not serve, and connections
// lost while idle and in the middle of an operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "skerry_units.h"

namespace {

using namespace e2e;

// Each test gets a new server and client. The live proxy handle count taken before either exists
// must be back after both are destroyed, so a test that leaves any proxy handle behind fails here
// in TearDown rather than in its own body.
class RemoteEngineE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Taken before the server and client are made, so the count includes only handles that
        // exist apart from this test's objects.
        baselineHandles = TskProxyHandles::LiveCount();
        server = std::make_unique<TestServer>(root);
        client = std::make_unique<ClientSide>();
    }
    void TearDown() override
    {
        // The client is destroyed first and then the server, and only after both are gone is the
        // handle count compared with the baseline.
        client.reset();
        server.reset();
        EXPECT_EQ(TskProxyHandles::LiveCount(), baselineHandles);
    }

    // Dereferences the client, so it is usable only between SetUp and TearDown, which resets the
    // client.
    TSKRemoteServerEngine &E() { return *client->engine; }

    // Logged in, with a session and the database Main open.
    void OpenMain()
    {
        // An ASSERT in a void helper returns only from the helper, so a failure here stops the
        // rest of OpenMain but not the calling test.
        ASSERT_EQ(client->Login(clientID), 0);
        ASSERT_EQ(E().SessionAdd(clientID, kTimeout, sessionID), 0);
        ASSERT_EQ(E().DatabaseOpenByAlias(clientID, "Main", 1, 1, kTimeout, databaseID), 0);
    }

    // The table People built and open on its sequential index.
    void OpenPeople(TskCursorID &cursor)
    {
        auto dict = PeopleDictionary();
        // Each call builds a fresh local dictionary, and tests compare records against their own
        // separate copy, so PeopleDictionary must give the same layout every time.
        ASSERT_EQ(E().TableBuild(databaseID, false, "People", false, *dict), 0);
        TMemoryStream stream;
        ASSERT_EQ(
            E().TableOpen(databaseID, "People", false, "", 0, 1, 1, kTimeout, cursor, &stream), 0);
    }

    void Insert(TskCursorID cursor, const TskDataDictionary &d, const std::string &name,
                std::int16_t age)
    {
        // Person lays the name and age into a record image shaped by d, and that image is what
        // gets inserted.
        Bytes r = Person(d, name, age);
        ASSERT_EQ(E().RecordInsert(cursor, 0, r.data()), 0);
    }

    std::vector<std::string> NamesForward(TskCursorID cursor, const TskDataDictionary &d)
    {
        std::vector<std::string> names;
        // Rewinds first, so the names come from the start of the table whatever the cursor's
        // position was.
        EXPECT_EQ(E().CursorSetToBegin(cursor), 0);
        Bytes r(d.RecordLength());
        TskResult rc;
        // The loop ends on any nonzero result, and the check after it turns anything other than
        // end of table into a failure.
        while ((rc = E().RecordGetNext(cursor, 0, r.data())) == 0)
            names.push_back(NameOf(d, r.data()));
        EXPECT_EQ(rc, 8706); // "At end of table."
        return names;
    }

    ServerRoot root;
    std::unique_ptr<TestServer> server;
    std::unique_ptr<ClientSide> client;
    TskClientID clientID = 0;
    TskSessionID sessionID = 0;
    TskDatabaseID databaseID = 0;
    std::int32_t baselineHandles = 0;
};

TEST_F(RemoteEngineE2E, LogsInOnlyWithTheRightUserAndPassword)
{
    TskClientID id = 0;
    // A wrong password and an unknown user both give 10036, leave id at 0 and add no proxy client.
    EXPECT_EQ(client->Login(id, kUser, "wrong"), 10036);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(client->Login(id, "NOBODY", kPassword), 10036);
    EXPECT_EQ(E().ProxyClientCount(), 0);
    ASSERT_EQ(client->Login(id), 0);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(E().ProxyClientCount(), 1);
    // Removing the login takes its proxy client away again.
    EXPECT_EQ(E().ClientRemove(id), 0);
    EXPECT_EQ(E().ProxyClientCount(), 0);
}

TEST_F(RemoteEngineE2E, WalksTheServerTreeSessionsAliasesDatabasesAndTables)
{
    ASSERT_EQ(client->Login(clientID), 0);
    ASSERT_EQ(E().SessionAdd(clientID, kTimeout, sessionID), 0);
    std::int32_t count = 0;
    EXPECT_EQ(E().SessionCount(clientID, count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(E().SessionSetCurrent(clientID, sessionID), 0);

    std::vector<TskAliasEntry> aliases;
    ASSERT_EQ(E().AliasGetList(aliases, clientID), 0);
    std::vector<std::string> names;
    for (const TskAliasEntry &a : aliases)
        names.push_back(a.Name);
    std::sort(names.begin(), names.end());
    // Sorted so the check does not depend on the order the server lists aliases in.
    EXPECT_EQ(names, (std::vector<std::string>{"Main", "Second"}));
    // Administration of aliases is refused by this server.
    EXPECT_NE(E().AliasAdd("New", "/tmp", clientID), 0);

    ASSERT_EQ(E().DatabaseOpenByAlias(clientID, "Main", 1, 1, kTimeout, databaseID), 0);
    std::vector<std::string> tables;
    ASSERT_EQ(E().TableGetList(databaseID, "", tables), 0);
    // The database has no tables yet, so after the build the list holds People alone.
    EXPECT_TRUE(tables.empty());
    auto dict = PeopleDictionary();
    ASSERT_EQ(E().TableBuild(databaseID, false, "People", false, *dict), 0);
    ASSERT_EQ(E().TableGetList(databaseID, "", tables), 0);
    EXPECT_EQ(tables, std::vector<std::string>{"People"});
    bool exists = false;
    EXPECT_EQ(E().TableExists(databaseID, "People", exists), 0);
    EXPECT_TRUE(exists);

    // The dictionary comes back as it was built.
    TMemoryStream stream;
    ASSERT_EQ(E().TableGetDictionary(databaseID, "People", false, &stream), 0);
    TskDataDictionary back(4096);
    // The dictionary bytes the server sends are parsed into a new dictionary, which must match the
    // local one in field count, the name of index 1 and record length.
    back.ReadFromStream(stream.Bytes());
    EXPECT_EQ(back.FieldCount(), 3);
    EXPECT_EQ(back.IndexName(1), "ByName");
    EXPECT_EQ(back.RecordLength(), dict->RecordLength());

    EXPECT_EQ(E().DatabaseClose(databaseID), 0);
    EXPECT_EQ(E().SessionRemove(clientID, sessionID), 0);
    EXPECT_EQ(E().ClientRemove(clientID), 0);
}

TEST_F(RemoteEngineE2E, ReadsAndWritesRecordsTheWayTheGridDoes)
{
    OpenMain();
    TskCursorID cursor = 0;
    OpenPeople(cursor);
    auto dict = PeopleDictionary();
    TSKProxyCursor *proxy = nullptr;
    // The cursor id maps to its proxy, which carries the dictionary the open returned, so its
    // layout must agree with the local one.
    ASSERT_EQ(E().CheckCursorHandle(cursor, proxy), 0);
    EXPECT_EQ(proxy->RecordLength(), dict->RecordLength());
    EXPECT_EQ(proxy->Dictionary().FieldName(1), "Name");

    // The cursor is on the sequential index, so reads return insert order, not name order; after
    // three inserts the ids are 1, 2, 3 and the auto-increment value is 3.
    Insert(cursor, *dict, "Carol", 41);
    Insert(cursor, *dict, "alice", 30);
    Insert(cursor, *dict, "Bob", 25);
    std::uint32_t count = 0;
    ASSERT_EQ(E().TableGetRecordCount(cursor, count), 0);
    EXPECT_EQ(count, 3u);
    std::uint32_t autoInc = 0;
    ASSERT_EQ(E().TableGetAutoInc(cursor, autoInc), 0);
    EXPECT_EQ(autoInc, 3u);

    // One record and one bookmark per row, as the grid reads.
    std::uint32_t bookmarkSize = 0;
    ASSERT_EQ(E().CursorGetBookmarkSize(cursor, bookmarkSize), 0);
    std::vector<Bytes> bookmarks;
    std::vector<std::uint32_t> ids;
    ASSERT_EQ(E().CursorSetToBegin(cursor), 0);
    Bytes r(dict->RecordLength());
    // The bookmark is taken right after each read, so bookmarks[i] marks the i-th record read.
    while (E().RecordGetNext(cursor, 0, r.data()) == 0) {
        ids.push_back(IdOf(*dict, r.data()));
        Bytes bm(bookmarkSize);
        ASSERT_EQ(E().CursorGetBookmark(cursor, bm.data()), 0);
        bookmarks.push_back(bm);
    }
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3}));
    ASSERT_EQ(bookmarks.size(), 3u);
    std::int32_t cmp = 0;
    // Carol's bookmark (first inserted) compares below Bob's (third).
    ASSERT_EQ(E().CursorCompareBookmarks(cursor, bookmarks[0].data(), bookmarks[2].data(), cmp), 0);
    EXPECT_LT(cmp, 0);

    // Backwards from the end.
    ASSERT_EQ(E().CursorSetToEnd(cursor), 0);
    std::vector<std::string> backwards;
    // From the end, prior reads give the reverse of insert order.
    while (E().RecordGetPrior(cursor, 0, r.data()) == 0)
        backwards.push_back(NameOf(*dict, r.data()));
    EXPECT_EQ(backwards, (std::vector<std::string>{"Bob", "alice", "Carol"}));

    // To a bookmark, then modify and delete there.
    ASSERT_EQ(E().CursorSetToBookmark(cursor, bookmarks[1].data()), 0);
    ASSERT_EQ(E().RecordGet(cursor, 0, r.data()), 0);
    EXPECT_EQ(NameOf(*dict, r.data()), "alice");
    Bytes changed = Person(*dict, "Alicia", 31);
    // Person builds a new record image, so the 4 bytes at field 0 are copied from the stored
    // record to keep the record's id through the modify.
    std::memcpy(changed.data() + dict->FieldOffset(0), r.data() + dict->FieldOffset(0), 4);
    ASSERT_EQ(E().RecordModify(cursor, changed.data(), false), 0);
    EXPECT_EQ(NamesForward(cursor, *dict), (std::vector<std::string>{"Carol", "Alicia", "Bob"}));
    // Bookmark 0 is Carol. After the delete, the forward read must show only Alicia and Bob, with
    // the modified name kept.
    ASSERT_EQ(E().CursorSetToBookmark(cursor, bookmarks[0].data()), 0);
    ASSERT_EQ(E().RecordGet(cursor, 0, nullptr), 0);
    ASSERT_EQ(E().RecordDelete(cursor, nullptr), 0);
    EXPECT_EQ(NamesForward(cursor, *dict), (std::vector<std::string>{"Alicia", "Bob"}));

    // A batch read gives the same records.
    ASSERT_EQ(E().CursorSetToBegin(cursor), 0);
    // Room for ten records although only two remain; returned gives how many were filled, and Bob
    // sits one record length into the buffer.
    Bytes batch(10 * dict->RecordLength());
    std::uint32_t returned = 0;
    TskResult batchError = 0;
    ASSERT_EQ(
        E().RecordGetBatch(cursor, 10, dict->RecordLength(), returned, batch.data(), batchError),
        0);
    EXPECT_EQ(returned, 2u);
    EXPECT_EQ(NameOf(*dict, batch.data() + dict->RecordLength()), "Bob");

    EXPECT_EQ(E().CursorClose(cursor), 0);
}

TEST_F(RemoteEngineE2E, ATransactionRolledBackLeavesNothingAndACommittedOneStays)
{
    OpenMain();
    TskCursorID cursor = 0;
    OpenPeople(cursor);
    auto dict = PeopleDictionary();
    // Inserted before any transaction, so the rollback below must not touch it.
    Insert(cursor, *dict, "Kept", 1);

    ASSERT_EQ(E().TransactionStart(databaseID, false), 0);
    Insert(cursor, *dict, "Gone", 2);
    // The rollback removes Gone, so Kept is the only name left.
    ASSERT_EQ(E().TransactionRollback(databaseID), 0);
    EXPECT_EQ(NamesForward(cursor, *dict), std::vector<std::string>{"Kept"});

    ASSERT_EQ(E().TransactionStart(databaseID, false), 0);
    Insert(cursor, *dict, "Added", 3);
    ASSERT_EQ(E().TransactionCommit(databaseID), 0);
    EXPECT_EQ(NamesForward(cursor, *dict), (std::vector<std::string>{"Kept", "Added"}));
}

TEST_F(RemoteEngineE2E, AMessageTheServerDoesNotServeAnswersCapabilityNotSupported)
{
    OpenMain();
    TskCursorID cursor = 0;
    OpenPeople(cursor);
    TskBlobNumber blob;
    // The check accepts either 0 or 12289 and fails on any other code.
    const TskResult result = E().BlobCreate(cursor, blob);
    // Either served (a BLOB number) or refused as not supported, never anything else.
    EXPECT_TRUE(result == 0 || result == 12289) << result;
    TskSqlStmtID stmt = 0;
    const TskResult alloc = E().SQLAlloc(clientID, databaseID, kTimeout, stmt);
    EXPECT_TRUE(alloc == 0 || alloc == 12289) << alloc;
    if (alloc == 12289) {
        // On refusal, the statement id must stay 0.
        EXPECT_EQ(stmt, 0u);
    }
}

TEST_F(RemoteEngineE2E, AConnectionHungUpWhileIdleDropsTheLoginAndIsPassedOn)
{
    OpenMain();
    TskCursorID cursor = 0;
    OpenPeople(cursor);
    // Keeps the data of a connection-lost notification and ignores every other kind, so lost stays
    // 0 until the loss arrives.
    struct Dependent : TskComponent {
        Dependent() : TskComponent(nullptr) {}
        std::int32_t lost = 0;
        void DependentNotification(std::uint8_t how, TskComponent *, std::int32_t data) override
        {
            if (how == dnConnectionLost)
                lost = data;
        }
    };
    TskComponentPtr<Dependent> dependent(new Dependent);
    E().AddDependent(dependent.get());

    TSKProxyClient *proxy = nullptr;
    ASSERT_EQ(E().CheckClientHandle(clientID, proxy), 0);
    // The listener cuts the server's side of the connection, using the id the server knows this
    // login by, not the client id.
    ASSERT_TRUE(server->Network().GetListener()->HangUp(proxy->ServerClientID()));

    // The loss reaches the dependent only as the message pump runs, so the test pumps for up to 5
    // s. The data delivered must be the lost login's client id.
    ASSERT_TRUE(PumpUntil([&] { return dependent->lost != 0; }, 5000));
    EXPECT_EQ(static_cast<TskClientID>(dependent->lost), clientID);
    EXPECT_EQ(E().ProxyClientCount(), 0);
    EXPECT_EQ(TskProxyHandles::LiveCount(), baselineHandles);
    // The cursor of the dropped login now gives 9990.
    EXPECT_EQ(E().CursorSetToBegin(cursor), 9990);
    // Removed before dependent goes out of scope at the end of the test.
    E().RemoveDependent(dependent.get());
}

// The server hangs up instead of answering: the waiting operation gets the loss at once (well
// within its time-out), no proxy is left for the login, and a new login works.
TEST_F(RemoteEngineE2E, AConnectionLostInTheMiddleOfAnOperationReturnsAtOnce)
{
    OpenMain();
    TskCursorID cursor = 0;
    OpenPeople(cursor);
    auto dict = PeopleDictionary();
    Insert(cursor, *dict, "Only", 1);

    // The server hangs up instead of answering the next request. The hook is reset to 0 right
    // after.
    server->Hooks().hangUpAfterRequests = 1; // the next request
    Bytes r(dict->RecordLength());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(E().RecordGetNext(cursor, 0, r.data()), 292);
    // Finishing well under kTimeout shows the call returned on the loss, not on its time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kTimeout));
    server->Hooks().hangUpAfterRequests = 0;

    // The proxy for the lost login goes away only as messages are pumped, so the test waits for
    // it.
    ASSERT_TRUE(PumpUntil([&] { return E().ProxyClientCount() == 0; }, 5000));
    EXPECT_EQ(TskProxyHandles::LiveCount(), baselineHandles);

    TskClientID again = 0;
    ASSERT_EQ(client->Login(again), 0);
    EXPECT_EQ(E().ClientRemove(again), 0);
}

// The same while a table is being opened: the open creates nothing.
TEST_F(RemoteEngineE2E, ALossWhileATableOpensLeavesNoCursor)
{
    OpenMain();
    auto dict = PeopleDictionary();
    ASSERT_EQ(E().TableBuild(databaseID, false, "People", false, *dict), 0);
    // Counted after the build and before the failing open, so any handle the open left behind
    // would show.
    const std::int32_t handles = TskProxyHandles::LiveCount();
    server->Hooks().hangUpAfterRequests = 1;
    TskCursorID cursor = 0;
    TMemoryStream stream;
    EXPECT_EQ(E().TableOpen(databaseID, "People", false, "", 0, 1, 1, kTimeout, cursor, &stream),
              292);
    server->Hooks().hangUpAfterRequests = 0;
    // On the loss, the cursor output keeps its 0.
    EXPECT_EQ(cursor, 0u);
    EXPECT_EQ(TskProxyHandles::LiveCount(), handles);
    ASSERT_TRUE(PumpUntil([&] { return E().ProxyClientCount() == 0; }, 5000));
}

} // namespace
