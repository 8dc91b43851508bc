// Byte runs for tests of stored and transferred data: long runs that differ at every offset,
// so that a byte moved, lost or repeated anywhere shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quvaro_test {

// Size bytes of a xorshift run; each seed gives another run.
inline std::vector<std::uint8_t> Pattern(std::size_t size, std::uint32_t seed)
{
    std::vector<std::uint8_t> b(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::uint8_t &v : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = static_cast<std::uint8_t>(x);
    }
    return b;
}

} // namespace quvaro_test
