// The table window's filter rows and search conditions written as filter expressions for the
// server, wherever an expression has exactly the meaning the window gives them: the window's
// filter compares a field's text (as the dataset formats it) with the row's text, ordinal and
// case-sensitive; its search finds a text in it whole, at its start or anywhere. The server then
// reads only the records that pass, instead of the window reading every record; the window
// still tests on its own whatever has no such expression.
#pragma once

#include <cstdint>
#include <string>

#include "sklldict.h"
#include "vcl/FilterExpr.h"

class TField;

// The filter options the conditions of FilterRowCondition are parsed with: case-sensitive, and
// a trailing '*' is a character like any other.
constexpr TFilterOptions kServerFilterOptions = foNoPartialCompare;

// A filter row as a condition of a filter text.
struct TQVAServerCondition {
    enum class Kind {
        ClientOnly, // only the window can tell: no expression has the row's meaning
        Always,     // every record passes: the row needs no condition
        Condition,  // Text holds the condition
    };
    Kind kind = Kind::ClientOnly;
    std::string text;
};

// The row "Field's text Kind Text" (Kind 1 "=", 2 ">", 3 "<", 4 "<>", 5 ">=", 6 "<="; 0 tests
// nothing) on a field of the dataset type DataType stored as the Skerry type Type.
TQVAServerCondition FilterRowCondition(const std::string &fieldName, int dataType,
                                       TskFieldType type, std::int16_t kind,
                                       const std::string &text);

// The search of Text in Field (stored as the Skerry type Type) by Criteria (0 whole, 1 start,
// 2 anywhere) and case rule, as a node of Builder; nil when only the window can tell. A text
// anywhere in a field needs the server's own "contains" operator: only with Contains (the server
// granted it, skwaFilterContains) is there a node for it.
TExprNode *SearchCondition(TFilterExpr &builder, const TField &field, TskFieldType type,
                           const std::string &text, std::int32_t criteria, bool caseSensitive,
                           bool contains);
