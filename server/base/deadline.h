// The point in time by which a waiting request must give up, so that its reply still reaches the
// client before the client's own wait ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace sk2server {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    // No limit: the wait ends only when the awaited thing happens.
    static Deadline Never() { return Deadline(); }
    // Gives up at once when the thing is not available now.
    static Deadline Now() { return Deadline(Clock::now()); }
    static Deadline In(std::chrono::milliseconds span) { return Deadline(Clock::now() + span); }
    static Deadline At(Clock::time_point at) { return Deadline(at); }

    // The deadline of a request with the client's time-out in milliseconds: 0 means no limit; the
    // client waits time-out + 500 ms for the reply, so a server-side wait ends margin ms before
    // the time-out (and never before now).
    static Deadline ForRequest(std::int32_t timeoutMs, std::int32_t marginMs = 250)
    {
        if (timeoutMs <= 0)
            return Never();
        std::int32_t span = timeoutMs > marginMs ? timeoutMs - marginMs : 0;
        return In(std::chrono::milliseconds(span));
    }

    bool IsNever() const { return !at_.has_value(); }
    Clock::time_point At() const { return at_.value_or(Clock::time_point::max()); }
    bool Expired() const { return at_.has_value() && Clock::now() >= *at_; }

private:
    Deadline() = default;
    explicit Deadline(Clock::time_point at) : at_(at) {}

    std::optional<Clock::time_point> at_;
};

} // namespace sk2server
