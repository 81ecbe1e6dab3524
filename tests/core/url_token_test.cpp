// Random URL tokens and HTML escaping.
#include <gtest/gtest.h>

#include <set>

#include "core/ids.hpp"
#include "core/text_util.hpp"

namespace morvet {
namespace {

TEST(RandomUrlToken, FortyThreeUrlSafeCharactersFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string t = random_url_token();
    ASSERT_EQ(t.size(), 43u);
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(random_url_text(24).size(), 32u);
}

TEST(HtmlEscape, MarkupCharacters) {
  EXPECT_EQ(html_escape(R"(<a href="x">'&'</a>)"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  EXPECT_EQ(html_escape("plain é"), "plain é");
}

}  // namespace
}  // namespace morvet
