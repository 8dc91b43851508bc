// Format follows the system's own rules, whatever the C library or locale would do.
#include <clocale>

#include <gtest/gtest.h>

#include "vcl/SysUtils.h"

namespace {

// One Format call: the format string, its arguments in order, and the exact text expected.
struct FormatCase {
    const char *format;
    std::initializer_list<FormatArg> args;
    const char *expected;
};

TEST(Format, FollowsTheSystemsRules)
{
    // Hex output is uppercase and treats -1 as 32 bits. %n adds thousands separators, and %e gives
    // 15 significant digits with a three-digit exponent. %1:s picks an argument by index, and %*
    // takes the width from the next argument.
    const FormatCase cases[] = {
        {"Skerry: %s [$%x/%d]", {"At end of table.", 8706, 8706}, "Skerry: At end of table. [$2202/8706]"},
        {"%x", {54575}, "D52F"},
        {"%x", {-1}, "FFFFFFFF"},
        {"%5.4f", {2.05}, "2.0500"},
        {"%5.4f", {20500 / 10000.0}, "2.0500"},
        {"%8.2f|", {3.14159}, "    3.14|"},
        {"%-6s|", {"ab"}, "ab    |"},
        {"%6s|", {"ab"}, "    ab|"},
        {"%.3d", {7}, "007"},
        {"%d", {-42}, "-42"},
        {"%u", {4000000000u}, "4000000000"},
        {"%.2s", {"abcdef"}, "ab"},
        {"100%%", {}, "100%"},
        {"%1:s %0:s", {"a", "b"}, "b a"},
        {"%*d|", {5, 3}, "    3|"},
        {"%n", {1234567.5}, "1,234,567.50"},
        {"%e", {150.0}, "1.50000000000000E+002"},
        {"<unnamed %s instance>", {"TskTable"}, "<unnamed TskTable instance>"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Format(c.format, c.args), c.expected) << c.format;
}

TEST(Format, RefusesWhatDoesNotFit)
{
    // Each call fails, either on an argument of the wrong kind, on too few arguments, or on a
    // broken or unknown specifier.
    EXPECT_THROW(Format("%d", {"text"}), EConvertError);
    EXPECT_THROW(Format("%s", {3}), EConvertError);
    EXPECT_THROW(Format("%d %d", {3}), EConvertError);
    EXPECT_THROW(Format("%f", {3}), EConvertError);
    EXPECT_THROW(Format("%", {}), EConvertError);
    EXPECT_THROW(Format("%q", {1}), EConvertError);
}

TEST(Format, IgnoresTheUsersLocaleForTheDecimalPoint)
{
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8"); // may not exist here; then this checks "C"
    EXPECT_EQ(Format("%5.4f", {2.05}), "2.0500");
    // Resets the numeric locale so that later tests run under "C".
    std::setlocale(LC_NUMERIC, "C");
}

} // namespace
