// The data-access chain a window builds, for the end-to-end tests: a comms engine on TCP/IP to
// the test server, a session that logs in with the test user, and a database of an alias, all
// closed until something opens them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "skdb.h"
#include "skdbdset.h"

namespace e2e {

inline const std::string kAddress = std::string(kServerName) + "@127.0.0.1";

struct Tree {
    // Prefix names the comms engine, and with _S and _D its session and database.
    explicit Tree(const std::string &prefix, const std::string &alias = "Main")
    {
        engine.reset(new TskCommsEngine(nullptr));
        engine->SetCommsEngineName(prefix);
        engine->SetProtocol(ptTCPIP);
        engine->SetServerName(kAddress);
        engine->SetTimeOut(kTimeout);
        engine->SetUserName(kUser);
        session.reset(new TskSession(nullptr));
        session->SetCommsEngineName(prefix);
        session->SetSessionName(prefix + "_S");
        session->OnLogin = [](TskSession *, std::string &, std::string &password, bool &ok) {
            password = kPassword;
            ok = true;
        };
        database.reset(new TskDatabase(nullptr));
        database->SetSessionName(prefix + "_S");
        database->SetDatabaseName(prefix + "_D");
        database->SetAliasName(alias);
    }
    ~Tree()
    {
        database.reset();
        session.reset();
        engine.reset();
    }
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;

    TSKRemoteServerEngine &Remote()
    {
        return *dynamic_cast<TSKRemoteServerEngine *>(engine->ServerEngine());
    }
    std::string SessionName() const { return session->SessionName(); }
    std::string DatabaseName() const { return database->DatabaseName(); }

    TskComponentPtr<TskCommsEngine> engine;
    TskComponentPtr<TskSession> session;
    TskComponentPtr<TskDatabase> database;
};

// Two clients of one server, each with its own chain, and the tables a test opens on them: the
// fixture of the dataset tests. The first client's database is open.
class TwoClients : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = std::make_unique<TestServer>(root);
        mine = std::make_unique<Tree>("Mine");
        theirs = std::make_unique<Tree>("Theirs");
        mine->database->Open();
    }
    void TearDown() override
    {
        tables.clear();
        EXPECT_EQ(server->Engine().OpenCursorCount(), 0u);
        mine.reset();
        theirs.reset();
        EXPECT_TRUE(PumpUntil([&] { return server->Connections() == 0; }, 3000));
        server.reset();
    }

    // A table of On's database, opened; freed with the fixture.
    TskTable *OpenTable(Tree &on, const std::string &name)
    {
        auto *table = new TskTable(nullptr);
        tables.emplace_back(table);
        table->SetSessionName(on.SessionName());
        table->SetDatabaseName(on.DatabaseName());
        table->SetTableName(name);
        table->Open();
        return table;
    }

    // Moves to the first record whose Field reads Value.
    static void FindRecord(TskTable *table, const char *field, const std::string &value)
    {
        for (table->First(); !table->Eof(); table->Next())
            if (table->FieldByName(field)->AsString() == value)
                return;
        FAIL() << value << " not found";
    }

    ServerRoot root;
    std::unique_ptr<TestServer> server;
    std::unique_ptr<Tree> mine;
    std::unique_ptr<Tree> theirs;
    std::vector<TComponentPtr<TskTable>> tables;
};

} // namespace e2e
