// Databases against a real server: opened by alias and by the alias's path, the table list,
// transactions and the flag that follows them (also when the database closes or the connection
// is lost), and pack and reindex tasks polled to their end, a failed one seen as failed.
#include "client_tree.h"
#include "e2e_support.h"

#include <atomic>
#include <filesystem>
#include <span>

#include "dispatch/tasks.h"
#include "error_code_of.h"
#include "skdb.h"
#include "skdbdset.h"
#include "skerry_units.h"
#include "skmsgcat.h"

namespace {

using quvaro_test::CodeOf;

using namespace e2e;

class DatabaseE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        baselineHandles = TskProxyHandles::LiveCount();
        server = std::make_unique<TestServer>(root);
        tree = std::make_unique<Tree>("Tavik");
    }
    void TearDown() override
    {
        tree.reset();
        EXPECT_TRUE(PumpUntil([&] { return server->Connections() == 0; }, 3000));
        EXPECT_EQ(server->Engine().OpenDatabaseCount(), 0u);
        server.reset();
        EXPECT_EQ(TskProxyHandles::LiveCount(), baselineHandles);
    }

    // Table Name with Count people in the open database of T.
    void MakePeople(Tree &t, const std::string &name, int count)
    {
        TskDatabaseID id = t.database->GetDatabaseID();
        auto dict = PeopleDictionary();
        ASSERT_EQ(t.Remote().TableBuild(id, false, name, false, *dict), 0);
        TskCursorID cursor = 0;
        TMemoryStream stream;
        ASSERT_EQ(t.Remote().TableOpen(id, name, false, "", 0, 1, 1, kTimeout, cursor, &stream), 0);
        for (int i = 0; i < count; ++i) {
            Bytes r = Person(*dict, "P" + std::to_string(i), static_cast<std::int16_t>(i));
            ASSERT_EQ(t.Remote().RecordInsert(cursor, 0, r.data()), 0);
        }
        ASSERT_EQ(t.Remote().CursorClose(cursor), 0);
    }

    // Polls Task until it is complete or the poll fails; the last result.
    TskResult PollToEnd(std::int32_t task, TskRebuildStatus &status, int &polls)
    {
        bool completed = false;
        TskResult result = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        polls = 0;
        while (std::chrono::steady_clock::now() < end) {
            ++polls;
            result = tree->session->GetTaskStatus(task, completed, status);
            if (result != 0 || completed)
                return result;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "task " << task << " never ended";
        return result;
    }

    ServerRoot root;
    std::unique_ptr<TestServer> server;
    std::unique_ptr<Tree> tree;
    std::int32_t baselineHandles = 0;
};

TEST_F(DatabaseE2E, OpensByAliasAndByTheAliasPathAndListsItsTables)
{
    TskDatabase &db = *tree->database;
    db.Open();
    EXPECT_TRUE(tree->session->Active());
    EXPECT_NE(db.DatabaseID(), 0u);
    EXPECT_EQ(server->Engine().OpenDatabaseCount(), 1u);
    MakePeople(*tree, "People", 2);
    MakePeople(*tree, "Orders", 0);

    // By path: the path the server gives for the alias.
    std::string path;
    tree->session->GetAliasPath("Main", path);
    ASSERT_FALSE(path.empty());
    TskComponentPtr<TskDatabase> byPath(new TskDatabase(nullptr));
    byPath->SetSessionName("Tavik_S");
    byPath->SetDatabaseName(path);
    std::vector<std::string> names{"kept"};
    byPath->GetTableNames(&names);
    std::sort(names.begin() + 1, names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "Orders", "People"}));
    EXPECT_FALSE(byPath->Active());

    // Names that lead outside the root, or nowhere, do not open.
    for (const std::string &bad : {std::string(".."), root.Root() + "/../root/Main",
                                   std::string("C:\\Main"), root.Root() + "/Nowhere"}) {
        SCOPED_TRACE(bad);
        TskComponentPtr<TskDatabase> d(new TskDatabase(nullptr));
        d->SetSessionName("Tavik_S");
        d->SetDatabaseName(bad);
        EXPECT_NE(CodeOf([&] { d->Open(); }), -1);
        EXPECT_FALSE(d->Active());
        EXPECT_EQ(d->DatabaseID(), 0u);
    }
    // An unknown alias neither.
    TskComponentPtr<TskDatabase> unknown(new TskDatabase(nullptr));
    unknown->SetSessionName("Tavik_S");
    unknown->SetDatabaseName("Third");
    EXPECT_NE(CodeOf([&] { unknown->Open(); }), -1);
    EXPECT_EQ(server->Engine().OpenDatabaseCount(), 1u);

    db.Close();
    EXPECT_EQ(server->Engine().OpenDatabaseCount(), 0u);
    EXPECT_TRUE(tree->session->Active());
}

TEST_F(DatabaseE2E, TransactionsStartCommitAndRollBackAndEndWithTheDatabase)
{
    TskDatabase &db = *tree->database;
    EXPECT_EQ(CodeOf([&] { db.StartTransaction(); }), 54552);
    db.Open();
    db.StartTransaction();
    EXPECT_TRUE(db.InTransaction());
    EXPECT_EQ(CodeOf([&] { db.StartTransaction(); }), 10256);
    EXPECT_TRUE(db.InTransaction());
    db.Commit();
    EXPECT_FALSE(db.InTransaction());
    db.StartTransaction();
    db.Rollback();
    EXPECT_FALSE(db.InTransaction());
    // Nothing to end: the server says so, and the flag stays clear.
    EXPECT_NE(CodeOf([&] { db.Commit(); }), -1);
    EXPECT_FALSE(db.InTransaction());

    // Closing the database (or its session) during a transaction ends it; the next one starts.
    db.StartTransaction();
    db.Close();
    EXPECT_FALSE(db.InTransaction());
    db.Open();
    db.StartTransaction();
    tree->session->Close();
    EXPECT_FALSE(db.Active());
    EXPECT_FALSE(db.InTransaction());
    db.Open();
    db.StartTransaction();
    db.Commit();
}

TEST_F(DatabaseE2E, ALostConnectionClosesTheTreeAndEndsTheTransaction)
{
    TskDatabase &db = *tree->database;
    db.Open();
    db.StartTransaction();
    std::vector<bool> asked;
    tree->engine->OnConnectionLost = [&](TskBaseClient *, void *, bool starting, bool &retry) {
        asked.push_back(starting);
        retry = false;
    };
    server->Hooks().hangUpAfterRequests = 1; // the next request
    EXPECT_EQ(CodeOf([&] { db.Commit(); }), 292);
    server->Hooks().hangUpAfterRequests = 0;
    ASSERT_TRUE(PumpUntil([&] { return !tree->engine->Active(); }, 5000));
    EXPECT_EQ(asked, (std::vector<bool>{true, false}));
    EXPECT_FALSE(tree->engine->IsConnected());
    EXPECT_FALSE(tree->session->Active());
    EXPECT_FALSE(db.Active());
    EXPECT_EQ(db.DatabaseID(), 0u);
    EXPECT_FALSE(db.InTransaction());
    EXPECT_TRUE(PumpUntil([&] { return server->Engine().OpenDatabaseCount() == 0; }, 3000));

    // Everything opens again with a new login, and a transaction starts.
    db.Open();
    EXPECT_TRUE(tree->engine->IsConnected());
    db.StartTransaction();
    db.Commit();
}

TEST_F(DatabaseE2E, ALostConnectionWithRetryReopensTheDatabase)
{
    TskDatabase &db = *tree->database;
    db.Open();
    db.StartTransaction();
    TskClientID before = tree->engine->ClientID();
    tree->engine->OnConnectionLost = [](TskBaseClient *, void *, bool, bool &retry) {
        retry = true;
    };
    server->Hooks().hangUpAfterRequests = 1;
    EXPECT_EQ(CodeOf([&] { db.Rollback(); }), 292);
    server->Hooks().hangUpAfterRequests = 0;
    ASSERT_TRUE(PumpUntil(
        [&] { return tree->engine->IsConnected() && tree->engine->ClientID() != before; }, 5000));
    EXPECT_TRUE(db.Active());
    EXPECT_FALSE(db.InTransaction());
    db.StartTransaction();
    db.Commit();
}

TEST_F(DatabaseE2E, PackAndReindexArePolledToTheirEnd)
{
    TskDatabase &db = *tree->database;
    db.Open();
    MakePeople(*tree, "People", 300);
    sk2server::TaskLimits limits = sk2server::TasksOf(server->Engine()).Limits();
    limits.batchRows = 50;
    limits.stepDelay = std::chrono::milliseconds(5);
    sk2server::TasksOf(server->Engine()).SetLimits(limits);

    struct Case {
        const char *what;
        std::function<TskResult(std::int32_t &)> start;
    };
    const Case cases[] = {
        {"pack", [&](std::int32_t &task) { return db.PackTable("People", task); }},
        {"reindex by number",
         [&](std::int32_t &task) { return db.ReIndexTable("People", 1, task); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::int32_t task = 0;
        ASSERT_EQ(c.start(task), 0);
        ASSERT_NE(task, -1);
        TskRebuildStatus status{};
        int polls = 0;
        EXPECT_EQ(PollToEnd(task, status, polls), 0);
        EXPECT_GT(polls, 1);
        EXPECT_EQ(status.Finished, 1);
        EXPECT_EQ(status.TaskResult, 0);
        EXPECT_EQ(status.PercentDone, 100u);
    }

    // Refused starts return the server's code and no task; polling that "task" ends at once.
    struct Refused {
        const char *what;
        std::function<TskResult(std::int32_t &)> start;
    };
    const Refused refused[] = {
        {"no such table", [&](std::int32_t &task) { return db.PackTable("Nobody", task); }},
        {"no such index", [&](std::int32_t &task) { return db.ReIndexTable("People", 9, task); }},
    };
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.what);
        std::int32_t task = 0;
        EXPECT_NE(r.start(task), 0);
        EXPECT_EQ(task, -1);
        bool completed = false;
        TskRebuildStatus status{};
        EXPECT_EQ(tree->session->GetTaskStatus(task, completed, status), 0);
        EXPECT_TRUE(completed);
    }
    // A number the server never gave is not found.
    bool completed = false;
    TskRebuildStatus status{};
    EXPECT_EQ(tree->session->GetTaskStatus(777777, completed, status), 8712);
    EXPECT_FALSE(completed);
}

TEST_F(DatabaseE2E, AFailedTaskIsReportedAsFailedNotAsFinished)
{
    TskDatabase &db = *tree->database;
    db.Open();
    MakePeople(*tree, "People", 200);
    sk2server::TaskRegistry &tasks = sk2server::TasksOf(server->Engine());
    sk2server::TaskLimits limits = tasks.Limits();
    limits.batchRows = 10;
    limits.stepDelay = std::chrono::milliseconds(20);
    tasks.SetLimits(limits);

    std::int32_t task = 0;
    ASSERT_EQ(db.PackTable("People", task), 0);
    bool completed = true;
    TskRebuildStatus status{};
    ASSERT_EQ(tree->session->GetTaskStatus(task, completed, status), 0);
    EXPECT_FALSE(completed);
    // The server stops its tasks (as when it shuts down): the pack breaks off.
    tasks.Stop();
    int polls = 0;
    TskResult result = PollToEnd(task, status, polls);
    // The failure is the poll's result: not 0, not "not found", and the task not finished
    // well.
    EXPECT_NE(result, 0);
    EXPECT_NE(result, 8712);
    EXPECT_NE(status.PercentDone, 100u);
}

// The client's time-out is the longest it waits without a word from the server; these tests
// give it 1000 ms (1500 ms with the margin) and keep the server busier than that.
constexpr std::int32_t kShortTimeout = 1000;
constexpr int kSlowServerMs = 3000;

class LongRequests : public DatabaseE2E {
protected:
    void SetUp() override
    {
        DatabaseE2E::SetUp();
        tree->engine->SetTimeOut(kShortTimeout);
        tree->engine->OnConnectionLost = [](TskBaseClient *, void *, bool, bool &retry) {
            retry = false;
        };
        tree->database->Open();
        MakePeople(*tree, "People", 0);
        table = OpenPeople(*tree);
    }
    void TearDown() override
    {
        table.reset();
        DatabaseE2E::TearDown();
    }

    static TComponentPtr<TskTable> OpenPeople(Tree &t)
    {
        TComponentPtr<TskTable> people(new TskTable(nullptr));
        people->SetSessionName(t.SessionName());
        people->SetDatabaseName(t.DatabaseName());
        people->SetTableName("People");
        people->Open();
        return people;
    }
    void Append(int count)
    {
        for (int i = 0; i < count; ++i) {
            table->Append();
            table->FieldByName("Name")->SetAsString("N" + std::to_string(stored + i));
            table->Post();
        }
        stored += count;
    }
    // The records another client sees.
    int SeenByAnother()
    {
        Tree other("Other");
        other.database->Open();
        return OpenPeople(other)->RecordCount();
    }

    TComponentPtr<TskTable> table;
    int stored = 0;
};

TEST_F(LongRequests, OutliveTheTimeOutWhileTheServerWorksOnThem)
{
    TskDatabase &db = *tree->database;
    // The request of one message, and no other, is answered late.
    std::atomic<std::uint32_t> slowMessage{0};
    server->ObserveRequests([&](std::uint32_t, std::uint32_t msg, std::span<const std::uint8_t>) {
        server->Hooks().replyDelayMs = msg == slowMessage.load() ? kSlowServerMs : 0;
    });
    struct Case {
        const char *what;
        std::uint32_t message;
        std::function<void()> before;
        std::function<void()> slow;
        int records; // in the table afterwards, for another client
    };
    const Case cases[] = {
        {"the commit of a transaction", sknmTransactionEnd,
         [&] {
             db.StartTransaction();
             Append(20);
         },
         [&] { db.Commit(); }, 20},
        {"a batch of records", sknmRecordInsertBatch,
         [&] {
             table->BeginBatchAppend();
             for (int i = 0; i < 300; ++i) {
                 table->FieldByName("Name")->SetAsString("B" + std::to_string(i));
                 table->PostToBatch();
             }
         },
         [&] {
             table->FlushBatch();
             table->EndBatchAppend(false);
         },
         320},
        // A task is started with one request and polled to its end. (A pack wants the table to
        // itself.)
        {"the start of a pack", sknmTablePack, [&] { table->Close(); },
         [&] {
             std::int32_t task = -1;
             ASSERT_EQ(db.PackTable("People", task), 0);
             TskRebuildStatus status{};
             int polls = 0;
             EXPECT_EQ(PollToEnd(task, status, polls), 0);
         },
         320},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        slowMessage = c.message;
        auto start = std::chrono::steady_clock::now();
        EXPECT_NO_THROW(c.slow());
        EXPECT_GE(std::chrono::steady_clock::now() - start,
                  std::chrono::milliseconds(kSlowServerMs));
        slowMessage = 0;
        EXPECT_FALSE(db.InTransaction());
        EXPECT_EQ(SeenByAnother(), c.records);
    }
    server->ObserveRequests(nullptr);
    EXPECT_TRUE(tree->engine->IsConnected());
}

TEST_F(LongRequests, ACommitWhoseAnswerNeverCameIsReportedAsUnknownNotAsFailed)
{
    TskDatabase &db = *tree->database;
    struct Case {
        const char *what;
        std::function<void()> arrange;
        TskResult code;
        bool unknown;      // EskCommitOutcomeUnknown rather than a plain failure
        int storedRecords; // what another client sees afterwards
    };
    const Case cases[] = {
        // The server refuses: a failure, the transaction still open (and rolled back below).
        {"refused",
         [&] {
             server->Hooks().failResult = 10249; // "Lock time out."
             server->Hooks().failMessage = sknmTransactionEnd;
             server->Hooks().failCount = 1;
         },
         10249, false, 0},
        // Committed, but the server falls silent: the client cannot tell.
        {"silent server", [&] { server->Hooks().dropReplies = true; }, 288, true, 5},
        // Committed, and the connection breaks before the answer: the client cannot tell.
        {"connection cut", [&] { server->Hooks().hangUpAfterHandling = sknmTransactionEnd; }, 292,
         true, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        db.StartTransaction();
        Append(5);
        c.arrange();
        TskResult code = -1;
        bool unknown = false;
        std::string message;
        try {
            db.Commit();
        } catch (const EskCommitOutcomeUnknown &e) {
            unknown = true;
            code = e.ErrorCode();
            message = e.Message();
        } catch (const EskDatabaseError &e) {
            code = e.ErrorCode();
        }
        server->Hooks().dropReplies = false;
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(unknown, c.unknown);
        EXPECT_EQ(CommitOutcomeUnknown(code), c.unknown);
        EXPECT_EQ(db.InTransaction(), !c.unknown);
        if (c.unknown) {
            EXPECT_NE(message.find("The commit may have completed"), std::string::npos) << message;
        }
        if (db.InTransaction()) {
            db.Rollback();
            stored -= 5;
        }
        EXPECT_EQ(SeenByAnother(), c.storedRecords);
    }
    // The cut connection is reported lost afterwards, and nothing sends the commit again.
    ASSERT_TRUE(PumpUntil([&] { return !tree->engine->Active(); }, 5000));
    EXPECT_EQ(SeenByAnother(), 10);
}

} // namespace
