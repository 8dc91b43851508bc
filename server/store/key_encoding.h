// Index keys: the client's raw key of an index (key fields, then their null bits) and its
// order-preserving encoding, whose byte order (memcmp) is the index order, so that SQLite's
// B-trees over BLOB columns keep our indexes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sklldict.h"
#include "skllexcp.h"

namespace sk2server {

// Case folding of the server's own order for the ANSI and wide string types: simple folding to
// lower case of the letters of Windows-1252, Latin Extended-A and Additional, Greek, Cyrillic
// and the full-width Latin letters; every other code point folds to itself.
char32_t FoldCodePoint(char32_t c);

// One key field of an index.
struct KeySegment {
    TskFieldType type = sktBoolean;
    std::int32_t fieldNo = 0;
    std::uint32_t recordOffset = 0; // the field's offset in the record
    std::uint32_t length = 0;       // the field's length, and the key part's length
    std::uint32_t units = 0;
    std::uint32_t keyOffset = 0; // the key part's offset in the raw key
    bool numbersOnly = false;    // the "NumbersOnly" helper builds the key part
};

// How one index makes and encodes its keys.
//
// The raw key (KeyLength bytes, as clients see it in bookmarks and key buffers): each key
// field's key part at its key offset (the field's bytes, or what its helper builds from them),
// then one null bit per key field (bit i and 7 of byte i shr 3, least significant first).
//
// The encoded key, per key field: a marker byte (0 null, 1 value; nulls sort first), then
//   Boolean 0/1; Char one byte; unsigned integers big-endian; signed integers, Date, Time,
//   Comp and Currency big-endian with the sign bit flipped; Single, Double, DateTime and
//   Extended as their IEEE image with the sign bit flipped (positive) or every bit inverted
//   (negative), -0 taken as +0 and every NaN as one NaN above +infinity; WideChar its folded
//   unit big-endian; ByteArray its bytes; strings their characters up to their length or NUL
//   with 00 written as 00 FF and ended by 00 00 (ShortString, NullString and Char fold only
//   'a' to 'z' to upper case, as their comparison does; the ANSI and wide types become code
//   points, folded by FoldCodePoint, written as UTF-8).
// A descending index inverts every byte. The encoding of the first N fields, and of the first P
// characters of field N + 1 without its terminator, is a byte prefix of every longer key that
// agrees with them, so partial keys become prefix bounds.
class KeyPlan {
public:
    // The plan of index IndexNo. Refuses (kNotSupported) a user-defined key other than index 0,
    // and (kInvalidParameter) a key field of a type no index can hold (BLOBs), an unknown
    // helper or one that does not serve the field's type, or a key length that does not match
    // the key fields.
    static TskResult Make(const TskDataDictionary &dict, std::int32_t indexNo, KeyPlan &plan);

    // Index 0: record number order, an 8-byte raw key holding the record number.
    bool Sequential() const { return sequential_; }
    std::uint32_t KeyLength() const { return keyLength_; }
    int FieldCount() const { return static_cast<int>(segments_.size()); }
    bool Unique() const { return unique_; }
    bool Descending() const { return descending_; }
    bool CaseInsensitive() const { return caseInsensitive_; }
    const std::vector<KeySegment> &Segments() const { return segments_; }

    // Builds the raw key (KeyLength bytes) of Record (RecordLength bytes). Sequential plans take
    // RecNo. A record or key buffer that is too short gives a key of zeros.
    void BuildRawKey(std::span<const std::uint8_t> record, std::int64_t recno,
                     std::span<std::uint8_t> rawKey) const;
    // Encodes a raw key of KeyLength bytes: FieldCount complete fields (all when it is the
    // field count or more), then, when PartialLength is above 0 and a field is left, the next
    // field cut as its comparison cuts it: the first PartialLength characters of a short or
    // NUL-terminated string (a shorter text stays whole, with its end), PartialLength bytes of
    // a byte array, PartialLength div 2 units of a wide string; any other type whole.
    std::string Encode(std::span<const std::uint8_t> rawKey, int fieldCount,
                       std::uint32_t partialLength) const;
    std::string EncodeFull(std::span<const std::uint8_t> rawKey) const
    {
        return Encode(rawKey, FieldCount(), 0);
    }
    // The stored key of a record: Encode(BuildRawKey(Record)).
    std::string EncodeRecord(std::span<const std::uint8_t> record) const;

private:
    void encodeSegment(const KeySegment &seg, const std::uint8_t *part, std::uint32_t partial,
                       std::string &out) const;

    std::vector<KeySegment> segments_;
    std::uint32_t keyLength_ = 8;
    std::uint32_t nullBitmapOffset_ = 0; // in the record
    std::uint32_t recordLength_ = 0;
    bool sequential_ = true;
    bool unique_ = true;
    bool descending_ = false;
    bool caseInsensitive_ = false;
};

// The first byte string that is greater than every string that begins with Prefix; empty when
// there is none (Prefix empty or all FF).
std::string PrefixSuccessor(const std::string &prefix);

} // namespace sk2server
