// Index changes and restructures through the client's remote engine against the real server:
// an index added and used, dropped, a restructure run as a polled task, and each refused while a
// second client has the table open.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "wait_for.h"

namespace {

using namespace e2e;

class TableLayoutE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = std::make_unique<TestServer>(root);
        first = Connect(firstDb);
        second = Connect(secondDb);
        auto dict = PeopleDictionary();
        ASSERT_EQ(E().TableBuild(firstDb, false, "People", false, *dict), 0);
        TskCursorID cursor = Open(E(), firstDb, "");
        const char *names[] = {"bob", "Alice", "carol", "Dave"};
        const std::int16_t ages[] = {30, 25, 25, 40};
        for (int i = 0; i < 4; ++i) {
            Bytes r = Person(*dict, names[i], ages[i]);
            ASSERT_EQ(E().RecordInsert(cursor, 0, r.data()), 0);
        }
        ASSERT_EQ(E().CursorClose(cursor), 0);
    }
    void TearDown() override
    {
        first.reset();
        second.reset();
        server.reset();
    }

    std::unique_ptr<ClientSide> Connect(TskDatabaseID &db)
    {
        auto c = std::make_unique<ClientSide>();
        TskClientID id = 0;
        TskSessionID session = 0;
        EXPECT_EQ(c->Login(id), 0);
        EXPECT_EQ(c->engine->SessionAdd(id, kTimeout, session), 0);
        EXPECT_EQ(c->engine->DatabaseOpenByAlias(id, "Main", 1, 1, kTimeout, db), 0);
        clientIds.push_back(id);
        return c;
    }

    TSKRemoteServerEngine &E() { return *first->engine; }

    TskCursorID Open(TSKRemoteServerEngine &e, TskDatabaseID db, const std::string &index)
    {
        TMemoryStream stream;
        TskCursorID cursor = 0;
        EXPECT_EQ(e.TableOpen(db, "People", false, index, 0, 1, 1, kTimeout, cursor, &stream), 0);
        return cursor;
    }

    std::vector<std::string> Names(const std::string &index)
    {
        TskCursorID cursor = Open(E(), firstDb, index);
        TMemoryStream stream;
        EXPECT_EQ(E().TableGetDictionary(firstDb, "People", false, &stream), 0);
        TskDataDictionary d(4096);
        d.ReadFromStream(stream.Bytes());
        std::vector<std::string> names;
        Bytes r(d.RecordLength() + 64);
        while (E().RecordGetNext(cursor, 0, r.data()) == 0)
            names.push_back(NameOf(d, r.data()));
        EXPECT_EQ(E().CursorClose(cursor), 0);
        return names;
    }

    ServerRoot root;
    std::unique_ptr<TestServer> server;
    std::unique_ptr<ClientSide> first, second;
    TskDatabaseID firstDb = 0, secondDb = 0;
    std::vector<TskClientID> clientIds;
};

TEST_F(TableLayoutE2E, AnIndexIsAddedAndDroppedOnlyWhileNoOtherClientHasTheTable)
{
    TskIndexDescriptor byAge;
    byAge.Name = "ByAge";
    byAge.FieldCount = 1;
    byAge.FieldNumbers[0] = 2;
    byAge.AllowDups = true;
    byAge.Ascending = false;

    TskCursorID theirs = Open(*second->engine, secondDb, "");
    EXPECT_EQ(E().IndexAdd(firstDb, 0, "People", byAge), 10243);
    ASSERT_EQ(second->engine->CursorClose(theirs), 0);
    ASSERT_EQ(E().IndexAdd(firstDb, 0, "People", byAge), 0);
    EXPECT_EQ(Names("ByAge"), (std::vector<std::string>{"Dave", "bob", "Alice", "carol"}));
    EXPECT_EQ(E().IndexAdd(firstDb, 0, "People", byAge), 13060); // "Index already exists."

    theirs = Open(*second->engine, secondDb, "ByName");
    EXPECT_EQ(E().IndexDrop(firstDb, 0, "People", "ByAge", 0), 10243);
    ASSERT_EQ(second->engine->CursorClose(theirs), 0);
    // The caller's own cursor, named in the request, follows the change.
    TskCursorID mine = Open(E(), firstDb, "ByName");
    ASSERT_EQ(E().IndexDrop(firstDb, mine, "People", "ByAge", 0), 0);
    EXPECT_EQ(E().CursorClose(mine), 0);
    TskCursorID cursor = 0;
    TMemoryStream stream;
    EXPECT_EQ(E().TableOpen(firstDb, "People", false, "ByAge", 0, 1, 1, kTimeout, cursor, &stream),
              9997); // "Index does not exist."
}

TEST_F(TableLayoutE2E, ARestructureRunsAsATaskAndIsRefusedWhileTheTableIsOpen)
{
    // Name becomes a NUL-terminated string and gets a case-sensitive index of its own; Age
    // becomes a 32-bit integer.
    TskDataDictionary d(4096);
    d.AddField("Id", "", sktAutoInc, 0, 0, false, nullptr);
    d.AddField("Label", "", sktNullString, 20, 0, false, nullptr);
    d.AddField("Age", "", sktInt32, 0, 0, false, nullptr);
    d.AddIndex("ByLabel", "", 0, 1, std::vector<std::int32_t>{1}, {}, true, true, false);
    const std::vector<std::string> map = {"Id", "Name"};

    std::int32_t task = 0;
    TskCursorID theirs = Open(*second->engine, secondDb, "");
    EXPECT_EQ(E().TableRestructure(firstDb, "People", d, &map, task), 10243);
    EXPECT_EQ(task, -1);
    ASSERT_EQ(second->engine->CursorClose(theirs), 0);
    ASSERT_EQ(E().TableRestructure(firstDb, "People", d, &map, task), 0);
    TskRebuildStatus status{};
    ASSERT_TRUE(quvaro_test::WaitFor(
        [&] {
            bool present = false;
            EXPECT_EQ(E().RebuildGetStatus(task, clientIds[0], present, status), 0);
            return present && status.Finished != 0;
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(status.PercentDone, 100u);

    TskCursorID cursor = Open(E(), firstDb, "ByLabel");
    Bytes r(d.RecordLength() + 64);
    std::vector<std::string> labels;
    while (E().RecordGetNext(cursor, 0, r.data()) == 0)
        labels.emplace_back(reinterpret_cast<const char *>(r.data() + d.FieldOffset(1)));
    EXPECT_EQ(labels, (std::vector<std::string>{"Alice", "Dave", "bob", "carol"}));
    EXPECT_EQ(E().CursorClose(cursor), 0);
}

} // namespace
