// Migration records: their exact JSON form read and written, the path-text helpers, the seen-ids file.
#include <gtest/gtest.h>

#include "core/text_util.hpp"
#include "migration/candidates.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

// Pins the JSON form of migration candidates, the helpers that treat paths as plain text, and the
// file of seen ids. This rule candidate serves twice: as one of the texts that must survive
// reading and writing unchanged, and as the template that the error cases damage one fragment at a
// time. The seen-ids tests use a temporary home, since they go through the real file, while the
// others work on strings alone.
const std::string kRuleCandidate =
    R"({"id":"cursor|rule|/p/.cursorrules","client":"cursor","kind":"rule","fidelity":"direct","title":".cursorrules",)"
    R"("subtitle":"p · .cursorrules · always applied","recommended":true,"payload":{"type":"rule",)"
    R"("source_path":"/p/.cursorrules","workspace_root":null,"body":"Use tabs.","always_apply":true,"globs":[]}})";

TEST(MigrationRecords, RoundTripByteForByte) {
  // Between them the texts cover a null workspace_root, a stdio transport, a boolean setting value
  // and a keybinding, which has the kind "setting" but a payload type of its own.
  const std::vector<std::string> texts = {
      kRuleCandidate,
      R"({"id":"codex|mcp|fs","client":"codex","kind":"mcp_server","fidelity":"direct","title":"fs","subtitle":"npx",)"
      R"("recommended":true,"payload":{"type":"mcp_server","name":"fs","transport":{"kind":"stdio","command":"npx",)"
      R"("args":["-y"]},"env_keys":["K"]}})",
      R"({"id":"vscode|setting|x","client":"vscode","kind":"setting","fidelity":"partial","title":"t","subtitle":"",)"
      R"("recommended":false,"payload":{"type":"setting","key":"k","value":{"kind":"bool","value":true},"source_key":"s"}})",
      R"({"id":"vscode|keybinding|search","client":"vscode","kind":"setting","fidelity":"partial","title":"t",)"
      R"("subtitle":"c","recommended":true,"payload":{"type":"keybinding","action":"search","shortcut":"mod+p",)"
      R"("source_command":"c"}})",
  };
  for (const auto& text : texts) {
    auto c = parse_candidate(text);
    ASSERT_TRUE(c) << c.error();
    // Equality of text rather than of values also fixes key order, spacing and the unescaped
    // middle dot.
    EXPECT_EQ(candidate_json(*c).dump(), text);
  }
}

TEST(MigrationRecords, ReadingRules) {
  // An absent workspace_root reads as null and is written as null; the tag may stand anywhere.
  auto absent = parse_candidate(
      R"({"payload":{"globs":[],"source_path":"/p/.cursorrules","body":"Use tabs.","always_apply":true,"type":"rule","x":1},)"
      R"("id":"cursor|rule|/p/.cursorrules","client":"cursor","kind":"rule","fidelity":"direct","title":".cursorrules",)"
      R"("subtitle":"p · .cursorrules · always applied","recommended":true,"extra":[1]})");
  ASSERT_TRUE(absent) << absent.error();
  // The unknown fields x and extra are dropped, and the shuffled fields come out in the fixed
  // order.
  EXPECT_EQ(candidate_json(*absent).dump(), kRuleCandidate);

  struct Case {
    std::string from, to, error;
  };
  // Each case swaps one fragment. Renaming globs or type shows that both are required, although an
  // absent workspace_root is accepted. A repeated title is an error, not a case of the last one
  // winning.
  const std::vector<Case> cases = {
      {R"("globs":[])", R"("other":[])", "missing field `globs`"},
      {R"("type":"rule")", R"("tag":"rule")", "missing field `type`"},
      {R"("client":"cursor")", R"("client":"zed")", "unknown variant `zed`"},
      {R"("recommended":true)", R"("recommended":"yes")", "invalid type for `recommended`"},
      {R"("title":".cursorrules")", R"("title":".cursorrules","title":"again")", "duplicate field `title`"},
  };
  for (const auto& c : cases) {
    std::string text = kRuleCandidate;
    // The from text must occur in the template exactly; otherwise find returns npos and replace
    // throws std::out_of_range.
    text.replace(text.find(c.from), c.from.size(), c.to);
    auto r = parse_candidate(text);
    ASSERT_FALSE(r) << c.to;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
}

TEST(MigrationRecords, PathText) {
  EXPECT_EQ(normalize_path_text("C:\\Users\\me\\proj\\"), "C:/Users/me/proj");
  // The trailing slash is removed even when it is the whole path, so the root becomes an empty
  // string.
  EXPECT_EQ(normalize_path_text("/"), "");
  EXPECT_EQ(path_text_file_name("C:\\work\\.cursorrules"), ".cursorrules");
  EXPECT_EQ(path_text_file_name("CLAUDE.md"), "CLAUDE.md");
  // A trailing slash does not count as an empty last segment.
  EXPECT_EQ(path_text_file_name("/a/b/"), "b");
}

class SeenIdsTest : public HomeTest {};

TEST_F(SeenIdsTest, DamagedFilesReadEmpty) {
  // No file exists yet, and that reads as an empty set.
  EXPECT_TRUE(load_migration_seen_ids().empty());
  // The cases are text after the array, a top-level object, an entry that is not a string, and a
  // byte that is not valid UTF-8. One bad entry discards the whole list, so "a" is not kept from
  // the third.
  for (const std::string text : {R"(["a"] x)", R"({"a":1})", R"(["a", 1])", "\xFF"}) {
    write_file(migration_seen_path(), text);
    EXPECT_TRUE(load_migration_seen_ids().empty()) << text;
  }
  write_file(migration_seen_path(), "[\"b\", \"a\", \"b\"]\n");
  EXPECT_EQ(load_migration_seen_ids(), (std::unordered_set<std::string>{"a", "b"}));
  ASSERT_TRUE(save_migration_seen_ids({"b", "a"}));
  // Ids are written in sorted order whatever order they were given in, indented by two spaces and
  // with no newline at the end.
  EXPECT_EQ(read_file(migration_seen_path()), "[\n  \"a\",\n  \"b\"\n]");
  ASSERT_TRUE(save_migration_seen_ids({}));
  EXPECT_EQ(read_file(migration_seen_path()), "[]");
}

}  // namespace
}  // namespace morvet
