// Appending to long texts: the same text as plain appends, in fewer and larger blocks past a megabyte.
#include <gtest/gtest.h>

#include "core/growing_text.hpp"

namespace morvet {
namespace {

TEST(GrowingText, KeepsTheTextAndGrowsEightfoldPastTheStep) {
  std::string grown, plain;
  std::string piece(4096, 'x');
  size_t blocks = 0, last_capacity = grown.capacity();
  for (size_t i = 0; i < 1200; ++i) {
    piece[0] = static_cast<char>('a' + i % 26);
    append_growing(grown, piece);
    plain += piece;
    if (grown.capacity() != last_capacity) {
      if (last_capacity >= kGrowingTextStep) {
        EXPECT_GE(grown.capacity(), last_capacity * 8) << i;
      }
      last_capacity = grown.capacity();
      ++blocks;
    }
  }
  EXPECT_EQ(grown, plain);
  // Doublings up to the step, then one block eight times as large holds the rest (4.7 MiB).
  EXPECT_GE(grown.capacity(), 8 * kGrowingTextStep);
  EXPECT_LE(blocks, 14u);
}

}  // namespace
}  // namespace morvet
