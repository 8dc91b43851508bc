// The remote engine against the sk2server program started as a child process: the road of a
// browsing user (login, session, aliases, database, table with its dictionary, records read
// with bookmarks and in batches, a filter, a count through it and a search), two ways: as the
// program serves by default, and with --no-additions, as a server built to the protocol alone
// serves; and the server killed under a logged-in client.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "skerry_units.h"
#include "vcl/FilterExpr.h"

namespace {

using namespace e2e;

constexpr TskResult kFilterTimedOut = 15444; // "The server-side filter timed out."

class ServerProcessE2E : public ::testing::Test {
protected:
    void SetUp() override { Serve({}); }
    // Starts the program with the arguments of a server on the root and Extra.
    void Serve(const std::vector<std::string> &extra)
    {
        std::vector<std::string> args = quvaro_test::ServeArguments(root);
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(server.Start(args));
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

// The People fields as a dataset describes them to the filter parser: field number, dataset
// field type (1 string, 2 small integer, 14 auto-increment) and size.
const TFilterFieldList &PeopleFields()
{
    static const TFilterFieldList fields({{"Id", 1, 14, 4}, {"Name", 2, 1, 20}, {"Age", 3, 2, 2}});
    return fields;
}

// "Name contains Text", the compare operator 40 that only a granted connection knows.
Bytes NameContains(const std::string &text)
{
    TFilterExpr builder(0);
    TFilterField name;
    PeopleFields().FindField("Name", name);
    return builder.GetFilterData(
        builder.NewCompareNode(fopContains, builder.NewFieldNode(name),
                               builder.NewConstNode(name, TFilterValue::Str(text)), false, 0));
}

class ServerProcessWays : public ServerProcessE2E, public ::testing::WithParamInterface<bool> {
protected:
    // The program as it serves by default (true), or with --no-additions.
    void SetUp() override
    {
        Serve(GetParam() ? std::vector<std::string>{} : std::vector<std::string>{"--no-additions"});
    }
};

TEST_P(ServerProcessWays, ABrowsingUsersRoad)
{
    const bool additions = GetParam();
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

    // What the program granted: every addition the client asks for, or none.
    EXPECT_EQ(E().CursorHasWireAddition(cursor, skwaClientUses), additions);
    // A filter, and the count through it: P20 to P39. The count is cut by the filter's time-out
    // only where slices were granted; asked again, it goes on.
    const Bytes older = TExprParser(PeopleFields(), "Age >= 20", 0).FilterData();
    ASSERT_EQ(E().CursorSetFilter(cursor, older.data(), 1), 0);
    std::uint32_t count = 0;
    TskResult rc;
    while ((rc = E().TableGetRecordCount(cursor, count)) == kFilterTimedOut)
        EXPECT_TRUE(additions);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(count, 20u);
    ASSERT_EQ(E().CursorSetToBegin(cursor), 0);
    ASSERT_EQ(E().RecordGetNext(cursor, 0, row.data()), 0);
    EXPECT_EQ(NameOf(*dict, row.data()), "P20");
    // The search's condition in place of the filter: a text anywhere in the name (P1, P10 to
    // P19, P21 and P31), for a connection granted "contains"; for any other the operator is one
    // the evaluator does not know, and finds nothing.
    const Bytes ones = NameContains("1");
    ASSERT_EQ(E().CursorOverrideFilter(cursor, ones.data(), 0), 0);
    ASSERT_EQ(E().CursorSetToBegin(cursor), 0);
    int found = 0;
    while (E().RecordGetNext(cursor, 0, row.data()) == 0)
        ++found;
    EXPECT_EQ(found, additions ? 13 : 0);
    ASSERT_EQ(E().CursorRestoreFilter(cursor), 0);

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

INSTANTIATE_TEST_SUITE_P(Ways, ServerProcessWays, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "AsItServes" : "WithNoAdditions";
                         });

} // namespace
