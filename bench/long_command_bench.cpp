// The table window's commands that read a whole table, on the million-record table beside a
// scan of the same table: the window's table read through once (the scan), the filter dialog's
// rows applied up to the grid's first screen, the record count the grid's popup shows under that
// filter, and a search from the top to a hit near the far end. Each times one run of the real
// window's command (offscreen Qt, the sk2server program beside this one). The filter keeps ten
// records spread over the whole table (a name that every 100 000th record has), so its first
// screen and its count both read to the end; the search looks for a phone number that only the
// 999 001st record holds. On a smaller table (QUVARO_WINDOW_RECORDS, for a quick run) the same
// name is filtered for where the table reaches it, else a name of a record near its middle, and
// the search goes to the thousandth record from its end. Needs the fixed ports: run the program
// inside tests/netns-run (scripts/measure-long-commands does, and prints each figure as a part
// of the scan's). Each runs with the wire additions asked for (additions:1) and without them
// (additions:0, as a server that refuses them serves the window).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>

#include "QVAFieldDialog.h"
#include "QVAFilter.h"
#include "QVASearch.h"
#include "QVATable.h"
#include "gui/ExtCtrls.h"
#include "gui/ScriptedDialogs.h"
#include "memtable/MemTable.h"
#include "skclreng.h"
#include "skdbdset.h"
#include "window_bench.h"

namespace {

using window_bench::Bench;
using window_bench::WindowBench;

// Customer n is named "Customer " followed by (n * 7919) mod 100000, so customers n and
// n + 100 000 share a name. The filter's name is customer 94 318's, "Customer 4242".
int FilterRecord()
{
    const int records = window_bench::LargeRecords();
    return records > 94318 ? 94318 : records / 2;
}

std::string FilterName()
{
    return "Customer " + std::to_string(static_cast<std::int64_t>(FilterRecord()) * 7919 % 100000);
}

// The records the filter keeps: 10 of a million.
int FilterHits()
{
    return (window_bench::LargeRecords() - 1 - FilterRecord()) / 100000 + 1;
}

// Customer n's phone is "+47 " followed by 10000000 + n: the thousandth record from the end
// holds this one (the 999 001st of a million).
std::string FarPhone()
{
    return std::to_string(10000000 + window_bench::LargeRecords() - 1000);
}

// The million-record table's window, opened once for these benchmarks, on a login that asked
// for the wire additions (the benchmark's argument "additions" 1) or for none (0: the exchange
// a server that refuses them gets). A change of the argument logs on again.
TFrmQVATable *Window(const benchmark::State &state)
{
    static TFrmQVATable *window = nullptr;
    static bool additions = true; // what the tree's login asked for
    const bool wanted = state.range(0) != 0;
    if (wanted != additions) {
        Bench().LogOnAgain(wanted ? skwaClientUses : 0);
        additions = wanted;
        window = nullptr;
    }
    if (window == nullptr)
        window = Bench().Open("Large");
    return window;
}

// The filter dialog's row of Field gets Kind and Text, as the user sets them in the dialog.
void SetFilterRow(TFrmQVATable *window, const std::string &field, int kind, const std::string &text)
{
    TkbmMemTable *rows = window->TblFilters_();
    if (!rows->Locate("Field", Variant(field), 0))
        throw std::runtime_error("no filter row " + field);
    rows->Edit();
    rows->FieldByName("Kind")->SetAsInteger(kind);
    rows->FieldByName("Filter")->SetAsString(text);
    rows->Post();
}

// "Filter ..." closed with Result.
void RunFilterDialog(TFrmQVATable *window, TModalResult result)
{
    ScriptedDialogs dialogs;
    dialogs.ThenResult(result);
    window->MIFilterClick();
}

void FilterOff(TFrmQVATable *window)
{
    SetFilterRow(window, "NAME", 0, std::string());
    RunFilterDialog(window, TFrmQVAFilter::mrClearFilter);
    window->Table()->First();
    QApplication::processEvents();
}

void BM_Million_Scan(benchmark::State &state)
{
    TFrmQVATable *window = Window(state);
    // The benchmarks run in any order: the whole table, whatever ran before.
    FilterOff(window);
    TskTable *table = window->Table();
    std::int64_t records = 0;
    for (auto _ : state) {
        records = 0;
        table->DisableControls();
        for (table->First(); !table->Eof(); table->Next())
            ++records;
        table->First();
        table->EnableControls();
        QApplication::processEvents();
    }
    state.counters["records"] = static_cast<double>(records);
    if (records != window_bench::LargeRecords())
        state.SkipWithError("the scan did not read the whole table");
}
BENCHMARK(BM_Million_Scan)
    ->ArgName("additions")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_Million_Filter(benchmark::State &state)
{
    TFrmQVATable *window = Window(state);
    for (auto _ : state) {
        state.PauseTiming();
        FilterOff(window);
        SetFilterRow(window, "NAME", 1, FilterName());
        state.ResumeTiming();
        RunFilterDialog(window, TFrmQVAFilter::mrSetFilter);
        // The first screen painted.
        QApplication::processEvents();
    }
    if (window->Table()->FieldByName("NAME")->AsString() != FilterName())
        state.SkipWithError("the filter did not show its records");
}
BENCHMARK(BM_Million_Filter)
    ->ArgName("additions")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_Million_FilteredCount(benchmark::State &state)
{
    TFrmQVATable *window = Window(state);
    FilterOff(window);
    SetFilterRow(window, "NAME", 1, FilterName());
    RunFilterDialog(window, TFrmQVAFilter::mrSetFilter);
    for (auto _ : state)
        window->PopupMenuTablePopup();
    const QString expected = QString::number(FilterHits()) + QStringLiteral(" Records");
    if (window->MIRecords()->text() != expected) {
        const std::string shown = "the popup showed \"" +
                                  window->MIRecords()->text().toStdString() + "\", not \"" +
                                  expected.toStdString() + "\"";
        state.SkipWithError(shown.c_str());
    }
    FilterOff(window);
}
BENCHMARK(BM_Million_FilteredCount)
    ->ArgName("additions")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_Million_SearchFar(benchmark::State &state)
{
    TFrmQVATable *window = Window(state);
    FilterOff(window);
    TskTable *table = window->Table();
    for (auto _ : state) {
        state.PauseTiming();
        table->First();
        ScriptedDialogs dialogs;
        dialogs.Then(DialogAnswer::WithForm(
            [](QDialog &form) {
                auto &dialog = static_cast<TFrmQVASearch &>(form);
                // The list shows the fields' display labels: here their names.
                QComboBox *fields = dialog.ComboBoxField();
                fields->setCurrentIndex(fields->findText(QStringLiteral("PHONE")));
                dialog.EditSearchString()->setText(QString::fromStdString(FarPhone()));
                dialog.RadioGroupCriteria()->SetItemIndex(scExists);
                dialog.RadioGroupDirection()->SetItemIndex(2); // from the top
                dialog.setResult(mrOk);
            },
            mrOk));
        state.ResumeTiming();
        window->MISearchClick();
        QApplication::processEvents();
    }
    if (table->FieldByName("PHONE")->AsString() != "+47 " + FarPhone()) {
        const std::string shown = "the search stopped on the phone " +
                                  table->FieldByName("PHONE")->AsString() + ", not +47 " +
                                  FarPhone();
        state.SkipWithError(shown.c_str());
    }
}
BENCHMARK(BM_Million_SearchFar)
    ->ArgName("additions")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

} // namespace
