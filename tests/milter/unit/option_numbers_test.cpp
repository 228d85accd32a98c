// The numbers of --action-score and --skip-larger-than: what is taken,
// and that nothing negative, partial or odd is read as far as it goes.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "option_numbers.h"

namespace {

// An empty optional means refused. Comparing doubles for equality works here because 7.5, 0.5 and
// the whole numbers have exact binary forms.
TEST(OptionNumbers, AScoreIsADecimalOfAtLeastZero)
{
    struct Case {
        const char *text;
        std::optional<double> want;
    };
    // A digit may be missing on one side of the point but not on both: "15." and ".5" are taken,
    // "." is not. "1e3", "inf", "nan" and "0x10" are forms that strtod would accept.
    const Case cases[] = {
        {"15", 15.0}, {"7.5", 7.5}, {"0", 0.0},  {"0.0", 0.0}, {"15.", 15.0}, {".5", 0.5},  {"-1", {}},
        {"-0.5", {}}, {"+5", {}},   {"", {}},    {".", {}},    {"five", {}},  {"5x", {}},   {"5 ", {}},
        {" 5", {}},   {"1e3", {}},  {"inf", {}}, {"nan", {}},  {"7.5.1", {}}, {"0x10", {}}, {"5,5", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(bmimilter::parse_score(c.text), c.want);
    }
}

// The largest size is 2^64 - 1. One more must be refused, not wrapped round to 0, and "-1" must
// not turn into a huge unsigned number as it would with strtoull.
TEST(OptionNumbers, ASizeIsAWholeNumberOfBytesAboveZero)
{
    struct Case {
        const char *text;
        std::optional<std::uint64_t> want;
    };
    const Case cases[] = {
        {"1", 1},
        {"100000", 100000},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", {}},
        {"0", {}},
        {"-1", {}},
        {"+1", {}},
        {"", {}},
        {"10k", {}},
        {"1.5", {}},
        {" 10", {}},
        {"ten", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(bmimilter::parse_byte_count(c.text), c.want);
    }
}

} // namespace
