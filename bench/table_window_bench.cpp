// The table window over a small and a large table: opening it, Ctrl+End, and paging through the
// grid, each on a table of 1 000 and of 1 000 000 records, and the resident memory of the process
// before and after paging through the whole large table. The window is the real one (its grid,
// field view and navigator), on Qt's offscreen platform, opened from the main window's tree
// against the sk2server program beside this one, run as a process of its own so that the memory
// measured is the browser's alone. Needs the fixed ports: run the program inside tests/netns-run
// (scripts/measure-table-window does).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <QApplication>
#include <QKeyEvent>
#include <QTreeWidget>

#include "QVAMain.h"
#include "QVATable.h"
#include "bench_tables.h"
#include "dispatch/server_engine.h"
#include "fixed_ports.h"
#include "gui/Application.h"
#include "gui/DBGrids.h"
#include "gui/MessagePump.h"
#include "offscreen_application.h"
#include "server_program.h"
#include "skdb.h"
#include "skdbdset.h"
#include "skunits.h"

namespace {

constexpr const char *kServerName = "QUVBENCH";
const std::string kServerEntry = std::string(kServerName) + "@127.0.0.1";

// A table of Rows customer records, written straight into the server's store.
void BuildTable(sk2server::ServerEngine &engine, const std::string &name, int rows)
{
    auto dict = bench::Customers();
    std::vector<std::uint8_t> stream;
    dict->WriteToStream(stream);
    sk2server::OwnerId owner = engine.Connect();
    std::uint32_t dbId = 0;
    if (engine.DatabaseOpenByAlias(owner, "Window", 1, 1, dbId) != 0)
        throw std::runtime_error("cannot open the database");
    sk2server::Database *db = engine.FindDatabase(owner, dbId);
    auto deadline = sk2server::Deadline::In(std::chrono::minutes(30));
    if (db->TableBuild(name, stream, true, deadline) != 0)
        throw std::runtime_error("cannot build the table");
    std::uint32_t cursorId = 0;
    engine.TableOpen(owner, dbId, name, "", 0, 1, 1, cursorId);
    sk2server::Cursor *cursor = engine.FindCursor(owner, cursorId);
    db->TransactionStart(deadline);
    for (int n = 0; n < rows; ++n)
        cursor->RecordInsert(sk2server::LockType::None, bench::Customer(*dict, n),
                             sk2server::Deadline::Now());
    if (db->TransactionCommit() != 0)
        throw std::runtime_error("cannot fill the table");
    engine.Disconnect(owner);
}

// The process: Qt, the client units, the main window and the server with its two tables, made
// for the first of these benchmarks and kept while they follow one another; freed, the window
// goes, then the server stops and its tables go.
struct WindowBench {
    WindowBench()
    {
        bench::UseOffscreenApplication();
        InstallMessagePump();
        SetApplicationTitle(QStringLiteral("Quvaro"));
        skInit();
        serverFolder = std::make_unique<quvaro_test::ServerFolder>(
            quvaro_test::ServerFolderOptions{.aliases = {"Window"}, .prefix = "quvaro-window-"});
        {
            std::string error;
            auto engine = sk2server::ServerEngine::Create(serverFolder->Root(), error);
            if (!engine)
                throw std::runtime_error(error);
            BuildTable(*engine, "Small", 1000);
            BuildTable(*engine, "Large", 1000000);
        }
        // The program beside this one, without logins; its log would run through the figures.
        server = std::make_unique<quvaro_test::ServerProgram>();
        if (!server->Start(quvaro_test::ServeArguments(*serverFolder, kServerName)) ||
            !server->WaitListening())
            throw std::runtime_error("sk2server did not start");
        LoginPrompt = [](std::string &user, std::string &password) {
            user = "bench";
            password = "bench";
            return true;
        };
        main = std::make_unique<TFrmQVAMain>();
        QTreeWidget *tree = main->TreeViewTavik();
        QTreeWidgetItem *tcp = tree->topLevelItem(1);
        tree->expandItem(tcp);
        QTreeWidgetItem *serverNode = Child(tcp, kServerEntry);
        tree->expandItem(serverNode);
        database = Child(serverNode, "Window");
        tree->expandItem(database);
    }

    static QTreeWidgetItem *Child(QTreeWidgetItem *node, const std::string &text)
    {
        for (int i = 0; node && i < node->childCount(); ++i)
            if (node->child(i)->text(0).toStdString() == text)
                return node->child(i);
        throw std::runtime_error("no node " + text + " in the tree");
    }

    TFrmQVATable *Open(const std::string &table)
    {
        QTreeWidgetItem *node = Child(database, table);
        main->OpenTableWindow(node);
        QApplication::processEvents();
        return TFrmQVAMain::NodeWindow(node);
    }

    static void Close(TFrmQVATable *window)
    {
        window->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    std::unique_ptr<quvaro_test::ServerFolder> serverFolder;
    std::unique_ptr<quvaro_test::ServerProgram> server;
    std::unique_ptr<TFrmQVAMain> main;
    QTreeWidgetItem *database = nullptr;
};

WindowBench &Bench()
{
    return bench::HoldFixedPorts<WindowBench>();
}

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
