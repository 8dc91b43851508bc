// Slows password guessing. Failed logins make the next attempts from the same address, and from
// that address as the same user, wait before they are answered, longer the more failures there
// were lately. A user name that fails from many addresses, and a server that sees many failures,
// answer attempts in turns: a guesser with any number of addresses gets a bounded number of
// guesses a second, while a user who logs in from an address where they logged in before waits
// only for their own mistakes. Every name is treated alike, whether a user of that name exists or
// not, so that the waits tell nobody which names exist.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace sk2server {

struct LoginThrottleSettings {
    // Failures of one user name (from one address, or lately from everywhere) that cost
    // nothing: a user who mistypes a password a few times is not slowed.
    int freeFailures = 3;
    // The wait after the first failure beyond those; it doubles with each further one.
    std::chrono::milliseconds firstDelay{250};
    // The longest wait, well below the time a client gives its login (10 s by default). A login
    // whose turn (below) would come later than this is refused at once, unheard.
    std::chrono::milliseconds maxDelay{4000};
    // Failures are forgotten after this long without a new one.
    std::chrono::seconds forgetAfter{900};
    // An address where a user logged in is trusted for that user this long after the last
    // such login (while the server runs).
    std::chrono::hours trustFor{24 * 30};
    // Addresses, names, pairs of them and trusted pairs tracked at most (each kind on its own);
    // beyond it the one quiet for longest is dropped (of the trusted pairs, the quietest of the
    // name that holds the most, so that no name's logins push out another's).
    std::size_t maxKeys = 4096;
    // Failures from one address, whatever the names, that cost nothing: several people behind
    // one address may each mistype now and then.
    int freeAddressFailures = 10;
    // Once a name has more than freeFailures failures, logins as it from addresses it has not
    // logged in from are answered one per this at most, whatever address they come from.
    std::chrono::milliseconds nameTurn{500};
    // Once the server has seen more than freeServerFailures failures within serverWindow (and
    // the one before it), such logins as any name are answered one per serverTurn at most.
    int freeServerFailures = 60;
    std::chrono::seconds serverWindow{60};
    std::chrono::milliseconds serverTurn{50};
};

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit LoginThrottle(LoginThrottleSettings settings = {}) : settings_(settings) {}

    // What becomes of an attach as User (as the client sent it; empty for none) from Address
    // (the peer's host address, without port): answered after Delay, or refused at once (its
    // turn is too far off) without its password being tried.
    struct Admission {
        std::chrono::milliseconds delay{0};
        bool refused = false;
    };
    Admission Admit(const std::string &address, std::string_view user, Clock::time_point now);
    // A login from Address as User was refused (wrong password or unknown user).
    void Failed(const std::string &address, std::string_view user, Clock::time_point now);
    // A login from Address as User succeeded: from there the user no longer waits for what
    // others do.
    void Succeeded(const std::string &address, std::string_view user, Clock::time_point now);

    // Failures recorded for Address within the forgetting time (tests and log lines).
    int FailuresOf(const std::string &address, Clock::time_point now);
    // Entries held in all tables together (tests: the memory stays bounded).
    std::size_t Tracked();

private:
    struct Record {
        int failures = 0;
        Clock::time_point last;
        // The earliest time the next login in turns as this name may be answered.
        Clock::time_point nextTurn;
    };

    std::chrono::milliseconds delayOf(const Record *record, int freeFailures) const;
    // The record of Key, unless it has been quiet for Keep or longer (then it is dropped).
    Record *find(std::map<std::string, Record> &map, const std::string &key, Clock::time_point now,
                 Clock::duration keep);
    // The record of Key, made (pushing out the quietest when the map is full) when there is
    // none; its time is set to Now.
    Record &touch(std::map<std::string, Record> &map, const std::string &key, Clock::time_point now,
                  Clock::duration keep);
    // Trusts the pair Key (trusted_'s) from Now on, making room when the table is full.
    void trust(const std::string &key, Clock::time_point now);
    // Failures of the whole server in the current window and the one before it.
    int serverFailures(Clock::time_point now);

    LoginThrottleSettings settings_;
    std::mutex mutex_;
    std::map<std::string, Record> addresses_;
    std::map<std::string, Record> names_;   // upper-cased ('a' to 'z'), as names compare
    std::map<std::string, Record> pairs_;   // address, a NUL, the upper-cased name
    // The upper-cased name, a NUL, the address: a login succeeded there (last: when).
    std::map<std::string, Record> trusted_;
    Clock::time_point windowStart_{};
    int windowFailures_ = 0;
    int previousWindowFailures_ = 0;
    Clock::time_point serverNextTurn_{};
};

// The host part of a peer address text "a.b.c.d:port".
std::string HostOf(std::string_view peerAddress);

} // namespace sk2server
