// Little-endian integers in byte buffers, as the wire, the files and the record images hold
// them. The caller has checked the bounds: bytes from outside are read through ByteReader,
// which checks them itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The Bytes (at most 8) at P as an unsigned number, least significant byte first.
inline std::uint64_t LoadLE(const std::uint8_t *p, std::size_t bytes)
{
    std::uint64_t value = 0;
    for (std::size_t i = bytes; i-- > 0;)
        value = (value << 8) | p[i];
    return value;
}

// The low Bytes (at most 8) of Value at P, least significant byte first.
inline void StoreLE(std::uint8_t *p, std::uint64_t value, std::size_t bytes)
{
    for (std::size_t i = 0; i < bytes; ++i, value >>= 8)
        p[i] = static_cast<std::uint8_t>(value);
}

// The same, added at the end of Out.
inline void AppendLE(std::vector<std::uint8_t> &out, std::uint64_t value, std::size_t bytes)
{
    for (std::size_t i = 0; i < bytes; ++i, value >>= 8)
        out.push_back(static_cast<std::uint8_t>(value));
}

inline std::uint16_t LoadLE16(const std::uint8_t *p)
{
    return static_cast<std::uint16_t>(LoadLE(p, 2));
}

inline std::uint32_t LoadLE32(const std::uint8_t *p)
{
    return static_cast<std::uint32_t>(LoadLE(p, 4));
}

inline std::uint64_t LoadLE64(const std::uint8_t *p)
{
    return LoadLE(p, 8);
}

inline void StoreLE16(std::uint8_t *p, std::uint16_t value)
{
    StoreLE(p, value, 2);
}

inline void StoreLE32(std::uint8_t *p, std::uint32_t value)
{
    StoreLE(p, value, 4);
}

inline void StoreLE64(std::uint8_t *p, std::uint64_t value)
{
    StoreLE(p, value, 8);
}
