// First to Eof over the events visits every record once, in the order of the cursor's
// index (index 0: the order the records were added, EventNo 1, 2, ...).
#include "dataset_scan.h"

#include "skerry_units.h"

namespace {

using e2e::DatasetScan;

TEST_F(DatasetScan, FirstToEofVisitsEveryEventOnceInIndexOrder)
{
    std::int64_t expected = 1;
    int outOfOrder = 0;
    for (events->First(); !events->Eof(); events->Next()) {
        if (number->AsLargeInt() != expected)
            ++outOfOrder;
        ++expected;
    }
    EXPECT_EQ(expected - 1, e2e::kScanEvents);
    EXPECT_EQ(outOfOrder, 0);
    EXPECT_TRUE(events->Eof());
    EXPECT_FALSE(events->Bof());
}

} // namespace
