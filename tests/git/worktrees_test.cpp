// Git's worktree list on real repositories and the porcelain reader.
#include <gtest/gtest.h>

#include "git/fixture.hpp"
#include "git/worktrees.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using test::GitRepoTest;

TEST(WorktreePorcelain, Blocks) {
  // The first block ends its lines in CRLF and the last has no worktree line, so two entries come
  // out, the first being the main one. In the second, detached wins over the branch line, and the
  // path loses its closing backslash.
  auto list = parse_worktree_porcelain(
      "worktree /r\r\nHEAD abc\r\nbranch refs/heads/main\r\n\r\n"
      "worktree C:\\w\\two\\\nHEAD def\nbranch refs/heads/x\ndetached\nlocked reason\nprunable gone\n\n"
      "bare\n\n");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(worktree_entry_json(list[0]).dump(),
            R"({"path":"/r","head":"abc","branch":"main","detached":false,"isMain":true,"locked":false,"prunable":false})");
  EXPECT_EQ(worktree_entry_json(list[1]).dump(),
            R"({"path":"C:/w/two","head":"def","branch":null,"detached":true,"isMain":false,"locked":true,"prunable":true})");
  EXPECT_TRUE(parse_worktree_porcelain("  \n").empty());
}

TEST_F(GitRepoTest, WorktreeListOfOneRepositoryAndFailures) {
  put("a.txt", "a");
  commit_all();
  auto r = git_worktrees_list("file://" + repo_.string());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["available"], true);
  EXPECT_TRUE((*r)["reason"].is_null());
  ASSERT_EQ((*r)["worktrees"].size(), 1u);
  EXPECT_EQ((*r)["worktrees"][0]["isMain"], true);
  // Git prints the path with symbolic links resolved, so the expected path is made canonical.
  EXPECT_EQ((*r)["worktrees"][0]["path"], fs::canonical(repo_).string());
  EXPECT_EQ((*r)["worktrees"][0]["branch"], "main");
  EXPECT_EQ((*r)["cliZivoHome"], (home_.home() / ".zivo").string());
  EXPECT_EQ((*git_worktrees_list("  "))["reason"], "empty path");
  auto gone = git_worktrees_list((repo_ / "nope").string());
  EXPECT_EQ((*gone)["reason"], "project not a directory");
  // cliZivoHome is filled in even when the list is unavailable.
  EXPECT_FALSE((*gone)["cliZivoHome"].get<std::string>().empty());
  EXPECT_EQ(reveal_path("   ").error(), "empty path");
  EXPECT_EQ(reveal_path((repo_ / "nope").string()).error(), "path not found: " + (repo_ / "nope").string());
}

}  // namespace
}  // namespace morvet
