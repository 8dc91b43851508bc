// The table window over a small and a large table: opening it, Ctrl+End, and paging through the
// grid, each on a table of 1 000 and of 1 000 000 records, and the resident memory of the process
// before and after paging through the whole large table. The window is the real one (its grid,
// field view and navigator), on Qt's offscreen platform, opened from the main window's tree
// against the sk2server program beside this one, run as a process of its own so that the memory
// measured is the browser's alone. Needs the fixed ports: run the program inside tests/netns-run
// (scripts/measure-table-window does).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include <unistd.h>

#include <QApplication>
#include <QKeyEvent>

#include "QVATable.h"
#include "gui/DBGrids.h"
#include "skdbdset.h"
#include "window_bench.h"

namespace {

using window_bench::Bench;
using window_bench::WindowBench;

const char *TableOf(const benchmark::State &state)
{
    return state.range(0) == 1000 ? "Small" : "Large";
}

// A key as the user presses it: the event loop then runs (the grid repaints) before the next.
void Press(TDBGrid *grid, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QKeyEvent event(QEvent::KeyPress, key, modifiers);
    QApplication::sendEvent(grid, &event);
    QApplication::processEvents();
}

double ResidentMegabytes()
{
    long pages = 0, resident = 0;
    if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

void BM_TableWindow_Open(benchmark::State &state)
{
    WindowBench &bench = Bench();
    for (auto _ : state) {
        TFrmQVATable *window = bench.Open(TableOf(state));
        if (window == nullptr) {
            state.SkipWithError("the window did not open");
            return;
        }
        state.PauseTiming();
        WindowBench::Close(window);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TableWindow_Open)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_TableWindow_CtrlEnd(benchmark::State &state)
{
    WindowBench &bench = Bench();
    TFrmQVATable *window = bench.Open(TableOf(state));
    TDBGrid *grid = window->DBGridTable();
    for (auto _ : state) {
        state.PauseTiming();
        Press(grid, Qt::Key_Home, Qt::ControlModifier);
        state.ResumeTiming();
        Press(grid, Qt::Key_End, Qt::ControlModifier);
    }
    if (!window->Table()->Eof())
        state.SkipWithError("Ctrl+End did not reach the end");
    WindowBench::Close(window);
}
BENCHMARK(BM_TableWindow_CtrlEnd)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// A thousand pages; on the small table the grid turns at either end and pages back.
void BM_TableWindow_Page1000(benchmark::State &state)
{
    WindowBench &bench = Bench();
    TFrmQVATable *window = bench.Open(TableOf(state));
    TDBGrid *grid = window->DBGridTable();
    TskTable *table = window->Table();
    bool down = true;
    std::int64_t pages = 0;
    for (auto _ : state) {
        for (int page = 0; page < 1000; ++page) {
            if (down && table->Eof())
                down = false;
            else if (!down && table->Bof())
                down = true;
            Press(grid, down ? Qt::Key_PageDown : Qt::Key_PageUp);
            ++pages;
        }
    }
    state.counters["rows_shown"] = grid->VisibleRowCount();
    state.counters["pages_per_second"] =
        benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kIsRate);
    WindowBench::Close(window);
}
BENCHMARK(BM_TableWindow_Page1000)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Page Down from the first screen to the end of the large table: the process grows by what the
// visible rows cost, not by what the table holds.
void BM_TableWindow_ScrollWholeTableMemory(benchmark::State &state)
{
    WindowBench &bench = Bench();
    for (auto _ : state) {
        TFrmQVATable *window = bench.Open("Large");
        TDBGrid *grid = window->DBGridTable();
        TskTable *table = window->Table();
        QApplication::processEvents();
        const double firstScreen = ResidentMegabytes();
        std::int64_t pages = 0;
        while (!table->Eof()) {
            Press(grid, Qt::Key_PageDown);
            ++pages;
        }
        QApplication::processEvents();
        const double end = ResidentMegabytes();
        state.counters["rss_first_screen_MB"] = firstScreen;
        state.counters["rss_after_all_MB"] = end;
        state.counters["rss_growth_MB"] = end - firstScreen;
        state.counters["pages"] = static_cast<double>(pages);
        WindowBench::Close(window);
    }
}
BENCHMARK(BM_TableWindow_ScrollWholeTableMemory)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace
