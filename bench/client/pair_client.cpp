// One client of the PostgreSQL pairs' point reads and updates (bench/pair_bench.cpp starts as
// many as the pair has clients, each a process of its own as a user's Quvaro is): logs in to the
// pair's server through the client library, opens "Customers" on its index BYID, says "ready",
// and at the line that follows on its input works for the given seconds, each step on a record
// chosen at random among the first ROWS IDs:
//   read    locate the record by its key (the record comes with the answer)
//   update  locate it, read it with a write lock (Edit), change its balance and post it (the
//           modify, its own durable commit, which also lets the lock go)
// Then it prints the steps done, the seconds they took and the updates refused because another
// client held the record's lock (tried again on another record).
// Usage: sk2_pair_client read|update SECONDS SEED ROWS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <random>
#include <string>

#include "../pair_chain.h"
#include "skunits.h"

int main(int argc, char **argv)
{
    if (argc != 5 || (std::string(argv[1]) != "read" && std::string(argv[1]) != "update")) {
        std::fprintf(stderr, "usage: sk2_pair_client read|update SECONDS SEED ROWS\n");
        return 2;
    }
    const bool update = std::string(argv[1]) == "update";
    const double seconds = std::atof(argv[2]);
    std::mt19937 random(static_cast<std::mt19937::result_type>(std::atol(argv[3])));
    const int rows = std::atoi(argv[4]);
    try {
        skInit();
        pair_bench::PairChain chain;
        TComponentPtr<TskTable> table(pair_bench::PairChain::NewTable("Customers"));
        table->SetIndexName("BYID");
        table->Open();
        TField *id = table->FieldByName("ID");
        TField *balance = table->FieldByName("BALANCE");
        std::cout << "ready" << std::endl;
        std::string go;
        if (!std::getline(std::cin, go))
            return 1;
        std::uniform_int_distribution<int> pick(1, rows);
        long long done = 0, refused = 0;
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::duration<double>(seconds);
        auto now = start;
        while (now < end) {
            const int key = pick(random);
            if (!table->Locate("ID", Variant(key), 0) || id->AsInteger() != key) {
                std::fprintf(stderr, "sk2_pair_client: record %d not found\n", key);
                return 1;
            }
            if (update) {
                try {
                    table->Edit();
                    balance->SetAsFloat(static_cast<double>(done % 100000) / 100);
                    table->Post();
                } catch (const std::exception &e) {
                    if (table->State() != dsBrowse)
                        table->Cancel();
                    // A lock held by another client now and then; anything more is a fault.
                    if (++refused > 100 + done / 10) {
                        std::fprintf(stderr, "sk2_pair_client: %s\n", e.what());
                        return 1;
                    }
                    now = std::chrono::steady_clock::now();
                    continue;
                }
            }
            ++done;
            now = std::chrono::steady_clock::now();
        }
        const double took = std::chrono::duration<double>(now - start).count();
        table->Close();
        std::printf("%lld %.6f %lld\n", done, took, refused);
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "sk2_pair_client: %s\n", e.what());
        return 1;
    }
}
