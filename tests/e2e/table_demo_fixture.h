// The demo database on a real server for the tests of tables: made once per test program, served
// afresh for each test, with tables on a client tree and every server cursor checked closed at
// the end.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client_tree.h"
#include "demo.h"
#include "e2e_support.h"
#include "skdbdset.h"

namespace e2e {

class DemoTables : public ::testing::Test {
protected:
    static void SetUpTestSuite() { MakeRoot(2000); }
    // The sample database with Events events, for every test of the program.
    static void MakeRoot(int events)
    {
        root = new ServerRoot;
        std::string error;
        sk2server::DemoSize size;
        size.events = events;
        ASSERT_TRUE(sk2server::CreateDemo(root->Root(), error, {}, size)) << error;
    }
    static void TearDownTestSuite()
    {
        delete root;
        root = nullptr;
    }
    void SetUp() override
    {
        server = std::make_unique<TestServer>(*root);
        tree = std::make_unique<Tree>("Tavik", "Demo");
    }
    void TearDown() override
    {
        // Details before their masters, tables before the sources that show them.
        while (!tables.empty())
            tables.pop_back();
        sources.clear();
        EXPECT_EQ(server->Engine().OpenCursorCount(), 0u);
        tree.reset();
        trees.clear();
        EXPECT_TRUE(PumpUntil([&] { return server->Connections() == 0; }, 3000));
        server.reset();
    }

    TskTable *NewTable(const std::string &name, Tree *on = nullptr)
    {
        on = on ? on : tree.get();
        auto *table = new TskTable(nullptr);
        tables.emplace_back(table);
        table->SetSessionName(on->SessionName());
        table->SetDatabaseName(on->DatabaseName());
        table->SetTableName(name);
        return table;
    }

    TDataSource *SourceOf(TDataSet *dataSet)
    {
        auto *source = new TDataSource(nullptr);
        sources.emplace_back(source);
        source->SetDataSet(dataSet);
        return source;
    }

    // A second client with its own login.
    Tree *SecondClient()
    {
        trees.push_back(std::make_unique<Tree>("Other" + std::to_string(trees.size()), "Demo"));
        return trees.back().get();
    }

    // The values of Field from the active record to the end.
    static std::vector<std::string> Column(TDataSet *t, const std::string &field)
    {
        std::vector<std::string> values;
        for (; !t->Eof(); t->Next())
            values.push_back(t->FieldByName(field)->AsString());
        return values;
    }

    static ServerRoot *root;
    std::unique_ptr<TestServer> server;
    std::unique_ptr<Tree> tree;
    std::vector<std::unique_ptr<Tree>> trees;
    std::vector<TComponentPtr<TskTable>> tables;
    std::vector<TComponentPtr<TDataSource>> sources;
};

inline ServerRoot *DemoTables::root = nullptr;

} // namespace e2e
