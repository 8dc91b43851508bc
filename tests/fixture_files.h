// Reading the sample files of tests/fixtures: every registered test finds the folder through the
// QUVARO_FIXTURES environment variable.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quvaro_test {

inline std::string FixturePath(std::string_view relative)
{
    const char *root = std::getenv("QUVARO_FIXTURES");
    EXPECT_NE(root, nullptr) << "QUVARO_FIXTURES is not set";
    return std::string(root ? root : "tests/fixtures") + "/" + std::string(relative);
}

// The whole file; a missing file fails the test and gives no bytes.
inline std::vector<std::uint8_t> ReadFixture(std::string_view relative)
{
    std::ifstream in(FixturePath(relative), std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing fixture " << relative;
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>());
}

} // namespace quvaro_test
