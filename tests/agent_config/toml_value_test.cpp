// The one reader of config.toml's values: each quote rule and each array rule on the texts that tell
// them apart.
#include <gtest/gtest.h>

#include "agent_config/toml_value.hpp"

namespace morvet {
namespace {

TEST(TomlValue, EachQuoteRuleReadsTheTextBetweenTheQuotesItsOwnWay) {
  using Q = TomlQuotes;
  struct Case {
    const char* value;
    Q how;
    const char* text;
    bool quoted;
  };
  const Case cases[] = {
      {"  128000 ", Q::Json, "128000", false},
      {"\"a\\tb\\u00e9\"", Q::Json, "a\tb\xC3\xA9", true},
      {"'a\\tb'", Q::Json, "a\\tb", true},
      {"\"bad \\q\"", Q::Json, "bad \\q", true},  // no JSON string: the text as written
      {"\"", Q::Json, "\"", false},
      {"'x\"", Q::Json, "'x\"", false},
      {"\"say \\\"hi\\\" C:\\\\\\\\x\"", Q::QuoteEscape, "say \"hi\" C:\\\\x", true},
      {"'a\\\\b'", Q::QuoteEscape, "a\\b", true},
      {"\"a\\nb\"", Q::QuoteEscape, "a\\nb", true},
      {"\"C:\\\\x\"", Q::AsWritten, "C:\\\\x", true},
      {"'it\\'", Q::AsWritten, "it\\", true},
      {"bare, ", Q::AsWritten, "bare,", false},
  };
  for (const auto& c : cases) {
    const TomlScalar s = read_toml_scalar(c.value, c.how);
    EXPECT_EQ(s.text, c.text) << c.value;
    EXPECT_EQ(s.quoted, c.quoted) << c.value;
  }
}

TEST(TomlValue, TheArrayRulesDifferOnlyWhereTomlAndTheArgumentsRuleDo) {
  using E = TomlEscapes;
  using Strings = std::vector<std::string>;
  struct Case {
    const char* value;
    std::optional<Strings> toml, loose;
  };
  const Case cases[] = {
      {"[\"-y\", 'pkg']", Strings{"-y", "pkg"}, Strings{"-y", "pkg"}},
      {"[]", Strings{}, Strings{}},
      {"[\"a\\nb\", 'c\\d']", Strings{"a\nb", "c\\d"}, Strings{"anb", "cd"}},
      {"[\n  \"x\", # a \"note\n  'y',\n]", Strings{"x", "y"}, std::nullopt},
      {"[[\"in\"], \"out\"]", Strings{"out"}, Strings{"in"}},
      {"x = [\"late\"]", std::nullopt, Strings{"late"}},
      {"[\"open\"", std::nullopt, std::nullopt},
      {"\"no array\"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toml_array_strings(c.value, E::Toml), c.toml) << c.value;
    EXPECT_EQ(toml_array_strings(c.value, E::BackslashTakesNext), c.loose) << c.value;
    EXPECT_EQ(toml_array_closed(c.value, E::Toml), c.toml.has_value()) << c.value;
    EXPECT_EQ(toml_array_closed(c.value, E::BackslashTakesNext), c.loose.has_value()) << c.value;
  }
}

}  // namespace
}  // namespace morvet
