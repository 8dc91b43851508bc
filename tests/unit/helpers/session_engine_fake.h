// A server engine that answers the session, alias, database, transaction and task operations
// itself and keeps the server objects they make, so tests of the data-access nodes can see what
// is left open; and a client whose connection is a login the test hands out.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "error_code_of.h"
#include "skclreng.h"
#include "skdb.h"
#include "skerry_units.h"
#include "skunits.h"
#include "win/CodePage.h"

namespace session_test {

using quvaro_test::CodeOf;

using Log = std::vector<std::string>;

// What the server's own "no transaction" answer stands for here.
inline constexpr TskResult kNoTransaction = 10259;
// AliasGetPath and DatabaseOpenByAlias return this code when no alias name matches.
inline constexpr TskResult kUnknownAlias = 10024;

// Sessions and databases draw ids from one counter starting at 100, so a session and a database
// never share an id.
class FakeServer : public TSKRemoteServerEngine {
public:
    FakeServer() : TSKRemoteServerEngine(nullptr) {}

    // Most operations add their entry before any check, so calls that fail still appear in the
    // log.
    Log log;
    // The logins the fake accepts; every request of another client identifier is 9990.
    std::set<TskClientID> logins;
    // Zero means no login has been handed out yet. FakeClient then starts at 501 and adds 1 for
    // each later login on this server.
    TskClientID lastLogin = 0;
    std::set<TskSessionID> sessions;
    std::set<TskDatabaseID> databases;
    // Keyed by database id, so each database holds at most one open transaction.
    std::set<TskDatabaseID> transactions;
    std::vector<TskAliasEntry> aliases = {{"Main", "/srv/main"}, {"Second", "/srv/second"}};
    std::vector<std::string> tables = {"people", "orders"};
    // Operation name -> result code to give instead of doing it.
    std::map<std::string, TskResult> failures;
    // RebuildGetStatus: what the server answers for each task.
    struct Task {
        TskResult result = 0;
        bool present = true;
        TskRebuildStatus status;
    };
    // Task id mapped to the answer RebuildGetStatus gives for it.
    std::map<std::int32_t, Task> tasks;
    // Pack and reindex take ids from here. A request with an injected failure gets 99 and does not
    // advance the counter.
    std::int32_t nextTask = 40;

    // What a server search finds.
    std::vector<std::string> serverNames;

    // Open transactions are not counted, only sessions and databases.
    std::size_t OpenObjects() const { return sessions.size() + databases.size(); }

    // Returns the configured names and never fails.
    TskResult GetServerNames(std::vector<std::string> *list, std::int32_t) override
    {
        *list = serverNames;
        return 0;
    }
    TskResult ClientRemove(TskClientID id) override
    {
        log.push_back("client remove");
        // Needs no injected failure. Removing an id that is not logged in gives 9990.
        return logins.erase(id) ? 0 : 9990;
    }
    TskResult ClientSetTimeout(TskClientID, std::int32_t timeout) override
    {
        log.push_back("client timeout " + std::to_string(timeout));
        return 0;
    }
    TskResult SessionAdd(TskClientID client, std::int32_t timeout, TskSessionID &id) override
    {
        log.push_back("session add " + std::to_string(timeout));
        if (TskResult r = fail("SessionAdd", client))
            return r;
        id = next_++;
        sessions.insert(id);
        return 0;
    }
    TskResult SessionRemove(TskClientID client, TskSessionID id) override
    {
        log.push_back("session remove");
        if (TskResult r = fail("SessionRemove", client))
            return r;
        return sessions.erase(id) ? 0 : 9990;
    }
    // This operation is not logged.
    TskResult SessionSetCurrent(TskClientID client, TskSessionID id) override
    {
        if (TskResult r = fail("SessionSetCurrent", client))
            return r;
        return sessions.count(id) ? 0 : 9990;
    }
    TskResult SessionSetTimeout(TskClientID client, TskSessionID id, std::int32_t t) override
    {
        log.push_back("session timeout " + std::to_string(t));
        // Only logs and checks, and stores nothing.
        return fail("SessionSetTimeout", client);
    }
    TskResult AliasGetList(std::vector<TskAliasEntry> &list, TskClientID client) override
    {
        log.push_back("alias list");
        if (TskResult r = fail("AliasGetList", client))
            return r;
        list = aliases;
        return 0;
    }
    TskResult AliasGetPath(const std::string &alias, std::string &path, TskClientID client) override
    {
        if (TskResult r = fail("AliasGetPath", client))
            return r;
        for (const TskAliasEntry &a : aliases) {
            // The first alias whose name compares equal under AnsiCompareText supplies the path.
            if (AnsiCompareText(a.Name, alias) == 0) {
                path = a.Path;
                return 0;
            }
        }
        return kUnknownAlias;
    }
    TskResult DatabaseOpenByAlias(TskClientID client, const std::string &alias, TskOpenMode om,
                                  TskShareMode sm, std::int32_t timeout, TskDatabaseID &id) override
    {
        // Open mode and share mode are written with no space between them. For example, mode 0,
        // share 2 and timeout 30 give "open alias Main 02 30".
        log.push_back("open alias " + alias + " " + std::to_string(om) + std::to_string(sm) + " " +
                      std::to_string(timeout));
        // Both ways of opening share the failure key "DatabaseOpen".
        if (TskResult r = fail("DatabaseOpen", client))
            return r;
        bool known = false;
        for (const TskAliasEntry &a : aliases)
            known = known || AnsiCompareText(a.Name, alias) == 0;
        if (!known)
            return kUnknownAlias;
        id = next_++;
        databases.insert(id);
        return 0;
    }
    TskResult DatabaseOpenByPath(TskClientID client, const std::string &path, TskOpenMode om,
                                 TskShareMode sm, std::int32_t timeout, TskDatabaseID &id) override
    {
        log.push_back("open path " + path + " " + std::to_string(om) + std::to_string(sm) + " " +
                      std::to_string(timeout));
        if (TskResult r = fail("DatabaseOpen", client))
            return r;
        // Any path is accepted once the login check passes.
        id = next_++;
        databases.insert(id);
        return 0;
    }
    TskResult DatabaseClose(TskDatabaseID id) override
    {
        log.push_back("database close");
        // Closing also drops any open transaction on that database, and no login check applies.
        transactions.erase(id);
        return databases.erase(id) ? 0 : 9990;
    }
    TskResult DatabaseSetTimeout(TskDatabaseID, std::int32_t timeout) override
    {
        log.push_back("database timeout " + std::to_string(timeout));
        return 0;
    }
    // failSafe is ignored and no failure can be injected here. A second start on the same database
    // gets 10256.
    TskResult TransactionStart(TskDatabaseID id, bool failSafe) override
    {
        if (!databases.count(id))
            return 9990;
        if (transactions.count(id))
            return 10256;
        transactions.insert(id);
        return 0;
    }
    TskResult TransactionCommit(TskDatabaseID id) override
    {
        if (!databases.count(id))
            return 9990;
        // An unknown database is reported before any injected failure. With an injected failure,
        // the transaction stays open.
        if (TskResult r = failOnly("TransactionCommit"))
            return r;
        return transactions.erase(id) ? 0 : kNoTransaction;
    }
    TskResult TransactionRollback(TskDatabaseID id) override
    {
        if (!databases.count(id))
            return 9990;
        // No failure can be injected for rollback.
        return transactions.erase(id) ? 0 : kNoTransaction;
    }
    TskResult TableGetList(TskDatabaseID id, const std::string &,
                           std::vector<std::string> &list) override
    {
        log.push_back("table list");
        if (!databases.count(id))
            return 9990;
        if (TskResult r = failOnly("TableGetList"))
            return r;
        list = tables;
        return 0;
    }
    TskResult TablePack(TskDatabaseID id, const std::string &table, std::int32_t &task) override
    {
        log.push_back("pack " + table);
        if (TskResult r = failOnly("TablePack")) {
            task = 99;
            return r;
        }
        // The task id is handed out before the database is checked, so an unknown database still
        // uses up an id and returns 9990.
        task = nextTask++;
        return databases.count(id) ? 0 : 9990;
    }
    TskResult IndexRebuild(TskDatabaseID id, const std::string &table, const std::string &index,
                           std::int32_t number, std::int32_t &task) override
    {
        log.push_back("reindex " + table + " [" + index + "] " + std::to_string(number));
        if (TskResult r = failOnly("IndexRebuild")) {
            task = 99;
            return r;
        }
        // As with packing, the task id is assigned even when the database turns out to be unknown.
        task = nextTask++;
        return databases.count(id) ? 0 : 9990;
    }
    TskResult RebuildGetStatus(std::int32_t task, TskClientID client, bool &present,
                               TskRebuildStatus &status) override
    {
        if (TskResult r = fail("RebuildGetStatus", client))
            return r;
        auto it = tasks.find(task);
        // present and status are not written, so the caller's own values stand.
        if (it == tasks.end())
            return 0; // answered, and not present
        // A task with a non-zero result returns only that code and leaves present and status
        // untouched.
        if (it->second.result != 0)
            return it->second.result;
        present = it->second.present;
        status = it->second.status;
        return 0;
    }

private:
    // Injection without a login check, used by operations that take a database id rather than a
    // client.
    TskResult failOnly(const std::string &op)
    {
        auto it = failures.find(op);
        return it != failures.end() ? it->second : 0;
    }
    // An injected code takes priority. Otherwise a client that is not logged in gets 9990, and a
    // known one gets 0.
    TskResult fail(const std::string &op, TskClientID client)
    {
        auto it = failures.find(op);
        if (it != failures.end())
            return it->second;
        return logins.count(client) ? 0 : 9990;
    }

    std::uint32_t next_ = 100;
};

// A client whose connection is made by the test's fake: OpenConnection asks its site as a real
// login does only when told to, then takes the fake's login.
class FakeClient : public TskClient {
public:
    // The fake is set as the client's engine, so the client's requests go to it.
    FakeClient(FakeServer *server, const std::string &name) : TskClient(nullptr), server_(server)
    {
        SetClientName(name);
        SetServerEngine(server);
    }
    // Counts logins actually made, so repeated OpenConnection calls on a connected client leave it
    // unchanged.
    int connections = 0;
    bool askSite = false;
    std::string chosenServer;

    void OpenConnection(TskLoginSite &site) override
    {
        // An existing connection is kept, so no second login is made.
        if (IsConnected())
            return;
        if (askSite) {
            site.ChooseServer(chosenServer);
            std::string user = UserName(), password;
            bool accepted = false;
            // The site receives the user name and an empty password. If it refuses, 10036 is
            // passed to Check.
            site.DoLogin(user, password, accepted);
            if (!accepted)
                Check(10036);
        }
        ++connections;
        // The counter lives on the server, so two clients of one fake get 501 and 502.
        server_->lastLogin = server_->lastLogin == 0 ? 501 : server_->lastLogin + 1;
        server_->logins.insert(server_->lastLogin);
        SetClientID(server_->lastLogin);
    }
    using TskBaseClient::SetClientID;

private:
    FakeServer *server_;
};

// Stands in for the dataset that owns a table proxy.
class StandInDataset : public TskProxyDataset {
public:
    // form_ is returned from DatasetOwner unchanged and may be null.
    explicit StandInDataset(TComponent *form = nullptr) : form_(form) {}
    int closedNotices = 0;
    bool readOnly = false;
    bool exclusive = false;
    // Counts how often the proxy reported itself closed.
    void ProxyClosed() override { ++closedNotices; }
    void SetReadOnly(bool value) override { readOnly = value; }
    void SetExclusive(bool value) override { exclusive = value; }
    TComponent *DatasetOwner() const override { return form_; }

private:
    TComponent *form_;
};

} // namespace session_test
