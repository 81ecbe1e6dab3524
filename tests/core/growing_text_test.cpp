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

// A long text moved to a larger block, its old pages given back while it is copied: every byte is kept,
// whatever the text's length within its last page, and a block as large as asked is no move at all.
TEST(GrowingText, AMoveToALargerBlockKeepsEveryByte) {
  for (const size_t size : {(size_t{5} << 20) + 123, size_t{8} << 20, (size_t{4} << 20) - 1, size_t{100}}) {
    SCOPED_TRACE(size);
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    const std::string want = text;
    move_to_larger_block(text, size * 3);
    EXPECT_GE(text.capacity(), size * 3);
    EXPECT_TRUE(text == want);
    const size_t capacity = text.capacity();
    move_to_larger_block(text, size);
    EXPECT_EQ(text.capacity(), capacity);
    EXPECT_TRUE(text == want);
  }
}

}  // namespace
}  // namespace morvet
