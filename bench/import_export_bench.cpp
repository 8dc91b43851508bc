// Import and export of a 1 000 000-line comma-separated file through Quvaro's own paths (the
// import's one transaction of batched appends; the export wizard's pass in batches through the
// export file component), over loopback TCP to an sk2server running in this process, each beside
// the sqlite3 shell doing the same with the same file: `.import` into an in-memory table of the
// same columns, and `-csv` output of the same rows. Each reports lines per second and the
// resident set sampled while it runs (it must stay flat: nothing grows with the file); and the
// peak memory of refusing one line of nothing but separators. Needs the fixed port 25445 and the
// sqlite3 program: run it inside tests/netns-run. QUVARO_CSV_FILE names a file the CSV is
// written to and left in (scripts/measure-pg-pairs gives PostgreSQL the same file).
#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <signal.h>
#include <unistd.h>

#include <QLineEdit>
#include <QTimer>
#include <QToolButton>

#include "DualList.h"
#include "QVAExport.h"
#include "QVAImport.h"
#include "demo_session.h"
#include "offscreen_application.h"
#include "resident_memory.h"
#include "skdb.h"
#include "skdbdset.h"
#include "skunits.h"
#include "ui_QVAExport.h"

namespace {

using bench::PeakResidentMiB;
using bench::ResidentMiB;
using bench::UseOffscreenApplication;

// QUVARO_CSV_LINES sets another size for a quick look.
const int kLines =
    std::getenv("QUVARO_CSV_LINES") ? std::atoi(std::getenv("QUVARO_CSV_LINES")) : 1000000;

std::unique_ptr<TskDataDictionary> BenchDictionary()
{
    auto d = std::make_unique<TskDataDictionary>(4096);
    d->AddField("Id", "", sktInt32, 0, 0, false, nullptr);
    d->AddField("Name", "", sktShortString, 30, 0, false, nullptr);
    d->AddField("Amount", "", sktDouble, 0, 0, false, nullptr);
    d->AddField("Stamp", "", sktDateTime, 0, 0, false, nullptr);
    d->AddField("Active", "", sktBoolean, 0, 0, false, nullptr);
    return d;
}

// The runs' folders are named sk2csv-<pid>-XXXXXX: one whose program is gone (killed, or ended
// by a failure that skipped the destructors) is removed by the next run, so that the hundreds of
// MiB each holds never pile up.
void RemoveAbandonedFolders()
{
    std::error_code ec;
    for (const auto &entry :
         std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("sk2csv-", 0) != 0)
            continue;
        const long pid = std::atol(name.c_str() + 7);
        if (pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH))
            continue;
        std::filesystem::remove_all(entry.path(), ec);
    }
}

int Run(const std::string &command)
{
    const int rc = std::system(command.c_str());
    if (rc != 0)
        throw std::runtime_error("failed: " + command);
    return rc;
}

// The file, a server with an empty alias, a client chain and the sqlite3 copy of the rows.
struct CsvData {
    CsvData()
    {
        UseOffscreenApplication();
        skInit();
        RemoveAbandonedFolders();
        // Removed with the object, or by the next run should this one be killed.
        folder.emplace(quvaro_test::ServerFolderOptions{
            .aliases = {"Bench"}, .prefix = "sk2csv-" + std::to_string(getpid()) + "-"});
        root = folder->Path();
        WriteFiles();
        chain = std::make_unique<bench::ChainSession>(folder->Root(), "Bench");
        if (!chain->error.empty())
            throw std::runtime_error(chain->error);
        database = chain->database.get();
        database->Open();
        table.reset(new TskTable(nullptr));
        bench::ChainSession::Attach(*table);
        table->SetTableName("Rows");
    }

    // The comma-separated file and its sqlite3 copy.
    void WriteFiles()
    {
        const char *keep = std::getenv("QUVARO_CSV_FILE");
        csv = keep != nullptr && *keep != '\0' ? std::string(keep) : root + "/rows.csv";
        {
            std::ofstream out(csv, std::ios::binary);
            out << "Id,Name,Amount,Stamp,Active\r\n";
            char line[160];
            for (int i = 0; i < kLines; ++i) {
                const int n = std::snprintf(
                    line, sizeof line,
                    "%d,\"Customer %d, branch %d\",%d.%02d,2021-%02d-%02d %02d:%02d:%02d,%s\r\n", i,
                    static_cast<int>(i * 7919LL % 100000), i % 97, i % 100000, i % 100, 1 + i % 12,
                    1 + i % 28, i % 24, i % 60, (i / 60) % 60, i % 3 == 0 ? "False" : "True");
                out.write(line, n);
            }
        }
        sqliteDb = root + "/rows.db";
        Run("sqlite3 '" + sqliteDb +
            "' -cmd '.mode csv' -cmd 'create table t(Id integer, Name text, Amount real, Stamp "
            "text, Active text)' '.import --skip 1 " +
            csv + " t'");
    }

    // An empty table Rows.
    void FreshTable()
    {
        table->Close();
        auto dict = BenchDictionary();
        auto *remote = database->Session()->ServerEngine();
        if (remote->TableBuild(database->DatabaseID(), true, "Rows", false, *dict) != 0)
            throw std::runtime_error("TableBuild failed");
        table->Open();
    }

    std::optional<quvaro_test::ServerFolder> folder;
    std::string root, csv, sqliteDb;
    std::unique_ptr<bench::ChainSession> chain;
    TskDatabase *database = nullptr;
    TComponentPtr<TskTable> table;
};

CsvData &Data()
{
    return bench::HoldFixedPorts<CsvData>();
}

// The resident set while a run goes: its first and highest samples, and where it stood at each
// quarter of the work (when the run says how far it got). The server's pages count too: it runs
// in this process, and a write transaction keeps up to 32 MiB of them.
struct Resident {
    double first = 0, high = 0;
    double quarter[4] = {0, 0, 0, 0};
    void Sample(double done = -1)
    {
        const double rss = ResidentMiB();
        if (first == 0)
            first = rss;
        high = std::max(high, rss);
        for (int q = 0; q < 4; ++q)
            if (done >= 0.25 * (q + 1) - 0.05 && quarter[q] == 0)
                quarter[q] = rss;
    }
    void Report(benchmark::State &state) const
    {
        state.counters["rss_first_MiB"] = first;
        state.counters["rss_max_MiB"] = high;
        if (quarter[0] != 0) {
            state.counters["rss_25%_MiB"] = quarter[0];
            state.counters["rss_50%_MiB"] = quarter[1];
            state.counters["rss_75%_MiB"] = quarter[2];
            state.counters["rss_100%_MiB"] = quarter[3];
        }
    }
};

void Lines(benchmark::State &state)
{
    state.counters["lines/s"] =
        benchmark::Counter(static_cast<double>(kLines) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

void BM_Import_Csv1M(benchmark::State &state)
{
    CsvData &d = Data();
    Resident rss;
    std::int64_t stored = 0;
    for (auto _ : state) {
        state.PauseTiming();
        d.FreshTable();
        state.ResumeTiming();
        stored = ImportDelimitedText(
            *d.table, d.csv, TImportSettings(), [&](std::int64_t done, std::int64_t total) {
                rss.Sample(static_cast<double>(done) / static_cast<double>(total));
                return true;
            });
    }
    if (stored != kLines)
        state.SkipWithError("not every line was imported");
    Lines(state);
    rss.Report(state);
}
BENCHMARK(BM_Import_Csv1M)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void ResetPeakResident()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// A file whose second line is nothing but separators (QUVARO_SEPARATOR_MIB of them, 60 MiB by
// default): the import refuses it, and the memory it took on the way is what a record of many
// values costs. Reports the resident set before, its peak during the import, and the peak's
// growth; run it alone (QUVARO_CSV_LINES=1000 keeps the shared setup short).
void BM_Import_SeparatorLine(benchmark::State &state)
{
    CsvData &d = Data();
    const std::int64_t mib =
        std::getenv("QUVARO_SEPARATOR_MIB") ? std::atoll(std::getenv("QUVARO_SEPARATOR_MIB")) : 60;
    const std::string file = d.root + "/separators.csv";
    {
        std::ofstream out(file, std::ios::binary);
        out << "Id,Name,Amount,Stamp,Active\r\n";
        const std::string block(1 << 20, ',');
        for (std::int64_t i = 0; i < mib; ++i)
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        out << "\r\n";
    }
    double before = 0, peak = 0;
    std::string refusal;
    for (auto _ : state) {
        state.PauseTiming();
        d.FreshTable();
        before = ResidentMiB();
        ResetPeakResident();
        state.ResumeTiming();
        try {
            ImportDelimitedText(*d.table, file, TImportSettings());
        } catch (const Exception &e) {
            refusal = e.Message();
        }
        peak = PeakResidentMiB();
    }
    std::filesystem::remove(file);
    if (refusal.empty())
        state.SkipWithError("the line was not refused");
    state.SetLabel(refusal.substr(0, 60));
    state.counters["line_MiB"] = static_cast<double>(mib);
    state.counters["rss_before_MiB"] = before;
    state.counters["rss_peak_MiB"] = peak;
    state.counters["rss_growth_MiB"] = peak - before;
}
BENCHMARK(BM_Import_SeparatorLine)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_Sqlite_ImportCsv1M(benchmark::State &state)
{
    CsvData &d = Data();
    for (auto _ : state)
        Run("sqlite3 :memory: -cmd '.mode csv' -cmd 'create table t(Id integer, Name text, "
            "Amount real, Stamp text, Active text)' '.import --skip 1 " +
            d.csv + " t'");
    Lines(state);
}
BENCHMARK(BM_Sqlite_ImportCsv1M)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_Export_Csv1M(benchmark::State &state)
{
    CsvData &d = Data();
    if (!d.table->Active() || d.table->RecordCount() != kLines) {
        d.FreshTable();
        ImportDelimitedText(*d.table, d.csv, TImportSettings());
    }
    const std::string out = d.root + "/export.csv";
    Resident rss;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] { rss.Sample(); });
    sampler.start(100);
    std::int32_t written = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(out);
        auto wizard = std::make_unique<TFrmQVAExport>();
        wizard->OpenOn(*d.table);
        wizard->DualListFields()->BtnAllRight()->click();
        wizard->Form().CheckBoxFieldnamesIncluded->setChecked(true);
        wizard->Form().EditExportFile->setText(QString::fromStdString(out));
        state.ResumeTiming();
        written = wizard->ExecuteExport();
    }
    sampler.stop();
    if (written != kLines)
        state.SkipWithError("not every record was exported");
    Lines(state);
    rss.Report(state);
    state.counters["file_MiB"] =
        static_cast<double>(std::filesystem::file_size(out)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_Export_Csv1M)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_Sqlite_ExportCsv1M(benchmark::State &state)
{
    CsvData &d = Data();
    const std::string out = d.root + "/sqlite-export.csv";
    for (auto _ : state)
        Run("sqlite3 -csv -header '" + d.sqliteDb + "' 'select * from t' > '" + out + "'");
    Lines(state);
}
BENCHMARK(BM_Sqlite_ExportCsv1M)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace
