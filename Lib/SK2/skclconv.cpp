// Conversions between the data dictionary and the dataset framework's descriptions and values.
#include "skclconv.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "skclbase.h"
#include "skllexcp.h"
#include "skstdate.h"
#include "vcl/FilterExpr.h"
#include "win/CodePage.h"

// Translates between the data dictionary and the dataset framework: dictionary field and index
// descriptors become the fixed-size packed descriptions the framework reads, field types map in
// both directions, and single field values move between the record image's byte forms and the
// framework's value forms. The description builders zero the destination first and then fill it
// member by member. MapSKTypeToBDE is the one place where a Skerry type gets its framework type,
// length and subtype, and SKFieldDefToBDE reuses it. BDEValueToSK and SKValueToBDE mirror each
// other, dispatch on the type code taken modulo 128, and return false before writing anything when
// a value does not fit. The static assertion backs the raw memcpy of multi-byte values, which
// takes their little-endian layout as it stands.
static_assert(std::endian::native == std::endian::little,
              "record images and value forms are little-endian, copied as they stand");

namespace {

// Days from 1 January of year 1 (day 1) to 30 December 1899, the platform's date-time zero.
constexpr std::int32_t kDateDelta = 693594;
// Milliseconds in one day, the factor between the framework's millisecond timestamps and the
// record's day-based date-times: 129600000 ms is 1.5 days.
constexpr double kMSecsPerDay = 86400000.0;
// 2^63: the first double outside a signed 64-bit integer.
constexpr double kInt64Limit = 9223372036854775808.0;

// Reads a T from bytes at any alignment; memcpy is used rather than a pointer cast because a value
// inside the packed record image need not be aligned for T.
template <class T> T load(const void *p)
{
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Writes a T as its raw bytes with no alignment needed at the destination, the counterpart of
// load.
template <class T> void store(void *p, T value)
{
    std::memcpy(p, &value, sizeof value);
}

void copyName(char *dest, std::size_t capacity, std::string_view name)
{
    // Copies at most capacity - 1 bytes and terminates after them, so a 40-character name in a
    // 32-byte Name keeps its first 31 characters; capacity must be at least 1, or capacity - 1
    // wraps.
    const std::size_t n = std::min(name.size(), capacity - 1);
    std::memcpy(dest, name.data(), n);
    dest[n] = '\0';
}

bool isReserved(unsigned type)
{
    // Both value converters refuse such a type before their switch, so an unknown code writes
    // nothing and gives false.
    return !IsKnownFieldType(type);
}

// Text of a NUL-terminated source holding at most Limit characters.
std::string_view boundedText(const void *src, std::size_t limit)
{
    const char *s = static_cast<const char *>(src);
    // strnlen stops at the first NUL or at limit, whichever comes first, so a source with no
    // terminator is read no further than limit bytes: limit 5 over "abcdefg" gives "abcde".
    return {s, strnlen(s, limit)};
}

// A double rounded to the nearest integer, halves to even, when it fits a signed 64-bit integer.
bool roundToInt64(double value, std::int64_t &result)
{
    // nearbyint rounds in the current floating-point mode, which by default sends halves to the
    // even neighbour: 2.5 gives 2 and 3.5 gives 4.
    const double rounded = std::nearbyint(value);
    // Written as a negated range so that NaN, for which every comparison is false, is refused too;
    // -2^63 fits and 2^63 does not, which keeps the cast below defined.
    if (!(rounded >= -kInt64Limit && rounded < kInt64Limit))
        return false;
    result = static_cast<std::int64_t>(rounded);
    return true;
}

} // namespace

// Field numbers become 1-based, so dictionary field 0 is described as field 1; Units and Decimals
// go to Units1 and Units2, and the offset and length keep only their low 16 bits. A required field
// is flagged like one with a validity check.
void SKFieldDescToBDE(const TskFieldDescriptor &field, TskBDEFieldDesc &desc)
{
    // Zero-filled first, so SubType, NullOffset, Rights, Calculated and Unused read 0 in the
    // result.
    std::memset(&desc, 0, sizeof desc);
    desc.FieldNumber = static_cast<std::uint16_t>(field.Number + 1);
    copyName(desc.Name, sizeof desc.Name, field.Name);
    desc.FieldType = field.FieldType;
    desc.Units1 = static_cast<std::int16_t>(field.Units);
    desc.Units2 = static_cast<std::int16_t>(field.Decimals);
    desc.Offset = static_cast<std::uint16_t>(field.Offset);
    desc.Length = static_cast<std::uint16_t>(field.Length);
    desc.ValidityCheck = (field.ValidityCheck || field.Required) ? 1 : 0;
}

// Keeps the number and name of src, replaces its Skerry type and length by the framework's type,
// length and subtype from MapSKTypeToBDE, and leaves the offset, null offset and other members 0.
void SKFieldDefToBDE(const TskBDEFieldDesc &src, TskBDEFieldDesc &desc)
{
    // Built in a local and copied out last, so src and desc may be one object: zeroing desc first
    // would otherwise wipe the FieldType and Length still to be read from src.
    TskBDEFieldDesc result;
    std::memset(&result, 0, sizeof result);
    result.FieldNumber = src.FieldNumber;
    std::memcpy(result.Name, src.Name, sizeof result.Name);
    // Terminated again in case the source name filled all 32 bytes.
    result.Name[sizeof result.Name - 1] = '\0';
    // The description is packed: its members are not bound by reference.
    std::uint16_t type = 0, length = 0, subType = 0;
    MapSKTypeToBDE(src.FieldType, src.Length, type, length, subType);
    result.FieldType = type;
    result.Length = length;
    result.SubType = subType;
    // Text and byte fields repeat their length in Units1: a 21-byte ShortString becomes a ZString
    // of length 20 with Units1 20.
    if (result.FieldType == bdeZString || result.FieldType == bdeBytes)
        result.Units1 = static_cast<std::int16_t>(result.Length);
    desc = result;
}

// Every index is described as a maintained B-tree; AllowDups and Ascending are inverted into
// Unique and Descending, which hold bdeTrue or 0.
void SKIndexDescToBDE(const TskIndexDescriptor &index, TskBDEIndexDesc &desc)
{
    std::memset(&desc, 0, sizeof desc);
    copyName(desc.Name, sizeof desc.Name, index.Name);
    desc.IndexNumber = static_cast<std::uint16_t>(index.Number);
    copyName(desc.Format, sizeof desc.Format, "BTREE");
    desc.Unique = index.AllowDups ? 0 : bdeTrue;
    desc.Descending = index.Ascending ? 0 : bdeTrue;
    desc.Maintained = bdeTrue;
    // A field count of -1 marks an expression index: FieldCount stays 0 and no key fields are
    // listed.
    if (index.FieldCount == -1) {
        desc.ExpressionIndex = bdeTrue;
    } else {
        // KeyFields has 16 slots: 20 fields list the first 16 with FieldCount 16, and a negative
        // count other than -1 lists none. Field numbers become 1-based as in field descriptions.
        const int count = std::clamp(index.FieldCount, 0, 16);
        desc.FieldCount = static_cast<std::uint16_t>(count);
        for (int i = 0; i < count; ++i)
            desc.KeyFields[i] = static_cast<std::uint16_t>(index.FieldNumbers[i] + 1);
    }
    desc.KeyLength = static_cast<std::uint16_t>(index.KeyLength);
    desc.CaseInsensitive = index.CaseInsensitive ? bdeTrue : 0;
}

// A type the switch does not list raises instead of returning, so the caller gets no type or
// length from that call.
void MapSKTypeToBDE(unsigned skType, std::uint32_t size, std::uint16_t &bdeType,
                    std::uint16_t &bdeLength, std::uint16_t &subType)
{
    // Cleared before the switch, so the subtype reads 0 even when the default case raises.
    subType = 0;
    // Sets all three outputs at once, so each case leaves type, length and subtype matching; the
    // length keeps only its low 16 bits.
    auto set = [&](std::uint16_t type, std::uint32_t length, std::uint16_t sub = 0) {
        bdeType = type;
        bdeLength = static_cast<std::uint16_t>(length);
        subType = sub;
    };
    switch (skType) {
    case sktBoolean:
        return set(bdeBool, 2);
    case sktChar:
    case sktWideChar:
        return set(bdeZString, 1);
    case sktByte:
    case sktWord16:
        return set(bdeUInt16, 2);
    case sktWord32:
        // Unsigned 32-bit values in the 64-bit integer form (see bdeInt64).
        return set(bdeInt64, 8);
    case sktInt32:
        return set(bdeInt32, 4);
    case sktInt8:
    case sktInt16:
        return set(bdeInt16, 2);
    // Auto-increment shares the 64-bit form with Word32 and is told apart only by its subtype,
    // which BDETypeToFieldType turns into ftAutoInc.
    case sktAutoInc:
        return set(bdeInt64, 8, bdeSubAutoInc);
    // All four floating forms travel as one 8-byte double; the value converters narrow or widen
    // the value.
    case sktSingle:
    case sktDouble:
    case sktExtended:
    case sktComp:
        return set(bdeFloat, 8);
    // Currency is shown as a double with the money subtype; the value converters scale the
    // record's integer by 10000.
    case sktCurrency:
        return set(bdeFloat, 8, bdeSubMoney);
    case sktSysToolsDate:
        return set(bdeDate, 4);
    case sktSysToolsTime:
        return set(bdeTime, 4);
    case sktDateTime:
        return set(bdeTimeStamp, 8);
    // A BLOB field holds a 4-byte blob number in the record, whatever its subtype.
    case sktBLOB:
    case sktBLOBFile:
        return set(bdeBlob, 4, bdeSubBinary);
    case sktBLOBMemo:
        return set(bdeBlob, 4, bdeSubMemo);
    case sktBLOBFmtMemo:
        return set(bdeBlob, 4, bdeSubFmtMemo);
    case sktBLOBOLEObj:
        return set(bdeBlob, 4, bdeSubOleObj);
    case sktBLOBGraphic:
        return set(bdeBlob, 4, bdeSubGraphic);
    case sktBLOBDBSOLEObj:
        return set(bdeBlob, 4, bdeSubDBSOleObj);
    case sktBLOBTypedBin:
        return set(bdeBlob, 4, bdeSubTypedBinary);
    case sktByteArray:
        return set(bdeBytes, size);
    case sktShortString:
    case sktANSIShortString:
        // The length byte of a short string does not count: a 256-byte ShortString becomes a
        // ZString of 255 characters, and size 0 gives 0 rather than wrapping.
        return set(bdeZString, size > 0 ? size - 1 : 0);
    case sktNullString:
    case sktANSINullString:
    case sktWideString:
        // A text too long for a string field is shown as a memo.
        if (size >= 8193)
            return set(bdeBlob, 4, bdeSubMemo);
        // One byte of the field is kept for the terminator: size 100 gives a ZString of length 99.
        return set(bdeZString, size > 0 ? size - 1 : 0);
    default:
        // Reserved and unknown types end here with EskClientException 1008.
        RaiseTableErrorNoArgs<EskClientException>(SK_CLIENT_STRINGS, skcerrInvalidParameter);
    }
}

// The subtype decides only for blobs, 32- and 64-bit integers and floats: bdeInt64 with
// bdeSubAutoInc gives ftAutoInc and without it ftLargeint, so the Word32 fields of MapSKTypeToBDE
// appear as ftLargeint.
TFieldType BDETypeToFieldType(std::uint16_t bdeType, std::uint16_t subType)
{
    switch (bdeType) {
    case bdeZString:
        return ftString;
    case bdeDate:
        return ftDate;
    case bdeBlob:
        switch (subType) {
        case bdeSubMemo:
            return ftMemo;
        case bdeSubFmtMemo:
            return ftFmtMemo;
        case bdeSubOleObj:
            return ftParadoxOle;
        case bdeSubGraphic:
            return ftGraphic;
        case bdeSubDBSOleObj:
            return ftDBaseOle;
        case bdeSubTypedBinary:
            return ftTypedBinary;
        // bdeSubBinary and any subtype not listed give a plain blob.
        default:
            return ftBlob;
        }
    case bdeBool:
        return ftBoolean;
    case bdeInt16:
        return ftSmallint;
    case bdeInt32:
        return subType == bdeSubAutoInc ? ftAutoInc : ftInteger;
    case bdeInt64:
        return subType == bdeSubAutoInc ? ftAutoInc : ftLargeint;
    case bdeFloat:
        return subType == bdeSubMoney ? ftCurrency : ftFloat;
    case bdeBytes:
        return ftBytes;
    case bdeTime:
        return ftTime;
    case bdeTimeStamp:
        return ftDateTime;
    case bdeUInt16:
        return ftWord;
    default:
        return ftUnknown;
    }
}

// Fixed-size types get their own byte count and ignore size; text and byte types take size, a
// negative size counting as 0.
void MapVCLTypeToSK(unsigned fieldType, std::int32_t size, std::uint8_t &skType,
                    std::uint32_t &skLength)
{
    auto set = [&](TskFieldType type, std::uint32_t length) {
        skType = type;
        skLength = length;
    };
    const auto bytes = static_cast<std::uint32_t>(std::max(size, 0));
    // Codes are taken modulo 128, so 130 maps as 2.
    switch (fieldType % 128) {
    case ftString:
    case ftFixedChar:
    case ftGuid:
        return set(sktNullString, bytes);
    case ftSmallint:
        return set(sktInt16, 2);
    case ftInteger:
        return set(sktInt32, 4);
    case ftWord:
        return set(sktWord16, 2);
    case ftBoolean:
        return set(sktBoolean, 1);
    case ftFloat:
        return set(sktDouble, 8);
    case ftCurrency:
    case ftBCD:
        return set(sktCurrency, 8);
    case ftDate:
        return set(sktSysToolsDate, 4);
    case ftTime:
        return set(sktSysToolsTime, 4);
    case ftDateTime:
        return set(sktDateTime, 8);
    case ftBytes:
        return set(sktByteArray, bytes);
    case ftVarBytes:
        // A short string holds its length byte plus at most 255 characters, so ftVarBytes of 257
        // bytes or more breaks out to the reserved type below.
        if (size < 257)
            return set(sktShortString, bytes);
        break;
    case ftAutoInc:
        return set(sktAutoInc, 4);
    case ftBlob:
        return set(sktBLOB, 4);
    case ftMemo:
        return set(sktBLOBMemo, 4);
    case ftGraphic:
        return set(sktBLOBGraphic, 4);
    case ftFmtMemo:
        return set(sktBLOBFmtMemo, 4);
    case ftParadoxOle:
        return set(sktBLOBOLEObj, 4);
    case ftDBaseOle:
        return set(sktBLOBDBSOLEObj, 4);
    case ftTypedBinary:
        return set(sktBLOBTypedBin, 4);
    case ftWideString:
        return set(sktWideString, bytes);
    // Unlisted types, and long ftVarBytes through the break above, get the reserved type with
    // length 0.
    default:
        break;
    }
    set(sktReserved20, 0);
}

std::span<const std::uint8_t> SkerryFilterFieldTypes()
{
    // Built once, on the first call, even when first calls race; the span refers to this static
    // array for the rest of the program.
    static const auto map = [] {
        std::array<std::uint8_t, std::size(FilterFieldTypeMap)> m{};
        std::copy(std::begin(FilterFieldTypeMap), std::end(FilterFieldTypeMap), m.begin());
        // Only the ftLargeint entry differs from the platform's map.
        m[ftLargeint] = fltUInt32;
        return m;
    }();
    return map;
}

// Reads the framework's form at src and writes the record's form at dest. For a Size of at least
// 1, text outputs write no more than Size bytes including their terminator.
bool BDEValueToSK(unsigned skType, std::uint32_t size, const void *src, void *dest)
{
    skType %= 128;
    if (isReserved(skType))
        return false;
    auto *out = static_cast<std::uint8_t *>(dest);
    const auto *in = static_cast<const std::uint8_t *>(src);
    // Characters before the terminator; size 0 gives 0 rather than wrapping.
    const std::size_t chars = size > 0 ? size - 1 : 0;
    switch (skType) {
    case sktBoolean:
        // The framework's boolean is 16 bits; any nonzero value becomes 1.
        out[0] = load<std::uint16_t>(in) != 0 ? 1 : 0;
        return true;
    case sktChar:
        out[0] = in[0];
        return true;
    case sktWideChar: {
        // The source is ANSI text read for at least one byte; the first wide unit of its
        // conversion is stored, or 0 when the text is empty.
        std::u16string wide = AnsiToWide(boundedText(src, std::max<std::size_t>(chars, 1)));
        store<char16_t>(out, wide.empty() ? u'\0' : wide[0]);
        return true;
    }
    case sktByte: {
        // The framework gives byte fields in 16 bits; a value such as 300 does not fit a byte and
        // is refused.
        const std::uint16_t value = load<std::uint16_t>(in);
        if (value > 0xFF)
            return false;
        out[0] = static_cast<std::uint8_t>(value);
        return true;
    }
    case sktInt8: {
        const std::int16_t value = load<std::int16_t>(in);
        // Held in 16 bits by the framework; -129 or 128 are refused.
        if (value < -128 || value > 127)
            return false;
        out[0] = static_cast<std::uint8_t>(value);
        return true;
    }
    case sktWord16:
    case sktInt16:
        std::memcpy(out, in, 2);
        return true;
    case sktWord32:
    case sktAutoInc: {
        // The framework holds these unsigned values in its 64-bit form.
        const std::int64_t value = load<std::int64_t>(in);
        // Only 0 through 4294967295 fit the 32-bit field; -1 or 4294967296 are refused.
        if (value < 0 || value > std::numeric_limits<std::uint32_t>::max())
            return false;
        store(out, static_cast<std::uint32_t>(value));
        return true;
    }
    case sktInt32:
        std::memcpy(out, in, 4);
        return true;
    case sktSingle: {
        const double value = load<double>(in);
        // Finite values beyond FLT_MAX are refused; infinities and NaN pass through the cast as
        // they are.
        if (std::isfinite(value) && std::fabs(value) > FLT_MAX)
            return false;
        store(out, static_cast<float>(value));
        return true;
    }
    case sktDouble:
        std::memcpy(out, in, 8);
        return true;
    case sktExtended:
        DoubleToExtended(load<double>(in), out);
        return true;
    case sktComp: {
        std::int64_t value = 0;
        // Rounded as in roundToInt64: 2.5 is stored as 2, and NaN or values outside the signed
        // 64-bit range are refused.
        if (!roundToInt64(load<double>(in), value))
            return false;
        store(out, value);
        return true;
    }
    case sktCurrency: {
        std::int64_t value = 0;
        // The record holds currency as an integer of ten-thousandths: 12.3456 becomes 123456.
        if (!roundToInt64(load<double>(in) * 10000.0, value))
            return false;
        store(out, value);
        return true;
    }
    case sktSysToolsDate: {
        // Subtracting kDateDelta, in 64 bits, turns days from 1 January of year 1 into days from
        // the platform's zero: 693596 becomes 2, which StDateFromDateTime turns into a Skerry
        // date.
        const std::int64_t days = std::int64_t{load<std::int32_t>(in)} - kDateDelta;
        const TStDate date = StDateFromDateTime(static_cast<TDateTime>(days));
        if (date == StBadDate)
            return false;
        store<std::int32_t>(out, date);
        return true;
    }
    case sktSysToolsTime:
        // Milliseconds since midnight become whole seconds, the remainder dropped: 45296789 gives
        // 45296.
        store<std::int32_t>(out, load<std::int32_t>(in) / 1000);
        return true;
    case sktDateTime:
        // 129600000 milliseconds become 1.5 days.
        store(out, load<double>(in) / kMSecsPerDay);
        return true;
    case sktBLOB:
    case sktBLOBMemo:
    case sktBLOBFmtMemo:
    case sktBLOBOLEObj:
    case sktBLOBGraphic:
    case sktBLOBDBSOLEObj:
    case sktBLOBTypedBin:
    case sktBLOBFile:
        // The blob number is copied as it stands.
        std::memcpy(out, in, 4);
        return true;
    case sktByteArray:
        std::memcpy(out, in, size);
        return true;
    case sktShortString:
    case sktANSIShortString: {
        // At most 255 characters fit after the length byte, which goes first: "abc" becomes 3,
        // 'a', 'b', 'c'.
        std::string_view text = boundedText(src, std::min<std::size_t>(chars, 255));
        out[0] = static_cast<std::uint8_t>(text.size());
        std::memcpy(out + 1, text.data(), text.size());
        return true;
    }
    case sktNullString:
    case sktANSINullString: {
        // Copied up to the source's NUL and never beyond size - 1 characters, then terminated.
        std::string_view text = boundedText(src, chars);
        std::memcpy(out, text.data(), text.size());
        out[text.size()] = 0;
        return true;
    }
    case sktWideString: {
        // Size counts bytes; a size of 0 or 1 leaves no room even for a terminator, so nothing is
        // written.
        const std::size_t units = size / 2;
        if (units == 0)
            return true;
        std::u16string wide = AnsiToWide(boundedText(src, chars));
        // One unit is kept for the terminator: size 10 gives 5 units, so at most 4 characters.
        wide.resize(std::min(wide.size(), units - 1));
        std::memcpy(out, wide.data(), wide.size() * 2);
        store<char16_t>(out + wide.size() * 2, u'\0');
        return true;
    }
    default:
        return false;
    }
}

// The reverse of BDEValueToSK: reads the record's form at src and writes the framework's form at
// dest, dispatching on the same reduced type code.
bool SKValueToBDE(unsigned skType, std::uint32_t size, const void *src, void *dest)
{
    skType %= 128;
    if (isReserved(skType))
        return false;
    auto *out = static_cast<std::uint8_t *>(dest);
    const auto *in = static_cast<const std::uint8_t *>(src);
    const std::size_t chars = size > 0 ? size - 1 : 0;
    // ANSI text into the destination, cut to Chars and NUL-terminated.
    auto putText = [&](std::string_view text) {
        const std::size_t n = std::min(text.size(), chars);
        std::memcpy(out, text.data(), n);
        out[n] = 0;
    };
    switch (skType) {
    case sktBoolean:
        // Any record byte of 1 or more is true, shown as 0xFFFF; 0 is false.
        store<std::uint16_t>(out, in[0] >= 1 ? 0xFFFF : 0);
        return true;
    case sktChar:
        out[0] = in[0];
        // A character is shown as a one-character ZString.
        out[1] = 0;
        return true;
    case sktWideChar: {
        const char16_t c = load<char16_t>(in);
        // A zero unit gives an empty text; otherwise only the first byte of the ANSI conversion is
        // kept.
        std::string text = c == u'\0' ? std::string() : WideToAnsi(std::u16string_view(&c, 1));
        out[0] = text.empty() ? 0 : static_cast<std::uint8_t>(text[0]);
        out[text.empty() ? 0 : 1] = 0;
        return true;
    }
    case sktByte:
        // Zero-extended: byte 200 is shown as 200.
        store<std::uint16_t>(out, in[0]);
        return true;
    case sktInt8:
        // Sign-extended through int8: byte 0xFF is shown as -1.
        store<std::int16_t>(out, static_cast<std::int8_t>(in[0]));
        return true;
    case sktWord16:
    case sktInt16:
        std::memcpy(out, in, 2);
        return true;
    case sktWord32:
    case sktAutoInc:
        // Zero-extended into 64 bits, so 0xFFFFFFFF is shown as 4294967295, not -1.
        store(out, std::int64_t{load<std::uint32_t>(in)});
        return true;
    case sktInt32:
        std::memcpy(out, in, 4);
        return true;
    case sktSingle:
        store(out, static_cast<double>(load<float>(in)));
        return true;
    case sktDouble:
        std::memcpy(out, in, 8);
        return true;
    case sktExtended: {
        const long double value = ExtendedToLongDouble(in);
        // Finite values beyond DBL_MAX are refused; infinities and NaN pass.
        if (std::isfinite(value) && std::fabs(value) > DBL_MAX)
            return false;
        store(out, static_cast<double>(value));
        return true;
    }
    case sktComp:
        // Exact up to 2^53; larger values take the nearest double.
        store(out, static_cast<double>(load<std::int64_t>(in)));
        return true;
    case sktCurrency:
        // 123456 ten-thousandths are shown as 12.3456.
        store(out, static_cast<double>(load<std::int64_t>(in)) / 10000.0);
        return true;
    case sktSysToolsDate: {
        // No date (-1), or a number outside the calendar (a damaged record), has no value.
        const TStDate date = load<std::int32_t>(in);
        int day = 0, month = 0, year = 0;
        // StDateToDMY refuses numbers that name no calendar day.
        if (date == StBadDate || !StDateToDMY(date, day, month, year))
            return false;
        // The inverse of the reading direction: days from the platform's zero plus kDateDelta, so
        // a date the platform counts as 2 is shown as 693596.
        store<std::int32_t>(out, static_cast<std::int32_t>(StDateToDateTime(date)) + kDateDelta);
        return true;
    }
    case sktSysToolsTime: {
        const TStTime seconds = load<std::int32_t>(in);
        // Only 0 through StSecondsInDay - 1 are times of day; 45296 seconds are shown as 45296000
        // milliseconds.
        if (seconds < 0 || seconds >= StSecondsInDay)
            return false;
        store<std::int32_t>(out, seconds * 1000);
        return true;
    }
    case sktDateTime:
        // 1.5 days are shown as 129600000 milliseconds.
        store(out, load<double>(in) * kMSecsPerDay);
        return true;
    case sktBLOB:
    case sktBLOBMemo:
    case sktBLOBFmtMemo:
    case sktBLOBOLEObj:
    case sktBLOBGraphic:
    case sktBLOBDBSOLEObj:
    case sktBLOBTypedBin:
    case sktBLOBFile:
        std::memcpy(out, in, 4);
        return true;
    case sktByteArray:
        // Byte arrays are copied at their full size.
        std::memcpy(out, in, size);
        return true;
    case sktShortString:
    case sktANSIShortString:
        // The length byte of a damaged record may claim more than the field holds.
        putText(std::string_view(reinterpret_cast<const char *>(in + 1),
                                 std::min<std::size_t>(in[0], chars)));
        return true;
    case sktNullString:
    case sktANSINullString:
        putText(boundedText(src, chars));
        return true;
    case sktWideString: {
        const std::size_t units = size / 2;
        // The units are copied into a zero-filled string and cut at the first zero unit; find
        // gives npos when there is none, and the min then keeps all units.
        std::u16string wide(units, u'\0');
        std::memcpy(wide.data(), in, units * 2);
        wide.resize(std::min(wide.find(u'\0'), units));
        // putText cuts the ANSI conversion to size - 1 bytes and terminates it.
        putText(WideToAnsi(wide));
        return true;
    }
    default:
        return false;
    }
}
