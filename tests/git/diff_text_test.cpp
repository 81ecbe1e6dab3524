// Git path unquoting, per-file diff sections and line counts.
#include <gtest/gtest.h>

#include "git/diff_text.hpp"

namespace morvet {
namespace {

// Git writes other bytes as octal escapes: \303\251 is C3 A9, the UTF-8 form of an accented e.
// Known escapes are decoded even without quotes, so dir\nname gets a line break, while a backslash
// before an unknown letter, or one left at the end, becomes a slash.
TEST(UnquoteGitPath, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"\"a\\tb.txt\"", "a\tb.txt"},
      {"\"\\303\\251t\\303\\251.txt\"", "\xC3\xA9t\xC3\xA9.txt"},
      {"dir\\nname", "dir\nname"},
      {"'single quoted'", "single quoted"},
      {"\"half", "half"},
      {"src\\win\\path.rs", "src/win/path.rs"},
      {"  \"a\\\"q\\\\\"  ", "a\"q/"},
      {"\"\"", ""},
      {"trailing\\", "trailing/"},
  };
  for (const auto& c : cases) EXPECT_EQ(unquote_git_path(c.in), c.out) << c.in;
}

TEST(SplitDiffByFile, SectionsKeyedByNewPath) {
  // Text before the first header belongs to no file and is dropped, and CRLF becomes LF. The
  // second header has a blank in an unquoted name, and the third needs its quotes and \t undone.
  const std::string diff =
      "junk before\r\n"
      "diff --git a/one.txt b/one.txt\r\n"
      "--- a/one.txt\r\n+++ b/one.txt\r\n@@ -1 +1 @@\r\n-x\r\n+y\r\n"
      "diff --git a/my file.txt b/my file.txt\n"
      "@@ -1 +1 @@\n-a\n+b\n"
      "diff --git \"a/sp ace\\tq.txt\" \"b/sp ace\\tq.txt\"\n"
      "+z\n";
  auto sections = split_diff_by_file(diff);
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0].path, "one.txt");
  EXPECT_EQ(sections[0].text,
            "diff --git a/one.txt b/one.txt\n--- a/one.txt\n+++ b/one.txt\n@@ -1 +1 @@\n-x\n+y\n");
  EXPECT_EQ(sections[1].path, "my file.txt");
  EXPECT_EQ(sections[2].path, "sp ace\tq.txt");
  EXPECT_TRUE(split_diff_by_file("no header\n").empty());
  EXPECT_TRUE(split_diff_by_file("  \n").empty());
}

TEST(CountDiffLines, HeaderLinesSkippedContentLinesWithDoubledSignsCounted) {
  const std::string section =
      "diff --git a/f b/f\nindex 1..2 100644\n--- a/f\n+++ b/f\n@@ -1,3 +1,4 @@\n ctx\n+one\n+two\n+++x\n---y\n";
  auto c = count_diff_lines(section);
  // The +++ line above the first @@ is a header. Below it "+++x" is an added line with the text
  // "++x", so one, two and ++x make 3. In the same way "---y" is the one removal.
  EXPECT_EQ(c.added, 3u);
  EXPECT_EQ(c.removed, 1u);
  auto bin = count_diff_lines("diff --git a/i.png b/i.png\nBinary files a/i.png and b/i.png differ\n");
  EXPECT_EQ(bin.added, 0u);
  EXPECT_EQ(bin.removed, 0u);
}

TEST(NumstatNewPath, RenameForms) {
  EXPECT_EQ(numstat_new_path("a.txt => b.txt"), "b.txt");
  // The braces hold only the part that changed, so the new side is put between what stands before
  // and after them. In the next case the old side is empty.
  EXPECT_EQ(numstat_new_path("src/{old => new}/x.rs"), "src/new/x.rs");
  EXPECT_EQ(numstat_new_path("{ => sub}/x.rs"), "sub/x.rs");
  EXPECT_EQ(numstat_new_path("plain.txt"), "plain.txt");
}

}  // namespace
}  // namespace morvet
