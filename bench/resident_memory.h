// The resident set of this process, as the benchmarks that show their memory staying flat
// sample it.
#pragma once

#include <fstream>
#include <string>

namespace bench {

// The value of the line Key of /proc/self/status (in kB there), in MiB; 0 when the system does
// not say.
inline double StatusMiB(const std::string &wanted)
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == wanted) {
            double kb = 0;
            status >> kb;
            return kb / 1024;
        }
        std::getline(status, key);
    }
    return 0;
}

// In MiB; 0 when the system does not say.
inline double ResidentMiB()
{
    return StatusMiB("VmRSS:");
}

// The resident set's high-water mark since the last reset, in MiB; 0 when the system does not
// say.
inline double PeakResidentMiB()
{
    return StatusMiB("VmHWM:");
}
} // namespace bench
