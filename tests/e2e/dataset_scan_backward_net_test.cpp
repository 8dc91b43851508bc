// Last to Bof over the events visits every record once, in the reverse order of the
// cursor's index.
#include "dataset_scan.h"

#include "skerry_units.h"

namespace {

using e2e::DatasetScan;

TEST_F(DatasetScan, LastToBofVisitsEveryEventOnceInReverseIndexOrder)
{
    std::int64_t expected = e2e::kScanEvents;
    int outOfOrder = 0;
    for (events->Last(); !events->Bof(); events->Prior()) {
        if (number->AsLargeInt() != expected)
            ++outOfOrder;
        --expected;
    }
    EXPECT_EQ(expected, 0);
    EXPECT_EQ(outOfOrder, 0);
    EXPECT_TRUE(events->Bof());
    EXPECT_FALSE(events->Eof());
}

} // namespace
