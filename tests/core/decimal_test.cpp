// Unsigned decimal reading: digits with an optional "+", nothing else, no overflow.
#include <gtest/gtest.h>

#include "core/decimal.hpp"

namespace morvet {
namespace {

TEST(Decimal, Table) {
  struct Case {
    std::string text;
    // Empty when the text must be refused, which keeps a refusal apart from a parsed zero: "0"
    // wants 0, "" wants nullopt.
    std::optional<uint64_t> want;
  };
  // The two long rows straddle the 64-bit limit: 2^64 - 1 still parses, and one more must be
  // refused, not wrapped round to 0.
  for (const Case& c : std::vector<Case>{{"0", 0},
                                         {"42", 42},
                                         {"+2", 2},
                                         {"007", 7},
                                         {"18446744073709551615", UINT64_MAX},
                                         {"18446744073709551616", std::nullopt},
                                         {"", std::nullopt},
                                         {"+", std::nullopt},
                                         {"++1", std::nullopt},
                                         {"-1", std::nullopt},
                                         {" 1", std::nullopt},
                                         {"1.0", std::nullopt}}) {
    // A mismatch doesn't stop the loop, so one run reports every failing row by its text.
    EXPECT_EQ(parse_decimal_u64(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace morvet
