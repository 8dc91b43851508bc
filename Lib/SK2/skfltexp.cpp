// The filter-expression evaluator and the client's local filter item.
#include "skfltexp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "io/LittleEndian.h"
#include "skstdate.h"
#include "win/CodePage.h"

namespace {

// Days from 1 January of year 1 (day 1) to 30 December 1899 (the platform's date-time zero).
constexpr double DateTimeDelta = 693594;
// Time and timestamp constants count milliseconds and are divided by this to become fractions of a
// day; for example, a time constant of 43200000 gives 0.5.
constexpr double MillisecondsPerDay = 86400000;

// The least number of bytes a constant of a logical type must hold.
std::size_t constantMinSize(std::uint16_t type)
{
    // The validator rejects a constant whose Size is below this. The sizes match what the typed
    // readers below take from the value: a Boolean is read as 2 bytes and an Extended as 10. Types
    // not listed, such as strings, return 0 and so may have any size, including none.
    switch (type) {
    case fltBoolean:
    case fltInt16:
    case fltUInt16:
        return 2;
    case fltDate:
    case fltInt32:
    case fltTime:
    case fltUInt32:
        return 4;
    case fltFloat:
    case fltTimestamp:
        return 8;
    case fltExtended:
        return 10;
    default:
        return 0;
    }
}

// The comparison picks its reading from the two families. Equal families compare in their own way,
// two numeric families compare as numbers, and any other mix compares byte by byte.
enum class Family { Integer, Extended, Date, Boolean, String, Bytes };

// Constants are classified by their filter type code, and fields by FieldFamilyOf of their field
// type; any code not listed falls into Bytes.
Family familyOf(const TskFilterValue &v)
{
    if (v.IsConstant) {
        switch (v.Type) {
        case fltInt16:
        case fltInt32:
        case fltUInt16:
        case fltUInt32:
            return Family::Integer;
        case fltFloat:
        case fltExtended:
            return Family::Extended;
        case fltDate:
        case fltTime:
        case fltTimestamp:
            return Family::Date;
        case fltBoolean:
            return Family::Boolean;
        case fltString:
            return Family::String;
        default:
            return Family::Bytes;
        }
    }
    switch (FieldFamilyOf(static_cast<TskFieldType>(v.Type))) {
    case TskFieldFamily::Integer:
        return Family::Integer;
    case TskFieldFamily::Float:
        return Family::Extended;
    case TskFieldFamily::DateTime:
        return Family::Date;
    case TskFieldFamily::Boolean:
        return Family::Boolean;
    case TskFieldFamily::Text:
        return Family::String;
    default:
        return Family::Bytes;
    }
}

// The first N bytes of a value, zero-filled where the value is shorter.
template <std::size_t N> struct Raw {
    // Zero-filling means a short or absent value reads as if padded with zero bytes. A null Value
    // gives all zeros, and a 2-byte value read through u32 yields just its own 16 bits.
    std::uint8_t b[N] = {};
    explicit Raw(const TskFilterValue &v)
    {
        if (v.Value)
            std::memcpy(b, v.Value, v.Size < N ? v.Size : N);
    }
    std::uint16_t u16() const { return LoadLE16(b); }
    std::uint32_t u32() const { return LoadLE32(b); }
    // The low half comes first, so the 8 bytes are read as one little-endian 64-bit number.
    std::uint64_t u64() const { return u32() | static_cast<std::uint64_t>(LoadLE32(b + 4)) << 32; }
    double f64() const
    {
        double d;
        // The bytes are copied rather than cast, so unaligned record data can be read; they are
        // taken in the host's floating-point layout.
        std::memcpy(&d, b, 8);
        return d;
    }
    float f32() const
    {
        float f;
        std::memcpy(&f, b, 4);
        return f;
    }
};

// Only fields can be unsigned 32-bit here; constants never are, whatever their type code.
bool isUnsigned32Field(const TskFilterValue &v)
{
    return !v.IsConstant && (v.Type == sktWord32 || v.Type == sktAutoInc);
}

// Unsigned32: the other operand is an unsigned 32-bit field. The dataset shows such fields as
// signed 32-bit integers, so their constants come typed signed; read unsigned, a constant holds
// the same 32 bits as the field value it was written from.
std::int64_t integerOf(const TskFilterValue &v, bool unsigned32 = false)
{
    // Eight bytes are read so that an sktComp field gets its full 64 bits.
    Raw<8> r(v);
    if (v.IsConstant) {
        switch (v.Type) {
        case fltInt16:
            return static_cast<std::int16_t>(r.u16());
        case fltInt32:
            // For example, the constant bytes FF FF FF FF read as -1 when signed. Read unsigned
            // they give 4294967295, which is what an sktWord32 field holding the same bytes yields
            // through the last branch, so the two compare equal.
            if (unsigned32)
                return r.u32();
            return static_cast<std::int32_t>(r.u32());
        case fltUInt16:
            return r.u16();
        // familyOf sends only the four integer constant codes here, so the default covers
        // fltUInt32 alone.
        default: // fltUInt32
            return r.u32();
        }
    }
    switch (v.Type) {
    case sktByte:
        return r.b[0];
    case sktWord16:
        return r.u16();
    case sktInt8:
        return static_cast<std::int8_t>(r.b[0]);
    case sktInt16:
        return static_cast<std::int16_t>(r.u16());
    case sktInt32:
        return static_cast<std::int32_t>(r.u32());
    case sktComp:
        // The 8 bytes are read as a signed 64-bit count.
        return static_cast<std::int64_t>(r.u64());
    default: // sktWord32, sktAutoInc
        return r.u32();
    }
}

long double extendedOf(const TskFilterValue &v)
{
    // Ten bytes are read because an extended value takes ten; every narrower type uses only its
    // leading bytes.
    Raw<10> r(v);
    if (v.IsConstant)
        return v.Type == fltExtended ? ExtendedToLongDouble(r.b) : r.f64();
    switch (v.Type) {
    case sktSingle:
        return r.f32();
    case sktExtended:
        return ExtendedToLongDouble(r.b);
    case sktCurrency:
        // A currency field is a signed count of ten-thousandths; the raw value 12345 gives 1.2345.
        return static_cast<long double>(static_cast<std::int64_t>(r.u64())) / 10000;
    default: // sktDouble
        return r.f64();
    }
}

// How many bits of a float-family value are real: a single or double field, or a double
// constant, cannot equal the long double its neighbour converts to, so both sides are first
// brought to the coarser of the two precisions.
enum class Precision { Single, Double, Extended };

// Constants are Double unless they are typed fltExtended; currency fields count as Double because
// doubleOf reads them as a double.
Precision precisionOf(const TskFilterValue &v)
{
    if (v.IsConstant)
        return v.Type == fltExtended ? Precision::Extended : Precision::Double;
    switch (v.Type) {
    case sktSingle:
        return Precision::Single;
    case sktExtended:
        return Precision::Extended;
    default: // sktDouble, sktCurrency
        return Precision::Double;
    }
}

double doubleOf(const TskFilterValue &v)
{
    // The currency case is handled here, not through extendedOf, so the division is rounded once
    // to double instead of twice.
    if (!v.IsConstant && v.Type == sktCurrency) {
        // Divided in double, the result is the double nearest the four-decimal value, which is
        // what a double constant written with the same digits holds.
        Raw<8> r(v);
        return static_cast<double>(static_cast<std::int64_t>(r.u64())) / 10000.0;
    }
    return static_cast<double>(extendedOf(v));
}

// Every reading gives days since the platform's date-time zero, with the time of day as a
// fraction. A date constant is already a day number, while time and timestamp constants are
// milliseconds divided by a day's worth.
double dateOf(const TskFilterValue &v)
{
    Raw<8> r(v);
    if (v.IsConstant) {
        switch (v.Type) {
        case fltDate:
            return static_cast<std::int32_t>(r.u32());
        case fltTime:
            return static_cast<std::int32_t>(r.u32()) / MillisecondsPerDay;
        default: // fltTimestamp
            return r.f64() / MillisecondsPerDay;
        }
    }
    switch (v.Type) {
    case sktSysToolsDate:
        // No date (-1) and day numbers beyond the calendar convert to 0.
        return StDateToDateTime(static_cast<TStDate>(r.u32())) + DateTimeDelta;
    case sktSysToolsTime:
        // A time field yields only the time of day, with no date part.
        return StTimeToDateTime(static_cast<TStTime>(r.u32()));
    default: // sktDateTime
        return r.f64();
    }
}

// Constants hold two bytes (the minimum for fltBoolean), and either byte being non-zero means
// true. For fields only the first byte counts.
bool booleanOf(const TskFilterValue &v)
{
    Raw<2> r(v);
    return v.IsConstant ? r.u16() != 0 : r.b[0] != 0;
}

// A number for comparisons across the numeric families.
long double numberOf(const TskFilterValue &v, Family f)
{
    // Booleans become 1 or 0, so a true Boolean equals an integer 1 in a mixed comparison.
    switch (f) {
    case Family::Integer:
        return static_cast<long double>(integerOf(v));
    case Family::Extended:
        return extendedOf(v);
    case Family::Date:
        return dateOf(v);
    default:
        return booleanOf(v) ? 1 : 0;
    }
}

// String and Bytes are excluded, so a string never compares as a number.
bool isNumeric(Family f)
{
    return f == Family::Integer || f == Family::Extended || f == Family::Date ||
           f == Family::Boolean;
}

// The view ends at the first NUL within Size, or at Size when there is none. A null pointer gives
// an empty view.
std::string_view boundedString(const std::uint8_t *p, std::size_t size)
{
    if (!p)
        return {};
    const void *nul = std::memchr(p, 0, size);
    std::size_t len =
        nul ? static_cast<std::size_t>(static_cast<const std::uint8_t *>(nul) - p) : size;
    return {reinterpret_cast<const char *>(p), len};
}

// The text of a string-family value, NUL-terminated semantics: it ends at the first NUL. Wide
// values are converted into Scratch.
std::string_view stringOf(const TskFilterValue &v, std::string &scratch)
{
    // Constants of any string type are taken as NUL-terminated text within their Size.
    if (v.IsConstant)
        return boundedString(v.Value, v.Size);
    switch (v.Type) {
    case sktChar:
        // A char field is at most one byte, and a NUL byte makes it empty.
        return boundedString(v.Value, v.Size < 1 ? v.Size : 1);
    case sktShortString:
    case sktANSIShortString: {
        // The first byte is the length. It is clipped to Size - 1 so the text stays inside the
        // value; for example, Size 5 with a length byte of 9 gives 4 characters.
        if (!v.Value || v.Size == 0)
            return {};
        std::size_t len = v.Value[0];
        if (len > v.Size - 1u)
            len = v.Size - 1u;
        return boundedString(v.Value + 1, len);
    }
    case sktWideChar:
    case sktWideString: {
        std::u16string wide;
        // A wide char gives one unit only if it holds 2 bytes. A wide string gives Size / 2 units,
        // so an odd trailing byte is ignored, and it stops at the first NUL unit.
        const std::size_t units = v.Type == sktWideChar ? (v.Size >= 2 ? 1 : 0) : v.Size / 2;
        for (std::size_t i = 0; i < units; ++i) {
            char16_t c = static_cast<char16_t>(v.Value[2 * i] | (v.Value[2 * i + 1] << 8));
            if (c == 0)
                break;
            wide.push_back(c);
        }
        // The converted text is kept in the caller's Scratch, so the returned view lives as long
        // as that string does.
        scratch = WideToAnsi(wide);
        return scratch;
    }
    default: // sktNullString, sktANSINullString
        return boundedString(v.Value, v.Size);
    }
}

// A shorter string is treated as padded with 0 bytes, so "AB" sorts before "ABC" because 0 is
// below 'C'. A PartialLength of 0 means no limit; with 2, "ABX" and "ABY" compare equal. Case
// folding changes only ASCII letters.
int compareStrings(std::string_view a, std::string_view b, std::uint16_t partialLength,
                   bool caseInsensitive)
{
    for (std::size_t i = 0; partialLength == 0 || i < partialLength; ++i) {
        int ca = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        int cb = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        if (caseInsensitive) {
            if (ca >= 'a' && ca <= 'z')
                ca -= 'a' - 'A';
            if (cb >= 'a' && cb <= 'z')
                cb -= 'a' - 'A';
        }
        if (ca != cb)
            return ca - cb;
        // Both characters are 0 here, so both strings ended together and are equal.
        if (ca == 0)
            return 0;
    }
    return 0;
}

// Without the NaN test, a NaN would compare neither less nor greater and so pass as equal to every
// number. Here two NaNs are equal and a NaN sorts after any number.
template <class T> int order(T a, T b)
{
    if (std::isnan(a) || std::isnan(b)) // NaN sorts after every number
        return std::isnan(a) ? (std::isnan(b) ? 0 : 1) : -1;
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Only the common prefix is compared, so values that differ only in length compare equal.
int compareBytes(const TskFilterValue &v1, const TskFilterValue &v2)
{
    const std::size_t n = v1.Size < v2.Size ? v1.Size : v2.Size;
    for (std::size_t i = 0; i < n; ++i)
        if (v1.Value[i] != v2.Value[i])
            return v1.Value[i] < v2.Value[i] ? -1 : 1;
    return 0;
}

} // namespace

// The checks rely on a fixed layout. The header's word at 2 is the total size, a zero word at 4
// marks the empty expression, and the words at 6 and 8 give where the nodes and the literals
// start. The tree is then walked from node offset 0 without recursion. Each node's bounds, depth
// and operand links are checked so that compile and evaluate can read them without further tests.
TskResult ValidateFilterExpression(std::span<const std::uint8_t> e)
{
    constexpr TskResult bad = skerrFilterHandleInvalid;
    if (e.size() < FilterExprHeaderSize)
        return bad;
    const std::size_t total = LoadLE16(&e[2]);
    // Bytes past the declared total are ignored, but the total may not claim more than was given.
    if (total < FilterExprHeaderSize || total > e.size())
        return bad;
    if (LoadLE16(&e[4]) == 0)
        return 0; // the empty expression
    const std::size_t nodeStart = LoadLE16(&e[6]);
    const std::size_t literalStart = LoadLE16(&e[8]);
    // LiteralStart may equal the total (an expression without literals), but the nodes must start
    // inside it.
    if (nodeStart < FilterExprHeaderSize || nodeStart >= total ||
        literalStart < FilterExprHeaderSize || literalStart > total)
        return bad;

    // One flag per byte offset of the node area, since operand links are byte offsets rather than
    // indices.
    std::vector<bool> visited(total - nodeStart, false);
    struct Item {
        std::size_t offset;
        int depth;
    };
    // The root is at node offset 0, at depth 1.
    std::vector<Item> stack{{0, 1}};
    while (!stack.empty()) {
        const Item item = stack.back();
        stack.pop_back();
        // The depth limit bounds the recursion of evaluate later, since evaluate recurses once per
        // level.
        if (item.depth > FilterExprMaxDepth)
            return bad;
        const std::size_t at = nodeStart + item.offset;
        // At least the class and operator words (8 bytes) must fit. A node reached a second time
        // is rejected, so the nodes form a tree with no shared node and no cycle, which is what
        // evaluate's budget relies on.
        if (at + 8 > total || visited[item.offset])
            return bad;
        visited[item.offset] = true;
        const std::uint32_t nodeClass = LoadLE32(&e[at]);
        // The class decides the node's size, so the operand words read below are known to lie
        // inside the total.
        if (at + FilterNodeSize(nodeClass) > total)
            return bad;
        switch (nodeClass) {
        case fncUnary:
            stack.push_back({LoadLE16(&e[at + 8]), item.depth + 1});
            break;
        case fncBinary:
            stack.push_back({LoadLE16(&e[at + 8]), item.depth + 1});
            stack.push_back({LoadLE16(&e[at + 10]), item.depth + 1});
            break;
        case fncCompare:
            // A compare node keeps its case and partial-length words at 8 and 10, so its operands
            // sit at 12 and 14.
            stack.push_back({LoadLE16(&e[at + 12]), item.depth + 1});
            stack.push_back({LoadLE16(&e[at + 14]), item.depth + 1});
            break;
        case fncField: {
            // The name offset is relative to the literal start. A NUL must occur before the total
            // so that compile's string_view of the name stays inside the expression.
            const std::size_t name = literalStart + LoadLE16(&e[at + 10]);
            if (name >= total || !std::memchr(&e[name], 0, total - name))
                return bad;
            break;
        }
        case fncConstant: {
            const std::uint16_t type = LoadLE16(&e[at + 8]);
            const std::size_t size = LoadLE16(&e[at + 10]);
            const std::size_t value = literalStart + LoadLE16(&e[at + 12]);
            // The constant's bytes must fit inside the total, and must be at least as many as its
            // type's readers take.
            if (value + size > total || size < constantMinSize(type))
                return bad;
            break;
        }
        // These nodes are accepted as leaves; evaluate returns false for an unknown class.
        default: // continue nodes and unknown classes have no operands
            break;
        }
    }
    return 0;
}

int CompareValues(const TskFilterValue &v1, const TskFilterValue &v2, std::uint16_t partialLength,
                  bool caseInsensitive)
{
    // Null sorts first and two nulls are equal; for example, null against 5 gives -1.
    if (v1.IsNull || v2.IsNull)
        return v1.IsNull ? (v2.IsNull ? 0 : -1) : 1;
    return CompareTypedValues(v1, v2, partialLength, caseInsensitive);
}

int CompareTypedValues(const TskFilterValue &v1, const TskFilterValue &v2,
                       std::uint16_t partialLength, bool caseInsensitive)
{
    const Family f1 = familyOf(v1);
    const Family f2 = familyOf(v2);
    if (f1 != f2) {
        // For example, an Int32 field holding 1 equals a true Boolean, and a date is compared by
        // its day number against an integer.
        if (isNumeric(f1) && isNumeric(f2))
            return order(numberOf(v1, f1), numberOf(v2, f2));
        return compareBytes(v1, v2);
    }
    switch (f1) {
    case Family::Integer: {
        // Each side is read unsigned when the other side is an unsigned 32-bit field, so a
        // signed-typed constant matches the field's bit pattern.
        const std::int64_t a = integerOf(v1, isUnsigned32Field(v2));
        const std::int64_t b = integerOf(v2, isUnsigned32Field(v1));
        return a < b ? -1 : (a > b ? 1 : 0);
    }
    case Family::Extended: {
        const Precision p1 = precisionOf(v1), p2 = precisionOf(v2);
        // If either side is single, both are rounded to float. A Single field of 0.1f and a double
        // constant 0.1 then compare equal, although as doubles they differ.
        if (p1 == Precision::Single || p2 == Precision::Single)
            return order(static_cast<float>(doubleOf(v1)), static_cast<float>(doubleOf(v2)));
        if (p1 == Precision::Double || p2 == Precision::Double)
            return order(doubleOf(v1), doubleOf(v2));
        return order(extendedOf(v1), extendedOf(v2));
    }
    case Family::Date:
        return order(dateOf(v1), dateOf(v2));
    case Family::Boolean:
        return static_cast<int>(booleanOf(v1)) - static_cast<int>(booleanOf(v2));
    case Family::String: {
        // Each side gets its own scratch string, so converting the second wide value cannot
        // overwrite the first view.
        std::string s1, s2;
        return compareStrings(stringOf(v1, s1), stringOf(v2, s2), partialLength, caseInsensitive);
    }
    default:
        return compareBytes(v1, v2);
    }
}

namespace {

// Knuth, Morris and Pratt: each byte of the haystack is looked at a bounded number of times, so
// a search costs the two lengths added, never multiplied (a needle of thousands of characters
// that almost matches everywhere stays cheap). Fold maps a byte before it is compared.
template <class Fold> bool occursIn(std::string_view haystack, std::string_view needle, Fold fold)
{
    // Border[i] is the length of the longest proper prefix of the needle's first i + 1 bytes that
    // is also their suffix, compared after Fold.
    std::vector<std::uint32_t> border(needle.size(), 0);
    const char *n = needle.data();
    for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
        while (k > 0 && fold(n[i]) != fold(n[k]))
            k = border[k - 1];
        if (fold(n[i]) == fold(n[k]))
            ++k;
        border[i] = static_cast<std::uint32_t>(k);
    }
    const char *h = haystack.data();
    // K counts the needle bytes matched so far. On a mismatch it falls back through border instead
    // of rescanning the haystack.
    for (std::size_t i = 0, k = 0; i < haystack.size(); ++i) {
        while (k > 0 && fold(h[i]) != fold(n[k]))
            k = border[k - 1];
        // The search returns as soon as K reaches the needle's full length.
        if (fold(h[i]) == fold(n[k]) && ++k == needle.size())
            return true;
    }
    return false;
}

} // namespace

bool ContainsText(const TskFilterValue &v1, const TskFilterValue &v2, bool caseInsensitive)
{
    // Nulls and non-string operands never match.
    if (v1.IsNull || v2.IsNull || familyOf(v1) != Family::String || familyOf(v2) != Family::String)
        return false;
    std::string s1, s2;
    const std::string_view haystack = stringOf(v1, s1);
    const std::string_view needle = stringOf(v2, s2);
    // An empty needle is treated as not found, and a needle longer than the haystack cannot occur
    // in it.
    if (needle.empty() || needle.size() > haystack.size())
        return false;
    if (!caseInsensitive)
        return occursIn(haystack, needle, [](char c) { return c; });
    // This folds the same way compareStrings does: ASCII lower case to upper, with other bytes
    // unchanged.
    return occursIn(haystack, needle, [](char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    });
}

// --- TskFilterEvaluator ---------------------------------------------------------------------

TskFilterEvaluator::TskFilterEvaluator(std::span<const std::uint8_t> expression,
                                       const TskDataDictionary *dictionary, bool serverOperators)
    : dictionary_(dictionary), serverOperators_(serverOperators)
{
    // The evaluator is compiled only when validation succeeds. Otherwise Status stays non-zero,
    // nodes_ stays empty, and MatchesRecord returns false.
    status_ = ValidateFilterExpression(expression);
    // Bytes after the total size are not the expression's; a malformed one is kept as given (at
    // most as much as a size word can tell).
    std::size_t size =
        expression.size() < FilterExprMaxSize ? expression.size() : FilterExprMaxSize;
    if (status_ == 0)
        size = LoadLE16(&expression[2]);
    // The copy is owned, and node names and constant Values point into it, so expression_ must not
    // be changed after compile.
    expression_.assign(expression.begin(), expression.begin() + static_cast<std::ptrdiff_t>(size));
    if (status_ == 0)
        compile();
}

// Reads the tree the validator walked: from the root, each node once, operands in order. The
// nodes are read here and only here, so what an evaluation visits is fixed before it starts.
void TskFilterEvaluator::compile()
{
    // An empty expression leaves nodes_ empty, which MatchesRecord treats as a match for every
    // record.
    if (LoadLE16(&expression_[4]) == 0)
        return; // the empty expression
    const std::size_t nodeStart = LoadLE16(&expression_[6]);
    const std::size_t literalStart = LoadLE16(&expression_[8]);
    struct Pending {
        std::uint16_t offset;
        std::int32_t parent;
        bool isRight;
    };
    // The root is pushed without a parent (-1), so it becomes index 0, the index that
    // MatchesRecord evaluates.
    std::vector<Pending> stack{{0, -1, false}};
    while (!stack.empty()) {
        const Pending item = stack.back();
        stack.pop_back();
        const std::uint8_t *p = &expression_[nodeStart + item.offset];
        Node node;
        node.offset = item.offset;
        node.nodeClass = LoadLE32(p);
        node.op = LoadLE32(p + 4);
        const auto index = static_cast<std::int32_t>(nodes_.size());
        // A parent is always stored before its children are popped, so its index is valid here.
        if (item.parent >= 0)
            (item.isRight ? nodes_[static_cast<std::size_t>(item.parent)].right
                          : nodes_[static_cast<std::size_t>(item.parent)].left) = index;
        switch (node.nodeClass) {
        case fncUnary:
            stack.push_back({LoadLE16(p + 8), index, false});
            break;
        case fncBinary:
            // The right operand is pushed first so the left pops first: each subtree is numbered
            // in pre-order, left before right.
            stack.push_back({LoadLE16(p + 10), index, true});
            stack.push_back({LoadLE16(p + 8), index, false});
            break;
        case fncCompare:
            node.caseInsensitive = LoadLE16(p + 8) != 0;
            node.partialLength = LoadLE16(p + 10);
            stack.push_back({LoadLE16(p + 14), index, true});
            stack.push_back({LoadLE16(p + 12), index, false});
            break;
        case fncField: {
            node.word = LoadLE16(p + 8);
            const std::size_t name = literalStart + LoadLE16(p + 10);
            // The view runs to the name's NUL, which the validator found inside the expression.
            node.name = std::string_view(reinterpret_cast<const char *>(&expression_[name]));
            break;
        }
        case fncConstant:
            node.constant.Type = LoadLE16(p + 8);
            node.constant.Size = LoadLE16(p + 10);
            // The constant's bytes stay in expression_; only a pointer and the size are kept.
            node.constant.Value = expression_.data() + literalStart + LoadLE16(p + 12);
            node.constant.IsConstant = true;
            break;
        case fncContinue:
            node.word = LoadLE16(p + 8);
            break;
        default:
            break;
        }
        nodes_.push_back(node);
    }
}

// The number names the field unless the name says otherwise; then the name wins. Either way the
// answer holds for every record, so it is found once.
void TskFilterEvaluator::resolveField(Node &node) const
{
    // A field of -1 means unresolved, and evaluate then yields no operand.
    node.field = -1;
    if (!dictionary_)
        return;
    const std::int32_t count = dictionary_->FieldCount();
    // The word is one-based; word 3 names field 2 provided that field's name matches.
    std::int32_t fieldNo = static_cast<std::int32_t>(node.word) - 1;
    if (fieldNo < 0 || fieldNo >= count ||
        !SameAsciiText(node.name, dictionary_->FieldName(fieldNo)))
        fieldNo = dictionary_->GetFieldFromName(node.name);
    if (fieldNo < 0 || fieldNo >= count)
        return;
    const TskFieldDescriptor &field = dictionary_->Field(fieldNo);
    // A longer field would not fit the 16-bit Size that evaluate gives its value, so it is left
    // unresolved.
    if (field.Length > 0xFFFF)
        return;
    node.field = fieldNo;
    node.fieldType = static_cast<std::uint16_t>(field.FieldType);
    node.fieldOffset = field.Offset;
    node.fieldLength = field.Length;
    // The null flags follow the field data, one bit per field; field 10, for example, uses byte
    // FieldsLength + 1 with mask 0x04.
    node.nullByte = dictionary_->FieldsLength() + static_cast<std::uint32_t>(fieldNo) / 8;
    node.nullMask = static_cast<std::uint8_t>(1u << (fieldNo & 7));
}

void TskFilterEvaluator::resolveFields()
{
    // Fields are resolved lazily, on the first evaluation, and not again.
    if (fieldsResolved_)
        return;
    for (Node &node : nodes_)
        if (node.nodeClass == fncField)
            resolveField(node);
    fieldsResolved_ = true;
}

bool TskFilterEvaluator::MatchesRecord(const void *record, std::size_t recordSize)
{
    // A malformed expression matches nothing, an empty one matches everything, and a null record
    // matches nothing.
    if (status_ != 0)
        return false;
    if (nodes_.empty())
        return true;
    if (!record)
        return false;
    resolveFields();
    // One visit per node is enough, because the validated tree has no shared node.
    std::size_t budget = nodes_.size();
    return evaluate(0, nullptr, {static_cast<const std::uint8_t *>(record), recordSize}, budget);
}

bool TskFilterEvaluator::MatchesRecord(const void *record, std::size_t recordSize,
                                       const std::function<bool()> &stop, bool &stopped)
{
    // The stop check and the work counter apply only to this call. Clearing stop_ afterwards keeps
    // plain MatchesRecord calls from asking it.
    stop_ = &stop;
    stopped_ = false;
    work_ = 0;
    const bool matches = MatchesRecord(record, recordSize);
    stopped = stopped_;
    stop_ = nullptr;
    // A stopped evaluation reports no match, even if the partial result was true.
    return matches && !stopped;
}

// The node is named by its byte offset in the node area, not by its index, so nodes_ is searched
// for it. An unknown offset gives false with the value cleared.
bool TskFilterEvaluator::EvaluateNode(std::uint16_t node, TskFilterValue *value,
                                      std::span<const std::uint8_t> record)
{
    if (value)
        *value = TskFilterValue();
    if (status_ != 0)
        return false;
    resolveFields();
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        if (nodes_[i].offset == node) {
            std::size_t budget = nodes_.size();
            return evaluate(static_cast<std::int32_t>(i), value, record, budget);
        }
    }
    return false;
}

// Budget counts the visits left: the tree has no shared node, so it never runs out; should it
// ever, the evaluation ends False rather than running on.
bool TskFilterEvaluator::evaluate(std::int32_t index, TskFilterValue *value,
                                  std::span<const std::uint8_t> record, std::size_t &budget) const
{
    if (value)
        *value = TskFilterValue();
    if (index < 0 || budget == 0)
        return false;
    --budget;
    const Node &node = nodes_[static_cast<std::size_t>(index)];
    switch (node.nodeClass) {
    case fncUnary: {
        TskFilterValue operand;
        // A condition node used as the operand returns its truth here. Not therefore gives false
        // when the operand holds and true when it does not; for example, Not(A = 1) with A at 2 is
        // true. A field operand returns true, so only the blank tests look at its null flag.
        if (evaluate(node.left, &operand, record, budget)) {
            if (node.op == fopIsBlank)
                return operand.IsNull;
            if (node.op == fopNotBlank)
                return !operand.IsNull;
            return false;
        }
        return node.op == fopNot;
    }
    case fncBinary:
        // And and Or stop early, so the right subtree is not visited and spends no budget.
        if (node.op == fopAnd)
            return evaluate(node.left, nullptr, record, budget) &&
                   evaluate(node.right, nullptr, record, budget);
        if (node.op == fopOr)
            return evaluate(node.left, nullptr, record, budget) ||
                   evaluate(node.right, nullptr, record, budget);
        // Any other binary operator is taken as a comparison with no partial length and
        // case-sensitive text.
        return evaluateComparison(node, 0, false, record, budget);
    case fncCompare:
        return evaluateComparison(node, node.partialLength, node.caseInsensitive, record, budget);
    case fncField:
        // A field where a condition is expected has no operand to give: no match.
        if (!value || node.field < 0)
            return false;
        // Records may be shorter than the dictionary's layout. A field or null byte outside the
        // record gives no operand, so the comparison fails.
        if (std::size_t{node.fieldOffset} + node.fieldLength > record.size() ||
            node.nullByte >= record.size())
            return false;
        value->Type = node.fieldType;
        value->Size = static_cast<std::uint16_t>(node.fieldLength);
        value->Value = record.data() + node.fieldOffset;
        // A set bit means the field is null.
        value->IsNull = (record[node.nullByte] & node.nullMask) != 0;
        value->IsConstant = false;
        return true;
    case fncConstant:
        if (!value)
            return false;
        *value = node.constant;
        return true;
    case fncContinue:
        // A continue node's word alone decides its result.
        return node.word != 0;
    default:
        return false;
    }
}

bool TskFilterEvaluator::evaluateComparison(const Node &node, std::uint16_t partialLength,
                                            bool caseInsensitive,
                                            std::span<const std::uint8_t> record,
                                            std::size_t &budget) const
{
    TskFilterValue v1, v2;
    // Both operands are evaluated before either result is checked, so a failed left side still
    // spends the right side's budget.
    const bool haveLeft = evaluate(node.left, &v1, record, budget);
    const bool haveRight = evaluate(node.right, &v2, record, budget);
    if (!haveLeft || !haveRight)
        return false;
    // A comparison touches at most the bytes of its two values: once enough of them have been
    // touched since the last look, the stop check is asked, and a stop ends the evaluation (no
    // node is visited any more).
    if (stop_ != nullptr) {
        // Work grows by the two value sizes; for example, two 8-byte values add 16.
        work_ += std::size_t{v1.Size} + v2.Size;
        if (work_ >= kStopCheckBytes) {
            work_ = 0;
            if ((*stop_)()) {
                stopped_ = true;
                budget = 0;
                return false;
            }
        }
    }
    if (node.op == fopContains)
        return serverOperators_ && ContainsText(v1, v2, caseInsensitive);
    // The sign of the comparison is mapped by the operator; an unknown operator is false.
    const int c = CompareValues(v1, v2, partialLength, caseInsensitive);
    switch (node.op) {
    case fopEqual:
        return c == 0;
    case fopNotEqual:
        return c != 0;
    case fopGreater:
        return c > 0;
    case fopLess:
        return c < 0;
    case fopGreaterEqual:
        return c >= 0;
    case fopLessEqual:
        return c <= 0;
    default:
        return false;
    }
}

// --- TskFilterListItem ----------------------------------------------------------------------

TskFilterListItem::TskFilterListItem(TskCollection *collection, TskFilterCallback callback,
                                     std::span<const std::uint8_t> expression, void *clientData,
                                     const TskDataDictionary *dictionary)
    : TskCollectionItem(collection), callback_(std::move(callback)), clientData_(clientData),
      dictionary_(dictionary)
{
    // Without an expression there is no evaluator, and only the callback filters.
    if (!expression.empty())
        evaluator_ = std::make_unique<TskFilterEvaluator>(expression, dictionary);
}

const std::uint8_t *TskFilterListItem::Expression() const
{
    // Without an evaluator the expression reads as nil, and its size and status as 0.
    return evaluator_ ? evaluator_->Expression().data() : nullptr;
}

std::uint16_t TskFilterListItem::ExpressionSize() const
{
    return evaluator_ ? evaluator_->ExpressionSize() : 0;
}

TskResult TskFilterListItem::ExpressionStatus() const
{
    return evaluator_ ? evaluator_->Status() : 0;
}

bool TskFilterListItem::MatchesRecord(void *recordBuffer)
{
    // An inactive item lets every record through, even a null one.
    if (!active_)
        return true;
    if (!recordBuffer)
        return false;
    // The callback is asked first with 0 as its third argument; a 0 answer rejects the record
    // before the expression is evaluated.
    if (callback_ && callback_(clientData_, recordBuffer, 0) == 0)
        return false;
    if (evaluator_)
        return evaluator_->MatchesRecord(recordBuffer,
                                         dictionary_ ? dictionary_->RecordLength() : 0);
    return true;
}
