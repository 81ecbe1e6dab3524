// Suffix candidates, the bounded project tree search and the wildcard lookup.
#include <gtest/gtest.h>

#include "files/fs_tree_search.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::TempDir;
using test::write_file;

// Each candidate drops one more leading folder. The first path has six parts, yet the list starts
// at "me", so the form beginning with "Users" is not offered.
TEST(SuffixCandidates, LongestFirstAndDrivesDropped) {
  EXPECT_EQ(path_suffix_candidates("/Users/me/proj/src/app/main.rs"),
            (std::vector<std::string>{"me/proj/src/app/main.rs", "proj/src/app/main.rs", "src/app/main.rs",
                                      "app/main.rs", "main.rs"}));
  // A drive letter is no folder and is left out; "C:" alone therefore leaves no candidate at all.
  EXPECT_EQ(path_suffix_candidates("C:/Users/a.rs"), (std::vector<std::string>{"Users/a.rs", "a.rs"}));
  EXPECT_TRUE(path_suffix_candidates("C:").empty());
  EXPECT_TRUE(path_suffix_candidates("  ").empty());
  // Backslashes separate folders too, and a leading "./" is dropped before the suffixes are cut.
  EXPECT_EQ(path_suffix_candidates("./a\\b"), (std::vector<std::string>{"a/b", "b"}));
}

TEST(TreeSearch, UniqueSuffixWinsAndAmbiguityIsGivenUp) {
  TempDir d;
  write_file(d.path() / "src/app.rs", "");
  write_file(d.path() / "lib/src/app.rs", "");
  // Both files end in src/app.rs. The one at the root gets no preference, although its relative
  // path equals the query.
  EXPECT_FALSE(find_in_project_tree(d.path(), "src/app.rs"));

  TempDir e;
  write_file(e.path() / "deep/x/src/lib.rs", "");
  write_file(e.path() / "node_modules/src/other.rs", "");
  // The folders of the other machine match nothing here, so the search gets down to src/lib.rs,
  // which exactly one file ends with.
  auto found = find_in_project_tree(e.path(), "/elsewhere/machine/src/lib.rs");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, e.path() / "deep/x/src/lib.rs");
  EXPECT_FALSE(find_in_project_tree(e.path(), "other.rs")) << "ignored folders are never entered";

  TempDir f;
  // No folder is named exactly src, yet the only app.rs is still the answer.
  write_file(f.path() / "lib/xsrc/app.rs", "");
  EXPECT_EQ(find_in_project_tree(f.path(), "src/app.rs"), f.path() / "lib/xsrc/app.rs");
  write_file(f.path() / "build", "");
  EXPECT_FALSE(find_in_project_tree(f.path(), "build"));
}

TEST(Glob, OrderAndRules) {
  TempDir d;
  write_file(d.path() / "src/ab.test.ts", "");
  write_file(d.path() / "src/a.test.ts", "");
  write_file(d.path() / "src/B.test.ts", "");
  // In plain byte order B.test.ts would come first, since 'B' is 0x42 and 'a' is 0x61.
  EXPECT_EQ(glob_in_dir(d.path(), "src/*.test.ts"), d.path() / "src/a.test.ts");
  // A wildcard in the folder part finds nothing, and neither does a pattern without any wildcard,
  // even though the file exists.
  EXPECT_FALSE(glob_in_dir(d.path(), "*/a.test.ts"));
  EXPECT_FALSE(glob_in_dir(d.path(), "src/a.test.ts"));
  write_file(d.path() / "u/\xC3\xA9.rs", "");
  EXPECT_FALSE(glob_in_dir(d.path(), "u/?.rs")) << "'?' is one byte";
  // The accented letter takes two bytes in UTF-8, hence two question marks.
  EXPECT_TRUE(glob_in_dir(d.path(), "u/??.rs"));
}

TEST(Wildcard, Matching) {
  EXPECT_TRUE(wildcard_match("*", ""));
  EXPECT_TRUE(wildcard_match("a*b*c", "aXbYc"));
  // The pattern must use up the whole text: after "b" the "Y" is left over, so there is no match.
  EXPECT_FALSE(wildcard_match("a*b", "aXbY"));
  // A run of stars acts like one star and may stand for nothing.
  EXPECT_TRUE(wildcard_match("a**", "a"));
  EXPECT_FALSE(wildcard_match("A", "a"));
}

}  // namespace
}  // namespace morvet
