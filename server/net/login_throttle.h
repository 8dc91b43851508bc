// Slows password guessing: failed logins make the next attempts from the same address, and for
// the same user, wait before they are answered, longer the more failures there were lately.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace sk2server {

struct LoginThrottleSettings {
    // Failures that cost nothing: a user who mistypes a password a few times is not slowed.
    int freeFailures = 3;
    // The wait after the first failure beyond those; it doubles with each further one.
    std::chrono::milliseconds firstDelay{250};
    // The longest wait, well below the time a client gives its login (10 s by default).
    std::chrono::milliseconds maxDelay{4000};
    // Failures are forgotten after this long without a new one.
    std::chrono::seconds forgetAfter{900};
    // Addresses and users tracked at most; beyond it the one quiet for longest is dropped.
    std::size_t maxKeys = 4096;
};

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit LoginThrottle(LoginThrottleSettings settings = {}) : settings_(settings) {}

    // How long an attach of User (as the client sent it; empty for none) from Address (the
    // peer's host address, without port) waits before it is answered.
    std::chrono::milliseconds DelayFor(const std::string &address, std::string_view user,
                                       Clock::time_point now);
    // A login from Address as User was refused (wrong password or unknown user). Users count
    // only when Known: names that exist nowhere must not fill the table.
    void Failed(const std::string &address, std::string_view user, bool known,
                Clock::time_point now);

    // Failures recorded for Address within the forgetting time (tests and log lines).
    int FailuresOf(const std::string &address, Clock::time_point now);

private:
    struct Record {
        int failures = 0;
        Clock::time_point last;
    };

    std::chrono::milliseconds delayOf(const Record *record, Clock::time_point now) const;
    Record *find(std::map<std::string, Record> &map, const std::string &key, Clock::time_point now);
    void add(std::map<std::string, Record> &map, const std::string &key, Clock::time_point now);

    LoginThrottleSettings settings_;
    std::mutex mutex_;
    std::map<std::string, Record> addresses_;
    std::map<std::string, Record> users_; // upper-cased ('a' to 'z'), as names compare
};

// The host part of a peer address text "a.b.c.d:port".
std::string HostOf(std::string_view peerAddress);

} // namespace sk2server
