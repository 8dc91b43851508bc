// The record count of a table filtered on a server that counts in slices (the filter's time-out
// cuts each request short, and the dataset asks again), while another user deletes records:
// each count answered is the count of one state of the table, whether the deletion comes
// between two slices of a count or between a cancelled count and the next.
#include "client_tree.h"
#include "e2e_support.h"

#include <chrono>
#include <functional>
#include <string>

#include "error_code_of.h"
#include "skdbdset.h"
#include "store/cursor_filter.h"

namespace {

using quvaro_test::CodeOf;
using namespace e2e;

constexpr int kRecords = 300;
constexpr int kDeleted = 60;

class DatasetCount : public TwoClients {
protected:
    void SetUp() override
    {
        TwoClients::SetUp();
        auto dict = std::make_unique<TskDataDictionary>(4096);
        dict->AddField("Id", "", sktAutoInc, 0, 0, false, nullptr);
        dict->AddField("Name", "", sktShortString, 20, 0, false, nullptr);
        dict->AddField("Age", "", sktInt16, 0, 0, false, nullptr);
        ASSERT_EQ(
            mine->Remote().TableBuild(mine->database->DatabaseID(), true, "Items", false, *dict),
            0);
        TskTable *fill = OpenTable(*mine, "Items");
        for (int i = 0; i < kRecords; ++i)
            fill->AppendRecord({Variant::Null(), "I" + std::to_string(i), i % 90});
        fill->Close();
    }
    void TearDown() override
    {
        sk2server::SetFilterDelayForTesting(std::chrono::microseconds(0));
        TwoClients::TearDown();
    }

    // The other user deletes the first kDeleted records.
    void TheyDelete()
    {
        TskTable *items = OpenTable(*theirs, "Items");
        for (int i = 0; i < kDeleted; ++i)
            items->Delete();
        items->Close();
    }
};

struct CountCase {
    const char *name;
    // What happens at the first time-out of the first count, which the dataset then goes on
    // with unless Cancel.
    bool cancel;
};

void PrintTo(const CountCase &c, std::ostream *os)
{
    *os << c.name;
}

class DatasetCountWays : public DatasetCount, public ::testing::WithParamInterface<CountCase> {};

TEST_P(DatasetCountWays, TheCountIsOfTheTableAsItIsAfterTheDeletion)
{
    const CountCase &c = GetParam();
    TskTable *items = OpenTable(*mine, "Items");
    items->Close();
    items->SetFilterTimeout(5);
    items->SetFilter("Age >= 0"); // on the server: every record
    items->SetFiltered(true);
    items->Open();
    ASSERT_TRUE(items->ServerHasWireAddition(skwaCountSlices));
    const std::size_t cursors = server->Engine().OpenCursorCount();
    // Each record the server's filter judges takes a fifth of a millisecond: a count takes
    // a dozen slices.
    sk2server::SetFilterDelayForTesting(std::chrono::microseconds(200));
    int timeOuts = 0;
    items->OnServerFilterTimeout = [&](TskDataSet *, bool &cancel) {
        if (++timeOuts == 1) {
            if (c.cancel) {
                cancel = true;
                return;
            }
            TheyDelete();
        }
    };
    if (c.cancel) {
        EXPECT_EQ(CodeOf([&] { items->RecordCount(); }), skerrServerFilterTimeout);
        // The cancelled count left nothing on the server.
        EXPECT_EQ(server->Engine().OpenCursorCount(), cursors);
        TheyDelete();
    }
    EXPECT_EQ(items->RecordCount(), kRecords - kDeleted);
    EXPECT_GT(timeOuts, 1);
    EXPECT_EQ(server->Engine().OpenCursorCount(), cursors);
}

INSTANTIATE_TEST_SUITE_P(Ways, DatasetCountWays,
                         ::testing::Values(CountCase{"DeletedBetweenSlices", false},
                                           CountCase{"DeletedAfterACancelledCount", true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
