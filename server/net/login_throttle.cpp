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

// The trusted pairs are kept by name first, so that a name's addresses lie together.
std::string trustKey(const std::string &address, const std::string &foldedName)
{
    std::string key = foldedName;
    key += '\0';
    key += address;
    return key;
}

std::string_view nameOfTrustKey(const std::string &key)
{
    return std::string_view(key).substr(0, key.find('\0'));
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

void LoginThrottle::trust(const std::string &key, Clock::time_point now)
{
    Record *record = find(trusted_, key, now, settings_.trustFor);
    if (record == nullptr && trusted_.size() >= settings_.maxKeys) {
        // The table is full: the quietest address goes of the name that holds the most, the
        // newcomer's own name counted with the newcomer (and taken first on a tie). A name that
        // logs in from ever more addresses thus only ever pushes out its own.
        const std::string_view own = nameOfTrustKey(key);
        auto victim = trusted_.end();
        std::size_t victimCount = 0;
        bool victimOwn = false;
        for (auto group = trusted_.begin(); group != trusted_.end();) {
            const std::string_view name = nameOfTrustKey(group->first);
            auto quietest = group;
            std::size_t count = 0;
            auto it = group;
            for (; it != trusted_.end() && nameOfTrustKey(it->first) == name; ++it, ++count)
                if (it->second.last < quietest->second.last)
                    quietest = it;
            const bool isOwn = name == own;
            if (isOwn)
                ++count;
            const bool better = victim == trusted_.end() || count > victimCount ||
                                (count == victimCount && !victimOwn &&
                                 (isOwn || quietest->second.last < victim->second.last));
            if (better) {
                victim = quietest;
                victimCount = count;
                victimOwn = isOwn;
            }
            group = it;
        }
        trusted_.erase(victim);
    }
    trusted_[key].last = now;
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
    if (find(trusted_, trustKey(address, name), now, settings_.trustFor) != nullptr)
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
    const std::string name = foldName(user);
    trust(trustKey(address, name), now);
    // The mistakes that came before are the user's own, and over.
    pairs_.erase(pairKey(address, name));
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
