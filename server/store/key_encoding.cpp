// Index keys: raw keys and their order-preserving encoding.
#include "store/key_encoding.h"

#include <algorithm>
#include <cstring>

#include "base/result_codes.h"
#include "io/LittleEndian.h"
#include "win/CodePage.h"

namespace sk2server {

namespace {

// Writes the low Bytes bytes of V most significant first, so memcmp on the output orders as the
// unsigned values: 0x0102 gives 01 02, below 0x0201's 02 01.
void putBE(std::string &out, std::uint64_t v, int bytes)
{
    for (int i = bytes; i-- > 0;)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A string character: 00 is written as 00 FF so that the terminator 00 00 sorts below every
// character and a shorter string sorts before every longer string it begins.
void putStringByte(std::string &out, char c)
{
    // With this rule "a" encodes as 61 00 00 and "a\0" as 61 00 FF 00 00, so the shorter sorts
    // first, and "ab" gives 61 62 00 00, above both.
    out.push_back(c);
    if (c == '\0')
        out.push_back('\xFF');
}

void putTerminator(std::string &out)
{
    out.push_back('\0');
    out.push_back('\0');
}

// A code point as UTF-8, surrogate values included (their byte order is still code point order).
void putUtf8(std::string &out, char32_t c)
{
    // UTF-8 byte order follows code point order, so ANSI and wide text written here compares by
    // code point; only the one-byte form can be 00, so only it goes through the 00 FF escape.
    if (c < 0x80) {
        putStringByte(out, static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Floating-point images ordered as their values: -0 is +0, every NaN one NaN above +infinity.
std::uint64_t orderedFloatBits(std::uint64_t bits, int width)
{
    // Masks for the width: for 32 bits, sign is 0x80000000, expMask 0x7F800000 and mantissa
    // 0x7FFFFF.
    const std::uint64_t sign = std::uint64_t{1} << (width - 1);
    const std::uint64_t all = width == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
    const int mantissaBits = width == 64 ? 52 : 23;
    const std::uint64_t expMask = (all >> (mantissaBits + 1)) << mantissaBits;
    const std::uint64_t mantissa = (std::uint64_t{1} << mantissaBits) - 1;
    // Any NaN, whatever its sign or payload, becomes the positive quiet NaN (0x7FC00000 for 32
    // bits), which maps to 0xFFC00000, above +infinity's 0xFF800000.
    if ((bits & expMask) == expMask && (bits & mantissa) != 0)
        bits = expMask | (std::uint64_t{1} << (mantissaBits - 1)); // the one quiet NaN
    // A -0 (sign bit only) becomes +0 so both encode alike.
    if ((bits & ~sign) == 0)
        bits = 0;
    // Positives get the sign bit set so they sort above every negative; negatives are inverted so
    // a larger magnitude sorts lower: +1.0f (0x3F800000) becomes 0xBF800000 and -1.0f (0xBF800000)
    // becomes 0x407FFFFF.
    return (bits & sign) ? (~bits & all) : (bits | sign);
}

// The 10-byte extended value (64-bit significand with explicit integer bit, 15-bit exponent,
// sign) as 10 bytes ordered as the field comparison orders it: by sign, then exponent, then
// significand; a zero significand is +0 whatever its exponent and sign; every NaN is one NaN
// above +infinity.
void putExtended(std::string &out, const std::uint8_t *p)
{
    std::uint64_t mantissa = LoadLE(p, 8);
    std::uint16_t se = static_cast<std::uint16_t>(LoadLE(p + 8, 2));
    bool negative = (se & 0x8000) != 0;
    std::uint16_t exponent = se & 0x7FFF;
    const std::uint64_t integerBit = std::uint64_t{1} << 63;
    // An all-ones exponent with any fraction bit set is a NaN; an all-ones significand places it
    // above infinity, whose significand holds only the integer bit.
    if (exponent == 0x7FFF && (mantissa & ~integerBit) != 0) {
        negative = false;
        mantissa = ~std::uint64_t{0};
    } else if (mantissa == 0) {
        negative = false;
        exponent = 0;
    }
    std::uint16_t head = exponent;
    std::uint64_t tail = mantissa;
    // The same scheme as orderedFloatBits over 80 bits: a positive value sets the head's top bit,
    // and a negative one clears it and inverts exponent and significand so larger magnitudes sort
    // lower.
    if (negative) {
        head = static_cast<std::uint16_t>(~(head | 0x8000));
        tail = ~tail;
    } else {
        head |= 0x8000;
    }
    putBE(out, head, 2);
    putBE(out, tail, 8);
}

// The types whose key part Encode may cut to a partial length.
bool isStringType(TskFieldType t)
{
    return t == sktShortString || t == sktANSIShortString || t == sktNullString ||
           t == sktANSINullString || t == sktWideString || t == sktByteArray;
}

// Depends on the declaration order of TskFieldType: every type up to sktDateTime and those from
// sktByteArray to sktWideString are indexable, and Make refuses the rest.
bool indexableType(TskFieldType t)
{
    return t <= sktDateTime || (t >= sktByteArray && t <= sktWideString);
}

} // namespace

char32_t FoldCodePoint(char32_t c)
{
    // ASCII folds only A to Z: 'A' (0x41) becomes 'a' (0x61).
    if (c < 0x80)
        return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
    if (c < 0x100) {
        if (c == 0xB5)
            return 0x3BC; // micro sign: Greek mu
        // Latin-1 capitals 0xC0 to 0xDE move up by 0x20, except 0xD7, the multiplication sign.
        return (c >= 0xC0 && c <= 0xDE && c != 0xD7) ? c + 0x20 : c;
    }
    // Latin Extended-A mostly pairs even upper with odd lower (0x100 folds to 0x101), but 0x139 to
    // 0x148 and 0x179 to 0x17E pair odd upper with even lower (0x139 folds to 0x13A); the code
    // points listed first have their own results.
    if (c <= 0x17F) {
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149)
            return c;
        if (c == 0x178)
            return 0xFF;
        if (c == 0x17F)
            return 's';
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
            return (c & 1) ? c + 1 : c;
        return (c & 1) ? c : c + 1;
    }
    if (c >= 0x370 && c <= 0x3FF) {
        if (c == 0x386)
            return 0x3AC;
        // 0x388 to 0x38A fold to 0x3AD to 0x3AF, and 0x38E and 0x38F to 0x3CD and 0x3CE.
        if (c >= 0x388 && c <= 0x38A)
            return c + 37;
        if (c == 0x38C)
            return 0x3CC;
        if (c == 0x38E || c == 0x38F)
            return c + 63;
        if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB))
            return c + 0x20;
        if (c == 0x3C2)
            return 0x3C3; // final sigma
        return c;
    }
    if (c >= 0x400 && c <= 0x52F) {
        // Cyrillic 0x400 to 0x40F folds to 0x450 to 0x45F and 0x410 to 0x42F to 0x430 to 0x44F;
        // further up come even-upper, odd-lower pairs, with 0x4C1 to 0x4CE paired the other way
        // round.
        if (c <= 0x40F)
            return c + 0x50;
        if (c <= 0x42F)
            return c + 0x20;
        if (c == 0x4C0)
            return 0x4CF;
        if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || c >= 0x4D0)
            return (c & 1) ? c : c + 1;
        if (c >= 0x4C1 && c <= 0x4CE)
            return (c & 1) ? c + 1 : c;
        return c;
    }
    if (c >= 0x1E00 && c <= 0x1EFF) {
        if (c == 0x1E9E)
            return 0xDF;
        // Latin Extended Additional pairs even upper with odd lower, except 0x1E96 to 0x1E9F,
        // which fold to themselves apart from 0x1E9E.
        if (c <= 0x1E95 || c >= 0x1EA0)
            return (c & 1) ? c : c + 1;
        return c;
    }
    // Full-width A to Z (0xFF21 to 0xFF3A) fold to full-width a to z.
    if (c >= 0xFF21 && c <= 0xFF3A)
        return c + 0x20;
    return c;
}

TskResult KeyPlan::Make(const TskDataDictionary &dict, std::int32_t indexNo, KeyPlan &plan)
{
    // An unknown index leaves Plan untouched; a later refusal may leave it partly filled, so only
    // kOk gives a usable plan.
    if (indexNo < 0 || indexNo >= dict.IndexCount())
        return kIndexNotFound;
    const TskIndexDescriptor &index = dict.Index(indexNo);
    // A default plan is sequential with an 8-byte key; the code below turns that off only for
    // field indexes.
    plan = KeyPlan();
    // The record's null bitmap follows the field bytes, one bit per field number.
    plan.nullBitmapOffset_ = dict.FieldsLength();
    plan.recordLength_ = dict.RecordLength();
    if (index.FieldCount == -1) {
        // Only the sequential index has a key we know how to make: the record number.
        if (indexNo != 0)
            return kNotSupported;
        return kOk;
    }
    if (index.FieldCount < 1 || index.FieldCount > skMaxKeyFields)
        return kInvalidParameter;
    plan.sequential_ = false;
    plan.unique_ = !index.AllowDups;
    plan.descending_ = !index.Ascending;
    plan.caseInsensitive_ = index.CaseInsensitive;
    // Key parts are packed in index order without padding: keyOffset advances by each field's
    // length.
    std::uint32_t keyOffset = 0;
    for (std::int32_t i = 0; i < index.FieldCount; ++i) {
        std::int32_t fieldNo = index.FieldNumbers[i];
        if (fieldNo < 0 || fieldNo >= dict.FieldCount())
            return kInvalidParameter;
        const TskFieldDescriptor &field = dict.Field(fieldNo);
        if (!indexableType(field.FieldType))
            return kInvalidParameter;
        KeySegment seg;
        seg.type = field.FieldType;
        seg.fieldNo = fieldNo;
        seg.recordOffset = field.Offset;
        seg.length = field.Length;
        seg.units = field.Units;
        seg.keyOffset = keyOffset;
        const std::string &helper = index.HelperNames[i];
        if (!helper.empty()) {
            if (!SameAsciiText(helper, "NumbersOnly") ||
                (seg.type != sktShortString && seg.type != sktANSIShortString))
                return kInvalidParameter;
            seg.numbersOnly = true;
        }
        // The field must lie wholly inside the field area; the 64-bit sum keeps a large offset
        // from wrapping around.
        if (field.Length == 0 || std::uint64_t{field.Offset} + field.Length > dict.FieldsLength())
            return kInvalidParameter;
        keyOffset += field.Length;
        plan.segments_.push_back(seg);
    }
    // Key length is the key parts plus one null bit per key field, rounded up to bytes: fields of
    // 4 and 21 bytes give 25 + (2 + 7) / 8 = 26, which must equal the dictionary's KeyLength that
    // clients size their buffers by.
    plan.keyLength_ = keyOffset + (index.FieldCount + 7) / 8;
    if (plan.keyLength_ != index.KeyLength)
        return kInvalidParameter;
    return kOk;
}

void KeyPlan::BuildRawKey(std::span<const std::uint8_t> record, std::int64_t recno,
                          std::span<std::uint8_t> rawKey) const
{
    // Zeroing first leaves null parts, unused helper bytes and the null bits clear, and yields the
    // all-zero key when a buffer is too short.
    std::fill(rawKey.begin(), rawKey.end(), 0);
    if (rawKey.size() < keyLength_ || record.size() < recordLength_)
        return;
    if (sequential_) {
        StoreLE64(rawKey.data(), static_cast<std::uint64_t>(recno));
        return;
    }
    // The key's null bitmap takes the last bytes of the raw key.
    const std::uint32_t nullBits =
        keyLength_ - static_cast<std::uint32_t>((segments_.size() + 7) / 8);
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        const KeySegment &seg = segments_[i];
        std::uint32_t bit = static_cast<std::uint32_t>(seg.fieldNo);
        // The null flag is read from the record's bitmap by field number but written to the key's
        // bitmap by position in the index: field 5 as the index's first field sets key bit 0.
        bool isNull = (record[nullBitmapOffset_ + (bit >> 3)] >> (bit & 7)) & 1;
        if (isNull) {
            rawKey[nullBits + (i >> 3)] |= static_cast<std::uint8_t>(1u << (i & 7));
            continue;
        }
        const std::uint8_t *src = record.data() + seg.recordOffset;
        std::uint8_t *dst = rawKey.data() + seg.keyOffset;
        if (!seg.numbersOnly) {
            std::memcpy(dst, src, seg.length);
            continue;
        }
        // The key part is a short string of the field's digits (and $FE), at most Units of them.
        std::uint32_t limit = std::min<std::uint32_t>(seg.units, seg.length - 1);
        // The length byte is capped at the field's capacity; a 6-byte field holding "12-34" with
        // Units 10 gives limit 5 and the key part 04 '1' '2' '3' '4'.
        std::uint32_t srcLen = std::min<std::uint32_t>(src[0], seg.length - 1);
        std::uint32_t n = 0;
        for (std::uint32_t k = 1; k <= srcLen && n < limit; ++k) {
            std::uint8_t c = src[k];
            if ((c >= '0' && c <= '9') || c == 0xFE)
                dst[1 + n++] = c;
        }
        dst[0] = static_cast<std::uint8_t>(n);
    }
}

void KeyPlan::encodeSegment(const KeySegment &seg, const std::uint8_t *p, std::uint32_t partial,
                            std::string &out) const
{
    const bool fold = caseInsensitive_;
    switch (seg.type) {
    case sktBoolean:
        // Any nonzero byte means true, so true values stored with different bytes encode equal.
        out.push_back(p[0] != 0 ? 1 : 0);
        break;
    case sktChar:
        out.push_back(fold ? AsciiUpper(static_cast<char>(p[0])) : static_cast<char>(p[0]));
        break;
    case sktWideChar: {
        char32_t u = static_cast<char32_t>(LoadLE(p, 2));
        putBE(out, fold ? FoldCodePoint(u) : u, 2);
        break;
    }
    case sktByte:
        out.push_back(static_cast<char>(p[0]));
        break;
    case sktWord16:
        putBE(out, LoadLE(p, 2), 2);
        break;
    case sktWord32:
    case sktAutoInc:
        putBE(out, LoadLE(p, 4), 4);
        break;
    case sktInt8:
        // Flipping the sign bit maps signed order onto unsigned order: Int8 -1 (0xFF) becomes 7F
        // and 0 becomes 80.
        out.push_back(static_cast<char>(p[0] ^ 0x80));
        break;
    case sktInt16:
        putBE(out, LoadLE(p, 2) ^ 0x8000, 2);
        break;
    case sktInt32:
    case sktSysToolsDate:
    case sktSysToolsTime:
        putBE(out, LoadLE(p, 4) ^ 0x80000000u, 4);
        break;
    case sktComp:
    case sktCurrency:
        putBE(out, LoadLE(p, 8) ^ (std::uint64_t{1} << 63), 8);
        break;
    case sktSingle:
        putBE(out, orderedFloatBits(LoadLE(p, 4), 32), 4);
        break;
    case sktDouble:
    case sktDateTime:
        putBE(out, orderedFloatBits(LoadLE(p, 8), 64), 8);
        break;
    case sktExtended:
        putExtended(out, p);
        break;
    case sktByteArray: {
        // A byte array is cut only when a partial length is given, and it gets no terminator since
        // its length is fixed.
        std::uint32_t n = partial > 0 ? std::min(partial, seg.length) : seg.length;
        out.append(reinterpret_cast<const char *>(p), n);
        break;
    }
    case sktShortString:
    case sktANSIShortString:
    case sktNullString:
    case sktANSINullString: {
        const bool shortForm = seg.type == sktShortString || seg.type == sktANSIShortString;
        const std::uint8_t *chars = shortForm ? p + 1 : p;
        // Short strings carry a length byte capped at the field's capacity; NUL-terminated ones
        // are scanned up to the field's end if no NUL appears.
        std::uint32_t limit = shortForm ? seg.length - 1 : seg.length;
        std::uint32_t n = shortForm ? std::min<std::uint32_t>(p[0], limit) : 0;
        if (!shortForm)
            while (n < limit && chars[n] != 0)
                ++n;
        // A partial key whose text is shorter than the partial length is a whole text: only
        // equal texts agree with it over that many characters.
        const bool complete = partial == 0 || n < partial;
        // With partial 3, "ab" keeps its terminator (n = 2 < 3) and so agrees only with "ab",
        // while "abcd" is cut to "abc" without one, a prefix of every key beginning "abc".
        if (partial > 0)
            n = std::min(n, partial);
        const bool ansi = seg.type == sktANSIShortString || seg.type == sktANSINullString;
        for (std::uint32_t i = 0; i < n; ++i) {
            // ANSI text goes through the code page to a code point and then UTF-8, so it orders by
            // code point; the other string types keep their raw bytes.
            if (ansi) {
                char32_t c = AnsiCharToWide(chars[i]);
                putUtf8(out, fold ? FoldCodePoint(c) : c);
            } else {
                putStringByte(out, fold ? AsciiUpper(static_cast<char>(chars[i]))
                                        : static_cast<char>(chars[i]));
            }
        }
        if (complete)
            putTerminator(out);
        break;
    }
    case sktWideString: {
        // A wide string's partial length counts bytes, as its comparison does: P div 2 units.
        const std::uint32_t units = seg.length / 2;
        // The partial length counts bytes, so 6 gives 3 units and 7 also gives 3.
        const std::uint32_t partialUnits = partial / 2;
        const std::uint32_t limit = partial > 0 ? std::min(units, partialUnits) : units;
        std::uint32_t i = 0;
        bool ended = false;
        while (i < limit) {
            char32_t u = static_cast<char32_t>(LoadLE(p + 2 * i, 2));
            if (u == 0) {
                ended = true;
                break;
            }
            ++i;
            // A pair is taken whole even when a partial length ends between its halves, so the
            // partial key stays a prefix of the whole one.
            if (u >= 0xD800 && u <= 0xDBFF && i < units) {
                char32_t low = static_cast<char32_t>(LoadLE(p + 2 * i, 2));
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
                    ++i;
                }
            }
            putUtf8(out, fold ? FoldCodePoint(u) : u);
        }
        // Text that fills the field counts as ended; a terminator goes on a full key, or on a
        // partial one whose text ended before the partial length: partial 6 with text "ab" gives i
        // = 2 < 3 and a terminator.
        ended = ended || i >= units;
        if (partial == 0 || (ended && i < partialUnits))
            putTerminator(out);
        break;
    }
    default:
        // Make refuses every other type.
        break;
    }
}

std::string KeyPlan::Encode(std::span<const std::uint8_t> rawKey, int fieldCount,
                            std::uint32_t partialLength) const
{
    std::string out;
    // A sequential plan has no encoded key, and a short raw key encodes as empty.
    if (sequential_ || rawKey.size() < keyLength_)
        return out;
    const int n = FieldCount();
    if (fieldCount < 0)
        fieldCount = 0;
    // Asking for every field makes the key whole, so any partial length is dropped.
    if (fieldCount >= n) {
        fieldCount = n;
        partialLength = 0;
    }
    const std::uint32_t nullBits = keyLength_ - static_cast<std::uint32_t>((n + 7) / 8);
    auto isNull = [&](int i) { return (rawKey[nullBits + (i >> 3)] >> (i & 7)) & 1; };
    out.reserve(keyLength_ + 2 * n + 8);
    for (int i = 0; i < fieldCount; ++i) {
        const KeySegment &seg = segments_[i];
        // A null field is marker 0 with nothing after it, so it sorts before every value, whose
        // marker is 1.
        if (isNull(i)) {
            out.push_back(0);
            continue;
        }
        out.push_back(1);
        encodeSegment(seg, rawKey.data() + seg.keyOffset, 0, out);
    }
    // The partial field is cut only for the string types; any other type is encoded whole.
    if (partialLength > 0 && fieldCount < n) {
        const KeySegment &seg = segments_[fieldCount];
        if (isNull(fieldCount)) {
            out.push_back(0);
        } else {
            out.push_back(1);
            encodeSegment(seg, rawKey.data() + seg.keyOffset,
                          isStringType(seg.type) ? partialLength : 0, out);
        }
    }
    // Inverting every byte, markers included, reverses the order of keys that differ, so nulls
    // then sort after values.
    if (descending_)
        for (char &c : out)
            c = static_cast<char>(~c);
    return out;
}

std::string KeyPlan::EncodeRecord(std::span<const std::uint8_t> record) const
{
    if (sequential_)
        return {};
    // The record number is not used because the plan is not sequential here, so 0 is passed.
    std::vector<std::uint8_t> raw(keyLength_);
    BuildRawKey(record, 0, raw);
    return EncodeFull(raw);
}

std::string PrefixSuccessor(const std::string &prefix)
{
    std::string s = prefix;
    // Drops trailing FF bytes and raises the last remaining byte by one: 61 62 FF gives 61 63, and
    // a string of only FF bytes gives empty, meaning no upper bound.
    while (!s.empty()) {
        if (static_cast<std::uint8_t>(s.back()) != 0xFF) {
            s.back() = static_cast<char>(static_cast<std::uint8_t>(s.back()) + 1);
            return s;
        }
        s.pop_back();
    }
    return s;
}

} // namespace sk2server
