// The dataset framework's filter expressions: the parser that turns a filter text into the binary
// filter expression (TExprParser) and the node builder that makes one from code (TFilterExpr).
#pragma once

// The binary filter expression. All words little-endian; every offset fits 16 bits, so a whole
// expression is at most 65535 bytes.
//
// Header (10 bytes):
//   0 version (2) | 2 total size in bytes | 4 number of nodes | 6 offset of the node area
//   8 offset of the literal area
// The empty expression (no filter) is the header alone: version 2, total size 10, the rest 0.
//
// Node area (at offset 10 in what we write). A node is addressed by its offset from the start of
// the node area; the root is the node at offset 0. We write the nodes in pre-order (a node, then
// its operands left to right), each right after the other. Every node starts with its class (u32
// at 0) and its operator (u32 at 4, 0 for field and constant nodes); then, by class:
//   1 unary    (10 bytes)  u16 operand                 operators 1 is blank, 2 is not blank, 9 not
//   2 binary   (12 bytes)  u16 left, u16 right         3 =, 4 <>, 5 >, 6 <, 7 >=, 8 <=, 10 and,
//                                                      11 or
//   3 compare  (16 bytes)  u16 case-insensitive (1 = yes), u16 partial length (0 = whole values),
//                          u16 left, u16 right         operators 3 to 8, and 40 contains
//   4 field    (12 bytes)  u16 field number (1-based), u16 literal offset of its name
//   5 constant (14 bytes)  u16 logical type, u16 size, u16 literal offset of the value
//   7 continue (10 bytes)  u16 continue operand (we never write it; readers accept it)
//
// Literal area (right after the nodes): the literals in the order of the nodes that own them,
// without padding. A field's name is NUL-terminated. A constant's value has its logical type's
// form: 1 string (the characters and a NUL; size = length + 1), 2 date (i32 days, 1 January of
// year 1 being day 1), 4 boolean (u16, 1 True, 0 False), 5 i16, 6 i32, 7 double, 9 bytes (raw, the
// field's size), 10 time (i32 milliseconds since midnight), 11 timestamp (double: the date's day
// count times 86400000 plus the milliseconds of the day), 12 u16, 13 u32, 14 extended (80-bit
// float, 10 bytes).
//
// A comparison is a binary node unless it needs the compare node's options: the parser writes a
// compare node for a string comparison when the options ask for case-insensitivity, and for a
// partial match; the builder's field comparisons are always compare nodes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vcl/SysUtils.h"

// Layout constants shared by every writer and reader of the format.
constexpr std::uint16_t FilterExprVersion = 2;
constexpr std::size_t FilterExprHeaderSize = 10;
constexpr std::size_t FilterExprMaxSize = 65535;
// Deepest operand nesting a reader evaluates (the root is depth 1); writers refuse deeper trees.
constexpr int FilterExprMaxDepth = 1024;

enum TFilterNodeClass : std::uint32_t {
    fncUnary = 1,
    fncBinary = 2,
    fncCompare = 3,
    fncField = 4,
    fncConstant = 5,
    fncContinue = 7,
};

enum TFilterOperator : std::uint32_t {
    fopNone = 0,
    fopIsBlank = 1,
    fopNotBlank = 2,
    fopEqual = 3,
    fopNotEqual = 4,
    fopGreater = 5,
    fopLess = 6,
    fopGreaterEqual = 7,
    fopLessEqual = 8,
    fopNot = 9,
    fopAnd = 10,
    fopOr = 11,
    // This system's own operator of compare nodes, for its server's cursor filters: the right
    // operand's text occurs in the left one's (case-insensitive when the node says so; an empty
    // text occurs nowhere). Local filters never hold it: to them it is one of the operators
    // that evaluate False.
    fopContains = 40,
};

// Sizes of the node classes we know.
constexpr std::size_t FilterNodeSize(std::uint32_t nodeClass)
{
    switch (nodeClass) {
    case fncUnary:
    case fncContinue:
        return 10;
    case fncBinary:
    case fncField:
        return 12;
    case fncCompare:
        return 16;
    case fncConstant:
        return 14;
    default:
        return 8;
    }
}

// Logical types of constants.
enum TFilterLogicalType : std::uint16_t {
    fltUnknown = 0,
    fltString = 1,
    fltDate = 2,
    fltBlob = 3,
    fltBoolean = 4,
    fltInt16 = 5,
    fltInt32 = 6,
    fltFloat = 7,
    fltBcd = 8,
    fltBytes = 9,
    fltTime = 10,
    fltTimestamp = 11,
    fltUInt16 = 12,
    fltUInt32 = 13,
    fltExtended = 14,
};

// The dataset field types' logical types, indexed by the field type's ordinal (ftUnknown 0 to
// ftFMTBcd 37).
extern const std::uint8_t FilterFieldTypeMap[38];

// The 10 bytes of the empty expression.
std::vector<std::uint8_t> EmptyFilterExpression();

// Filter options of a dataset.
enum TFilterOption : std::uint8_t { foCaseInsensitive = 1, foNoPartialCompare = 2 };
using TFilterOptions = std::uint8_t; // a set of TFilterOption bits

// A field as the dataset describes it to the parser and the builder.
struct TFilterField {
    std::string Name; // written into the field node
    int FieldNo = 0;  // 1-based; written into the field node
    int DataType = 0; // the dataset field type's ordinal (index into the field-type map)
    int Size = 0;     // the field's size in bytes in the dataset (bytes constants are padded to it)
};

// How the parser finds the fields a filter text names; the dataset implements it.
class TFilterFieldLookup {
public:
    virtual ~TFilterFieldLookup() = default;
    // True and Field filled when the dataset has a field called Name.
    virtual bool FindField(std::string_view name, TFilterField &field) const = 0;
};

// A ready lookup over a list of fields; names compare with 'a' to 'z' folded.
class TFilterFieldList : public TFilterFieldLookup {
public:
    TFilterFieldList() = default;
    explicit TFilterFieldList(std::vector<TFilterField> fields) : fields_(std::move(fields)) {}
    void Add(TFilterField field) { fields_.push_back(std::move(field)); }
    bool FindField(std::string_view name, TFilterField &field) const override;

private:
    std::vector<TFilterField> fields_;
};

// A constant given to the builder (a key value of Locate).
struct TFilterValue {
    enum class Kind { Null, Boolean, Integer, Float, String, DateTime };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    double number = 0; // Float, or DateTime as days since 30 December 1899 with the time fraction
    std::string text;  // String (ANSI)

    static TFilterValue Null() { return {}; }
    static TFilterValue Bool(bool v);
    static TFilterValue Int(std::int64_t v);
    static TFilterValue Float(double v);
    static TFilterValue Str(std::string v);
    static TFilterValue DateTime(double v);
};

// A filter text or a constant the expression cannot take. Position is the 1-based character of
// the filter text where the fault lies (0 when no text is involved).
class EFilterExprError : public EDatabaseError {
public:
    EFilterExprError(std::string message, int position)
        : EDatabaseError(std::move(message)), position_(position)
    {
    }
    int Position() const { return position_; }

private:
    int position_;
};

// One node of an expression being built; owned by its TFilterExpr.
struct TExprNode {
    TFilterNodeClass NodeClass = fncConstant;
    TFilterOperator Operator = fopNone;
    TExprNode *Left = nullptr;  // the operand of a unary node, the left one of the others
    TExprNode *Right = nullptr; // binary and compare nodes
    bool CaseInsensitive = false;
    std::uint16_t PartialLength = 0;
    std::uint16_t FieldNo = 0;
    std::string FieldName;
    std::uint16_t DataType = 0;     // logical type of a constant
    std::vector<std::uint8_t> Data; // a constant's value in the literal area's form
    int Depth = 1;                  // height of the subtree this node heads
};

// Builds expressions node by node. Raises EFilterExprError for a value the field's type cannot
// take, a field type that cannot be filtered, and a tree deeper than FilterExprMaxDepth.
class TFilterExpr {
public:
    explicit TFilterExpr(TFilterOptions options,
                         std::span<const std::uint8_t> fieldMap = FilterFieldTypeMap);
    TFilterExpr(const TFilterExpr &) = delete;
    TFilterExpr &operator=(const TFilterExpr &) = delete;
    ~TFilterExpr();

    TFilterOptions Options() const { return options_; }
    // The logical type of a field (0 for a type outside the map).
    std::uint16_t LogicalType(const TFilterField &field) const;

    TExprNode *NewFieldNode(const TFilterField &field);
    // A constant in the given logical type (raw bytes of Size are padded for bytes constants).
    TExprNode *NewConstNode(const TFilterValue &value, std::uint16_t logicalType, int size = 0);
    // A constant in the logical type of Field.
    TExprNode *NewConstNode(const TFilterField &field, const TFilterValue &value);
    TExprNode *NewUnaryNode(TFilterOperator op, TExprNode *operand);
    TExprNode *NewBinaryNode(TFilterOperator op, TExprNode *left, TExprNode *right);
    TExprNode *NewCompareNode(TFilterOperator op, TExprNode *left, TExprNode *right,
                              bool caseInsensitive, std::uint16_t partialLength);
    // Field Op Value as a compare node, case-insensitive when the options say so. A null value
    // gives "is blank" for = and "is not blank" for <> (other operators raise). Partial, on a
    // string field, compares only the value's length (an empty value: any value that is not
    // blank); on other fields it changes nothing.
    TExprNode *NewFieldCompareNode(const TFilterField &field, TFilterOperator op,
                                   const TFilterValue &value, bool partial);
    // The nodes of a filter text, made as TExprParser makes them from Fields, Text and Options
    // (which decide letter case and partial matches here, not this builder's options), so that
    // a text's expression can be joined with built nodes. The root, or nil for an empty (or all
    // blank) text. Raises EFilterExprError as the parser does.
    TExprNode *NewParsedNodes(const TFilterFieldLookup &fields, std::string_view text,
                              TFilterOptions options);

    // The expression whose root is Root (nil: the empty expression). Raises when it would exceed
    // 65535 bytes.
    std::vector<std::uint8_t> GetFilterData(const TExprNode *root) const;

private:
    TExprNode *add(std::unique_ptr<TExprNode> node);

    TFilterOptions options_;
    std::vector<std::uint8_t> fieldMap_;
    std::vector<std::unique_ptr<TExprNode>> nodes_;
};

// Parses a filter text into an expression.
//
// Syntax (keywords and field names ignore letter case):
//   expression  := term { OR term }
//   term        := factor { AND factor }
//   factor      := NOT factor | '(' expression ')' | operand comparison
//   comparison  := ('=' | '<>' | '<' | '>' | '<=' | '>=') operand | IS [NOT] NULL
//   operand     := field | 'string' | number | TRUE | FALSE | NULL
// A field is a name of letters, digits and '_' (not starting with a digit), or any text but ']'
// in brackets: [Order Date]. A string is quoted with ' (a doubled '' is one quote). A number is
// [+|-]digits[.digits][e[+|-]digits]. A constant compared with a field takes the field's logical
// type (an integer above 2147483647 for a 32-bit integer field is written unsigned): dates are
// written 'yyyy-mm-dd' or 'm/d/yyyy', times 'h:mm[:ss[.zzz]]' with an optional AM
// or PM, timestamps as a date and a time; booleans as TRUE, FALSE, 'True', 'False' or a number.
// "= NULL" and "<> NULL" mean IS NULL and IS NOT NULL.
//
// Unless foNoPartialCompare is set, a string ending in '*' compared with = or <> with a string
// field matches the values that start with the text before the '*' (a '*' alone: any value that
// is not blank). With foCaseInsensitive, string comparisons ignore the case of 'a' to 'z'.
//
// An empty (or all blank) text gives the empty expression. Errors raise EFilterExprError with the
// position of the fault.
class TExprParser {
public:
    TExprParser(const TFilterFieldLookup &fields, std::string_view text, TFilterOptions options,
                std::span<const std::uint8_t> fieldMap = FilterFieldTypeMap);

    const std::vector<std::uint8_t> &FilterData() const { return data_; }
    std::size_t DataSize() const { return data_.size(); }

private:
    std::vector<std::uint8_t> data_;
};

// 80-bit extended floats (sign, 15-bit biased exponent, 64-bit significand with an explicit
// integer bit), little-endian, as the extended field and constant types hold them.
void DoubleToExtended(double value, std::uint8_t out[10]);
long double ExtendedToLongDouble(const std::uint8_t in[10]);

// Day 1 is 1 January of year 1 (proleptic Gregorian); 0 when the date is not valid.
std::int32_t FilterDayCount(int year, int month, int day);
