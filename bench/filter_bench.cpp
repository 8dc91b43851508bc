// A filter that keeps about one record in a hundred, over the sample database's 100 000 events,
// read to the end through TskTable: evaluated by the server (only the matching records cross the
// wire) or by the client (every record is fetched and judged). Both count the table's records
// scanned, so rows_per_second compares the cost per record. Run the program inside
// tests/netns-run.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "demo_session.h"

namespace {

using namespace bench;

constexpr std::int64_t kEvents = 100000;
// Counter holds random 32-bit values: below 42949673 is one value in a hundred.
constexpr const char *kFilter = "Counter < 42949673";

void RunFilter(benchmark::State &state, TskFilterEvaluationType eval)
{
    DatasetSession session("Events", [eval](TskTable &t) {
        t.SetFilterEval(eval);
        t.SetFilter(kFilter);
        t.SetFiltered(true);
    });
    if (!session.error.empty()) {
        state.SkipWithError(session.error.c_str());
        return;
    }
    TskTable &t = *session.table;
    std::int64_t scanned = 0, kept = 0;
    for (auto _ : state) {
        std::int64_t found = 0;
        for (t.First(); !t.Eof(); t.Next())
            ++found;
        kept = found;
        scanned += kEvents;
    }
    state.counters["rows_per_second"] =
        benchmark::Counter(static_cast<double>(scanned), benchmark::Counter::kIsRate);
    state.counters["kept"] = static_cast<double>(kept);
}

void BM_Filter_Server(benchmark::State &state)
{
    RunFilter(state, skeServer);
}
BENCHMARK(BM_Filter_Server)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_Filter_Local(benchmark::State &state)
{
    RunFilter(state, skeLocal);
}
BENCHMARK(BM_Filter_Local)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace
