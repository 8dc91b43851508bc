// The writer gate of one database file: writers get their turns in the order they came, and
// commits written while a flush is under way share the next flush, none of them reported durable
// before a flush that began after it was written has ended.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "base/result_codes.h"
#include "store/sqlite_db.h"
#include "store/writer_gate.h"
#include "wait_for.h"

namespace sk2test {
namespace {

using quvaro_test::WaitFor;
using sk2server::Deadline;
using sk2server::WriterGate;
using namespace std::chrono_literals;

TEST(WriterGateTest, TurnsGoInTheOrderTheWritersCame)
{
    WriterGate gate;
    ASSERT_TRUE(gate.Enter(Deadline::Never()));
    std::mutex mutex;
    std::vector<int> order;
    auto writer = [&](int n) {
        return std::async(std::launch::async, [&, n] {
            if (!gate.Enter(Deadline::In(60s)))
                return false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                order.push_back(n);
            }
            gate.Leave();
            return true;
        });
    };
    auto first = writer(1);
    ASSERT_TRUE(WaitFor([&] { return gate.Waiting() == 1; }));
    auto second = writer(2);
    ASSERT_TRUE(WaitFor([&] { return gate.Waiting() == 2; }));
    // One whose deadline has passed gives up and leaves the others' places as they were.
    EXPECT_FALSE(gate.Enter(Deadline::Now()));
    EXPECT_EQ(gate.Waiting(), 2u);

    gate.Leave();
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(gate.Waiting(), 0u);
}

TEST(WriterGateTest, CommitsWrittenDuringAFlushShareTheNextOne)
{
    WriterGate gate;
    std::atomic<int> flushes{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> firstFlushing{false};

    // The first commit's flush is held until two more commits have been written.
    const std::uint64_t one = gate.Written();
    auto first = std::async(std::launch::async, [&] {
        return gate.Durable(one, [&] {
            ++flushes;
            firstFlushing = true;
            released.wait();
            return SQLITE_OK;
        });
    });
    ASSERT_TRUE(WaitFor([&] { return firstFlushing.load(); }));
    const std::uint64_t two = gate.Written();
    const std::uint64_t three = gate.Written();
    auto flushOnce = [&] {
        ++flushes;
        return SQLITE_OK;
    };
    auto second = std::async(std::launch::async, [&] { return gate.Durable(two, flushOnce); });
    auto third = std::async(std::launch::async, [&] { return gate.Durable(three, flushOnce); });
    // Neither is durable while the flush under way, begun before they were written, lasts.
    EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(third.wait_for(0s), std::future_status::timeout);

    release.set_value();
    EXPECT_EQ(first.get(), SQLITE_OK);
    EXPECT_EQ(second.get(), SQLITE_OK);
    EXPECT_EQ(third.get(), SQLITE_OK);
    EXPECT_EQ(flushes.load(), 2);
    // A commit already covered needs no flush at all.
    EXPECT_EQ(gate.Durable(one, flushOnce), SQLITE_OK);
    EXPECT_EQ(flushes.load(), 2);
}

TEST(WriterGateTest, AFailedFlushIsReportedAndTheNextCommitFlushesAgain)
{
    WriterGate gate;
    const std::uint64_t one = gate.Written();
    EXPECT_EQ(gate.Durable(one, [] { return SQLITE_IOERR_FSYNC; }), SQLITE_IOERR_FSYNC);
    int flushes = 0;
    EXPECT_EQ(gate.Durable(one,
                           [&] {
                               ++flushes;
                               return SQLITE_OK;
                           }),
              SQLITE_OK);
    EXPECT_EQ(flushes, 1);
}

// Single writes that wait while one of them leads go with it, in the order they came; one whose
// deadline passes before a group takes it leaves without being written; the next to come once a
// group is taken leads the next group, and a leader that cannot get the turn hands it on.
TEST(WriterGateTest, WritesThatWaitGoTogetherBehindOneLeader)
{
    using sk2server::WriteGroup;
    WriteGroup group;
    sk2server::SqlConnection none;
    std::vector<int> written;
    auto member = [&](int n) {
        return std::make_unique<WriteGroup::Member>([&written, n](sk2server::SqlConnection &) {
            written.push_back(n);
            return n == 3 ? sk2server::kKeyViolation : sk2server::kOk;
        });
    };
    auto join = [&](WriteGroup::Member &m, Deadline deadline) {
        return std::async(std::launch::async, [&group, &m, deadline] {
            return group.Join(m, deadline);
        });
    };
    auto leader = member(1);
    ASSERT_EQ(group.Join(*leader, Deadline::Never()), WriteGroup::Role::Lead);
    auto two = member(2), three = member(3), late = member(9);
    auto twoJoined = join(*two, Deadline::In(60s));
    ASSERT_TRUE(WaitFor([&] { return group.Waiting() == 1; }));
    auto threeJoined = join(*three, Deadline::In(60s));
    ASSERT_TRUE(WaitFor([&] { return group.Waiting() == 2; }));
    EXPECT_EQ(group.Join(*late, Deadline::In(20ms)), WriteGroup::Role::TimedOut);
    EXPECT_EQ(group.Waiting(), 2u);

    const std::vector<WriteGroup::Member *> members = group.Take(*leader);
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(group.Waiting(), 0u);
    // One that comes while the group is written leads the next group.
    auto next = member(4);
    EXPECT_EQ(group.Join(*next, Deadline::In(60s)), WriteGroup::Role::Lead);
    for (WriteGroup::Member *m : members)
        m->result = m->Write(none);
    EXPECT_EQ(twoJoined.wait_for(0s), std::future_status::timeout);
    group.Finish(members);
    EXPECT_EQ(twoJoined.get(), WriteGroup::Role::Done);
    EXPECT_EQ(threeJoined.get(), WriteGroup::Role::Done);
    EXPECT_EQ(written, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(two->result, sk2server::kOk);
    EXPECT_EQ(three->result, sk2server::kKeyViolation);

    // A leader that cannot get the turn leaves; the one behind it leads instead.
    auto after = member(5);
    auto afterJoined = join(*after, Deadline::In(60s));
    ASSERT_TRUE(WaitFor([&] { return group.Waiting() == 1; }));
    group.Leave(*next);
    EXPECT_EQ(afterJoined.get(), WriteGroup::Role::Lead);
    EXPECT_EQ(group.Take(*after).size(), 1u);
    EXPECT_EQ(group.Waiting(), 0u);
}

} // namespace
} // namespace sk2test
