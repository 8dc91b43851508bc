// The filter-expression evaluator: decides a record image against a binary filter expression,
// node by node. Shared by the client's local filters and the server's cursor filters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "skllcoll.h"
#include "sklldict.h"
#include "skllexcp.h"
#include "vcl/FilterExpr.h"

// "Filter handle is invalid": also the answer to an expression whose layout does not hold.
constexpr TskResult skerrFilterHandleInvalid = 0x2742;

// One operand while a comparison runs. For a constant, Type is a logical type and Value points
// into the expression's literal area; for a field, Type is the field's TskFieldType and Value
// points into the record image. Value points to at least Size bytes (or is nil with Size 0).
struct TskFilterValue {
    std::uint16_t Type = 0;
    std::uint16_t Size = 0;
    const std::uint8_t *Value = nullptr;
    bool IsNull = false;
    bool IsConstant = false;
};

// Checks that Expression is a whole, well-formed expression: a header whose sizes and area
// offsets lie within the bytes, and, from the root at node offset 0, nodes that lie within the
// expression, each reached once (a tree: no node shared, no cycle), at most FilterExprMaxDepth
// deep, with field names NUL-terminated and constant values inside it, each at least as long as
// its logical type's value. Nodes of unknown classes are leaves. The empty expression (no nodes)
// is well-formed. 0, or skerrFilterHandleInvalid.
TskResult ValidateFilterExpression(std::span<const std::uint8_t> expression);

// The three-way order of two operands: nulls first (both null 0, V1 null -1, V2 null 1), else
// CompareTypedValues.
int CompareValues(const TskFilterValue &v1, const TskFilterValue &v2, std::uint16_t partialLength,
                  bool caseInsensitive);
// The family of V1 decides: integers (64-bit, 32-bit unsigned types taken unsigned; against an
// unsigned 32-bit field a signed 32-bit constant is read as its 32 bits unsigned), extended
// floats (currency scaled by 1/10000; both sides rounded first to the coarser precision of the
// two, so a single field equals the double constant of the same digits), dates and times (days on
// the scale where 1 January of year 1 is day 1), booleans (False < True), strings (NUL-terminated,
// 'a' to 'z' folded when CaseInsensitive, only PartialLength leading characters when it is not 0;
// wide string and wide character fields are taken through the ANSI code page), else bytes (over the
// shorter size). V2 of another family: when both are numbers (integer, extended, date, boolean)
// they compare by value; otherwise byte-wise.
int CompareTypedValues(const TskFilterValue &v1, const TskFilterValue &v2,
                       std::uint16_t partialLength, bool caseInsensitive);
// Whether V2's text occurs in V1's: both of the string family and not null, V2 not empty; 'a'
// to 'z' folded when CaseInsensitive. Linear in the two lengths.
bool ContainsText(const TskFilterValue &v1, const TskFilterValue &v2, bool caseInsensitive);

// An expression with its own copy of the bytes, evaluated against record images of a table laid
// out by Dictionary. The copy is checked once when made and never written to afterwards: the
// evaluator works on a tree read from it, so every record costs at most one visit of each node.
// A malformed expression matches no record (Status() tells why).
class TskFilterEvaluator {
public:
    // Dictionary may be nil (then no field can be read); it must outlive the evaluator, and its
    // fields must be in place by the first evaluation (field nodes are resolved then, once).
    // ServerOperators: the server's cursor filters also evaluate the system's own compare
    // operator fopContains (for a client's local filters it is unknown: False).
    TskFilterEvaluator(std::span<const std::uint8_t> expression,
                       const TskDataDictionary *dictionary, bool serverOperators = false);

    // 0, or skerrFilterHandleInvalid for a malformed expression.
    TskResult Status() const { return status_; }
    // The empty expression (no nodes) matches every record.
    bool IsEmpty() const { return status_ == 0 && nodes_.empty(); }
    // The copy, exactly as given (up to its total size).
    const std::vector<std::uint8_t> &Expression() const { return expression_; }
    std::uint16_t ExpressionSize() const { return static_cast<std::uint16_t>(expression_.size()); }
    // The nodes of the tree: the most one record's evaluation visits.
    std::size_t NodeCount() const { return nodes_.size(); }

    // Record is the image (RecordSize bytes: fields, then the null bitmap). A field whose bytes
    // or null bit lie beyond RecordSize cannot be read: its operand evaluates False.
    bool MatchesRecord(const void *record, std::size_t recordSize);
    // The same, asking Stop as it goes (whenever its comparisons have touched about
    // kStopCheckBytes of values since it last asked): a record's test costs at most the sizes
    // of the values its comparisons read, which a long expression over long fields makes large.
    // Once Stop says so the evaluation ends at once, Stopped is set and the result is False.
    bool MatchesRecord(const void *record, std::size_t recordSize,
                       const std::function<bool()> &stop, bool &stopped);
    static constexpr std::size_t kStopCheckBytes = std::size_t{1} << 20;

    // Node is an offset in the node area of a node of the tree; Value, when given, is
    // zero-filled and receives the operand of a field or constant node. False for a malformed
    // expression or an offset that is no node of the tree.
    bool EvaluateNode(std::uint16_t node, TskFilterValue *value,
                      std::span<const std::uint8_t> record);

private:
    struct Node {
        std::uint32_t nodeClass = 0;
        std::uint32_t op = 0;
        std::uint16_t offset = 0;        // in the node area
        std::int32_t left = -1;          // the operand of a unary node, the left one of others
        std::int32_t right = -1;         // binary and compare nodes
        std::uint16_t partialLength = 0; // compare nodes
        bool caseInsensitive = false;    // compare nodes
        std::uint16_t word = 0;          // a field's number (1-based), a continue operand
        std::string_view name;           // a field's name
        TskFilterValue constant;         // a constant's operand
        // A field as resolved by number and name: its index (-1: none) and where it lies.
        std::int32_t field = -1;
        std::uint16_t fieldType = 0;
        std::uint32_t fieldOffset = 0;
        std::uint32_t fieldLength = 0;
        std::uint32_t nullByte = 0;
        std::uint8_t nullMask = 0;
    };

    void compile();
    void resolveFields();
    void resolveField(Node &node) const;
    bool evaluate(std::int32_t index, TskFilterValue *value, std::span<const std::uint8_t> record,
                  std::size_t &budget) const;
    bool evaluateComparison(const Node &node, std::uint16_t partialLength, bool caseInsensitive,
                            std::span<const std::uint8_t> record, std::size_t &budget) const;

    std::vector<std::uint8_t> expression_;
    const TskDataDictionary *dictionary_;
    bool serverOperators_;
    TskResult status_ = 0;
    std::vector<Node> nodes_; // pre-order: the root first
    bool fieldsResolved_ = false;
    // While a record is tested with a stop check: the check, whether it stopped the test, and
    // the bytes compared since it was last asked.
    const std::function<bool()> *stop_ = nullptr;
    mutable bool stopped_ = false;
    mutable std::size_t work_ = 0;
};

// A record test of a dataset's local filter: called with the client data, the record buffer and
// 0; a result of 0 rejects the record.
using TskFilterCallback =
    std::function<std::uint16_t(void *clientData, void *recordBuffer, std::int32_t reserved)>;

// One local filter of a dataset: an optional callback and an optional expression (copied). A new
// item is inactive. The dataset keeps its items in its filter list (the collection frees them).
class TskFilterListItem : public TskCollectionItem {
public:
    // Joins Collection (when given). Dictionary lays out the records the expression is evaluated
    // on (the dataset's); it must outlive the item. An empty Expression means none.
    TskFilterListItem(TskCollection *collection, TskFilterCallback callback,
                      std::span<const std::uint8_t> expression, void *clientData,
                      const TskDataDictionary *dictionary);

    bool Active() const { return active_; }
    void SetActive(bool value) { active_ = value; }
    // Nil when the item has no expression.
    const std::uint8_t *Expression() const;
    std::uint16_t ExpressionSize() const;
    // 0, or skerrFilterHandleInvalid when the expression given was malformed.
    TskResult ExpressionStatus() const;
    const TskFilterCallback &Callback() const { return callback_; }
    void *ClientData() const { return clientData_; }

    // An inactive item accepts; then the callback (0 rejects), then the expression. A nil record
    // buffer is rejected.
    bool MatchesRecord(void *recordBuffer);

private:
    bool active_ = false;
    TskFilterCallback callback_;
    void *clientData_;
    const TskDataDictionary *dictionary_;
    std::unique_ptr<TskFilterEvaluator> evaluator_;
};
