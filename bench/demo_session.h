// The sample database served for the benchmarks that read through the client: made once for
// the program and removed at its end, served by an sk2server in this process for each benchmark
// run (listening on loopback without logins: run the program inside tests/netns-run), and the
// datasets the benchmarks read: a TskTable on one of its tables, or a TskQuery.
#pragma once

#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "demo.h"
#include "fixed_ports.h"
#include "skdb.h"
#include "skdbdset.h"
#include "skdbquery.h"
#include "skunits.h"
#include "test_server.h"
#include "vcl/Classes.h"

namespace bench {

constexpr std::int32_t kTimeout = 10000;
constexpr const char *kServerName = "Browse";

// The server root with the sample database, made once for the program; its folder goes with
// the program's end.
struct BrowseData {
    BrowseData()
    {
        skInit();
        sk2server::DemoSize size;
        size.customers = 20;
        size.products = 20;
        size.orders = 20;
        folder.emplace(quvaro_test::ServerFolderOptions{.demo = size, .prefix = "sk2browse-"});
        root = folder->Root();
    }

    std::optional<quvaro_test::ServerFolder> folder;
    std::string root;
    // The Docs table with its 5 MB BLOB, made by the first BLOB benchmark.
    bool docsMade = false;
};

inline BrowseData &Data()
{
    static BrowseData data;
    return data;
}

// The sk2server of one benchmark run (or of a program's whole run), serving Root on loopback
// without logins; Error says why it did not start. The fixture that held the fixed ports until
// now is freed first.
struct BenchServer {
    explicit BenchServer(const std::string &root = Data().root)
    {
        ReleaseFixedPorts();
        try {
            server.emplace(quvaro_test::TestServerOptions{.root = root, .name = kServerName});
        } catch (const std::exception &e) {
            error = std::string(e.what()) + " (run inside tests/netns-run)";
        }
    }

    std::optional<quvaro_test::TestServer> server;
    std::string error;
};

// The data-access chain a window builds (comms engine, session, database of Alias, by default
// the sample's), on the server of Root, for one benchmark run.
struct ChainSession : BenchServer {
    TskComponentPtr<TskCommsEngine> comms;
    TskComponentPtr<TskSession> session;
    TskComponentPtr<TskDatabase> database;

    explicit ChainSession(const std::string &root = Data().root, const std::string &alias = "Demo")
        : BenchServer(root)
    {
        if (!error.empty())
            return;
        comms.reset(new TskCommsEngine(nullptr));
        comms->SetCommsEngineName("Bench");
        comms->SetProtocol(ptTCPIP);
        comms->SetServerName(std::string(kServerName) + "@127.0.0.1");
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
        database->SetAliasName(alias);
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
