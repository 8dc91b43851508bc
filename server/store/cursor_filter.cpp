// A cursor's server-side filter.
#include "store/cursor_filter.h"

#include <atomic>

#include "base/result_codes.h"

namespace sk2server {

namespace {

std::atomic<std::int64_t> filterDelayUs{0};

} // namespace

void SetFilterDelayForTesting(std::chrono::microseconds delay)
{
    filterDelayUs = delay.count();
}

CursorFilter::CursorFilter(std::span<const std::uint8_t> image, std::int32_t timeoutMs,
                           bool contains, std::shared_ptr<const TableInfo> table)
    : table_(std::move(table)), evaluator_(image, table_->dict.get(), contains),
      timeoutMs_(timeoutMs), contains_(contains)
{
}

TskResult CursorFilter::Make(std::span<const std::uint8_t> image, std::int32_t timeoutMs,
                             bool contains, std::shared_ptr<const TableInfo> table,
                             std::unique_ptr<CursorFilter> &filter)
{
    // Reset first, so that every refusal and every empty expression leaves Filter null, which
    // callers read as no filter.
    filter.reset();
    if (image.empty()) // the wire's "no expression"
        return kOk;
    if (ValidateFilterExpression(image) != 0)
        return kInvalidFilter;
    std::unique_ptr<CursorFilter> made(
        new CursorFilter(image, timeoutMs, contains, std::move(table)));
    // An expression the evaluator finds empty also gives no filter, so a null Filter means the
    // same whether the image was empty or only evaluated to nothing.
    if (made->evaluator_.IsEmpty())
        return kOk;
    filter = std::move(made);
    return kOk;
}

std::unique_ptr<CursorFilter> CursorFilter::For(std::shared_ptr<const TableInfo> table) const
{
    // Built again from the stored expression, not copied, so that fields are looked up in the new
    // table's dictionary.
    return std::unique_ptr<CursorFilter>(
        new CursorFilter(evaluator_.Expression(), timeoutMs_, contains_, std::move(table)));
}

namespace {

void delayForTesting()
{
    // With no delay set, each judged record costs one relaxed atomic load and no clock reads.
    if (const std::int64_t delay = filterDelayUs.load(std::memory_order_relaxed); delay > 0) {
        // A busy wait: a sleep of a few microseconds lasts ten times longer.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(delay);
        while (std::chrono::steady_clock::now() < until) {
        }
    }
}

} // namespace

bool CursorFilter::Matches(std::span<const std::uint8_t> record)
{
    delayForTesting();
    return evaluator_.MatchesRecord(record.data(), record.size());
}

CursorFilter::Verdict CursorFilter::Judge(std::span<const std::uint8_t> record,
                                          const std::function<bool()> &stop)
{
    delayForTesting();
    bool stopped = false;
    const bool matches = evaluator_.MatchesRecord(record.data(), record.size(), stop, stopped);
    // Stopped wins over the match flag, because a test cut short has not decided, and its row is
    // judged again later.
    return stopped ? Verdict::Stopped : matches ? Verdict::Passes : Verdict::Fails;
}

} // namespace sk2server
