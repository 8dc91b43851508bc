// The notices that keep a client waiting for a long request: how often they come for a
// request's time-out, that a request gets them for as long as it runs and not after, and that
// a quick request gets none.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "net/work_notices.h"
#include "wait_for.h"

using namespace sk2server;
using quvaro_test::WaitFor;
using std::chrono::milliseconds;

namespace {

TEST(WorkNotices, TheyComeAtLeastThriceInATimeOutAndAtMostEveryKeepAliveInterval)
{
    WorkNotices notices(5000);
    struct Case {
        std::int32_t timeout;
        milliseconds interval;
    };
    const Case cases[] = {
        {10000, milliseconds(3333)}, // the client's default time-out
        {1000, milliseconds(333)},
        {60000, milliseconds(5000)}, // a long time-out: as often as the keep-alive
        {0, milliseconds(5000)},     // no limit: the client waits anyway; a sign of life
        {-1, milliseconds(5000)},
        {30, milliseconds(50)}, // a tiny time-out is no reason for a flood
    };
    for (const Case &c : cases)
        EXPECT_EQ(notices.IntervalFor(c.timeout), c.interval) << c.timeout;
    EXPECT_EQ(WorkNotices(0).IntervalFor(0), milliseconds(50));
}

TEST(WorkNotices, ARequestIsNoticedWhileItRunsAndNotAfter)
{
    WorkNotices notices(5000);
    std::atomic<int> quick{0};
    std::atomic<int> ended{0};
    std::atomic<int> running{0};
    // A request done before its first notice is due costs nothing on the wire.
    {
        WorkNotices::Scope scope(&notices, 60000, [&] { ++quick; });
    }
    {
        WorkNotices::Scope scope(&notices, 150, [&] { ++ended; });
        ASSERT_TRUE(WaitFor([&] { return ended.load() >= 3; }));
    }
    const int endedCount = ended.load();
    // Another request noticed three times more shows that time went by after both ended.
    WorkNotices::Scope scope(&notices, 150, [&] { ++running; });
    ASSERT_TRUE(WaitFor([&] { return running.load() >= 3; }));
    EXPECT_EQ(quick.load(), 0);
    EXPECT_EQ(ended.load(), endedCount);
}

TEST(WorkNotices, ManyRequestsEachGetTheirOwn)
{
    WorkNotices notices(5000);
    constexpr int kRequests = 8;
    std::atomic<int> counts[kRequests] = {};
    std::vector<std::unique_ptr<WorkNotices::Scope>> scopes;
    for (int i = 0; i < kRequests; ++i)
        scopes.push_back(std::make_unique<WorkNotices::Scope>(&notices, 150 + 30 * i,
                                                              [&counts, i] { ++counts[i]; }));
    ASSERT_TRUE(WaitFor([&] {
        for (const auto &count : counts)
            if (count.load() < 2)
                return false;
        return true;
    }));
    // Ending them in another order than they began leaves the others noticed.
    scopes.erase(scopes.begin() + 3);
    scopes.erase(scopes.begin());
    const int before = counts[7].load();
    ASSERT_TRUE(WaitFor([&] { return counts[7].load() >= before + 2; }));
}

} // namespace
