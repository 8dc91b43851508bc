// Filter expression images that the parser would never write: many tests sharing one field
// name and one literal, as a peer that writes its own images may send them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/LittleEndian.h"
#include "vcl/FilterExpr.h"

namespace sk2test {

// Count tests "Field (number FieldNo) contains Needle", joined by OR so that every one of them
// is made on a record that none matches; each names the one field name and the one literal.
// 54 bytes a test: 800 of them and a needle of 20 000 characters fill 63 KB.
inline std::vector<std::uint8_t> ManyContains(std::size_t count, const std::string &field,
                                              std::uint16_t fieldNo, const std::string &needle)
{
    const std::size_t nodeBytes = count * (16 + 12 + 14) + (count - 1) * 12;
    const std::size_t needleAt = field.size() + 1;
    const std::size_t total = FilterExprHeaderSize + nodeBytes + needleAt + needle.size() + 1;
    std::vector<std::uint8_t> out;
    AppendLE(out, FilterExprVersion, 2);
    AppendLE(out, total, 2);
    AppendLE(out, count * 3 + count - 1, 2);
    AppendLE(out, FilterExprHeaderSize, 2);
    AppendLE(out, FilterExprHeaderSize + nodeBytes, 2);
    std::size_t at = 0; // the next node's offset
    for (std::size_t i = 0; i < count; ++i) {
        const bool last = i + 1 == count;
        const std::size_t compare = last ? at : at + 12;
        if (!last) {
            AppendLE(out, fncBinary, 4);
            AppendLE(out, fopOr, 4);
            AppendLE(out, compare, 2);
            AppendLE(out, compare + 16 + 12 + 14, 2); // the next test, or the next OR
        }
        AppendLE(out, fncCompare, 4);
        AppendLE(out, fopContains, 4);
        AppendLE(out, 0, 2); // case-sensitive
        AppendLE(out, 0, 2); // whole values
        AppendLE(out, compare + 16, 2);
        AppendLE(out, compare + 16 + 12, 2);
        AppendLE(out, fncField, 4);
        AppendLE(out, 0, 4);
        AppendLE(out, fieldNo, 2);
        AppendLE(out, 0, 2);
        AppendLE(out, fncConstant, 4);
        AppendLE(out, 0, 4);
        AppendLE(out, fltString, 2);
        AppendLE(out, needle.size() + 1, 2);
        AppendLE(out, needleAt, 2);
        at = compare + 16 + 12 + 14;
    }
    out.insert(out.end(), field.begin(), field.end());
    out.push_back(0);
    out.insert(out.end(), needle.begin(), needle.end());
    out.push_back(0);
    return out;
}

} // namespace sk2test
