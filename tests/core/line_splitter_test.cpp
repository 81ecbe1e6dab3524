// Lines out of a stream read in pieces: wherever the pieces break, the same lines, each held to its cap.
#include "core/line_splitter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvet {
namespace {

// Every line of `text` fed in pieces of `step` bytes, with a mark where it was clipped.
std::vector<std::string> split(const std::string& text, size_t step, size_t cap,
                               OverlongLine overlong = OverlongLine::KeepStart) {
  LineSplitter lines(cap, overlong);
  std::vector<std::string> out;
  auto take = [&](std::string_view line, bool clipped) {
    out.push_back(std::string(line) + (clipped ? "~" : ""));
    return true;
  };
  for (size_t at = 0; at < text.size(); at += step)
    EXPECT_TRUE(lines.feed(std::string_view(text).substr(at, step), take));
  EXPECT_TRUE(lines.finish(take));
  return out;
}

TEST(LineSplitter, SameLinesWhereverThePiecesBreak) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},           {"a\nbb\n\nccc", {"a", "bb", "", "ccc"}}, {"a\n", {"a"}},
      {"\n\n", {"", ""}}, {"12345678\n123\n", {"1234~", "123"}},    {"1234\n12345", {"1234", "1234~"}},
  };
  for (const auto& c : cases) {
    for (size_t step = 1; step <= c.text.size() + 1; ++step)
      EXPECT_EQ(split(c.text, step, 4), c.lines) << c.text << " " << step;
  }
}

TEST(LineSplitter, ADroppedLineComesEmptyAndClippedWhereverThePiecesBreak) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"12345678\n123\n", {"~", "123"}},
      {"1234\n12345", {"1234", "~"}},
      {"12345\n\n1234", {"~", "", "1234"}},
  };
  for (const auto& c : cases) {
    for (size_t step = 1; step <= c.text.size() + 1; ++step)
      EXPECT_EQ(split(c.text, step, 4, OverlongLine::Drop), c.lines) << c.text << " " << step;
  }
}

// A reader that skips overlong lines keeps nothing of one once it is past the cap, however long it runs.
TEST(LineSplitter, ADroppedLineGivesBackWhatItHeldOnceItPassesTheCap) {
  LineSplitter lines(1 << 20, OverlongLine::Drop);
  const std::string piece(8192, 'x');
  auto refuse = [](std::string_view, bool) { return false; };
  for (int i = 0; i < 127; ++i) ASSERT_TRUE(lines.feed(piece, refuse));
  EXPECT_GE(lines.held_bytes(), (1u << 20) - 8192) << "a line under the cap is held";
  for (int i = 0; i < 2048; ++i) ASSERT_TRUE(lines.feed(piece, refuse));
  EXPECT_LT(lines.held_bytes(), 64u);
  std::vector<std::string> out;
  EXPECT_TRUE(lines.feed("\nnext\n", [&](std::string_view line, bool clipped) {
    out.push_back(std::string(line) + (clipped ? "~" : ""));
    return true;
  }));
  EXPECT_EQ(out, (std::vector<std::string>{"~", "next"}));
}

TEST(LineSplitter, ALongStreamWithoutBreaksIsHeldToTheCap) {
  LineSplitter lines(16);
  const std::string piece(1 << 20, 'x');
  size_t seen = 0;
  auto take = [&](std::string_view line, bool clipped) {
    EXPECT_EQ(line, std::string(16, 'x'));
    EXPECT_TRUE(clipped);
    ++seen;
    return false;
  };
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(lines.feed(piece, take));
  EXPECT_FALSE(lines.feed("\nnext\n", take));
  EXPECT_EQ(seen, 1u);
}

}  // namespace
}  // namespace morvet
