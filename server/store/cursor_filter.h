// A cursor's server-side filter: a binary filter expression from the wire, judged by the same
// evaluator the client runs for its local filters, on the records of the cursor's table.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "skfltexp.h"
#include "store/storage.h"

namespace sk2server {

class CursorFilter {
public:
    // The filter of Image for Table's records, with its time-out in milliseconds (0 or less: the
    // request's own time-out alone bounds a scan). The empty expression gives no filter (null).
    // A malformed image (any node or literal outside it, a shared or cyclic node, too deep) is
    // refused with kInvalidFilter. Contains: the compare operator 40 finds the right operand's
    // text in the left one's (for a client that asked for it, skwaFilterContains); otherwise
    // it is an operator the evaluator does not know, and evaluates False as the client's own.
    static TskResult Make(std::span<const std::uint8_t> image, std::int32_t timeoutMs,
                          bool contains, std::shared_ptr<const TableInfo> table,
                          std::unique_ptr<CursorFilter> &filter);

    // The same expression and time-out over Table (a clone's filter, or this one after the
    // table's layout changed: fields are found again by name).
    std::unique_ptr<CursorFilter> For(std::shared_ptr<const TableInfo> table) const;

    // Record is an image of the table's record length.
    bool Matches(std::span<const std::uint8_t> record);
    // The same, asking Stop as the test goes: a record's test costs at most the sizes of the
    // values its comparisons read (each contains test is linear), and a long expression over
    // long fields can make that seconds. Stopped: Stop ended the test before it decided.
    enum class Verdict { Fails, Passes, Stopped };
    Verdict Judge(std::span<const std::uint8_t> record, const std::function<bool()> &stop);
    std::int32_t TimeoutMs() const { return timeoutMs_; }

private:
    CursorFilter(std::span<const std::uint8_t> image, std::int32_t timeoutMs, bool contains,
                 std::shared_ptr<const TableInfo> table);

    std::shared_ptr<const TableInfo> table_; // keeps the dictionary the evaluator reads
    TskFilterEvaluator evaluator_;
    std::int32_t timeoutMs_;
    bool contains_;
};

// A test hook, never set by the program: a pause before every record a server filter judges,
// so that tests can make a scan outlast its time-out on a small table.
void SetFilterDelayForTesting(std::chrono::microseconds delay);

} // namespace sk2server
