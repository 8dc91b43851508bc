// The walk over the sample database's events through TskTable, as a grid of 25 rows reads them:
// each direction is its own test program, so that the two long walks run side by side. The
// optimised build walks the full 100 000 events (scripts/test runs these programs there too); under
// the sanitizers, where each record costs some hundred times more, the walk is over 10 000.
#pragma once

#include "client_tree.h"
#include "e2e_support.h"

#include "demo.h"
#include "skdbdset.h"

namespace e2e {

#ifdef QUVARO_SANITIZE
inline constexpr int kScanEvents = 10000;
#else
inline constexpr int kScanEvents = 100000;
#endif

class DatasetScan : public ::testing::Test {
protected:
    // A grid's view: a window of rows buffered records.
    class GridLink : public TDataLink {
    public:
        explicit GridLink(std::int32_t rows) { SetBufferCount(rows); }
    };

    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(sk2server::CreateDemo(root.Root(), error, {}, {.events = kScanEvents})) << error;
        server = std::make_unique<TestServer>(root);
        tree = std::make_unique<Tree>("Tavik", "Demo");
        events.reset(new TskTable(nullptr));
        events->SetSessionName(tree->SessionName());
        events->SetDatabaseName(tree->DatabaseName());
        events->SetTableName("Events");
        source.reset(new TDataSource(nullptr));
        source->SetDataSet(events.get());
        grid.SetDataSource(source.get());
        events->Open();
        ASSERT_EQ(events->RecordCount(), kScanEvents);
        number = events->FieldByName("EventNo");
    }
    void TearDown() override
    {
        grid.SetDataSource(nullptr);
        source.reset();
        events.reset();
        EXPECT_EQ(server->Engine().OpenCursorCount(), 0u);
        tree.reset();
        EXPECT_TRUE(PumpUntil([&] { return server->Connections() == 0; }, 3000));
        server.reset();
    }

    ServerRoot root;
    std::unique_ptr<TestServer> server;
    std::unique_ptr<Tree> tree;
    TComponentPtr<TskTable> events;
    TComponentPtr<TDataSource> source;
    GridLink grid{25};
    TField *number = nullptr;
};

} // namespace e2e
