// The server's log lines.
#include "base/log.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "win/CodePage.h"

namespace sk2server {

void LogToStderr(const std::string &line)
{
    // The time stamp is formatted before the lock is taken, so the mutex covers only the write and
    // flush; localtime_r fills the local struct instead of a shared static one.
    static std::mutex mutex;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::lock_guard<std::mutex> lock(mutex);
    std::fprintf(stderr, "%s sk2server: %s\n", stamp, line.c_str());
    std::fflush(stderr);
}

// Each byte is judged by the character it stands for in the client's code page, not by its byte
// value: for example a newline becomes \x0A, a quote becomes \', and a byte whose character is a
// printable letter above ASCII is written as its UTF-8 form.
std::string Quoted(std::string_view ansi)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out = "'";
    for (char c : ansi) {
        auto byte = static_cast<unsigned char>(c);
        char16_t wide = AnsiCharToWide(byte);
        // The C1 test uses the wide value, so a byte from 0x80 to 0x9F that the code page maps to
        // a printable character is not escaped.
        bool control = wide < 0x20 || (wide >= 0x7F && wide < 0xA0);
        if (c == '\'' || c == '\\') {
            out += '\\';
            out += c;
        } else if (control) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else if (byte < 0x80) {
            out += c;
        } else {
            out += AnsiToUtf8(std::string_view(&c, 1));
        }
    }
    out += '\'';
    return out;
}

// The window is fixed, not sliding: it starts at the first line after the last reset. With burst 5
// and 60 s, a sixth line inside the minute returns false and adds to suppressed; the first line
// allowed after the window reports the count and clears it.
bool LogLimiter::Allow(const std::string &key, Clock::time_point now, std::uint64_t &suppressed)
{
    std::lock_guard<std::mutex> lock(mutex_);
    suppressed = 0;
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        // A new key in a full map evicts the entry with the oldest lastSeen; the linear scan is
        // bounded by maxKeys_.
        if (entries_.size() >= maxKeys_) {
            auto oldest = std::min_element(
                entries_.begin(), entries_.end(),
                [](const auto &a, const auto &b) { return a.second.lastSeen < b.second.lastSeen; });
            entries_.erase(oldest);
        }
        it = entries_.emplace(key, Entry{now, now, 0, 0}).first;
    }
    Entry &e = it->second;
    e.lastSeen = now;
    if (now - e.windowStart >= window_) {
        e.windowStart = now;
        e.written = 0;
    }
    if (e.written >= burst_) {
        ++e.suppressed;
        return false;
    }
    ++e.written;
    suppressed = e.suppressed;
    e.suppressed = 0;
    return true;
}

bool LogLimiter::Allow(const std::string &key, Clock::time_point now, std::string &line)
{
    std::uint64_t suppressed = 0;
    if (!Allow(key, now, suppressed))
        return false;
    // Nothing is appended when no line was held back.
    if (suppressed > 0)
        line += " (" + std::to_string(suppressed) + " more like it not logged)";
    return true;
}

} // namespace sk2server
