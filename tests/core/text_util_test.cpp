// Stepping through UTF-8 text one character at a time, also over broken bytes; the check of a whole
// text and the trim of white space at its ends.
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

// A bad sequence is found wherever it stands in a long run of ASCII, before, across and after each
// eight-byte step.
TEST(Utf8Check, ABadSequenceAnywhereInARunOfAsciiIsFound) {
  for (const std::string bad : {"\xFF", "\xE2\x80", "\xED\xA0\x80", "\xC0\xAF"}) {
    for (size_t at = 0; at <= 24; ++at) {
      const std::string text = std::string(at, 'a') + bad + std::string(24 - at, 'b');
      EXPECT_FALSE(is_valid_utf8(text)) << testing::PrintToString(text);
    }
  }
  for (size_t at = 0; at <= 24; ++at) {
    const std::string text = std::string(at, 'a') + "\xE2\x80\x94" + std::string(24 - at, 'b');
    EXPECT_TRUE(is_valid_utf8(text)) << testing::PrintToString(text);
  }
}

TEST(TrimUnicode, WhiteSpaceGoesFromBothEndsAndPlainEndsStay) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"key = 1", "key = 1"},     {"[t]", "[t]"},         {" \t[t]\r", "[t]"},      {"\xC2\xA0[t]\xE3\x80\x80", "[t]"},
      {"[t]\xE2\x80\xAF", "[t]"}, {"\xE2\x80\x83x", "x"}, {"\xC3\xA9", "\xC3\xA9"}, {" ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.text), c.want) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace morvet
