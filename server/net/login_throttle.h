// Slows password guessing: failed logins make the next attempts from the same address, and from
// that address as the same user, wait before they are answered, longer the more failures there
// were lately. Failures for a user from every address together also count, but only against an
// address that has failed lately itself: a guesser elsewhere never holds the real user back.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace sk2server {

struct LoginThrottleSettings {
    // Failures of one user (from one address, or lately from everywhere) that cost nothing: a
    // user who mistypes a password a few times is not slowed.
    int freeFailures = 3;
    // The wait after the first failure beyond those; it doubles with each further one.
    std::chrono::milliseconds firstDelay{250};
    // The longest wait, well below the time a client gives its login (10 s by default).
    std::chrono::milliseconds maxDelay{4000};
    // Failures are forgotten after this long without a new one.
    std::chrono::seconds forgetAfter{900};
    // Addresses, users and pairs of them tracked at most (each kind on its own); beyond it the
    // one quiet for longest is dropped.
    std::size_t maxKeys = 4096;
    // Failures from one address, whatever the users, that cost nothing: several people behind
    // one address may each mistype now and then.
    int freeAddressFailures = 10;
};

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit LoginThrottle(LoginThrottleSettings settings = {}) : settings_(settings) {}

    // How long an attach of User (as the client sent it; empty for none) from Address (the
    // peer's host address, without port) waits before it is answered.
    std::chrono::milliseconds DelayFor(const std::string &address, std::string_view user,
                                       Clock::time_point now);
    // A login from Address as User was refused (wrong password or unknown user). Users (alone
    // and with the address) count only when Known: names that exist nowhere must not fill the
    // tables.
    void Failed(const std::string &address, std::string_view user, bool known,
                Clock::time_point now);

    // Failures recorded for Address within the forgetting time (tests and log lines).
    int FailuresOf(const std::string &address, Clock::time_point now);

private:
    struct Record {
        int failures = 0;
        Clock::time_point last;
    };

    std::chrono::milliseconds delayOf(const Record *record, int freeFailures) const;
    Record *find(std::map<std::string, Record> &map, const std::string &key, Clock::time_point now);
    void add(std::map<std::string, Record> &map, const std::string &key, Clock::time_point now);

    LoginThrottleSettings settings_;
    std::mutex mutex_;
    std::map<std::string, Record> addresses_;
    std::map<std::string, Record> users_; // upper-cased ('a' to 'z'), as names compare
    std::map<std::string, Record> pairs_; // address, a NUL, the upper-cased user
};

// The host part of a peer address text "a.b.c.d:port".
std::string HostOf(std::string_view peerAddress);

} // namespace sk2server
