// Field comparison: the order of two values of each field type, and the key-part comparisons
// behind it. Shared by the client and the server (which must order keys exactly like this).
#pragma once

#include <cstdint>

#include "sklldict.h"

// How a key part is compared: Length bytes or characters, or PartialLength when that is not 0;
// Ascend False negates the result; NoCase ignores letter case.
struct TskCompareInfo {
    std::uint32_t Length = 0;
    std::uint32_t PartialLength = 0;
    bool Ascend = true;
    bool NoCase = false;
};

// Key-part comparisons. Each reads no more than its limit (PartialLength when not 0, else
// Length) allows: a short string reads its length byte and at most limit characters, a
// NUL-terminated string at most limit characters (limit UTF-16 units for a wide string).
//
// Bytes compared as unsigned over the limit.
int KeyCompareBytes(const void *key1, const void *key2, const TskCompareInfo &info);
// Length-prefixed strings: each length cut to the limit, unsigned bytes, then the lengths decide;
// with NoCase only 'a' to 'z' fold.
int KeyCompareShortStr(const void *key1, const void *key2, const TskCompareInfo &info);
// NUL-terminated strings: the difference of the first differing characters taken as unsigned
// bytes (with NoCase, 'a' to 'z' folded first).
int KeyCompareNullStr(const void *key1, const void *key2, const TskCompareInfo &info);
// The user's locale order of the ANSI texts (ignoring case with NoCase): -1, 0 or 1.
int KeyCompareAnsiShortStr(const void *key1, const void *key2, const TskCompareInfo &info);
int KeyCompareAnsiNullStr(const void *key1, const void *key2, const TskCompareInfo &info);
// The locale order of one UTF-16 unit, and of NUL-terminated UTF-16 texts: -1, 0 or 1.
int KeyCompareWideChar(const void *key1, const void *key2, const TskCompareInfo &info);
int KeyCompareWideStr(const void *key1, const void *key2, const TskCompareInfo &info);

// The order of Value1 against Value2, two values of FieldType in record format; Length is the
// field's length in bytes (bounding what the string types read). -1, 0 or 1 (any sign for
// sktNullString). Ascending; nulls are the caller's business. BLOB types raise
// EskServerException 178, unknown types EskServerException 325.
int CompareFieldValues(const void *value1, const void *value2, TskFieldType fieldType, bool noCase,
                       std::uint32_t length);
