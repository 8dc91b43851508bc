// The server's log lines: where they go by default, how text from a peer is shown in them, and a
// bound on how often lines of one kind are written.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace sk2server {

// Writes Line to standard error with a time stamp; lines of several threads never interleave.
void LogToStderr(const std::string &line);

// Text from a peer (a user name, in the client's code page) as it may appear in a log line:
// between single quotes, printable characters as UTF-8, and everything that could end the line
// or steer a terminal (control characters, DEL, the C1 range, the quote and the backslash)
// written as a \xNN or \\ escape.
std::string Quoted(std::string_view ansi);

// Lets through at most Burst lines of one key (an address, a user) per Window and counts the
// rest, so that a peer that repeats a failure cannot flood the log. Keys beyond MaxKeys push
// out the one seen longest ago.
class LogLimiter {
public:
    using Clock = std::chrono::steady_clock;

    explicit LogLimiter(int burst = 5, std::chrono::seconds window = std::chrono::seconds(60),
                        std::size_t maxKeys = 1024)
        : burst_(burst), window_(window), maxKeys_(maxKeys)
    {
    }

    // True when a line of Key may be written now. Suppressed then holds how many lines of the
    // key were held back since the last one written (to be mentioned in it).
    bool Allow(const std::string &key, Clock::time_point now, std::uint64_t &suppressed);

    // The same, with the count of held-back lines appended to Line (" (N more like it not
    // logged)"); False when the line is to be held back.
    bool Allow(const std::string &key, Clock::time_point now, std::string &line);

private:
    struct Entry {
        Clock::time_point windowStart;
        Clock::time_point lastSeen;
        int written = 0;
        std::uint64_t suppressed = 0;
    };

    int burst_;
    std::chrono::seconds window_;
    std::size_t maxKeys_;
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

} // namespace sk2server
