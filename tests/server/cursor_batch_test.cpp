// Batch reads of a cursor: a batch gives what as many single reads give, in every index and
// under a filter, leaves the cursor where those reads would, and a batch cut by the filter's
// time-out goes on where it stopped.
#include "server_fixture.h"

#include <algorithm>
#include <string>
#include <vector>

#include "store/cursor_filter.h"
#include "vcl/FilterExpr.h"

using namespace sk2test;

namespace {

struct FilterDelay {
    explicit FilterDelay(std::chrono::microseconds d) { SetFilterDelayForTesting(d); }
    ~FilterDelay() { SetFilterDelayForTesting(std::chrono::microseconds(0)); }
};

class CursorBatchTest : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        BuildPeople();
        Cursor *c = Open();
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(db_->TransactionStart(wait_), kOk);
        const char *cities[] = {"Oslo", "Bergen", "Troms"};
        for (int i = 0; i < 120; ++i)
            Insert(c, "p" + std::to_string(1000 + (i * 37) % 120), cities[i % 3],
                   static_cast<std::int16_t>(i % 40));
        ASSERT_EQ(db_->TransactionCommit(), kOk);
        ASSERT_EQ(engine_->CursorClose(owner_, CursorIdOf(c)), kOk);
    }

    // Every name from the start in batches of Size, a batch cut by the time-out asked again.
    std::vector<std::string> Batches(Cursor *c, std::uint32_t size, int *cuts = nullptr)
    {
        std::vector<std::string> names;
        c->SetToBegin();
        const std::uint32_t length = c->RecordLength();
        for (;;) {
            std::vector<std::uint8_t> records;
            std::uint32_t count = 0;
            const TskResult rc = c->RecordGetNextBatch(size, records, count, wait_);
            EXPECT_EQ(records.size(), std::size_t{count} * length);
            EXPECT_LE(count, size);
            for (std::uint32_t i = 0; i < count; ++i)
                names.push_back(
                    NameOf(*dict_, std::vector<std::uint8_t>(records.begin() + i * length,
                                                             records.begin() + (i + 1) * length)));
            if (rc == kFilterTimedOut) {
                if (cuts)
                    ++*cuts;
                continue;
            }
            if (rc != kOk) {
                EXPECT_EQ(rc, kAtEnd);
                return names;
            }
            EXPECT_EQ(count, size);
        }
    }

    // Every name from the start read one at a time, a read cut by the time-out asked again.
    std::vector<std::string> Singles(Cursor *c)
    {
        std::vector<std::string> names;
        c->SetToBegin();
        std::vector<std::uint8_t> r;
        TskResult rc;
        while ((rc = c->RecordGetNext(LockType::None, &r, wait_)) == kOk || rc == kFilterTimedOut)
            if (rc == kOk)
                names.push_back(NameOf(*dict_, r));
        EXPECT_EQ(rc, kAtEnd);
        return names;
    }

    const Deadline wait_ = Deadline::In(std::chrono::seconds(20));
};

TEST_F(CursorBatchTest, ABatchGivesWhatSingleReadsGiveInEveryIndex)
{
    for (std::int32_t index : {0, 2, 3, 4}) {
        Cursor *c = Open(index);
        const std::vector<std::string> single = Names(c);
        ASSERT_EQ(single.size(), 120u);
        for (std::uint32_t size : {1u, 2u, 7u, 120u, 500u})
            EXPECT_EQ(Batches(c, size), single) << "index " << index << ", batch " << size;
    }
}

TEST_F(CursorBatchTest, TheCursorStandsWhereSingleReadsWouldLeaveIt)
{
    Cursor *c = Open(2); // by name
    const std::vector<std::string> single = Names(c);
    c->SetToBegin();
    std::vector<std::uint8_t> records, r;
    std::uint32_t count = 0;
    ASSERT_EQ(c->RecordGetNextBatch(10, records, count, wait_), kOk);
    ASSERT_EQ(count, 10u);
    ASSERT_EQ(c->RecordGet(LockType::None, &r, wait_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), single[9]);
    ASSERT_EQ(c->RecordGetNext(LockType::None, &r, wait_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), single[10]);
    ASSERT_EQ(c->RecordGetPrior(LockType::None, &r, wait_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), single[9]);

    // A batch that runs off the end gives the rest and leaves the cursor after the last record.
    records.clear();
    EXPECT_EQ(c->RecordGetNextBatch(500, records, count, wait_), kAtEnd);
    EXPECT_EQ(count, 110u);
    EXPECT_EQ(c->State(), CursorState::AfterLast);
    records.clear();
    EXPECT_EQ(c->RecordGetNextBatch(5, records, count, wait_), kAtEnd);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(c->RecordGetPrior(LockType::None, &r, wait_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), single.back());
}

TEST_F(CursorBatchTest, AFilteredBatchCutByTheTimeOutGoesOnAndLosesNothing)
{
    const TFilterFieldList fields({
        {"Id", 1, 14, 4},
        {"Name", 2, 1, 12},
        {"City", 3, 1, 10},
        {"Age", 4, 2, 2},
        {"Score", 5, 6, 8},
    });
    Cursor *c = Open(3);
    ASSERT_EQ(c->SetFilter(TExprParser(fields, "Age >= 30", 0).FilterData(), 1), kOk);
    const std::vector<std::string> single = Singles(c);
    ASSERT_EQ(single.size(), 30u);
    EXPECT_EQ(Batches(c, 4), single);

    FilterDelay slow(std::chrono::microseconds(300));
    int cuts = 0;
    EXPECT_EQ(Batches(c, 500, &cuts), single);
    EXPECT_GT(cuts, 0);
}

} // namespace
