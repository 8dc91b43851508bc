// Waits after failed logins, and the turns of names and of the server that are guessed at.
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
                                           const std::string &key, Clock::time_point now,
                                           Clock::duration keep)
{
    auto it = map.find(key);
    if (it == map.end())
        return nullptr;
    if (now - it->second.last >= keep) {
        map.erase(it);
        return nullptr;
    }
    return &it->second;
}

LoginThrottle::Record &LoginThrottle::touch(std::map<std::string, Record> &map,
                                            const std::string &key, Clock::time_point now,
                                            Clock::duration keep)
{
    Record *record = find(map, key, now, keep);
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
    record->last = now;
    return *record;
}

std::chrono::milliseconds LoginThrottle::delayOf(const Record *record, int freeFailures) const
{
    if (record == nullptr || record->failures <= freeFailures)
        return std::chrono::milliseconds(0);
    int doublings = std::min(record->failures - freeFailures - 1, 16);
    auto delay = settings_.firstDelay * (std::int64_t{1} << doublings);
    return std::min(delay, settings_.maxDelay);
}

int LoginThrottle::serverFailures(Clock::time_point now)
{
    const auto since = now - windowStart_;
    if (since >= settings_.serverWindow) {
        previousWindowFailures_ = since < 2 * settings_.serverWindow ? windowFailures_ : 0;
        windowFailures_ = 0;
        windowStart_ = now;
    }
    return windowFailures_ + previousWindowFailures_;
}

LoginThrottle::Admission LoginThrottle::Admit(const std::string &address, std::string_view user,
                                              Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Every name alike, whether a user of that name exists or not: the waits must not tell.
    const std::string name = foldName(user);
    const std::string pair = pairKey(address, name);
    auto delay = delayOf(find(pairs_, pair, now, settings_.forgetAfter), settings_.freeFailures);
    // Where the user logged in before, only their own mistakes there hold them back: a guesser
    // elsewhere, or behind the same address, never does.
    if (find(trusted_, pair, now, settings_.trustFor) != nullptr)
        return Admission{delay, false};
    delay = std::max(delay, delayOf(find(addresses_, address, now, settings_.forgetAfter),
                                    settings_.freeAddressFailures));

    // A name guessed at (from any number of addresses), and a server guessed at as a whole,
    // answer in turns. A turn too far off is refused rather than queued, so that the queue, and
    // the waits of those in it, stay within the longest wait.
    Record *named = find(names_, name, now, settings_.forgetAfter);
    const bool nameTurns = named != nullptr && named->failures > settings_.freeFailures;
    const bool serverTurns = serverFailures(now) > settings_.freeServerFailures;
    Clock::time_point turn = now;
    if (nameTurns)
        turn = std::max(turn, named->nextTurn);
    if (serverTurns)
        turn = std::max(turn, serverNextTurn_);
    if (turn - now > settings_.maxDelay)
        return Admission{std::chrono::milliseconds(0), true};
    if (nameTurns)
        named->nextTurn = turn + settings_.nameTurn;
    if (serverTurns)
        serverNextTurn_ = turn + settings_.serverTurn;
    return Admission{std::max(delay, std::chrono::ceil<std::chrono::milliseconds>(turn - now)),
                     false};
}

void LoginThrottle::Failed(const std::string &address, std::string_view user, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string name = foldName(user);
    ++touch(addresses_, address, now, settings_.forgetAfter).failures;
    ++touch(names_, name, now, settings_.forgetAfter).failures;
    ++touch(pairs_, pairKey(address, name), now, settings_.forgetAfter).failures;
    serverFailures(now);
    ++windowFailures_;
}

void LoginThrottle::Succeeded(const std::string &address, std::string_view user,
                              Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string pair = pairKey(address, foldName(user));
    touch(trusted_, pair, now, settings_.trustFor);
    // The mistakes that came before are the user's own, and over.
    pairs_.erase(pair);
}

int LoginThrottle::FailuresOf(const std::string &address, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Record *record = find(addresses_, address, now, settings_.forgetAfter);
    return record ? record->failures : 0;
}

std::size_t LoginThrottle::Tracked()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return addresses_.size() + names_.size() + pairs_.size() + trusted_.size();
}

} // namespace sk2server
