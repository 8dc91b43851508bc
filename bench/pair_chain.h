// What the PostgreSQL pairs (scripts/measure-pg-pairs) run on Quvaro's side: the sk2server
// program serving the alias "Pair" on loopback without logins, and the client library's chain
// to it (comms engine, session, database) as a window builds it. The table "Customers" holds
// the customer records of bench_tables.h, with a balance that is a real amount; the pair's
// PostgreSQL table holds the same rows, written for it as CSV (PairCustomerCsv).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_tables.h"
#include "skdb.h"
#include "skdbdset.h"
#include "sklldict.h"

namespace pair_bench {

inline constexpr const char *kServerName = "PAIR";
inline constexpr const char *kAlias = "Pair";
inline constexpr std::int32_t kTimeout = 10000;

// Customer N's record with the balance N * 12.34 (an amount, as PostgreSQL's numeric holds it).
inline std::vector<std::uint8_t> PairCustomer(const TskDataDictionary &d, int n)
{
    std::vector<std::uint8_t> r = bench::Customer(d, n);
    const double balance = static_cast<double>(n) * 1234 / 100;
    d.SetRecordField(4, r.data(), &balance);
    return r;
}

// The CSV line of customer N without its ID (which the server numbers from 1): name, city,
// phone, balance, since, note.
inline std::string PairCustomerCsv(int n)
{
    char line[160];
    const long long amount = static_cast<long long>(n) * 1234;
    const int length =
        std::snprintf(line, sizeof line, "Customer %lld,City %d,+47 %d,%lld.%02lld,%d,note\n",
                      static_cast<long long>(n) * 7919 % 100000, n % 97, 10000000 + n, amount / 100,
                      amount % 100, 40000 + n % 9000);
    return std::string(line, static_cast<std::size_t>(length));
}

// The chain to the pair's server, open on the database.
struct PairChain {
    TskComponentPtr<TskCommsEngine> comms;
    TskComponentPtr<TskSession> session;
    TskComponentPtr<TskDatabase> database;

    PairChain()
    {
        comms.reset(new TskCommsEngine(nullptr));
        comms->SetCommsEngineName("Pair");
        comms->SetProtocol(ptTCPIP);
        comms->SetServerName(std::string(kServerName) + "@127.0.0.1");
        comms->SetTimeOut(kTimeout);
        comms->SetUserName("bench");
        session.reset(new TskSession(nullptr));
        session->SetCommsEngineName("Pair");
        session->SetSessionName("Pair_S");
        // The server takes anyone; the client still sends a password.
        session->OnLogin = [](TskSession *, std::string &, std::string &password, bool &ok) {
            password = "bench";
            ok = true;
        };
        database.reset(new TskDatabase(nullptr));
        database->SetSessionName("Pair_S");
        database->SetDatabaseName("Pair_D");
        database->SetAliasName(kAlias);
        database->Open();
    }
    ~PairChain()
    {
        database.reset();
        session.reset();
        comms.reset();
    }

    // A table of the chain's database, closed.
    static TskTable *NewTable(const std::string &name)
    {
        auto *table = new TskTable(nullptr);
        table->SetSessionName("Pair_S");
        table->SetDatabaseName("Pair_D");
        table->SetTableName(name);
        return table;
    }
};

} // namespace pair_bench
