// The TCP counters of the calling process's network namespace (/proc/net/netstat): inside
// tests/netns-run they count the test program's own connections and nothing else.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace quvaro_test {

// The TcpExt counter Name (for example "DelayedACKs": acknowledgements the kernel sent only
// when its delayed-acknowledgement timer ran out), or -1 when the system has none.
inline std::int64_t TcpExtCounter(const std::string &name)
{
    std::ifstream netstat("/proc/net/netstat");
    std::string names, values;
    // Pairs of lines: the counters' names, then their values, each line led by its group.
    while (std::getline(netstat, names) && std::getline(netstat, values)) {
        if (names.rfind("TcpExt:", 0) != 0)
            continue;
        std::istringstream n(names), v(values);
        std::string key, value;
        while (n >> key && v >> value)
            if (key == name)
                return std::stoll(value);
    }
    return -1;
}

} // namespace quvaro_test
