// The data-access chain a window builds, for the end-to-end tests: a comms engine on TCP/IP to
// the test server, a session that logs in with the test user, and a database of an alias, all
// closed until something opens them.
#pragma once

#include <string>

#include "e2e_support.h"
#include "skdb.h"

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

} // namespace e2e
