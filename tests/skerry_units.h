// The client library's units, started before a test program's first test and finished after its
// last, as the application does around its windows. Including this header is all it takes.
#pragma once

#include <gtest/gtest.h>

#include "skunits.h"

namespace quvaro_test {

class SkerryUnits : public ::testing::Environment {
public:
    void SetUp() override { skInit(); }
    void TearDown() override { skFinish(); }
};

// One registration per program, however many of its files include this.
inline ::testing::Environment *const skerryUnits =
    ::testing::AddGlobalTestEnvironment(new SkerryUnits);

} // namespace quvaro_test
