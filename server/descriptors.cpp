// Sharing out the process's descriptors.
#include "descriptors.h"

#include <algorithm>
#include <sys/resource.h>

namespace sk2server {

namespace {

// Descriptors kept for what is not a connection or a database handle: standard streams, the
// listening and discovery sockets, wake-up events, the root lock, the single-user endpoint,
// SQLite's temporary files.
constexpr std::size_t kReserve = 64;
// Descriptors a SQLite handle may cost: the file, its WAL and (once per file) the shared memory.
constexpr std::size_t kPerHandle = 3;

} // namespace

std::size_t RaiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(-1)
                                           : static_cast<std::size_t>(limit.rlim_cur);
}

DescriptorPlan PlanDescriptors(std::size_t limit, const DescriptorPlan &wanted)
{
    if (limit == 0)
        return wanted;
    const std::size_t spare = limit > kReserve ? limit - kReserve : 0;
    const std::size_t sockets = wanted.maxConnections + wanted.maxWaiting;
    if (sockets <= spare && wanted.maxSqlHandles <= (spare - sockets) / kPerHandle)
        return wanted;
    DescriptorPlan plan = wanted;
    std::size_t socketShare = std::min(sockets, spare / 2);
    if (socketShare < sockets) {
        plan.maxWaiting = std::max<std::size_t>(4, wanted.maxWaiting * socketShare / sockets);
        plan.maxConnections =
            socketShare > plan.maxWaiting ? socketShare - plan.maxWaiting : std::size_t{1};
        plan.maxWaitingPerAddress = std::min(plan.maxWaitingPerAddress, plan.maxWaiting);
        socketShare = plan.maxConnections + plan.maxWaiting;
    }
    std::size_t left = spare > socketShare ? spare - socketShare : 0;
    plan.maxSqlHandles = std::clamp<std::size_t>(left / kPerHandle, 4, wanted.maxSqlHandles);
    return plan;
}

std::string DescribePlan(std::size_t limit, const DescriptorPlan &plan,
                         const DescriptorPlan &wanted)
{
    if (plan.maxConnections == wanted.maxConnections && plan.maxWaiting == wanted.maxWaiting &&
        plan.maxSqlHandles == wanted.maxSqlHandles)
        return {};
    return "the process may open " + std::to_string(limit) + " descriptors: at most " +
           std::to_string(plan.maxConnections) + " logged-in clients, " +
           std::to_string(plan.maxWaiting) + " connections waiting at their login and " +
           std::to_string(plan.maxSqlHandles) + " database handles";
}

} // namespace sk2server
