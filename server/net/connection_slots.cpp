// Places for connections: logged in, and waiting at their login.
#include "net/connection_slots.h"

namespace sk2server {

// Called with mutex_ held. Victims are ordered by (attached, order): a connection that has not
// sent its login (false) goes before one that has, then the lowest admission order. Returns end()
// when Host has no waiting connection.
std::map<std::uint32_t, ConnectionSlots::Waiter>::iterator
ConnectionSlots::victimLocked(const std::string &host)
{
    std::string from = host;
    if (from.empty()) {
        // The address that holds the most; among equals, the one whose oldest waited longest.
        std::size_t most = 0;
        // Strict > keeps the first of equal counts in the map's key order.
        for (const auto &[h, n] : waitingPerHost_)
            if (n > most) {
                most = n;
                from = h;
            }
    }
    auto victim = waiting_.end();
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if (it->second.host != from)
            continue;
        if (victim == waiting_.end() ||
            std::make_pair(it->second.attached, it->second.order) <
                std::make_pair(victim->second.attached, victim->second.order))
            victim = it;
    }
    return victim;
}

std::vector<std::uint32_t> ConnectionSlots::Admit(std::uint32_t id, const std::string &host)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::uint32_t> evicted;
    // Removes one victim and its per-host count. False when none is found, which ends the loops
    // below.
    auto evict = [&](const std::string &from) {
        auto victim = victimLocked(from);
        if (victim == waiting_.end())
            return false;
        evicted.push_back(victim->first);
        if (--waitingPerHost_[victim->second.host] == 0)
            waitingPerHost_.erase(victim->second.host);
        waiting_.erase(victim);
        return true;
    };
    // count() comes first so that operator[] does not add a zero entry for a new host. Example:
    // with maxWaitingPerAddress 32 and 32 waiting from Host, one of them is evicted, and the
    // newcomer makes 32 again.
    while (waitingPerHost_.count(host) != 0 &&
           waitingPerHost_[host] >= limits_.maxWaitingPerAddress && evict(host)) {
    }
    // Runs after the per-address pass, whose evictions may already have made room.
    while (waiting_.size() >= limits_.maxWaiting && evict("")) {
    }
    // The newcomer is admitted even when nothing could be evicted.
    waiting_[id] = Waiter{host, nextOrder_++, false};
    ++waitingPerHost_[host];
    return evicted;
}

void ConnectionSlots::Attached(std::uint32_t id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = waiting_.find(id);
    // An id already evicted or logged in is ignored.
    if (it != waiting_.end())
        it->second.attached = true;
}

bool ConnectionSlots::HasRoomForLogin() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return loggedIn_.size() < limits_.maxLoggedIn;
}

bool ConnectionSlots::LogIn(std::uint32_t id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = waiting_.find(id);
    // Also false for a connection that was evicted.
    if (it == waiting_.end() || loggedIn_.size() >= limits_.maxLoggedIn)
        return false;
    // Entries reaching zero are erased, so every count in waitingPerHost_ stays positive.
    if (--waitingPerHost_[it->second.host] == 0)
        waitingPerHost_.erase(it->second.host);
    waiting_.erase(it);
    loggedIn_.insert(id);
    return true;
}

void ConnectionSlots::Remove(std::uint32_t id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // An id in neither set changes nothing.
    loggedIn_.erase(id);
    auto it = waiting_.find(id);
    if (it == waiting_.end())
        return;
    if (--waitingPerHost_[it->second.host] == 0)
        waitingPerHost_.erase(it->second.host);
    waiting_.erase(it);
}

std::size_t ConnectionSlots::LoggedIn() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return loggedIn_.size();
}

std::size_t ConnectionSlots::Waiting() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size();
}

std::size_t ConnectionSlots::WaitingFrom(const std::string &host) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = waitingPerHost_.find(host);
    return it == waitingPerHost_.end() ? 0 : it->second;
}

} // namespace sk2server
