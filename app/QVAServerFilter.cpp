// The table window's filter rows and search conditions as server filter expressions.
//
// Why each translation keeps the window's meaning, field by field (the window compares
// AsString; the server's evaluator compares the stored values, a null before every value):
// - Text fields: AsString is the stored text (up to its first NUL), a null reading as the empty
//   text; the evaluator compares the same bytes, unsigned, as the window does. The one difference
//   is the null against the empty text: there the rows spell out IS NULL.
// - Integer fields: AsString is the decimal form of the value (an unsigned 32-bit field reads
//   as its signed 32 bits, and the evaluator reads a signed constant against such a field as its
//   32 bits unsigned, which comes to the same). Texts compare as texts ("10" < "9"), so only
//   equality has a meaning in numbers, and only for a text that is some value's decimal form.
// - Boolean fields read "True" or "False"; date fields "yyyy-mm-dd", one text per date.
#include "QVAServerFilter.h"

#include <charconv>
#include <limits>
#include <string_view>

#include "vcl/DB.h"
#include "vcl/DBFields.h"
#include "vcl/FilterExpr.h"
#include "vcl/SysUtils.h"
#include "vcl/Variants.h"

namespace {

enum class Family { Other, Text, Integer, Boolean, Date };

Family FamilyOf(int dataType, TskFieldType type)
{
    switch (FieldFamilyOf(type)) {
    case TskFieldFamily::Text:
        return dataType == ftString ? Family::Text : Family::Other;
    case TskFieldFamily::Integer:
        // A comp field is shown as a float.
        if (type != sktComp && (dataType == ftSmallint || dataType == ftInteger ||
                                dataType == ftWord || dataType == ftAutoInc))
            return Family::Integer;
        return Family::Other;
    case TskFieldFamily::Boolean:
        return dataType == ftBoolean ? Family::Boolean : Family::Other;
    case TskFieldFamily::DateTime:
        return dataType == ftDate && type == sktSysToolsDate ? Family::Date : Family::Other;
    default:
        return Family::Other;
    }
}

// The values a field of Type shows, as the dataset reads them.
bool IntegerRange(TskFieldType type, std::int64_t &low, std::int64_t &high)
{
    switch (type) {
    case sktByte:
        low = 0, high = 255;
        return true;
    case sktWord16:
        low = 0, high = 65535;
        return true;
    case sktInt8:
        low = -128, high = 127;
        return true;
    case sktInt16:
        low = -32768, high = 32767;
        return true;
    case sktInt32:
    case sktWord32:
    case sktAutoInc:
        low = std::numeric_limits<std::int32_t>::min();
        high = std::numeric_limits<std::int32_t>::max();
        return true;
    default:
        return false;
    }
}

// Text is the decimal form of a value a field of Type can show: no sign but a minus, no
// leading zero, no blank.
bool ShownInteger(std::string_view text, TskFieldType type, std::int64_t &value)
{
    std::int64_t low = 0, high = 0;
    if (!IntegerRange(type, low, high) || text.empty())
        return false;
    const std::string_view digits = text.front() == '-' ? text.substr(1) : text;
    if (digits.empty() || (digits.front() == '0' && (digits.size() > 1 || text != digits)))
        return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value >= low &&
           value <= high;
}

// Text is the text of one date: the one the dataset shows for it. A date field whose stored
// day number means no date reads as nothing to the dataset but as 30 December 1899 to the
// evaluator, so that day is left to the window.
bool ShownDate(const std::string &text)
{
    if (text.empty() || text == "1899-12-30")
        return false;
    try {
        return DateToStr(StrToDate(text)) == text;
    } catch (const EConvertError &) {
        return false;
    }
}

std::string FieldRef(const std::string &name)
{
    return "[" + name + "]";
}

std::string Quoted(const std::string &text)
{
    std::string quoted = "'";
    for (char c : text) {
        quoted += c;
        if (c == '\'')
            quoted += '\'';
    }
    return quoted + "'";
}

const char *OperatorText(std::int16_t kind)
{
    switch (kind) {
    case 1:
        return " = ";
    case 2:
        return " > ";
    case 3:
        return " < ";
    case 4:
        return " <> ";
    case 5:
        return " >= ";
    case 6:
        return " <= ";
    default:
        return nullptr;
    }
}

TQVAServerCondition Condition(std::string text)
{
    return {TQVAServerCondition::Kind::Condition, std::move(text)};
}

// "=" and "<>" against the text a null shows (the empty text): a null, or not.
TQVAServerCondition NullTest(const std::string &field, std::int16_t kind)
{
    return Condition(field + (kind == 1 ? " IS NULL" : " IS NOT NULL"));
}

} // namespace

TQVAServerCondition FilterRowCondition(const std::string &fieldName, int dataType,
                                       TskFieldType type, std::int16_t kind,
                                       const std::string &text)
{
    const TQVAServerCondition clientOnly;
    const char *op = OperatorText(kind);
    // A name with a closing bracket or a NUL cannot be written; a NUL would end the text.
    if (op == nullptr || fieldName.empty() || fieldName.find_first_of("]") != std::string::npos ||
        fieldName.find('\0') != std::string::npos || text.find('\0') != std::string::npos)
        return clientOnly;
    const std::string field = FieldRef(fieldName);
    switch (FamilyOf(dataType, type)) {
    case Family::Text:
        if (!text.empty())
            return Condition(field + op + Quoted(text));
        // Against the empty text, the null and the empty value both read as equal.
        switch (kind) {
        case 1: // =
        case 6: // <=
            return Condition("(" + field + " IS NULL OR " + field + " = '')");
        case 2: // >
        case 4: // <>
            return Condition("(" + field + " IS NOT NULL AND " + field + " <> '')");
        case 5: // >=
            return {TQVAServerCondition::Kind::Always, {}};
        default: // < : no text is less than the empty one
            return clientOnly;
        }
    case Family::Integer: {
        if (kind != 1 && kind != 4)
            return clientOnly;
        if (text.empty())
            return NullTest(field, kind);
        std::int64_t value = 0;
        if (!ShownInteger(text, type, value))
            return clientOnly;
        return Condition(field + op + std::to_string(value));
    }
    case Family::Boolean:
        if (kind != 1 && kind != 4)
            return clientOnly;
        if (text.empty())
            return NullTest(field, kind);
        if (text != "True" && text != "False")
            return clientOnly;
        return Condition(field + op + (text == "True" ? "TRUE" : "FALSE"));
    case Family::Date:
        if ((kind != 1 && kind != 4) || !ShownDate(text))
            return clientOnly;
        return Condition(field + op + Quoted(text));
    case Family::Other:
        break;
    }
    return clientOnly;
}

TExprNode *SearchCondition(TFilterExpr &builder, const TField &field, TskFieldType type,
                           const std::string &text, std::int32_t criteria, bool caseSensitive,
                           bool contains)
{
    // An empty search is never run; a NUL would end the text.
    if (text.empty() || text.size() > 255 || text.find('\0') != std::string::npos)
        return nullptr;
    const TFilterField described = TDataSetFilterFields::Describe(field);
    // The search folds 'a' to 'z' alone, as the evaluator's case-insensitive comparisons do.
    const bool fold = !caseSensitive;
    auto compare = [&](TFilterOperator op, const TFilterValue &value, std::uint16_t partial) {
        return builder.NewCompareNode(op, builder.NewFieldNode(described),
                                      builder.NewConstNode(described, value), fold, partial);
    };
    switch (FamilyOf(field.DataType(), type)) {
    case Family::Text: {
        const TFilterValue value = TFilterValue::Str(text);
        switch (criteria) {
        case 0:
            return compare(fopEqual, value, 0);
        case 1:
            return compare(fopEqual, value, static_cast<std::uint16_t>(text.size()));
        case 2:
            // A server built to the protocol alone does not know the operator (to it an
            // operator it does not know is False): the window then judges every record.
            return contains ? compare(fopContains, value, 0) : nullptr;
        default:
            return nullptr;
        }
    }
    case Family::Integer: {
        // Digits and a minus look the same in either case.
        std::int64_t value = 0;
        if (criteria != 0 || !ShownInteger(text, type, value))
            return nullptr;
        return compare(fopEqual, TFilterValue::Int(value), 0);
    }
    case Family::Boolean: {
        if (criteria != 0)
            return nullptr;
        std::string shown = text;
        if (fold)
            for (char &c : shown)
                if (c >= 'a' && c <= 'z')
                    c = static_cast<char>(c - 'a' + 'A');
        if (shown == (fold ? "TRUE" : "True"))
            return compare(fopEqual, TFilterValue::Bool(true), 0);
        if (shown == (fold ? "FALSE" : "False"))
            return compare(fopEqual, TFilterValue::Bool(false), 0);
        return nullptr;
    }
    case Family::Date:
        if (criteria != 0 || !ShownDate(text))
            return nullptr;
        return compare(fopEqual, TFilterValue::Str(text), 0);
    case Family::Other:
        break;
    }
    return nullptr;
}
