// Fields of record images set and read as a client's record buffer holds them: short strings
// (a length byte, then the characters) and BLOB numbers (two little-endian 32-bit words).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sklldict.h"
#include "skmsgcat.h"

namespace quvaro_test {

inline void SetShortString(const TskDataDictionary &d, std::vector<std::uint8_t> &record,
                           std::int32_t field, const std::string &text)
{
    // The whole field is built zero-filled and then set in one call. For example, "abc" in a
    // 6-byte field gives 03 'a' 'b' 'c' 00 00. Text must fit in FieldLength(field) - 1 bytes and
    // in a single length byte.
    std::vector<std::uint8_t> s(d.FieldLength(field), 0);
    s[0] = static_cast<std::uint8_t>(text.size());
    std::memcpy(s.data() + 1, text.data(), text.size());
    d.SetRecordField(field, record.data(), s.data());
}

inline std::vector<std::uint8_t> BlobNumberBytes(const TskBlobNumber &n)
{
    // Word 0 comes first, each word least significant byte first: Words {0x11223344, 5} gives 44
    // 33 22 11 05 00 00 00, whatever the host byte order.
    std::vector<std::uint8_t> b(8);
    for (int w = 0; w < 2; ++w)
        for (int i = 0; i < 4; ++i)
            b[static_cast<std::size_t>(4 * w + i)] =
                static_cast<std::uint8_t>(n.Words[w] >> (8 * i));
    return b;
}

inline void SetBlobNumber(const TskDataDictionary &d, std::vector<std::uint8_t> &record,
                          std::int32_t field, const TskBlobNumber &n)
{
    // The temporary vector lives until the end of the full expression, so its data pointer stays
    // valid while SetRecordField copies from it.
    d.SetRecordField(field, record.data(), BlobNumberBytes(n).data());
}

inline TskBlobNumber BlobNumberAt(const TskDataDictionary &d,
                                  const std::vector<std::uint8_t> &record, std::int32_t field)
{
    // Reads the field straight from the record at its offset and undoes BlobNumberBytes byte by
    // byte, independent of the host byte order.
    const std::uint8_t *p = record.data() + d.FieldOffset(field);
    TskBlobNumber n;
    for (int w = 0; w < 2; ++w)
        n.Words[w] = static_cast<std::uint32_t>(p[4 * w]) |
                     static_cast<std::uint32_t>(p[4 * w + 1]) << 8 |
                     static_cast<std::uint32_t>(p[4 * w + 2]) << 16 |
                     static_cast<std::uint32_t>(p[4 * w + 3]) << 24;
    return n;
}

} // namespace quvaro_test
