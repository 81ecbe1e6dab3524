// The "[permission]" rule arrays of config.toml: reading, rewriting in place, escaping.
#include <fmt/format.h>
#include "permissions/rules.hpp"

#include <gtest/gtest.h>

#include "support/file_rest_short.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::read_file;
using test::write_file;

// Tests in this fixture mostly compare the full text of config.toml after a save, so a lost
// comment, a moved key or one blank line too many fails them.
class PermissionRulesTest : public test::HomeTest {
 protected:
  fs::path config() { return home_.root() / "agent/config.toml"; }
  // An empty `before` doesn't empty the file: it skips the write, so the save works on what is
  // already on disk. Tests use that to rewrite a file they have just read. A failed save is
  // reported with its error text, and the file is still read back.
  std::string save(const std::string& before, std::vector<std::string> allow, std::vector<std::string> deny,
                   std::vector<std::string> ask) {
    if (!before.empty()) write_file(config(), before);
    auto v = save_permission_rules_at(config(), "independent", allow, deny, ask);
    EXPECT_TRUE(v) << (v ? "" : v.error());
    return read_file(config());
  }
};

TEST_F(PermissionRulesTest, ExampleFile) {
  // The second entry differs from the first just by outer blanks, so after trimming it is a
  // duplicate and is dropped. The section is added after one blank line, in the order deny, ask,
  // allow, with an empty list written as [] on one line.
  EXPECT_EQ(save("model = \"x\"\n", {"run tests", "  run tests  "}, {}, {"push"}),
            "model = \"x\"\n\n[permission]\ndeny = []\nask = [\n    \"push\",\n]\nallow = [\n    \"run tests\",\n]\n");
  auto v = read_permission_rules_at(config(), "independent");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->allow, std::vector<std::string>{"run tests"});
  // Comparing the dumped text pins the key order as well as the values. The doubled braces are
  // fmt's escape for single ones.
  EXPECT_EQ(Json(*v).dump(), fmt::format(R"({{"allow":["run tests"],"deny":[],"ask":["push"],"configPath":"{}",)"
                                         R"("sessionDataMode":"independent","fileExists":true}})",
                                         config().string()));
}

TEST_F(PermissionRulesTest, MissingFile) {
  auto v = read_permission_rules_at(config(), "shared");
  ASSERT_TRUE(v);
  // A missing file is a successful read with empty lists; callers tell it from an empty file by
  // fileExists.
  EXPECT_FALSE(v->fileExists);
  EXPECT_TRUE(v->allow.empty());
  EXPECT_EQ(save("", {}, {}, {}), "[permission]\ndeny = []\nask = []\nallow = []\n");
}

TEST_F(PermissionRulesTest, TrailingBlankLinesAndOtherSections) {
  // The run of blank lines at the end, one of them holding two spaces, shrinks to the single blank
  // line that separates the new section.
  EXPECT_EQ(save("a = 1\n\n\n  \n", {}, {"x"}, {}), "a = 1\n\n[permission]\ndeny = [\n    \"x\",\n]\nask = []\nallow = []\n");
  // The ] inside "old]one" must not end the array. If it did, the 'two' line and the real closing
  // bracket would be left behind as stray text.
  const std::string before =
      "top = 1\r\n[permission]\r\n# keep me\r\nallow = [\r\n  \"old]one\",\r\n  'two',\r\n]\r\nmode = \"m\"\r\n\r\n"
      "[other]\r\nallow = [\"not mine\"]\r\n";
  // CRLF line ends come back as LF. The section's comment and mode line keep their place, the new
  // rules follow them, and the allow of [other] is left alone because it belongs to another table.
  EXPECT_EQ(save(before, {"n"}, {}, {}),
            "top = 1\n[permission]\n# keep me\nmode = \"m\"\n\ndeny = []\nask = []\nallow = [\n    \"n\",\n]\n"
            "[other]\nallow = [\"not mine\"]\n");
}

TEST_F(PermissionRulesTest, TwoSectionsAndLastAssignmentWins) {
  // TOML forbids defining one table twice, so a strict parser refuses this text. The read still
  // gives an answer: the later "b" replaces "a" and isn't added to it.
  write_file(config(), "[permission]\nallow = [\"a\"]\n[x]\n[permission]\nallow = [\"b\"]\n");
  test::wait_for_file_rest();  // no TOML just after a write would be a writer's pause
  EXPECT_EQ(read_permission_rules_at(config(), "i")->allow, std::vector<std::string>{"b"});
  // Both sections get the same three lists, so the result doesn't depend on which of them a reader
  // picks.
  EXPECT_EQ(save("", {"c"}, {}, {}),
            "[permission]\ndeny = []\nask = []\nallow = [\n    \"c\",\n]\n[x]\n[permission]\ndeny = []\nask = []\n"
            "allow = [\n    \"c\",\n]\n");
}

TEST_F(PermissionRulesTest, NoFinalNewlineKept) {
  // The missing line break at the end is carried over: the rewritten allow line ends the file
  // without one.
  EXPECT_EQ(save("[permission]\nallow = []", {}, {}, {}), "[permission]\ndeny = []\nask = []\nallow = []");
}

TEST_F(PermissionRulesTest, EscapesRoundTrip) {
  const std::string tricky = "say \"hi\"\\\tnow";
  save("", {tricky, "it's"}, {}, {});
  EXPECT_NE(read_file(config()).find("    \"say \\\"hi\\\"\\\\\\tnow\",\n"), std::string::npos);
  EXPECT_EQ(read_permission_rules_at(config(), "i")->allow, (std::vector<std::string>{tricky, "it's"}));
}

TEST_F(PermissionRulesTest, ParseRuleArray) {
  // The array parser keeps duplicates. They are dropped one level up, which is why the file read
  // further down turns a, b, a into a, b.
  EXPECT_EQ(parse_rule_array(R"(["a", 'b', "a"])"), (std::vector<std::string>{"a", "b", "a"}));
  // In a single-quoted TOML string a backslash is an ordinary character, so 'C:\' ends at its
  // second quote. The empty string counts as an entry.
  EXPECT_EQ(parse_rule_array(R"([ 'C:\', "" ])"), (std::vector<std::string>{"C:\\", ""}));
  // By the same rule 'x\' is already complete, and the y after it makes the array malformed.
  EXPECT_EQ(parse_rule_array(R"([ 'x\'y', "" ])"), std::nullopt);
  EXPECT_EQ(parse_rule_array(R"("plain")"), std::nullopt);
  EXPECT_EQ(parse_rule_array(R"(] [)"), std::nullopt);
  EXPECT_EQ(parse_rule_array(R"(["open)"), std::nullopt);
  // One unclosed string refuses the whole array; the finished "done" isn't handed back as a
  // partial result.
  EXPECT_EQ(parse_rule_array(R"(["done", "open])"), std::nullopt);
  // The allow above the header is a top-level key and must be neither read nor rewritten. A deny
  // that is a string reads as an empty list, not as an error.
  write_file(config(), "allow = [\"top\"]\n[permission]\nallow = [\"a\", 'b', \"a\"]\ndeny = \"str\"\n");
  auto v = read_permission_rules_at(config(), "i");
  EXPECT_EQ(v->allow, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(v->deny.empty());
  EXPECT_EQ(save("", {}, {}, {}), "allow = [\"top\"]\n[permission]\ndeny = []\nask = []\nallow = []\n");
}

// Rule files as TOML writes them: a get returns every entry, a set replaces the rule lines alone.
TEST_F(PermissionRulesTest, TomlStringsCommentsAndBrackets) {
  // These tables stand directly after the rules, so a rewrite that misjudges where the array ends
  // would eat into them or leave rule text in front of them.
  const std::string tail = "[mcp_servers.keep]\ncommand = \"k\"\n[providers.p]\nkey = \"secret\"\n";
  const std::string kept = "[permission]\nmode = 1\n";
  const std::string rendered = "deny = []\nask = []\nallow = [\n    \"n\",\n]\n";
  // The read must give `allow`, and the save must give the same text whatever form the rules had,
  // with `before` unchanged.
  struct Case {
    std::string before;  // kept lines of the section, ahead of its rules
    std::string rules;
    std::vector<std::string> allow;
  } cases[] = {
      {"", R"(allow = ['C:\'])", {R"(C:\)"}},
      {"", R"(allow = ["C:\\"])", {R"(C:\)"}},
      {"", R"(allow = ['C:\', 'b'])", {R"(C:\)", "b"}},
      {"", R"(allow = ["a]b", 'c # d', "e\"]"] # after ])", {"a]b", "c # d", "e\"]"}},
      {"",
       "allow = [ # opened\n  'C:\\',\n  \"x]\", # y ]\n  # [other]\n  \"[z]\",\n] # closed",
       {"C:\\", "x]", "[z]"}},
      {"", "allow = [\n'''\nm]l''',\n\"\"\"one \\\n   two]\"\"\",\n]", {"m]l", "one two]"}},
      {"", R"(allow = ["\u00e9", {a = "no"}, ["no"], 'ok'])", {"\u00e9", "ok"}},
      {"other = \"\"\"\n[providers.p]\n\"\"\"\n", "allow = ['x']", {"x"}},
  };
  for (const auto& c : cases) {
    write_file(config(), kept + c.before + c.rules + "\n" + tail);
    auto v = read_permission_rules_at(config(), "i");
    ASSERT_TRUE(v) << c.rules;
    EXPECT_EQ(v->allow, c.allow) << c.rules;
    // The expected text holds nothing of c.rules, so multi-line arrays must go completely,
    // including comments inside them and after the closing bracket.
    EXPECT_EQ(save("", {"n"}, {}, {}), kept + c.before + rendered + tail) << c.rules;
  }
}

// A value that never closes takes only its own line: what follows it stays.
TEST_F(PermissionRulesTest, UnclosedArrayKeepsTheRest) {
  // The header after the open array looks like a nested array. A search for the closing bracket
  // that ran on would take the server table with it.
  write_file(config(), "[permission]\nallow = [\"a\",\n[mcp_servers.keep]\ncommand = \"k\"\n");
  test::wait_for_file_rest();  // no TOML just after a write would be a writer's pause
  EXPECT_TRUE(read_permission_rules_at(config(), "i")->allow.empty());
  const std::string after = save("", {}, {}, {});
  EXPECT_NE(after.find("[mcp_servers.keep]\ncommand = \"k\"\n"), std::string::npos) << after;
}

TEST_F(PermissionRulesTest, Failures) {
  // These two bytes are not valid UTF-8, so the file can't be read as text. The save has to stop
  // at that point, before it writes, or the user's file would be lost.
  write_file(config(), "\xff\xfe");
  EXPECT_TRUE(read_permission_rules_at(config(), "i").error().starts_with("read config: "));
  EXPECT_TRUE(save_permission_rules_at(config(), "i", {}, {}, {}).error().starts_with("read config: "));
  EXPECT_EQ(read_file(config()), "\xff\xfe");
  // A regular file stands where a directory is needed, so creating the parent folder fails
  // whatever rights the user running the test has.
  write_file(home_.root() / "blocker", "x");
  auto r = save_permission_rules_at(home_.root() / "blocker/sub/config.toml", "i", {}, {}, {});
  EXPECT_TRUE(r.error().starts_with("create config dir: "));
}

}  // namespace
}  // namespace morvet
