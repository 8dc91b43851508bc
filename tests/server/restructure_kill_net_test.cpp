// A restructure of a large table in the real sk2server, killed outright part way: the table is
// the old one, whole, when the server comes back; left to finish, it is the new one, whole.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "dispatch_test_support.h"
#include "server_program.h"

namespace sk2test {
namespace {

using namespace std::chrono_literals;
// Every run of the test expects exactly this many records, named n0 upward in insertion order, so
// no run may lose, add or reorder a row.
constexpr int kRows = 60000;

class RestructureKillTest : public ::testing::Test {
protected:
    // Builds and fills the table through an engine of its own on root_. The engine is a local, so
    // it goes out of scope when SetUp returns, before any server process starts on the same
    // folder.
    void SetUp() override
    {
        people_ = PeopleDictionary();
        // The table, written here before any server runs.
        std::string error;
        auto engine = ServerEngine::Create(root_, error);
        ASSERT_TRUE(engine) << error;
        OwnerId owner = engine->Connect();
        std::uint32_t db = 0, cursor = 0;
        ASSERT_EQ(engine->DatabaseOpenByAlias(owner, "Main", 1, 1, db), kOk);
        Database *d = engine->FindDatabase(owner, db);
        ASSERT_EQ(d->TableBuild("People", StreamOf(*people_), false, Deadline::Now()), kOk);
        ASSERT_EQ(engine->TableOpen(owner, db, "People", "", 0, 1, 1, cursor), kOk);
        Cursor *c = engine->FindCursor(owner, cursor);
        // All kRows inserts go into one transaction, committed once below. Age gets i % 100, so it
        // runs from 0 to 99 and fits the old 16-bit field.
        ASSERT_EQ(d->TransactionStart(Deadline::In(5s)), kOk);
        for (int i = 0; i < kRows; ++i)
            ASSERT_EQ(c->RecordInsert(LockType::None,
                                      Person(*people_, 0, "n" + std::to_string(i), "City",
                                             static_cast<std::int16_t>(i % 100)),
                                      Deadline::In(5s)),
                      kOk);
        ASSERT_EQ(d->TransactionCommit(), kOk);
    }

    // The new layout: Age widened to 32 bits, a field more, an index on Age.
    Bytes NewDictionary()
    {
        TskDataDictionary d(4096);
        d.AddField("Id", "", sktAutoInc, 0, 0, false, nullptr);
        d.AddField("Name", "", sktShortString, 12, 0, false, nullptr);
        d.AddField("Age", "", sktInt32, 0, 0, false, nullptr);
        d.AddField("Extra", "", sktInt16, 0, 0, false, nullptr);
        // The index key lists field 2, which, counting from 0 over the fields added above, is Age.
        d.AddIndex("ByAge", "", 0, 1, std::vector<std::int32_t>{2}, {}, true, true, false);
        return StreamOf(d);
    }

    void StartServer(quvaro_test::ServerProgram &server)
    {
        // folder_ carries the alias Main and the user alice that RestructureUntil logs in as.
        ASSERT_TRUE(server.Start(quvaro_test::ServeArguments(folder_, "")));
        ASSERT_TRUE(server.WaitListening()) << server.Err();
    }

    // Starts the restructure and waits until its progress passes Percent (or it finishes).
    void RestructureUntil(std::uint32_t percent, bool &finished)
    {
        // Polls the rebuild status about once a millisecond for up to 60 seconds, over one
        // logged-in socket that stays open for the whole wait.
        SocketPort port;
        ASSERT_TRUE(port.Connect());
        ASSERT_TRUE(port.Login("alice", "secret"));
        Calls calls(port);
        std::uint32_t db = calls.SessionAndDatabase();
        Answer started =
            calls.Raw(sknmTableRestructure,
                      BodyOf(TskTableRestructureRequest{db, "People", NewDictionary(), {}}));
        ASSERT_EQ(started.error, 0);
        TskRebuildIDReply id;
        ASSERT_EQ(DecodeReply(started.body, id), 0);
        // Cleared only after the request is accepted; the caller's own false stands if an earlier
        // fatal assertion ends this helper.
        finished = false;
        auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end) {
            Answer a =
                calls.Raw(sknmRebuildGetStatus, BodyOf(TskRebuildStatusRequest{id.RebuildID}));
            ASSERT_EQ(a.error, 0);
            TskRebuildStatusReply status;
            ASSERT_EQ(DecodeReply(a.body, status), 0);
            ASSERT_TRUE(status.Present);
            finished = status.Status.Finished != 0;
            // Returns on the first poll that shows the wanted progress, so the caller's kill lands
            // while the rebuild still runs unless it finished in between. A percent above 100 is
            // never reached, so the loop then ends only on Finished.
            if (finished || status.Status.PercentDone >= percent)
                return;
            std::this_thread::sleep_for(1ms);
        }
        FAIL() << "the restructure made no progress";
    }

    // The table as a fresh engine finds it: its field count and every record's name.
    void Check(std::int32_t fields)
    {
        std::string error;
        // A fresh engine on the same root reads what the last server left on disk after it was
        // stopped.
        auto engine = ServerEngine::Create(root_, error);
        ASSERT_TRUE(engine) << error;
        OwnerId owner = engine->Connect();
        std::uint32_t db = 0, cursor = 0;
        ASSERT_EQ(engine->DatabaseOpenByAlias(owner, "Main", 0, 1, db), kOk);
        ASSERT_EQ(engine->TableOpen(owner, db, "People", "", 0, 0, 1, cursor), kOk);
        Cursor *c = engine->FindCursor(owner, cursor);
        // Check(6) expects the old layout's field count, and Check(4) the four fields that
        // NewDictionary adds.
        EXPECT_EQ(c->Table().dict->FieldCount(), fields);
        std::vector<std::uint8_t> r;
        int n = 0;
        while (c->RecordGetNext(LockType::None, &r, Deadline::In(5s)) == kOk) {
            // Field 1 is Name in both layouts and is read as a length byte followed by that many
            // characters: bytes 2, 'n', '7' give "n7".
            const std::uint8_t *name = r.data() + c->Table().dict->FieldOffset(1);
            ASSERT_EQ(std::string(reinterpret_cast<const char *>(name + 1), name[0]),
                      "n" + std::to_string(n));
            ++n;
        }
        EXPECT_EQ(n, kRows);
        IntegrityReport report;
        // Each problem the integrity check lists is reported as a failure of its own below, even
        // when the call returns kOk.
        EXPECT_EQ(CheckDatabaseIntegrity(*engine->FindDatabase(owner, db), report), kOk);
        for (const std::string &p : report.problems)
            ADD_FAILURE() << p;
    }

    // root_ is initialised from folder_, which works only because folder_ is declared first and so
    // is constructed first.
    quvaro_test::ServerFolder folder_{{.aliases = {"Main"}, .users = {{"alice", "secret"}}}};
    const std::string root_ = folder_.Root();
    std::unique_ptr<TskDataDictionary> people_;
};

TEST_F(RestructureKillTest, KilledPartWayTheOldTableStandsWholeAndLeftAloneTheNewOne)
{
    // Each pass starts a new server on the same folder, so each later run restructures the table
    // that the killed server left behind.
    for (std::uint32_t percent : {20u, 70u}) {
        SCOPED_TRACE(percent);
        quvaro_test::ServerProgram server(folder_.Path());
        StartServer(server);
        bool finished = false;
        RestructureUntil(percent, finished);
        // SIGKILL gives the server no chance to finish or undo anything. finished is checked only
        // after the kill, so the server is stopped even when the rebuild had already ended.
        server.Stop(SIGKILL);
        ASSERT_FALSE(finished) << "the restructure ended before the kill";
        Check(6);
    }
    quvaro_test::ServerProgram server(folder_.Path());
    StartServer(server);
    bool finished = false;
    // 101 is never reached as a percentage, so this waits for the rebuild to finish. The server is
    // then stopped with SIGTERM, not killed, before the new layout is checked.
    RestructureUntil(101, finished);
    EXPECT_TRUE(finished);
    server.Stop(SIGTERM);
    Check(4);
}

} // namespace
} // namespace sk2test
