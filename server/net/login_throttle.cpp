// Waits after failed logins.
#include "net/login_throttle.h"

#include <algorithm>

namespace sk2server {

namespace {

std::string foldName(std::string_view name)
{
    std::string folded(name);
    for (char &c : folded)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return folded;
}

} // namespace

std::string HostOf(std::string_view peerAddress)
{
    std::size_t colon = peerAddress.rfind(':');
    return std::string(colon == std::string_view::npos ? peerAddress
                                                       : peerAddress.substr(0, colon));
}

LoginThrottle::Record *LoginThrottle::find(std::map<std::string, Record> &map,
                                           const std::string &key, Clock::time_point now)
{
    auto it = map.find(key);
    if (it == map.end())
        return nullptr;
    if (now - it->second.last >= settings_.forgetAfter) {
        map.erase(it);
        return nullptr;
    }
    return &it->second;
}

void LoginThrottle::add(std::map<std::string, Record> &map, const std::string &key,
                        Clock::time_point now)
{
    Record *record = find(map, key, now);
    if (record == nullptr) {
        if (map.size() >= settings_.maxKeys) {
            auto quietest =
                std::min_element(map.begin(), map.end(), [](const auto &a, const auto &b) {
                    return a.second.last < b.second.last;
                });
            map.erase(quietest);
        }
        record = &map[key];
    }
    ++record->failures;
    record->last = now;
}

std::chrono::milliseconds LoginThrottle::delayOf(const Record *record, Clock::time_point) const
{
    if (record == nullptr || record->failures <= settings_.freeFailures)
        return std::chrono::milliseconds(0);
    int doublings = std::min(record->failures - settings_.freeFailures - 1, 16);
    auto delay = settings_.firstDelay * (std::int64_t{1} << doublings);
    return std::min(delay, settings_.maxDelay);
}

std::chrono::milliseconds LoginThrottle::DelayFor(const std::string &address, std::string_view user,
                                                  Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto byAddress = delayOf(find(addresses_, address, now), now);
    auto byUser = user.empty() ? std::chrono::milliseconds(0)
                               : delayOf(find(users_, foldName(user), now), now);
    return std::max(byAddress, byUser);
}

void LoginThrottle::Failed(const std::string &address, std::string_view user, bool known,
                           Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    add(addresses_, address, now);
    if (known && !user.empty())
        add(users_, foldName(user), now);
}

int LoginThrottle::FailuresOf(const std::string &address, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Record *record = find(addresses_, address, now);
    return record ? record->failures : 0;
}

} // namespace sk2server
