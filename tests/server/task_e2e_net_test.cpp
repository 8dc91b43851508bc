// Pack and index rebuild as server-side tasks over the wire, inside a private network namespace:
// a client starts a task, gets its number at once and polls its state until it ends; the data
// is intact afterwards; a table in use is refused; a failed task reads as failed; a client that
// hangs up does not cut its task short; a server that stops ends its tasks cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "dispatch/tasks.h"
#include "dispatch_test_support.h"
#include "server_main.h"
#include "skerry_units.h"
#include "skunits.h"
#include "wait_for.h"

namespace sk2test {
namespace {

using quvaro_test::WaitFor;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One reply to the status request, read as its layout says: the 29-byte record (+0 the task's
// result, +20 percent done, +28 finished) and the present byte after it.
struct Polled {
    TskResult error = -1;
    bool present = false;
    bool finished = false;
    std::uint32_t percent = 0;
    TskResult taskResult = 0;
};

class TaskE2ETest : public DispatchFixture {
protected:
    quvaro_test::TestServerOptions ServerOptions() override
    {
        quvaro_test::TestServerOptions o = Listening("Quay", {{"alice", "secret"}});
        o.discovery = true;
        return o;
    }
    void SetUp() override
    {
        DispatchFixture::SetUp();
        limits_.batchRows = 8;
        Tasks().SetLimits(limits_);
    }

    TaskRegistry &Tasks() { return TasksOf(*engine_); }

    // Holds every task at its next step until Release.
    void Hold()
    {
        limits_.stepDelay = std::chrono::hours(1);
        Tasks().SetLimits(limits_);
    }
    void Release()
    {
        limits_.stepDelay = 0ms;
        Tasks().SetLimits(limits_);
    }

    std::unique_ptr<SocketPort> Client()
    {
        auto port = std::make_unique<SocketPort>();
        EXPECT_TRUE(port->Connect());
        EXPECT_TRUE(port->Login("alice", "secret"));
        return port;
    }

    // People with Count records made in this process, every other one deleted again; the
    // names left, in record order.
    std::vector<std::string> Seed(int count)
    {
        OwnerId owner = engine_->Connect();
        std::uint32_t id = 0;
        EXPECT_EQ(engine_->DatabaseOpenByAlias(owner, "Main", 1, 1, id), kOk);
        Database &db = *engine_->FindDatabase(owner, id);
        auto stream = StreamOf(*people_);
        EXPECT_EQ(db.TableBuild("People", stream, false, Deadline::Never()), kOk);
        std::shared_ptr<const TableInfo> info;
        EXPECT_EQ(db.LoadTable("People", info), kOk);
        std::vector<std::string> left;
        EXPECT_EQ(db.TransactionStart(Deadline::Never()), kOk);
        for (int i = 0; i < count; ++i) {
            std::string name = "p" + std::to_string(i);
            auto record = Person(*people_, 0, name, "c" + std::to_string(i % 5),
                                 static_cast<std::int16_t>(i % 70));
            std::int64_t recno = 0;
            EXPECT_EQ(db.InsertRow(*info, record, recno, Deadline::Never()), kOk);
            bool found = false;
            if (i % 2 == 1)
                EXPECT_EQ(db.DeleteRow(*info, recno, Deadline::Never(), found), kOk);
            else
                left.push_back(name);
        }
        EXPECT_EQ(db.TransactionCommit(), kOk);
        engine_->Disconnect(owner);
        return left;
    }

    // Runs SQL on the file with a handle of this process's own.
    void Sql(const std::string &sql)
    {
        OwnerId owner = engine_->Connect();
        std::uint32_t id = 0;
        ASSERT_EQ(engine_->DatabaseOpenByAlias(owner, "Main", 1, 1, id), kOk);
        EXPECT_EQ(engine_->FindDatabase(owner, id)->Sql().Exec(sql), kOk) << sql;
        engine_->Disconnect(owner);
    }

    std::vector<Database::RawRow> Rows()
    {
        OwnerId owner = engine_->Connect();
        std::uint32_t id = 0;
        EXPECT_EQ(engine_->DatabaseOpenByAlias(owner, "Main", 0, 1, id), kOk);
        Database &db = *engine_->FindDatabase(owner, id);
        std::shared_ptr<const TableInfo> info;
        std::vector<Database::RawRow> rows;
        EXPECT_EQ(db.LoadTable("People", info), kOk);
        if (info) {
            EXPECT_EQ(db.ReadAllRows(*info, rows), kOk);
        }
        engine_->Disconnect(owner);
        return rows;
    }

    // Starts a pack or a rebuild; the reply carries the task number (or nothing when refused).
    TskResult Pack(Calls &c, std::uint32_t db, std::uint32_t &id,
                   const std::string &table = "People")
    {
        return Started(c.Raw(sknmTablePack, BodyOf(TskTableNameRequest{db, table})), id);
    }
    TskResult Reindex(Calls &c, std::uint32_t db, std::int32_t number, const std::string &name,
                      std::uint32_t &id)
    {
        return Started(
            c.Raw(sknmIndexRebuild, BodyOf(TskIndexRebuildRequest{db, "People", name, number})),
            id);
    }
    static TskResult Started(const Answer &a, std::uint32_t &id)
    {
        id = 0;
        if (a.error == 0) {
            EXPECT_EQ(a.body.size(), 4u);
            if (a.body.size() == 4)
                id = U32At(a.body, 0);
        } else {
            EXPECT_TRUE(a.body.empty());
        }
        return a.error;
    }

    static Polled Poll(Calls &c, std::uint32_t id)
    {
        Answer a = c.Raw(sknmRebuildGetStatus, BodyOf(TskRebuildStatusRequest{id}));
        Polled p;
        p.error = a.error;
        if (a.body.size() != 30) {
            EXPECT_TRUE(a.error != 0 && a.body.empty()) << "a status reply of " << a.body.size();
            return p;
        }
        p.taskResult = static_cast<TskResult>(U32At(a.body, 0));
        p.percent = U32At(a.body, 20);
        p.finished = a.body[28] != 0;
        p.present = a.body[29] != 0;
        return p;
    }

    // Polls back to back, as the browser's pack window does, until the task ends; every reply
    // is handed to Seen.
    static Polled PollToEnd(Calls &c, std::uint32_t id,
                            const std::function<void(const Polled &)> &seen = nullptr)
    {
        auto end = Clock::now() + 20s;
        Polled p;
        do {
            p = Poll(c, id);
            if (seen)
                seen(p);
        } while (p.error == 0 && p.present && !p.finished && Clock::now() < end);
        return p;
    }

    TaskLimits limits_;
};

TEST_F(TaskE2ETest, APackIsPolledToItsEndAndKeepsEveryRecord)
{
    const auto left = Seed(400);
    const auto before = Rows();
    auto port = Client();
    Calls a(*port);
    std::uint32_t db = a.SessionAndDatabase();
    limits_.stepDelay = 2ms; // long enough for the polls to see it under way
    Tasks().SetLimits(limits_);
    std::uint32_t id = 0;
    ASSERT_EQ(Pack(a, db, id), 0);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, 0xFFFFFFFFu);
    std::uint32_t last = 0;
    bool monotonic = true;
    int underWay = 0;
    Polled end = PollToEnd(a, id, [&](const Polled &p) {
        monotonic = monotonic && p.percent >= last && p.percent <= 100;
        last = p.percent;
        underWay += p.present && !p.finished ? 1 : 0;
    });
    EXPECT_EQ(end.error, 0);
    EXPECT_TRUE(end.present);
    EXPECT_TRUE(end.finished);
    EXPECT_EQ(end.percent, 100u);
    EXPECT_EQ(end.taskResult, 0);
    EXPECT_TRUE(monotonic);
    EXPECT_GT(underWay, 0);
    // Asking again after the end gives the same final state.
    Polled again = Poll(a, id);
    EXPECT_TRUE(again.present && again.finished);
    EXPECT_EQ(again.error, 0);

    // The client reopens the table and finds every record, each under its old number.
    OpenedTable t;
    ASSERT_EQ(a.Open(db, "People", t), 0);
    EXPECT_EQ(a.Names(t), left);
    const auto after = Rows();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].recno, before[i].recno);
        EXPECT_EQ(after[i].record, before[i].record);
    }
    ASSERT_EQ(a.Insert(t, Person(*people_, 0, "new", "x", 1)), 0);
    EXPECT_EQ(a.Count(t), left.size() + 1);
    ExpectIntact();
}

TEST_F(TaskE2ETest, AnIndexIsRebuiltByNumberOrByName)
{
    Seed(120);
    const std::string t = "t_1";
    Sql("UPDATE " + t + " SET k2 = x'00', k3 = CAST(recno AS BLOB)");
    auto port = Client();
    Calls a(*port);
    std::uint32_t db = a.SessionAndDatabase();
    struct Case {
        const char *what;
        std::int32_t number;
        std::string name;
    };
    const Case cases[] = {{"by number", 2, ""}, {"by name", 0, "ByCityAge"}};
    for (const Case &c : cases) {
        std::uint32_t id = 0;
        ASSERT_EQ(Reindex(a, db, c.number, c.name, id), 0) << c.what;
        Polled end = PollToEnd(a, id);
        EXPECT_EQ(end.error, 0) << c.what;
        EXPECT_TRUE(end.finished) << c.what;
        EXPECT_EQ(end.percent, 100u) << c.what;
    }
    ExpectIntact();
    // The rebuilt index serves the table in its order (ByName: case-insensitive names).
    OpenedTable opened;
    ASSERT_EQ(a.Open(db, "People", opened, 2), 0);
    auto names = a.Names(opened);
    ASSERT_EQ(names.size(), 60u);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

    // The reindex dialog with nothing selected asks for index -1: refused, no task.
    std::uint32_t id = 0;
    EXPECT_EQ(Reindex(a, db, -1, "", id), kIndexNotFound);
    EXPECT_EQ(Reindex(a, db, 1, "NoSuchIndex", id), kIndexNotFound);
}

TEST_F(TaskE2ETest, ATaskOnATableInUseIsRefusedAndTheTableStaysTheTasksWhileItRuns)
{
    Seed(40);
    auto pa = Client();
    auto pb = Client();
    Calls a(*pa), b(*pb);
    std::uint32_t dba = a.SessionAndDatabase();
    std::uint32_t dbb = b.SessionAndDatabase();
    std::uint32_t id = 0;

    // Another client has the table open; then the client itself (exclusively, as the
    // browser's pack command does before it asks).
    OpenedTable tb;
    ASSERT_EQ(b.Open(dbb, "People", tb), 0);
    EXPECT_EQ(Pack(a, dba, id), kTableBusy);
    EXPECT_EQ(Reindex(a, dba, 1, "", id), kTableBusy);
    ASSERT_EQ(b.Simple(sknmCursorClose, tb.cursor), 0);
    OpenedTable ta;
    ASSERT_EQ(a.Open(dba, "People", ta, 0, "", 1, 0), 0);
    EXPECT_EQ(Pack(a, dba, id), kTableBusy);
    ASSERT_EQ(a.Simple(sknmCursorClose, ta.cursor), 0);
    // Unknown tables and databases.
    EXPECT_EQ(Pack(a, dba, id, "Nobody"), kObjectNotFound);
    EXPECT_EQ(Pack(a, dbb, id), kInvalidHandle) << "another client's database";

    Hold();
    ASSERT_EQ(Pack(a, dba, id), 0);
    EXPECT_FALSE(Poll(a, id).finished);
    EXPECT_EQ(b.Open(dbb, "People", tb), kTableBusy);
    EXPECT_EQ(b.Raw(sknmTableRename, BodyOf(TskTableRenameRequest{dbb, "People", "Folk"})).error,
              kTableBusy);
    std::uint32_t second = 0;
    EXPECT_EQ(Pack(b, dbb, second), kTableBusy) << "a second task on the same table";
    Release();
    EXPECT_TRUE(PollToEnd(a, id).finished);
    ASSERT_EQ(b.Open(dbb, "People", tb), 0);
    EXPECT_EQ(b.Count(tb), 20u);
}

TEST_F(TaskE2ETest, AFailedTaskReadsAsFailedAndLeavesTheTable)
{
    Seed(30);
    Sql("UPDATE t_1 SET rec = x'00' WHERE recno = 5");
    const auto before = Rows();
    auto port = Client();
    Calls a(*port);
    std::uint32_t db = a.SessionAndDatabase();
    std::uint32_t id = 0;
    ASSERT_EQ(Pack(a, db, id), 0);
    Polled end = PollToEnd(a, id);
    // The reply's code is the task's failure, so a client cannot take it for done; the record
    // after it says the same.
    EXPECT_EQ(end.error, kCorruptFile);
    EXPECT_TRUE(end.present);
    EXPECT_TRUE(end.finished);
    EXPECT_EQ(end.taskResult, kCorruptFile);
    EXPECT_LT(end.percent, 100u);
    const auto after = Rows();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i)
        EXPECT_EQ(after[i].record, before[i].record);
}

TEST_F(TaskE2ETest, OnlyTheStarterSeesItsTask)
{
    Seed(20);
    auto pa = Client();
    auto pb = Client();
    Calls a(*pa), b(*pb);
    std::uint32_t db = a.SessionAndDatabase();
    Hold();
    std::uint32_t id = 0;
    ASSERT_EQ(Pack(a, db, id), 0);
    struct Case {
        const char *what;
        Calls *who;
        std::uint32_t id;
        bool present;
    };
    const Case cases[] = {
        {"the starter", &a, id, true},
        {"another client", &b, id, false},
        {"a number never given", &a, id + 1000, false},
        {"the not-started number", &a, 0xFFFFFFFF, false},
    };
    for (const Case &c : cases) {
        Polled p = Poll(*c.who, c.id);
        EXPECT_EQ(p.error, 0) << c.what;
        EXPECT_EQ(p.present, c.present) << c.what;
        if (!c.present) {
            EXPECT_FALSE(p.finished) << c.what;
        }
    }
    Release();
    EXPECT_TRUE(PollToEnd(a, id).finished);
}

TEST_F(TaskE2ETest, AClientThatHangsUpDoesNotCutItsTaskShort)
{
    const auto left = Seed(200);
    Hold();
    {
        auto port = Client();
        Calls a(*port);
        std::uint32_t db = a.SessionAndDatabase();
        std::uint32_t id = 0;
        ASSERT_EQ(Pack(a, db, id), 0);
        // The socket closes here, with no goodbye.
    }
    ASSERT_TRUE(WaitFor([&] { return dispatcher_->ConnectionCount() == 0; }));
    EXPECT_EQ(Tasks().RunningCount(), 1u);
    Release();
    ASSERT_TRUE(WaitFor([&] { return Tasks().RunningCount() == 0; }));
    auto port = Client();
    Calls a(*port);
    std::uint32_t db = a.SessionAndDatabase();
    OpenedTable t;
    ASSERT_EQ(a.Open(db, "People", t), 0);
    EXPECT_EQ(a.Names(t), left);
    ExpectIntact();
}

TEST_F(TaskE2ETest, StoppingTheServerEndsARunningTaskAndKeepsTheTable)
{
    Seed(100);
    const auto before = Rows();
    auto port = Client();
    Calls a(*port);
    std::uint32_t db = a.SessionAndDatabase();
    Hold();
    std::uint32_t id = 0;
    ASSERT_EQ(Pack(a, db, id), 0);
    auto start = Clock::now();
    server_->Network().Stop();
    EXPECT_LT(Clock::now() - start, 5s) << "the held task was not told to stop";
    EXPECT_EQ(Tasks().RunningCount(), 0u);
    const auto after = Rows();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i)
        EXPECT_EQ(after[i].recno, before[i].recno);
    ExpectIntact();
}

} // namespace
} // namespace sk2test
