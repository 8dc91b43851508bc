// The print-table of the sample database's 100 000-record table (Events) straight to a PDF
// file, over the client library and loopback TCP to an sk2server running in this process, as
// the table window's quick printout does it. Reports pages and records per second; the memory
// benchmark samples the resident set while the pages are drawn, to show that it stays flat
// (each page is written and dropped; nothing grows with the table). Needs the fixed port 25445,
// so run the program inside tests/netns-run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "demo_session.h"
#include "offscreen_application.h"
#include "report/PrintTable.h"
#include "resident_memory.h"
#include "skdb.h"
#include "skdbdset.h"
#include "skunits.h"

namespace {

using bench::ResidentMiB;
using bench::UseOffscreenApplication;

// The sample database with its full Events table, a server for it, and a client table open on
// Events; made once for the program.
struct PrintData {
    PrintData()
    {
        UseOffscreenApplication();
        skInit();
        folder.emplace(
            quvaro_test::ServerFolderOptions{.demo = sk2server::DemoSize(), .prefix = "sk2print-"});
        chain = std::make_unique<bench::ChainSession>(folder->Root());
        if (!chain->error.empty())
            throw std::runtime_error(chain->error);
        owner.reset(new TComponent(nullptr));
        table = new TskTable(owner.get());
        bench::ChainSession::Attach(*table);
        table->SetTableName("Events");
        table->Open();
        printTable = new TfrPrintTable(owner.get());
        printTable->SetDataSet(table);
        printTable->SetTitle("Events");
        pdf = folder->Path() + "/events.pdf";
    }

    std::optional<quvaro_test::ServerFolder> folder;
    std::unique_ptr<bench::ChainSession> chain;
    TComponentPtr<TComponent> owner;
    TskTable *table = nullptr;
    TfrPrintTable *printTable = nullptr;
    std::string pdf;
};

PrintData &Data()
{
    static PrintData data;
    return data;
}

void BM_PrintTableToPdf_Events100k(benchmark::State &state)
{
    PrintData &d = Data();
    int pages = 0;
    for (auto _ : state)
        pages = d.printTable->ExportToPdf(QString::fromStdString(d.pdf));
    state.counters["pages"] = pages;
    state.counters["records/s"] = benchmark::Counter(static_cast<double>(d.table->RecordCount()) *
                                                         static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
    state.counters["pdf_MiB"] =
        static_cast<double>(std::filesystem::file_size(d.pdf)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_PrintTableToPdf_Events100k)->Unit(benchmark::kSecond)->Iterations(1);

// The same walk and output, sampling the resident set at each tenth of the pages.
void BM_PrintTableToPdf_Events100k_Memory(benchmark::State &state)
{
    PrintData &d = Data();
    for (auto _ : state) {
        TfrReport &report = d.printTable->Report();
        report.SetLayout(d.printTable->BuildLayout());
        int total = 0;
        report.Paginate([&total](TfrPreparedPage &&, const std::vector<TfrStyle> &) { ++total; });
        TfrPdfOutput out(QString::fromStdString(d.pdf), QStringLiteral("Events"));
        double first = 0, low = 1e9, high = 0;
        int drawn = 0;
        report.Paginate(
            [&](TfrPreparedPage &&page, const std::vector<TfrStyle> &styles) {
                out.AddPage(styles, page, total);
                if (++drawn % std::max(1, total / 10) == 0) {
                    const double rss = ResidentMiB();
                    if (first == 0)
                        first = rss;
                    low = std::min(low, rss);
                    high = std::max(high, rss);
                }
            },
            total);
        out.Finish();
        state.counters["pages"] = total;
        state.counters["rss_first_tenth_MiB"] = first;
        state.counters["rss_min_MiB"] = low;
        state.counters["rss_max_MiB"] = high;
    }
}
BENCHMARK(BM_PrintTableToPdf_Events100k_Memory)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
