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

std::string pairKey(const std::string &address, const std::string &foldedName)
{
    std::string key = address;
    key += '\0';
    key += foldedName;
    return key;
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

std::chrono::milliseconds LoginThrottle::delayOf(const Record *record, int freeFailures) const
{
    if (record == nullptr || record->failures <= freeFailures)
        return std::chrono::milliseconds(0);
    int doublings = std::min(record->failures - freeFailures - 1, 16);
    auto delay = settings_.firstDelay * (std::int64_t{1} << doublings);
    return std::min(delay, settings_.maxDelay);
}

std::chrono::milliseconds LoginThrottle::DelayFor(const std::string &address, std::string_view user,
                                                  Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Record *fromAddress = find(addresses_, address, now);
    auto delay = delayOf(fromAddress, settings_.freeAddressFailures);
    if (user.empty())
        return delay;
    const std::string name = foldName(user);
    delay =
        std::max(delay, delayOf(find(pairs_, pairKey(address, name), now), settings_.freeFailures));
    // The user's failures from everywhere hold back only an address that has failed itself.
    if (fromAddress != nullptr)
        delay = std::max(delay, delayOf(find(users_, name, now), settings_.freeFailures));
    return delay;
}

void LoginThrottle::Failed(const std::string &address, std::string_view user, bool known,
                           Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    add(addresses_, address, now);
    if (known && !user.empty()) {
        const std::string name = foldName(user);
        add(users_, name, now);
        add(pairs_, pairKey(address, name), now);
    }
}

int LoginThrottle::FailuresOf(const std::string &address, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Record *record = find(addresses_, address, now);
    return record ? record->failures : 0;
}

} // namespace sk2server
