// The print-table of the sample database's 100 000-record table (Events) straight to a PDF
// file, over the client library and loopback TCP to an sk2server running in this process, as
// the table window's quick printout does it. Reports pages and records per second; the memory
// benchmark samples the resident set while the pages are drawn, to show that it stays flat
// (each page is written and dropped; nothing grows with the table). The Customers benchmarks
// prepare the quick printout of the Customers table (QUVARO_REPORT_CUSTOMERS records; the
// measuring script makes 1 000 500) for the preview, once with the pages held as the walk makes
// them and once in the prepared report's store, and give the resident set's peak; run each in a
// process of its own (scripts/measure-report-memory) so that one's freed memory does not hide the
// other's. Needs the fixed port 25445, so run the program inside tests/netns-run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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
// Events; made for the first of these benchmarks and kept while they follow one another.
struct PrintData {
    PrintData()
    {
        UseOffscreenApplication();
        skInit();
        folder.emplace(
            quvaro_test::ServerFolderOptions{.demo = Size(), .prefix = "sk2print-"});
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
        customers = new TskTable(owner.get());
        bench::ChainSession::Attach(*customers);
        customers->SetTableName("Customers");
        customers->Open();
        customerPrint = new TfrPrintTable(owner.get());
        customerPrint->SetDataSet(customers);
        customerPrint->SetTitle("Customers");
    }

    // The sample database, with QUVARO_REPORT_CUSTOMERS customers when it is set: making a
    // million of them takes a while, which the Events benchmarks need not wait for. Its events,
    // QUVARO_REPORT_EVENTS of them when set, for a quick run of the Customers benchmarks.
    static sk2server::DemoSize Size()
    {
        sk2server::DemoSize size;
        if (const char *count = std::getenv("QUVARO_REPORT_CUSTOMERS"))
            size.customers = std::max(1, std::atoi(count));
        if (const char *count = std::getenv("QUVARO_REPORT_EVENTS"))
            size.events = std::max(1, std::atoi(count));
        return size;
    }

    std::optional<quvaro_test::ServerFolder> folder;
    std::unique_ptr<bench::ChainSession> chain;
    TComponentPtr<TComponent> owner;
    TskTable *table = nullptr;
    TfrPrintTable *printTable = nullptr;
    std::string pdf;
    TskTable *customers = nullptr;
    TfrPrintTable *customerPrint = nullptr;
};

PrintData &Data()
{
    return bench::HoldFixedPorts<PrintData>();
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

// The resident set before a preparation and the highest of its samples.
struct ResidentPeak {
    double before = ResidentMiB();
    double peak = before;
    void Sample() { peak = std::max(peak, ResidentMiB()); }
    void Report(benchmark::State &state) const
    {
        state.counters["rss_before_MiB"] = before;
        state.counters["rss_peak_MiB"] = peak;
        state.counters["rss_growth_MiB"] = peak - before;
    }
};

// The quick printout's pages kept as the walk makes them, every page whole in memory: how
// prepared reports were held before they had a store.
void BM_PrintTablePrepare_Customers_PagesAsMade(benchmark::State &state)
{
    PrintData &d = Data();
    for (auto _ : state) {
        TfrReport &report = d.customerPrint->Report();
        report.SetLayout(d.customerPrint->BuildLayout());
        ResidentPeak rss;
        std::vector<TfrPreparedPage> pages;
        report.Paginate([&](TfrPreparedPage &&page, const std::vector<TfrStyle> &) {
            pages.push_back(std::move(page));
            if (pages.size() % 20 == 0)
                rss.Sample();
        });
        rss.Sample();
        state.counters["pages"] = static_cast<double>(pages.size());
        rss.Report(state);
    }
    state.counters["records"] = static_cast<double>(d.customers->RecordCount());
}
BENCHMARK(BM_PrintTablePrepare_Customers_PagesAsMade)->Unit(benchmark::kSecond)->Iterations(1);

// The same preparation into the prepared report's store, as the preview gets it.
void BM_PrintTablePrepare_Customers(benchmark::State &state)
{
    PrintData &d = Data();
    for (auto _ : state) {
        TfrReport &report = d.customerPrint->Report();
        ResidentPeak rss;
        report.OnProgress = [&rss](std::int64_t records, int) {
            if (records % 1000 == 0)
                rss.Sample();
            return true;
        };
        d.customerPrint->PrepareReport();
        rss.Sample();
        report.OnProgress = nullptr;
        const TfrPreparedReport &prepared = report.PreparedReport();
        state.counters["pages"] = prepared.PageCount();
        state.counters["pages_in_file"] = prepared.PagesInFile();
        state.counters["store_memory_MiB"] =
            static_cast<double>(prepared.MemoryBytes()) / (1024.0 * 1024.0);
        state.counters["store_file_MiB"] =
            static_cast<double>(prepared.FileBytes()) / (1024.0 * 1024.0);
        rss.Report(state);
    }
    state.counters["records"] = static_cast<double>(d.customers->RecordCount());
}
BENCHMARK(BM_PrintTablePrepare_Customers)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
