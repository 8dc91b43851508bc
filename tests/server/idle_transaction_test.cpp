// A client that starts a write transaction and then sends nothing keeps every other writer out;
// after the server's idle limit the transaction is rolled back, the others write again, and the
// idle client is told at its next write or commit that nothing of it was kept. A client that
// sends a request now and then is stopped the same way at the transaction's age limit. The log
// names the connection, its user and which limit ended the transaction.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch_test_support.h"

namespace sk2test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The transaction limits' tests: a second client's insert tells whether the writers are kept out.
class TransactionLimitTest : public DispatchFixture {
protected:
    EngineOptions EngineSettings() override
    {
        EngineOptions o;
        o.log = [this](const std::string &line) {
            std::lock_guard<std::mutex> lock(logMutex_);
            log_.push_back(line);
        };
        return o;
    }
    // The engine's log lines that hold every one of Parts.
    std::vector<std::string> LinesWith(const std::vector<std::string> &parts)
    {
        std::lock_guard<std::mutex> lock(logMutex_);
        std::vector<std::string> found;
        for (const std::string &line : log_) {
            bool all = true;
            for (const std::string &part : parts)
                all = all && line.find(part) != std::string::npos;
            if (all)
                found.push_back(line);
        }
        return found;
    }
    // A person Name inserted through C's table T, the request waiting at most 600 ms for the
    // file: the code it is answered with.
    TskResult InsertWaiting(Calls &c, const OpenedTable &t, const std::string &name)
    {
        return c
            .Raw(sknmRecordInsert,
                 BodyOf(TskRecordInsertRequest{t.cursor, t.BookmarkSize(), 0,
                                               TskByteView(Person(*people_, 0, name, "X", 1))}),
                 600)
            .error;
    }

    std::mutex logMutex_;
    std::vector<std::string> log_;
};

class IdleTransactionTest : public TransactionLimitTest {
protected:
    DispatcherOptions Options() override
    {
        DispatcherOptions o;
        o.idleTransactionMs = 60000;
        return o;
    }
};

TEST_F(IdleTransactionTest, AnIdleWriteTransactionIsRolledBackAndTheClientTold)
{
    DirectPort idle(*dispatcher_, 10), other(*dispatcher_, 11), reader(*dispatcher_, 12);
    Calls a(idle), b(other), r(reader);
    std::uint32_t dbA = a.SessionAndDatabase(), dbB = b.SessionAndDatabase();
    ASSERT_EQ(a.Build(dbA, "People", *people_), 0);
    OpenedTable pa, pb;
    ASSERT_EQ(a.Open(dbA, "People", pa), 0);
    ASSERT_EQ(b.Open(dbB, "People", pb), 0);
    // A read-only transaction of a third client blocks no writer and is left alone.
    std::uint32_t dbR = 0;
    ASSERT_EQ(r.Raw(sknmSessionSetCurrent, BodyOf(TskSessionRequest{r.SessionAdd()})).error, 0);
    ASSERT_EQ(r.OpenDatabase("Main", dbR, 0), 0);
    ASSERT_EQ(r.Transaction(dbR, true), 0);

    ASSERT_EQ(a.Transaction(dbA, true), 0);
    ASSERT_EQ(a.Insert(pa, Person(*people_, 0, "never kept", "X", 1)), 0);
    EXPECT_EQ(InsertWaiting(b, pb, "blocked"), kRecordLocked);

    // Before the limit nothing happens; after it, A's transaction goes.
    dispatcher_->Idle(10, Clock::now() + 30s);
    EXPECT_EQ(InsertWaiting(b, pb, "waits"), kRecordLocked);
    dispatcher_->Idle(10, Clock::now() + 61s);
    dispatcher_->Idle(12, Clock::now() + 61s);
    EXPECT_EQ(InsertWaiting(b, pb, "free again"), 0);
    EXPECT_EQ(LinesWith({"connection 10", "user 'tester'", "idle for 60 s"}).size(), 1u);

    // A hears of it at its next write and at its commit; nothing it writes meanwhile is kept.
    EXPECT_EQ(a.Insert(pa, Person(*people_, 0, "late", "X", 1)), kTransactionRolledBack);
    EXPECT_EQ(a.Transaction(dbA, true), kTransactionActive);
    EXPECT_EQ(a.Transaction(dbA, false, true), kTransactionRolledBack);
    // Then A works as before.
    ASSERT_EQ(a.Transaction(dbA, true), 0);
    ASSERT_EQ(a.Insert(pa, Person(*people_, 0, "kept", "X", 1)), 0);
    ASSERT_EQ(a.Transaction(dbA, false, true), 0);
    EXPECT_EQ(b.Names(pb), (std::vector<std::string>{"free again", "kept"}));
    EXPECT_EQ(r.Transaction(dbR, false, true), 0);
}

class TransactionAgeTest : public TransactionLimitTest {
protected:
    DispatcherOptions Options() override
    {
        DispatcherOptions o;
        o.idleTransactionMs = 3600000;
        o.maxTransactionAgeMs = 100000;
        return o;
    }
};

TEST_F(TransactionAgeTest, AWriteTransactionKeptBusyIsRolledBackAtItsAgeLimit)
{
    DirectPort holder(*dispatcher_, 10), other(*dispatcher_, 11);
    Calls a(holder), b(other);
    std::uint32_t dbA = a.SessionAndDatabase(), dbB = b.SessionAndDatabase();
    ASSERT_EQ(a.Build(dbA, "People", *people_), 0);
    OpenedTable pa, pb;
    ASSERT_EQ(a.Open(dbA, "People", pa), 0);
    ASSERT_EQ(b.Open(dbB, "People", pb), 0);
    ASSERT_EQ(a.Transaction(dbA, true), 0);
    ASSERT_EQ(a.Insert(pa, Person(*people_, 0, "never kept", "X", 1)), 0);
    // A harmless request every 20 s: never idle, and the others stay out until the age limit.
    for (int step = 1; step <= 4; ++step) {
        ASSERT_EQ(a.Raw(sknmGetServerDateTime, {}).error, 0);
        dispatcher_->Idle(10, Clock::now() + step * 20s);
        EXPECT_EQ(InsertWaiting(b, pb, "blocked"), kRecordLocked) << step;
    }
    ASSERT_EQ(a.Raw(sknmGetServerDateTime, {}).error, 0);
    dispatcher_->Idle(10, Clock::now() + 101s);
    EXPECT_EQ(InsertWaiting(b, pb, "free again"), 0);
    // The log says the age limit was the cause, for whom: that is what the client's "corrupt
    // due to an earlier failure" stands for.
    EXPECT_EQ(LinesWith({"connection 10", "user 'tester'", "age limit of 100 s"}).size(), 1u);

    // The holder hears of it as an idle one does, and then works as before.
    EXPECT_EQ(a.Insert(pa, Person(*people_, 0, "late", "X", 1)), kTransactionRolledBack);
    EXPECT_EQ(a.Transaction(dbA, false, true), kTransactionRolledBack);
    ASSERT_EQ(a.Transaction(dbA, true), 0);
    ASSERT_EQ(a.Insert(pa, Person(*people_, 0, "kept", "X", 1)), 0);
    ASSERT_EQ(a.Transaction(dbA, false, true), 0);
    EXPECT_EQ(b.Names(pb), (std::vector<std::string>{"free again", "kept"}));
}

} // namespace
} // namespace sk2test
