// Many clients writing to one database at once, over real sockets: every point update (find by
// key, read with a write lock, modify) is kept and none is refused for want of the file's write
// lock; writers that wait for another client's transaction go, in the order they came, as soon
// as it commits, and a writer whose time runs out first gets the lock time-out and holds up
// nobody behind it.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "dispatch_test_support.h"
#include "wait_for.h"

namespace sk2test {
namespace {

using quvaro_test::WaitFor;
using namespace std::chrono_literals;

class ConcurrentWritersTest : public DispatchFixture {
protected:
    quvaro_test::TestServerOptions ServerOptions() override
    {
        return Listening("Writers", {{"alice", "secret"}});
    }

    // A logged-in client with the Main database and People open on ById (built first by the
    // first client).
    struct Writer {
        SocketPort port;
        Calls calls{port};
        std::uint32_t db = 0;
        OpenedTable table;
    };

    std::unique_ptr<Writer> Connect(bool build = false)
    {
        auto w = std::make_unique<Writer>();
        EXPECT_TRUE(w->port.Connect());
        EXPECT_TRUE(w->port.Login("alice", "secret"));
        w->db = w->calls.SessionAndDatabase();
        if (build) {
            EXPECT_EQ(w->calls.Build(w->db, "People", *people_), 0);
        }
        EXPECT_EQ(w->calls.Open(w->db, "People", w->table, 1), 0);
        return w;
    }

    // What a table edit sends: the record of Id found by key, read with a write lock, its age
    // raised by one and posted (which releases the lock). The first failure's code, or 0.
    static TskResult RaiseAge(Writer &w, std::uint32_t id)
    {
        const Bytes key = Person(*w.table.dict, id, "", "", 0);
        TskResult rc =
            w.calls
                .Raw(sknmRecordGetForKey, BodyOf(TskRecordGetForKeyRequest{
                                              w.table.cursor, false, 1, 0, w.table.RecordLength(),
                                              w.table.BookmarkSize(), TskByteView(key)}))
                .error;
        Bytes record;
        if (rc == 0)
            rc = w.calls.Read(sknmRecordGet, w.table, record, 2);
        if (rc != 0)
            return rc;
        const std::int16_t age = static_cast<std::int16_t>(AgeOf(*w.table.dict, record) + 1);
        w.table.dict->SetRecordField(3, record.data(), &age);
        return w.calls.Modify(w.table, record);
    }

    std::size_t WritersWaiting() { return engine_->Handles().WritersWaiting(); }
};

TEST_F(ConcurrentWritersTest, EveryPointUpdateOfManyClientsIsKept)
{
    constexpr int kWriters = 8;
    constexpr int kRounds = 12;
    auto setup = Connect(true);
    // Record 1 is everyone's; records 2.. are one writer's each.
    for (int n = 0; n <= kWriters; ++n)
        ASSERT_EQ(setup->calls.Insert(setup->table,
                                      Person(*people_, 0, "P" + std::to_string(n), "Oslo", 0)),
                  0);

    std::vector<std::unique_ptr<Writer>> writers;
    for (int n = 0; n < kWriters; ++n)
        writers.push_back(Connect());
    std::atomic<int> failures{0};
    std::atomic<TskResult> firstFailure{0};
    std::vector<std::thread> threads;
    for (int n = 0; n < kWriters; ++n)
        threads.emplace_back([&, n] {
            for (int round = 0; round < kRounds; ++round)
                for (std::uint32_t id : {1u, static_cast<std::uint32_t>(n + 2)})
                    if (TskResult rc = RaiseAge(*writers[n], id); rc != 0) {
                        TskResult none = 0;
                        firstFailure.compare_exchange_strong(none, rc);
                        ++failures;
                    }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0) << "first failure: " << firstFailure.load();

    std::map<std::uint32_t, int> ages;
    Bytes record;
    ASSERT_EQ(setup->calls.Simple(sknmCursorSetToBegin, setup->table.cursor), 0);
    while (setup->calls.Read(sknmRecordGetNext, setup->table, record) == 0)
        ages[IdOf(*people_, record)] = AgeOf(*people_, record);
    std::map<std::uint32_t, int> expected{{1u, kWriters * kRounds}};
    for (int n = 0; n < kWriters; ++n)
        expected[static_cast<std::uint32_t>(n + 2)] = kRounds;
    EXPECT_EQ(ages, expected);
    ExpectIntact();
}

TEST_F(ConcurrentWritersTest, WaitingWritersGoInTurnOnceTheHolderCommits)
{
    auto holder = Connect(true);
    auto first = Connect();
    auto late = Connect();
    auto second = Connect();

    ASSERT_EQ(holder->calls.Transaction(holder->db, true), 0);
    ASSERT_EQ(holder->calls.Insert(holder->table, Person(*people_, 0, "Holder", "Oslo", 1)), 0);
    auto insert = [](Writer &w, const std::string &name, std::int32_t timeout) {
        return std::async(std::launch::async, [&w, name, timeout] {
            const Bytes record = Person(*w.table.dict, 0, name, "Oslo", 1);
            return w.calls
                .Raw(sknmRecordInsert,
                     BodyOf(TskRecordInsertRequest{w.table.cursor, 0, 0, TskByteView(record)}),
                     timeout)
                .error;
        });
    };
    auto firstDone = insert(*first, "First", 30000);
    ASSERT_TRUE(WaitFor([&] { return WritersWaiting() == 1; }, 20s));
    // A writer whose time runs out while the holder still writes is told the record (the
    // file) is locked, and leaves the others' turns as they were.
    auto lateDone = insert(*late, "Late", 1000);
    EXPECT_EQ(lateDone.get(), kRecordLocked);
    EXPECT_EQ(WritersWaiting(), 1u);
    auto secondDone = insert(*second, "Second", 30000);
    ASSERT_TRUE(WaitFor([&] { return WritersWaiting() == 2; }, 20s));
    EXPECT_EQ(firstDone.wait_for(0s), std::future_status::timeout);

    ASSERT_EQ(holder->calls.Transaction(holder->db, false, true), 0);
    EXPECT_EQ(firstDone.get(), 0);
    EXPECT_EQ(secondDone.get(), 0);
    EXPECT_EQ(WritersWaiting(), 0u);

    // By Id: the order in which the records were written.
    std::vector<std::string> names;
    Bytes record;
    ASSERT_EQ(holder->calls.Simple(sknmCursorSetToBegin, holder->table.cursor), 0);
    while (holder->calls.Read(sknmRecordGetNext, holder->table, record) == 0)
        names.push_back(NameOf(*people_, record));
    EXPECT_EQ(names, (std::vector<std::string>{"Holder", "First", "Second"}));
}

// Writers that wait while another holds the turn go together once it commits, in one
// transaction: one whose record is refused (an Id already taken) is refused alone, and the
// others' records are kept.
TEST_F(ConcurrentWritersTest, AWriteRefusedInAGroupTakesNoOtherWithIt)
{
    auto holder = Connect(true);
    ASSERT_EQ(holder->calls.Insert(holder->table, Person(*people_, 0, "Taken", "Oslo", 1)), 0);
    std::vector<std::unique_ptr<Writer>> writers;
    for (int n = 0; n < 4; ++n)
        writers.push_back(Connect());

    ASSERT_EQ(holder->calls.Transaction(holder->db, true), 0);
    ASSERT_EQ(holder->calls.Insert(holder->table, Person(*people_, 0, "Holder", "Oslo", 1)), 0);
    // Ids 1 and 2 are Taken's and Holder's; 0 lets the server number the record.
    const std::vector<std::pair<std::uint32_t, std::string>> records{
        {0, "Ann"}, {1, "Again"}, {0, "Cid"}, {2, "Again"}};
    std::vector<std::future<TskResult>> done;
    for (std::size_t n = 0; n < records.size(); ++n) {
        done.push_back(std::async(std::launch::async, [&w = *writers[n], r = records[n]] {
            const Bytes record = Person(*w.table.dict, r.first, r.second, "Bergen", 2);
            return w.calls
                .Raw(sknmRecordInsert,
                     BodyOf(TskRecordInsertRequest{w.table.cursor, 0, 0, TskByteView(record)}),
                     30000)
                .error;
        }));
        ASSERT_TRUE(WaitFor([&] { return WritersWaiting() == n + 1; }, 20s));
    }
    ASSERT_EQ(holder->calls.Transaction(holder->db, false, true), 0);
    std::vector<TskResult> results;
    for (auto &d : done)
        results.push_back(d.get());
    EXPECT_EQ(results, (std::vector<TskResult>{0, sk2server::kKeyViolation, 0,
                                               sk2server::kKeyViolation}));

    std::vector<std::string> kept;
    Bytes record;
    ASSERT_EQ(holder->calls.Simple(sknmCursorSetToBegin, holder->table.cursor), 0);
    while (holder->calls.Read(sknmRecordGetNext, holder->table, record) == 0)
        kept.push_back(NameOf(*people_, record));
    EXPECT_EQ(kept, (std::vector<std::string>{"Taken", "Holder", "Ann", "Cid"}));
    ExpectIntact();
}

} // namespace
} // namespace sk2test
