// The remote engine against the sk2server program started as a child process: the road of a
// browsing user (login, session, aliases, database, table with its dictionary, records read
// with bookmarks and in batches), and the server killed under a logged-in client.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "skerry_units.h"

namespace {

using namespace e2e;

class ServerProcessE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.Start(quvaro_test::ServeArguments(root)));
        ASSERT_TRUE(server.WaitListening()) << "sk2server did not start";
        client = std::make_unique<ClientSide>();
    }
    void TearDown() override
    {
        client.reset();
        server.Stop();
    }

    TSKRemoteServerEngine &E() { return *client->engine; }

    ServerRoot root;
    ServerProgram server;
    std::unique_ptr<ClientSide> client;
};

TEST_F(ServerProcessE2E, ABrowsingUsersRoad)
{
    TskClientID clientID = 0;
    ASSERT_EQ(client->Login(clientID), 0);
    TskSessionID session = 0;
    ASSERT_EQ(E().SessionAdd(clientID, kTimeout, session), 0);
    std::vector<TskAliasEntry> aliases;
    ASSERT_EQ(E().AliasGetList(aliases, clientID), 0);
    EXPECT_EQ(aliases.size(), 2u);

    TskDatabaseID database = 0;
    ASSERT_EQ(E().DatabaseOpenByAlias(clientID, "Main", 1, 1, kTimeout, database), 0);
    auto dict = PeopleDictionary();
    ASSERT_EQ(E().TableBuild(database, false, "People", false, *dict), 0);
    TskCursorID cursor = 0;
    TMemoryStream stream;
    ASSERT_EQ(E().TableOpen(database, "People", false, "", 0, 1, 1, kTimeout, cursor, &stream), 0);

    const std::uint32_t r = dict->RecordLength();
    std::vector<std::uint8_t> records;
    for (int i = 0; i < 40; ++i) {
        Bytes p = Person(*dict, "P" + std::to_string(i), static_cast<std::int16_t>(i));
        records.insert(records.end(), p.begin(), p.end());
    }
    std::vector<TskResult> errors(40, -1);
    ASSERT_EQ(E().RecordInsertBatch(cursor, 40, r, records.data(), errors.data()), 0);
    EXPECT_EQ(errors, std::vector<TskResult>(40, 0));

    // The grid's road: a record and a bookmark per row.
    std::uint32_t bookmarkSize = 0;
    E().CursorGetBookmarkSize(cursor, bookmarkSize);
    ASSERT_EQ(E().CursorSetToBegin(cursor), 0);
    Bytes row(r), bookmark(bookmarkSize);
    int rows = 0;
    while (E().RecordGetNext(cursor, 0, row.data()) == 0) {
        ASSERT_EQ(E().CursorGetBookmark(cursor, bookmark.data()), 0);
        ++rows;
    }
    EXPECT_EQ(rows, 40);

    // In batches.
    ASSERT_EQ(E().CursorSetToBegin(cursor), 0);
    Bytes batch(16 * r);
    std::uint32_t total = 0, returned = 0;
    TskResult batchError = 0;
    do {
        ASSERT_EQ(E().RecordGetBatch(cursor, 16, r, returned, batch.data(), batchError), 0);
        total += returned;
    } while (returned == 16);
    EXPECT_EQ(total, 40u);

    EXPECT_EQ(E().CursorClose(cursor), 0);
    EXPECT_EQ(E().DatabaseClose(database), 0);
    EXPECT_EQ(E().SessionRemove(clientID, session), 0);
    EXPECT_EQ(E().ClientRemove(clientID), 0);
}

TEST_F(ServerProcessE2E, AServerKilledUnderALoggedInClientEndsItsLogin)
{
    const std::int32_t handles = TskProxyHandles::LiveCount();
    TskClientID clientID = 0;
    ASSERT_EQ(client->Login(clientID), 0);
    TskDatabaseID database = 0;
    ASSERT_EQ(E().DatabaseOpenByAlias(clientID, "Main", 1, 1, kTimeout, database), 0);

    server.Stop(SIGKILL);
    ASSERT_TRUE(PumpUntil([&] { return E().ProxyClientCount() == 0; }, 5000));
    EXPECT_EQ(TskProxyHandles::LiveCount(), handles);
    EXPECT_EQ(E().DatabaseClose(database), 9990);
}

} // namespace
