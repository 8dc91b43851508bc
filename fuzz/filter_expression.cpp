// Evaluates arbitrary bytes as a binary filter expression against a fixed small table (one full
// record, one of nulls), and parses the same bytes as a filter text: an expression the validator
// accepts must evaluate without fault, at once (a time-out is a failure) and without being
// changed, and whatever the parser writes must be well-formed.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "skfltexp.h"
#include "sklldict.h"
#include "vcl/FilterExpr.h"

namespace {

struct Table {
    TskDataDictionary dict{4096};
    std::vector<std::uint8_t> full, nulls;
    TFilterFieldList fields;

    Table()
    {
        struct F {
            const char *name;
            TskFieldType type;
            std::uint32_t units;
            int dataType; // the dataset's field type
        };
        const F defs[] = {
            {"Name", sktNullString, 12, 1}, {"Code", sktShortString, 6, 1},
            {"Age", sktInt32, 0, 3},        {"Big", sktWord32, 0, 3},
            {"Flag", sktBoolean, 0, 5},     {"Price", sktCurrency, 0, 7},
            {"Ext", sktExtended, 0, 6},     {"Born", sktSysToolsDate, 0, 9},
            {"At", sktSysToolsTime, 0, 10}, {"Stamp", sktDateTime, 0, 11},
            {"Wide", sktWideString, 4, 1},  {"Raw", sktByteArray, 3, 12},
        };
        int no = 1;
        for (const F &f : defs) {
            dict.AddField(f.name, "", f.type, f.units, 0, false, nullptr);
            fields.Add({f.name, no, f.dataType, static_cast<int>(dict.FieldLength(no - 1))});
            ++no;
        }
        full.assign(dict.RecordLength(), 0);
        nulls.assign(dict.RecordLength(), 0);
        dict.InitRecord(nulls.data());
        // Every field set from a fixed pattern: not null, bytes 0x31, 0x32 ...
        for (std::int32_t i = 0; i < dict.FieldCount(); ++i) {
            std::vector<std::uint8_t> v(dict.FieldLength(i));
            for (std::size_t k = 0; k < v.size(); ++k)
                v[k] = static_cast<std::uint8_t>(0x31 + (i + k) % 40);
            dict.SetRecordField(i, full.data(), v.data());
        }
    }
};

Table &table()
{
    static Table t;
    return t;
}

void evaluate(const std::vector<std::uint8_t> &bytes, bool mustBeValid)
{
    Table &t = table();
    const TskResult status = ValidateFilterExpression(bytes);
    if (mustBeValid && status != 0)
        std::abort();
    TskFilterEvaluator evaluator(bytes, &t.dict);
    if (evaluator.Status() != status)
        std::abort();
    // Exactly sized copies, so a read beyond a record is seen.
    std::unique_ptr<std::uint8_t[]> full(new std::uint8_t[t.full.size()]);
    std::memcpy(full.get(), t.full.data(), t.full.size());
    (void)evaluator.MatchesRecord(full.get(), t.full.size());
    (void)evaluator.MatchesRecord(t.nulls.data(), t.nulls.size());
    // A record cut short must not be read past its end either.
    std::unique_ptr<std::uint8_t[]> cut(new std::uint8_t[5]);
    std::memcpy(cut.get(), t.full.data(), 5);
    (void)evaluator.MatchesRecord(cut.get(), 5);
    // Evaluation never writes into the expression.
    const std::vector<std::uint8_t> &copy = evaluator.Expression();
    if (status == 0 &&
        (copy.size() > bytes.size() || !std::equal(copy.begin(), copy.end(), bytes.begin())))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    evaluate(std::vector<std::uint8_t>(data, data + size), false);

    const std::string_view text(reinterpret_cast<const char *>(data), size);
    for (TFilterOptions options : {TFilterOptions(0), TFilterOptions(foCaseInsensitive)}) {
        try {
            TExprParser parser(table().fields, text, options);
            evaluate(parser.FilterData(), true);
        } catch (const EFilterExprError &) {
            // A text the parser refuses: a clear error is all that is asked.
        }
    }
    return 0;
}
