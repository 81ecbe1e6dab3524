// Stepping through UTF-8 text one character at a time, also over broken bytes.
#include <gtest/gtest.h>

#include "core/text_util.hpp"

namespace morvet {
namespace {

TEST(Utf8CharLen, Table) {
  struct Case {
    std::string text;
    size_t at;
    size_t want;
  };
  for (const Case& c : std::vector<Case>{{"a", 0, 1},
                                         {"\xC3\xA9", 0, 2},
                                         {"\xE2\x82\xAC", 0, 3},
                                         {"\xF0\x9F\x98\x80", 0, 4},
                                         {"a\xE2\x82\xAC", 1, 3},
                                         // A stray continuation, a cut-off character, a lead byte
                                         // followed by ASCII, and a byte that leads nothing: one each.
                                         {"\x80", 0, 1},
                                         {"\xE2\x82", 0, 1},
                                         {"\xF0\x9F\x98", 0, 1},
                                         {"\xC3"
                                          "a",
                                          0, 1},
                                         {"\xF8\x80\x80\x80", 0, 1},
                                         {"\xFF", 0, 1}}) {
    EXPECT_EQ(utf8_char_len(c.text, c.at), c.want) << testing::PrintToString(c.text) << " at " << c.at;
  }
}

}  // namespace
}  // namespace morvet
