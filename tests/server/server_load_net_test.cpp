// Many clients at once on loopback (private network namespace): sixteen connections insert,
// read and roll back for a few seconds; afterwards every committed record is there exactly
// once, no rolled-back one is, and every index agrees with its records.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "dispatch_test_support.h"
#include "server_main.h"

namespace sk2test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kClients = 16;
constexpr auto kRunFor = 3s;

class ServerLoadTest : public DispatchFixture {
protected:
    quvaro_test::TestServerOptions ServerOptions() override
    {
        return Listening("Load", {{"load", "pw"}});
    }
};

// What one client did: the names it committed and the names it rolled back.
struct Outcome {
    std::set<std::string> committed;
    std::set<std::string> rolledBack;
    int reads = 0;
    int busy = 0; // writes refused for a lock that did not come in time
    std::vector<std::string> failures;
};

void RunClient(int k, const TskDataDictionary &people, Clock::time_point until, Outcome &out)
{
    auto fail = [&](const std::string &what) { out.failures.push_back(what); };
    SocketPort port;
    if (!port.Connect() || !port.Login("load", "pw")) {
        fail("login");
        return;
    }
    Calls calls(port);
    std::uint32_t db = calls.SessionAndDatabase();
    OpenedTable byName, byId;
    if (calls.Open(db, "People", byName, 2) != 0 || calls.Open(db, "People", byId, 1) != 0) {
        fail("open");
        return;
    }
    int serial = 0;
    auto insert = [&](const std::string &name) {
        Bytes r = Person(people, 0, name, "c" + std::to_string(k),
                         static_cast<std::int16_t>(serial % 90));
        return calls.Insert(byName, r);
    };
    while (Clock::now() < until) {
        ++serial;
        const std::string name = "k" + std::to_string(k) + "-" + std::to_string(serial);
        if (serial % 7 == 0) {
            // A small transaction, rolled back every other time.
            bool commit = serial % 14 == 0;
            TskResult rc = calls.Transaction(db, true);
            if (rc == kRecordLocked) {
                ++out.busy;
                continue;
            }
            if (rc != 0) {
                fail("transaction start " + std::to_string(rc));
                continue;
            }
            std::vector<std::string> names = {name + "a", name + "b"};
            bool ok = true;
            for (const std::string &n : names)
                ok = ok && insert(n) == 0;
            rc = calls.Transaction(db, false, commit && ok);
            if (rc != 0) {
                fail("transaction end " + std::to_string(rc));
                continue;
            }
            for (const std::string &n : names)
                (commit && ok ? out.committed : out.rolledBack).insert(n);
            continue;
        }
        TskResult rc = insert(name);
        if (rc == 0)
            out.committed.insert(name);
        else if (rc == kRecordLocked)
            ++out.busy;
        else
            fail("insert " + std::to_string(rc));

        // Read back through the other index: the record just written, then a batch from the
        // start; every record read must be whole.
        if (serial % 3 == 0) {
            if (calls.Simple(sknmCursorSetToBegin, byId.cursor) != 0) {
                fail("set to begin");
                continue;
            }
            Answer batch =
                calls.Raw(sknmRecordGetBatch,
                          BodyOf(TskRecordGetBatchRequest{byId.cursor, byId.RecordLength(), 50}));
            if (batch.error != 0 || batch.body.size() < 8 ||
                batch.body.size() != 8 + U32At(batch.body, 0) * byId.RecordLength()) {
                fail("batch read");
                continue;
            }
            ++out.reads;
        }
    }
}

TEST_F(ServerLoadTest, SixteenClientsInsertAndReadAndNothingIsLost)
{
    {
        DirectPort setup(*dispatcher_, 999);
        Calls calls(setup);
        std::uint32_t db = calls.SessionAndDatabase();
        ASSERT_EQ(calls.Build(db, "People", *people_), 0);
    }
    std::vector<Outcome> outcomes(kClients);
    std::vector<std::thread> threads;
    const auto until = Clock::now() + kRunFor;
    for (int k = 0; k < kClients; ++k)
        threads.emplace_back(RunClient, k, std::cref(*people_), until, std::ref(outcomes[k]));
    for (std::thread &t : threads)
        t.join();

    std::set<std::string> committed, rolledBack;
    int reads = 0, busy = 0;
    for (int k = 0; k < kClients; ++k) {
        for (const std::string &f : outcomes[k].failures)
            ADD_FAILURE() << "client " << k << ": " << f;
        EXPECT_FALSE(outcomes[k].committed.empty()) << "client " << k << " never got a write in";
        committed.insert(outcomes[k].committed.begin(), outcomes[k].committed.end());
        rolledBack.insert(outcomes[k].rolledBack.begin(), outcomes[k].rolledBack.end());
        reads += outcomes[k].reads;
        busy += outcomes[k].busy;
    }
    std::printf("%zu records committed, %zu rolled back, %d batch reads, %d writes refused busy\n",
                committed.size(), rolledBack.size(), reads, busy);
    EXPECT_GT(reads, 0);

    // Every committed record once, no rolled-back one, through a fresh connection.
    DirectPort check(*dispatcher_, 1000);
    Calls calls(check);
    std::uint32_t db = calls.SessionAndDatabase();
    OpenedTable t;
    ASSERT_EQ(calls.Open(db, "People", t, 1), 0);
    std::vector<std::string> names = calls.Names(t);
    std::multiset<std::string> seen(names.begin(), names.end());
    EXPECT_EQ(names.size(), committed.size());
    for (const std::string &n : committed)
        EXPECT_EQ(seen.count(n), 1u) << n;
    for (const std::string &n : rolledBack)
        EXPECT_EQ(seen.count(n), 0u) << n;
    EXPECT_EQ(calls.Count(t), committed.size());
    ExpectIntact();
}

} // namespace
} // namespace sk2test
