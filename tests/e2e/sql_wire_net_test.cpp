// SQL through the remote engine against the real server on loopback: statements allocated,
// prepared, given parameters and run into result cursors that read like tables; the message of
// a rejected statement in its reply; every change refused and nothing changed, as a second
// connection sees; and a runaway statement stopped by its time-out with the connection still
// usable.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

using namespace e2e;

constexpr TskResult kAtEnd = 8706;

class SqlWire : public ::testing::Test {
protected:
    void SetUp() override
    {
        baselineHandles = TskProxyHandles::LiveCount();
        server = std::make_unique<TestServer>(root);
        mine = std::make_unique<ClientSide>();
        theirs = std::make_unique<ClientSide>();
        Open(*mine, myClient, myDatabase);
        Open(*theirs, theirClient, theirDatabase);
        auto dict = PeopleDictionary();
        ASSERT_EQ(E().TableBuild(myDatabase, false, "People", false, *dict), 0);
        TskCursorID cursor = 0;
        TMemoryStream stream;
        ASSERT_EQ(
            E().TableOpen(myDatabase, "People", false, "", 0, 1, 1, kTimeout, cursor, &stream), 0);
        for (const auto &[name, age] : std::vector<std::pair<std::string, std::int16_t>>{
                 {"bob", 30}, {"Alice", 25}, {"carol", 25}, {"Dave", 40}}) {
            Bytes r = Person(*dict, name, age);
            ASSERT_EQ(E().RecordInsert(cursor, 0, r.data()), 0);
        }
        ASSERT_EQ(E().CursorClose(cursor), 0);
    }
    void TearDown() override
    {
        mine.reset();
        theirs.reset();
        EXPECT_TRUE(PumpUntil([&] { return server->Connections() == 0; }, 3000));
        EXPECT_EQ(server->Engine().OpenStatementCount(), 0u);
        EXPECT_EQ(server->Engine().OpenCursorCount(), 0u);
        server.reset();
        EXPECT_EQ(TskProxyHandles::LiveCount(), baselineHandles);
    }

    static void Open(ClientSide &side, TskClientID &client, TskDatabaseID &database)
    {
        ASSERT_EQ(side.Login(client), 0);
        TskSessionID session = 0;
        ASSERT_EQ(side.engine->SessionAdd(client, kTimeout, session), 0);
        ASSERT_EQ(side.engine->DatabaseOpenByAlias(client, "Main", 1, 1, kTimeout, database), 0);
    }

    TSKRemoteServerEngine &E() { return *mine->engine; }

    // The message a refusal's reply carries: a 32-bit length, then the text.
    static std::string MessageOf(TMemoryStream &stream)
    {
        auto bytes = stream.Bytes();
        if (bytes.size() < 4)
            return std::string();
        std::uint32_t length = 0;
        std::memcpy(&length, bytes.data(), 4);
        EXPECT_EQ(bytes.size(), 4u + length);
        return std::string(reinterpret_cast<const char *>(bytes.data()) + 4,
                           std::min<std::size_t>(length, bytes.size() - 4));
    }

    // The names of People as the other connection reads them.
    std::vector<std::string> TheirPeople()
    {
        TskCursorID cursor = 0;
        TMemoryStream stream;
        EXPECT_EQ(theirs->engine->TableOpen(theirDatabase, "People", false, "", 0, 0, 1, kTimeout,
                                            cursor, &stream),
                  0);
        auto dict = PeopleDictionary();
        std::vector<std::string> names;
        Bytes r(dict->RecordLength());
        while (theirs->engine->RecordGetNext(cursor, 0, r.data()) == 0)
            names.push_back(NameOf(*dict, r.data()));
        EXPECT_EQ(theirs->engine->CursorClose(cursor), 0);
        return names;
    }

    ServerRoot root;
    std::unique_ptr<TestServer> server;
    std::unique_ptr<ClientSide> mine, theirs;
    TskClientID myClient = 0, theirClient = 0;
    TskDatabaseID myDatabase = 0, theirDatabase = 0;
    std::int32_t baselineHandles = 0;
};

TEST_F(SqlWire, APreparedStatementRunsWithItsParametersIntoACursorLikeATables)
{
    TskSqlStmtID stmt = 0;
    ASSERT_EQ(E().SQLAlloc(myClient, myDatabase, kTimeout, stmt), 0);
    TMemoryStream stream;
    ASSERT_EQ(E().SQLPrepare(stmt,
                             "SELECT Name, Age FROM People WHERE Age >= ? OR Name = ? "
                             "ORDER BY Age, Name",
                             &stream),
              0);
    // Age >= 30, and a null name (which matches nothing).
    std::int16_t age = 30;
    TskSqlParamDesc params[] = {{1, "age", sktInt16, 0, 2, 0}, {2, "name", 0, 2, 0, 1}};
    ASSERT_EQ(E().SQLSetParams(stmt, 2, params, &age, 2, &stream), 0);
    TskCursorID cursor = 0;
    ASSERT_EQ(E().SQLExec(stmt, 0, cursor, &stream), 0);
    std::uint32_t size = 0;
    ASSERT_EQ(E().CursorGetBookmarkSize(cursor, size), 0);
    EXPECT_EQ(size, 24u);
    std::uint32_t count = 0;
    ASSERT_EQ(E().TableGetRecordCount(cursor, count), 0);
    EXPECT_EQ(count, 2u);

    // Name ShortString(20) then Age Int16, as in People.
    TSKProxyCursor *proxy = nullptr;
    ASSERT_EQ(E().CheckCursorHandle(cursor, proxy), 0);
    Bytes r(proxy->RecordLength());
    std::vector<std::string> names;
    Bytes first(size);
    while (E().RecordGetNext(cursor, 0, r.data()) == 0) {
        names.emplace_back(reinterpret_cast<const char *>(r.data()) + 1, r[0]);
        if (names.size() == 1) {
            ASSERT_EQ(E().CursorGetBookmark(cursor, first.data()), 0);
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"bob", "Dave"}));
    ASSERT_EQ(E().CursorSetToBookmark(cursor, first.data()), 0);
    ASSERT_EQ(E().RecordGet(cursor, 0, r.data()), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.data()) + 1, r[0]), "bob");
    // A result cannot be written.
    EXPECT_EQ(E().RecordModify(cursor, r.data(), true), 10763);
    ASSERT_EQ(E().CursorClose(cursor), 0);

    // Run again with other values: the statement stays prepared.
    age = 40;
    ASSERT_EQ(E().SQLSetParams(stmt, 2, params, &age, 2, &stream), 0);
    ASSERT_EQ(E().SQLExec(stmt, 0, cursor, &stream), 0);
    ASSERT_EQ(E().TableGetRecordCount(cursor, count), 0);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(E().CursorClose(cursor), 0);
    ASSERT_EQ(E().SQLFree(stmt), 0);
}

TEST_F(SqlWire, ARejectedStatementAnswersWithItsMessage)
{
    TskSqlStmtID stmt = 0;
    ASSERT_EQ(E().SQLAlloc(myClient, myDatabase, kTimeout, stmt), 0);
    TMemoryStream stream;
    EXPECT_EQ(E().SQLPrepare(stmt, "SELECT Missing FROM People", &stream), 11782);
    EXPECT_EQ(MessageOf(stream), "no such column: Missing");
    // Too many values for the statement.
    ASSERT_EQ(E().SQLPrepare(stmt, "SELECT ?", &stream), 0);
    std::int32_t v[2] = {1, 2};
    TskSqlParamDesc params[] = {{1, "a", sktInt32, 0, 4, 0}, {2, "b", sktInt32, 4, 4, 0}};
    EXPECT_EQ(E().SQLSetParams(stmt, 2, params, v, 8, &stream), 10052);
    EXPECT_EQ(MessageOf(stream), "The statement takes 1 parameters; 2 were given");
    // A refusal without a message has an empty body.
    TskCursorID cursor = 0;
    TMemoryStream empty;
    EXPECT_EQ(E().SQLExecDirect(myClient, myDatabase, "SELECT 1", kTimeout, 7, cursor, &empty),
              9986);
    EXPECT_EQ(empty.Bytes().size(), 0u);
    ASSERT_EQ(E().SQLFree(stmt), 0);
}

TEST_F(SqlWire, EveryChangeIsRefusedAndTheOtherConnectionSeesNothingChanged)
{
    const std::vector<std::string> before = TheirPeople();
    ASSERT_EQ(before.size(), 4u);
    struct Case {
        const char *sql;
        TskResult code;
    };
    const Case cases[] = {
        {"INSERT INTO People(Name, Age) VALUES('mallory', 1)", 11847},
        {"UPDATE People SET Age = Age + 1", 11848},
        {"DELETE FROM People", 11849},
        {"DROP TABLE People", 11850},
        {"CREATE TABLE Evil(a)", 11850},
        {"ATTACH 'Main/sk2.db' AS direct", 11846},
        {"PRAGMA writable_schema = ON", 11846},
        {"SELECT load_extension('/tmp/evil')", 11846},
        {"SELECT 1; DELETE FROM People", 11852},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        TskCursorID cursor = 0;
        TMemoryStream stream;
        EXPECT_EQ(E().SQLExecDirect(myClient, myDatabase, c.sql, kTimeout, 0, cursor, &stream),
                  c.code);
        EXPECT_FALSE(MessageOf(stream).empty());
        EXPECT_EQ(cursor, 0u);
    }
    EXPECT_EQ(TheirPeople(), before);
    std::vector<std::string> tables;
    ASSERT_EQ(theirs->engine->TableGetList(theirDatabase, "", tables), 0);
    EXPECT_EQ(tables, std::vector<std::string>{"People"});
}

TEST_F(SqlWire, ARunawayStatementIsStoppedByItsTimeOutAndTheConnectionGoesOn)
{
    TskSqlStmtID stmt = 0;
    // The client waits a second and a half for the reply; the server stops the statement first.
    ASSERT_EQ(E().SQLAlloc(myClient, myDatabase, 1000, stmt), 0);
    TMemoryStream stream;
    ASSERT_EQ(E().SQLPrepare(stmt,
                             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
                             "SELECT count(*) FROM n",
                             &stream),
              0);
    TskCursorID cursor = 0;
    EXPECT_EQ(E().SQLExec(stmt, 0, cursor, &stream), 11859);
    EXPECT_FALSE(MessageOf(stream).empty());
    ASSERT_EQ(E().SQLFree(stmt), 0);

    TskCursorID next = 0;
    ASSERT_EQ(E().SQLExecDirect(myClient, myDatabase, "SELECT count(*) FROM People", kTimeout, 0,
                                next, &stream),
              0);
    TSKProxyCursor *proxy = nullptr;
    ASSERT_EQ(E().CheckCursorHandle(next, proxy), 0);
    Bytes r(proxy->RecordLength());
    ASSERT_EQ(E().RecordGetNext(next, 0, r.data()), 0);
    std::int32_t count = 0;
    std::memcpy(&count, r.data(), 4);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(E().RecordGetNext(next, 0, r.data()), kAtEnd);
    ASSERT_EQ(E().CursorClose(next), 0);
}

} // namespace
