// How the server shares out its descriptors between connections and database handles.
#include <gtest/gtest.h>

#include "descriptors.h"

using namespace sk2server;

namespace {

TEST(DescriptorPlanTest, LimitsShrinkToFitTheDescriptors)
{
    struct Case {
        std::size_t limit;
        std::size_t connections, waiting, perAddress, handles;
    };
    const Case cases[] = {
        {0, 256, 128, 32, 1024},       // unknown: as wanted
        {1048576, 256, 128, 32, 1024}, // plenty
        {4096, 256, 128, 32, 1024},    // just enough: 64 + 384 + 3 x 1024 <= 4096
        {1024, 256, 128, 32, 192},     // sockets fit, handles get the rest
        {256, 64, 32, 32, 32},         // half of what is left for sockets
        {80, 4, 4, 4, 4},              // hardly anything: still a few of each
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.limit);
        DescriptorPlan plan = PlanDescriptors(c.limit);
        EXPECT_EQ(plan.maxConnections, c.connections);
        EXPECT_EQ(plan.maxWaiting, c.waiting);
        EXPECT_EQ(plan.maxWaitingPerAddress, c.perAddress);
        EXPECT_EQ(plan.maxSqlHandles, c.handles);
        if (c.limit >= 256) {
            EXPECT_LE(64 + plan.maxConnections + plan.maxWaiting + 3 * plan.maxSqlHandles, c.limit);
        }
    }
    EXPECT_EQ(DescribePlan(1048576, PlanDescriptors(1048576)), "");
    EXPECT_NE(DescribePlan(256, PlanDescriptors(256)).find("may open 256 descriptors"),
              std::string::npos);
}

} // namespace
