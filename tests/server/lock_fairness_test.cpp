// Eight clients take and give back write locks on a table while twenty-four others lock, change
// and release its records all the time: every table-lock client gets each of its turns well
// within its time-out, and the record-lock clients keep working meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dispatch_test_support.h"
#include "wait_for.h"

namespace sk2test {
namespace {

constexpr int kTableClients = 8;
constexpr int kRecordClients = 24;
constexpr int kTableTurns = 5;
// Passed as the wait bound of every record read and every table-lock request; a table client whose
// request comes back refused records that as a failure.
constexpr std::int32_t kTimeout = 10000;

class LockFairnessTest : public DispatchFixture {};

struct TableClientResult {
    int turns = 0;
    // Holds the result code of each refused table-lock request; the client's loop gives up after
    // three of them, so this has at most three entries.
    std::vector<TskResult> failures;
};

struct RecordClientResult {
    // Atomic because the table clients' start-up check reads it from their own threads while the
    // record client counts up; the failures vector is touched only by its own thread until after
    // the joins.
    std::atomic<int> changes{0};
    std::vector<TskResult> failures;
};

TEST_F(LockFairnessTest, WaitingTableLocksGetTheirTurnAmongRecordLocks)
{
    {
        // The inner block ends the setup port and calls before any client starts; it inserts one
        // record per record client, so record clients never contend with each other, only with the
        // table locks.
        DirectPort setup(*dispatcher_, 1);
        Calls calls(setup);
        std::uint32_t db = calls.SessionAndDatabase();
        ASSERT_EQ(calls.Build(db, "People", *people_), 0);
        OpenedTable people;
        ASSERT_EQ(calls.Open(db, "People", people), 0);
        for (int i = 0; i < kRecordClients; ++i)
            ASSERT_EQ(calls.Insert(people, Person(*people_, 0, "r" + std::to_string(i), "X", 1)),
                      0);
    }

    std::atomic<bool> stop{false};
    std::vector<RecordClientResult> recordResults(kRecordClients);
    std::vector<std::thread> recordClients;
    for (int k = 0; k < kRecordClients; ++k) {
        recordClients.emplace_back([&, k] {
            RecordClientResult &out = recordResults[static_cast<std::size_t>(k)];
            // Port numbers 100 to 123 here and 200 to 207 for table clients stay apart from each
            // other and from the setup port 1.
            DirectPort port(*dispatcher_, 100 + static_cast<std::uint32_t>(k));
            Calls calls(port);
            OpenedTable people;
            if (calls.Open(calls.SessionAndDatabase(), "People", people) != 0) {
                out.failures.push_back(-1);
                return;
            }
            // Each client works on a record of its own: record k in record-number order.
            Bytes record;
            calls.Simple(sknmCursorSetToBegin, people.cursor);
            // k + 1 moves from the beginning land on record k in record-number order: for k = 0
            // one move reaches the first record, for k = 3 four moves reach the fourth.
            for (int i = 0; i <= k; ++i)
                calls.Read(sknmRecordGetNext, people, record);
            // Stop is set only after every table client has joined, so record locks keep being
            // taken for the whole time the table locks are sought.
            while (!stop) {
                // Each round re-reads the record under a lock and then modifies it; only a round
                // where both succeed counts as a change.
                TskResult rc = calls.Read(sknmRecordGet, people, record, 2, kTimeout);
                if (rc == 0)
                    rc = calls.Modify(people, record, true);
                if (rc == 0)
                    ++out.changes;
                else
                    out.failures.push_back(rc);
            }
        });
    }

    std::vector<TableClientResult> tableResults(kTableClients);
    std::vector<std::thread> tableClients;
    for (int k = 0; k < kTableClients; ++k) {
        tableClients.emplace_back([&, k] {
            TableClientResult &out = tableResults[static_cast<std::size_t>(k)];
            DirectPort port(*dispatcher_, 200 + static_cast<std::uint32_t>(k));
            Calls calls(port);
            OpenedTable people;
            if (calls.Open(calls.SessionAndDatabase(), "People", people) != 0) {
                out.failures.push_back(-1);
                return;
            }
            // Let the record-lock clients get going first.
            quvaro_test::WaitFor([&] {
                // Counts clients with at least one change, so table-lock requests start against a
                // table that is already busy with record locks.
                int working = 0;
                for (const RecordClientResult &r : recordResults)
                    working += r.changes > 0;
                return working == kRecordClients;
            });
            // Ends after five turns or three refusals, so a client that keeps being refused cannot
            // loop forever.
            while (out.turns < kTableTurns && out.failures.size() < 3) {
                TskResult rc = calls
                                   .Raw(sknmTableLockAcquire,
                                        BodyOf(TskCursorLockRequest{people.cursor, 2}), kTimeout)
                                   .error;
                if (rc != 0) {
                    out.failures.push_back(rc);
                    // A refused request skips the read and the release and asks again.
                    continue;
                }
                // While the table lock is held the client reads the first record, then gives the
                // lock back.
                Bytes record;
                calls.Simple(sknmCursorSetToBegin, people.cursor);
                calls.Read(sknmRecordGetNext, people, record);
                EXPECT_EQ(calls
                              .Raw(sknmTableLockRelease,
                                   BodyOf(TskTableLockReleaseRequest{people.cursor, 2}))
                              .error,
                          0);
                ++out.turns;
            }
        });
    }
    // Table clients are joined before stop is set: setting stop first would end the record-lock
    // load while table clients were still waiting for turns.
    for (std::thread &t : tableClients)
        t.join();
    stop = true;
    for (std::thread &t : recordClients)
        t.join();

    for (int k = 0; k < kTableClients; ++k) {
        SCOPED_TRACE("table client " + std::to_string(k));
        EXPECT_EQ(tableResults[k].turns, kTableTurns);
        // The streamed message is evaluated only when the expectation fails, so front() runs only
        // on a non-empty vector.
        EXPECT_TRUE(tableResults[k].failures.empty())
            << "first failure " << tableResults[k].failures.front();
    }
    for (int k = 0; k < kRecordClients; ++k) {
        SCOPED_TRACE("record client " + std::to_string(k));
        // Every record client must have made a change, so the table locks did not starve any
        // record client.
        EXPECT_GT(recordResults[k].changes.load(), 0);
        EXPECT_TRUE(recordResults[k].failures.empty())
            << "first failure " << recordResults[k].failures.front();
    }
}

} // namespace
} // namespace sk2test
