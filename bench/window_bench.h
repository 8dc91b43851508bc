// The table window's benchmarks share one process-wide setting: Qt's offscreen platform, the
// client units, the main window with its tree expanded down to the database "Window", and the
// sk2server program beside this one (a process of its own, so that what is measured of this one
// is the browser's alone) serving a table "Small" of 1 000 and a table "Large" of 1 000 000
// customer records (QUVARO_WINDOW_RECORDS sets another size for a quick run, at least 2 000).
// Made on first use, in a scratch folder named after the process, and kept while the benchmarks
// that use it follow one another (bench/fixed_ports.h); the folder goes with it, and the folders
// of runs that are gone (each holds a table of a million records) go when the next run starts.
// Needs the fixed ports: run the program inside tests/netns-run.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QTreeWidget>

#include "QVAMain.h"
#include "QVATable.h"
#include "bench_tables.h"
#include "dispatch/server_engine.h"
#include "fixed_ports.h"
#include "gui/Application.h"
#include "gui/MessagePump.h"
#include "offscreen_application.h"
#include "server_program.h"
#include "skclreng.h"
#include "skdb.h"
#include "skunits.h"
#include "test_server.h"

namespace window_bench {

inline constexpr const char *kServerName = "QUVBENCH";
inline const std::string kServerEntry = std::string(kServerName) + "@127.0.0.1";
inline constexpr const char *kFolderPrefix = "quvaro-window-";

// The records of the table "Large".
inline int LargeRecords()
{
    const char *size = std::getenv("QUVARO_WINDOW_RECORDS");
    return size != nullptr && *size != '\0' ? std::max(2000, std::atoi(size)) : 1000000;
}

// A table of Rows customer records, written straight into the server's store.
inline void BuildTable(sk2server::ServerEngine &engine, const std::string &name, int rows)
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

// The folders of earlier runs whose program is gone (killed, or ended by a failure that skipped
// the clean-up). A folder is named after its run's process: kFolderPrefix, the id, a dash.
inline void RemoveAbandonedFolders()
{
    std::error_code ec;
    const std::string prefix = kFolderPrefix;
    for (const auto &entry :
         std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0)
            continue;
        const long pid = std::atol(name.c_str() + prefix.size());
        if (pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH))
            continue;
        std::filesystem::remove_all(entry.path(), ec);
    }
}

// The process: Qt, the client units, the main window and the server with its two tables, made
// for the first of these benchmarks and kept while they follow one another (they hold the fixed
// ports); freed, the window goes, then the server stops and its tables go.
struct WindowBench {
    WindowBench()
    {
        bench::UseOffscreenApplication();
        InstallMessagePump();
        SetApplicationTitle(QStringLiteral("Quvaro"));
        skInit();
        RemoveAbandonedFolders();
        quvaro_test::ServerFolderOptions folder;
        folder.aliases = {"Window"};
        folder.prefix = kFolderPrefix + std::to_string(getpid()) + "-";
        serverFolder = std::make_unique<quvaro_test::ServerFolder>(folder);
        {
            std::string error;
            auto engine = sk2server::ServerEngine::Create(serverFolder->Root(), error);
            if (!engine)
                throw std::runtime_error(error);
            BuildTable(*engine, "Small", 1000);
            BuildTable(*engine, "Large", LargeRecords());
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
        serverNode = Child(tcp, kServerEntry);
        tree->expandItem(serverNode);
        database = Child(serverNode, "Window");
        tree->expandItem(database);
    }

    // Logs on to the server again asking for Asked of the wire additions (skwireadd.h; 0: as a
    // client of the protocol alone is served). The server node is collapsed first, which closes
    // every table window of the server.
    void LogOnAgain(TskWireAdditions asked)
    {
        QTreeWidget *tree = main->TreeViewTavik();
        tree->collapseItem(serverNode);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        SetWireAdditionsAskedFor(asked);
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
    QTreeWidgetItem *serverNode = nullptr;
    QTreeWidgetItem *database = nullptr;
};

inline WindowBench &Bench()
{
    return bench::HoldFixedPorts<WindowBench>();
}

} // namespace window_bench
