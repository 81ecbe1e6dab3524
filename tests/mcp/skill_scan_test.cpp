// The skill folder scan and its front-matter reader, by themselves.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "core/text_util.hpp"
#include "mcp/skill_list.hpp"
#include "support/fifo_swap.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace morvet::test;

// Front matter is tested in memory on an entry with known defaults, so a value that is missing or
// not understood shows up as a default left in place. The scan tests build folders in a temporary
// directory and pass a budget by reference, which the scan lowers by one for each skill it
// returns. A caller can therefore carry one budget over several roots. The remaining tests cover a
// file that changes kind during the scan, and the filter for path text.
SkillEntry front(std::string_view text) {
  SkillEntry e{"folder", std::nullopt, "user", std::nullopt, true};
  apply_skill_front_matter(text, e);
  return e;
}

TEST(SkillScan, FrontMatterRules) {
  struct Case {
    const char* text;
    const char* name;
    std::optional<std::string> description;
    bool invocable;
  };
  // An empty quoted description is kept as "", apart from one that is absent, while an empty name
  // leaves the folder's. The closing fence may be missing, the last of two names wins, and text
  // after the fence is ignored. A lone quote stays as it is, and "maybe" leaves the default of
  // true.
  const Case cases[] = {
      {"---\nname: \"Quoted\"\ndescription: ''\nuserInvocable: No\n---\n", "Quoted", "", false},
      {"---\r\nname:   \ndescription: 'one'\nuser-invocable: off\n", "folder", "one", false},
      {"---\n# name: hidden\nuser_invocable: 0\nname: a\nname: b\n---\nname: after\n", "b", std::nullopt, false},
      {"---\ndescription: \"\nuser-invocable: maybe\n---\n", "folder", "\"", true},
      {"---\nuserinvocable: yes\nuser-invocable:\n", "folder", std::nullopt, true},
      {"no front matter\nname: x\n", "folder", std::nullopt, true},
      {"---", "folder", std::nullopt, true},
  };
  for (const auto& c : cases) {
    const SkillEntry e = front(c.text);
    EXPECT_EQ(e.name, c.name) << c.text;
    EXPECT_EQ(e.description, c.description) << c.text;
    EXPECT_EQ(e.user_invocable, c.invocable) << c.text;
  }
}

TEST(SkillScan, FoldersFilesAndBudget) {
  TempDir root;
  // Two byte order marks stand before the fence, and both must be skipped for the front matter to
  // be recognised.
  write_file(root.path() / "bom" / "SKILL.md", "\xEF\xBB\xBF\xEF\xBB\xBF---\nname: Bom\ndescription: d\n---\n");
  write_file(root.path() / "lower" / "skill.md", "plain");
  // When a folder holds both spellings, SKILL.md wins. The case needs a file system that tells the
  // two names apart.
  write_file(root.path() / "both" / "SKILL.md", "---\nname: upper\n");
  write_file(root.path() / "both" / "skill.md", "---\nname: lower\n");
  write_file(root.path() / ".dot" / "SKILL.md", "x");
  write_file(root.path() / "   " / "SKILL.md", "x");
  write_file(root.path() / "file.md", "x");
  fs::create_directories(root.path() / "empty");
  size_t budget = 100;
  auto found = scan_skill_dir(root.path(), "project", budget);
  // Only the three skills found are charged. The dot folder, the blank name, the loose file and
  // the empty folder cost nothing.
  EXPECT_EQ(budget, 97u);
  std::map<std::string, SkillEntry> by_name;
  for (auto& e : found) by_name[e.name] = e;
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name["Bom"].description, "d");
  EXPECT_EQ(by_name["Bom"].path, path_text(root.path() / "bom" / "SKILL.md"));
  EXPECT_EQ(by_name["Bom"].source, "project");
  EXPECT_FALSE(by_name["lower"].description.has_value());
  EXPECT_TRUE(by_name.contains("upper"));

  TempDir five;
  // An empty SKILL.md is enough to make a folder a skill.
  for (int i = 0; i < 5; ++i) write_file(five.path() / std::to_string(i) / "SKILL.md", "");
  size_t two = 2;
  EXPECT_EQ(scan_skill_dir(five.path(), "user", two).size(), 2u);
  EXPECT_EQ(two, 0u);
  // The budget is now 0, so a further scan returns nothing.
  EXPECT_TRUE(scan_skill_dir(five.path(), "user", two).empty());
  size_t some = 5;
  // A root that does not exist gives an empty list and not an error.
  EXPECT_TRUE(scan_skill_dir(five.path() / "missing", "user", some).empty());
}

// A FIFO exchanged in and out at a skill's SKILL.md while the skills are listed: every listing answers
// (one that opened the FIFO waiting for a writer held the command for ever), and the listings that met
// the file still read its front matter.
TEST(SkillScan, AFifoExchangedInAtASkillFileHoldsNoListing) {
  TempDir root;
  const fs::path skill = root.path() / "s" / "SKILL.md";
  write_file(skill, "---\nname: Named\n---\n");
  constexpr int kCalls = 300;
  std::atomic<int> named{0};
  const int answered = calls_answered_beside_fifo(skill, root.path() / "s" / "swap", kCalls, [&] {
    // Each call needs a new budget. A shared one would be used up after ten finds, and later
    // listings would come back empty whatever the file was.
    size_t budget = 10;
    for (const auto& e : scan_skill_dir(root.path(), "user", budget)) named += e.name == "Named";
  });
  EXPECT_EQ(answered, kCalls);
  EXPECT_GT(named.load(), 0);
}

TEST(SkillScan, PathWithoutParentRefs) {
  EXPECT_EQ(path_without_parent_refs(std::nullopt), std::nullopt);
  EXPECT_EQ(path_without_parent_refs(std::string("  ")), std::nullopt);
  for (const char* bad : {"..", "../x", "a/../b", "a/.."}) {
    EXPECT_EQ(path_without_parent_refs(std::string(bad)), std::nullopt) << bad;
  }
  // The explicit length keeps the NUL and the "b", as the literal alone would end at "a".
  EXPECT_EQ(path_without_parent_refs(std::string("a\0b", 3)), std::nullopt);
  // Two dots inside a name are no parent reference. Only a whole ".." component is refused, and
  // the ends are trimmed.
  EXPECT_EQ(path_without_parent_refs(std::string("  /p/a..b ")), "/p/a..b");
}

}  // namespace
}  // namespace morvet
