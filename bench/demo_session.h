// The sample database served for the benchmarks that read through the client: made once for
// the program, served by an sk2server in this process for each benchmark run (listening on
// loopback without logins: run the program inside tests/netns-run), and the datasets the
// benchmarks read: a TskTable on one of its tables, or a TskQuery.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "demo.h"
#include "dispatch/dispatcher.h"
#include "dispatch/server_engine.h"
#include "server_main.h"
#include "skdb.h"
#include "skdbdset.h"
#include "skdbquery.h"
#include "skunits.h"
#include "vcl/Classes.h"

namespace bench {

constexpr std::int32_t kTimeout = 10000;

// The server root with the sample database, made once for the program.
struct BrowseData {
    BrowseData()
    {
        skInit();
        std::string pattern =
            (std::filesystem::temp_directory_path() / "sk2browse-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        root = pattern;
        sk2server::DemoSize size;
        size.customers = 20;
        size.products = 20;
        size.orders = 20;
        std::string error;
        if (!sk2server::CreateDemo(root, error, {}, size))
            throw std::runtime_error(error);
    }

    std::string root;
    // The Docs table with its 5 MB BLOB, made by the first BLOB benchmark.
    bool docsMade = false;
};

inline BrowseData &Data()
{
    // Kept until the program ends.
    static BrowseData *data = new BrowseData;
    return *data;
}

// The sk2server of one benchmark run, listening on loopback without logins.
struct BenchServer {
    std::unique_ptr<sk2server::ServerEngine> serverEngine;
    std::unique_ptr<sk2server::Dispatcher> dispatcher;
    std::unique_ptr<sk2server::Server> server;
    std::string error;

    BenchServer()
    {
        serverEngine = sk2server::ServerEngine::Create(Data().root, error);
        if (!serverEngine)
            return;
        dispatcher = std::make_unique<sk2server::Dispatcher>(*serverEngine);
        sk2server::NetworkOptions options;
        options.noLogin = true;
        options.discovery = false;
        options.serverName = "Browse";
        options.log = [](const std::string &) {};
        server = std::make_unique<sk2server::Server>(options, *dispatcher);
        if (!server->Start(error))
            error += " (run inside tests/netns-run)";
    }
    ~BenchServer()
    {
        if (server)
            server->Stop();
        server.reset();
        dispatcher.reset();
    }
};

// The data-access chain a window builds (comms engine, session, database of the sample alias),
// for one benchmark run.
struct ChainSession : BenchServer {
    TskComponentPtr<TskCommsEngine> comms;
    TskComponentPtr<TskSession> session;
    TskComponentPtr<TskDatabase> database;

    ChainSession()
    {
        if (!error.empty())
            return;
        comms.reset(new TskCommsEngine(nullptr));
        comms->SetCommsEngineName("Bench");
        comms->SetProtocol(ptTCPIP);
        comms->SetServerName("Browse@127.0.0.1");
        comms->SetTimeOut(kTimeout);
        comms->SetUserName("bench");
        session.reset(new TskSession(nullptr));
        session->SetCommsEngineName("Bench");
        session->SetSessionName("Bench_S");
        // The server takes anyone; the client still sends a password.
        session->OnLogin = [](TskSession *, std::string &, std::string &password, bool &ok) {
            password = "bench";
            ok = true;
        };
        database.reset(new TskDatabase(nullptr));
        database->SetSessionName("Bench_S");
        database->SetDatabaseName("Bench_D");
        database->SetAliasName("Demo");
    }
    ~ChainSession()
    {
        database.reset();
        session.reset();
        comms.reset();
    }

    // Puts Dataset on the chain's database.
    static void Attach(TskDataSet &dataset)
    {
        dataset.SetSessionName("Bench_S");
        dataset.SetDatabaseName("Bench_D");
    }
};

// The chain and a TskTable on one of the sample's tables, open.
struct DatasetSession : ChainSession {
    TComponentPtr<TskTable> table;

    // Prepare, when given, sets the table up before it opens.
    explicit DatasetSession(const std::string &tableName,
                            const std::function<void(TskTable &)> &prepare = {})
    {
        if (!error.empty())
            return;
        table.reset(new TskTable(nullptr));
        Attach(*table);
        table->SetTableName(tableName);
        if (prepare)
            prepare(*table);
        try {
            table->Open();
        } catch (const std::exception &e) {
            error = std::string("cannot open the table as a dataset: ") + e.what();
        }
    }
    ~DatasetSession() { table.reset(); }
};

// The chain and a TskQuery of a statement, closed.
struct QuerySession : ChainSession {
    TComponentPtr<TskQuery> query;

    explicit QuerySession(const std::string &sql)
    {
        if (!error.empty())
            return;
        query.reset(new TskQuery(nullptr));
        Attach(*query);
        query->SQL().SetText(sql);
    }
    ~QuerySession() { query.reset(); }
};

} // namespace bench
