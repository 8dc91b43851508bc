// The resident set of this process, as the benchmarks that show their memory staying flat
// sample it.
#pragma once

#include <fstream>
#include <string>

namespace bench {

// In MiB; 0 when the system does not say.
inline double ResidentMiB()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            double kb = 0;
            status >> kb;
            return kb / 1024;
        }
        std::getline(status, key);
    }
    return 0;
}

} // namespace bench
