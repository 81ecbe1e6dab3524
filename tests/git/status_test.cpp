// Git status: records, kind words, path helpers, repository checks and the status command on real repositories.
#include <gtest/gtest.h>

#include <map>

#include "git/fixture.hpp"
#include "git/runner.hpp"
#include "git/status.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using test::write_file;

using test::GitRepoTest;

// The first letter is the index side, the second the work tree side. Where they differ, "MD" is
// deleted although the index says modified, while "AM" and "RM" are modified although the index
// says added or renamed. A letter without a kind of its own, as in "X ", counts as modified; two
// blanks give unknown.
TEST(GitStatusKind, Table) {
  struct Case {
    const char* letters;
    const char* kind;
  } cases[] = {{"??", "untracked"}, {"!!", "ignored"}, {"UU", "conflict"}, {"AA", "conflict"}, {"DD", "conflict"},
               {"AU", "conflict"},  {"MD", "deleted"}, {"AM", "modified"}, {"RM", "modified"}, {"R ", "renamed"},
               {" D", "deleted"},   {"A ", "added"},   {"C ", "copied"},   {" T", "typechange"}, {"  ", "unknown"},
               {"X ", "modified"}};
  for (const auto& c : cases) EXPECT_EQ(git_status_kind(c.letters[0], c.letters[1]), c.kind) << c.letters;
}

TEST(ParseStatusRecords, RenameTakesNextFieldAndStopsAtEmptyField) {
  using namespace std::string_literals;
  const std::string out = "R  b.txt\0a.txt\0 M x\\y\0?? \xff.txt\0\0?? after\0"s;
  // The callback returns its text unchanged, so the U+FFFD expected in place of the byte 0xFF does
  // not come from it.
  auto recs = parse_status_records(out, [](std::string_view s) { return std::string(s); });
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].path, "b.txt");
  EXPECT_EQ(recs[0].original_path, "a.txt");
  EXPECT_EQ(recs[1].path, "x\\y");
  EXPECT_FALSE(recs[1].original_path);
  EXPECT_EQ(recs[2].path, "\xEF\xBF\xBD.txt");
}

TEST(RepoPaths, JoinAndFileName) {
  // One slash joins the parts, backslashes become slashes, and an empty side adds no slash.
  EXPECT_EQ(join_repo_path("/repo/", "src/a.rs"), "/repo/src/a.rs");
  EXPECT_EQ(join_repo_path("C:\\r\\", "/x\\y"), "C:/r/x/y");
  EXPECT_EQ(join_repo_path("", "a"), "a");
  EXPECT_EQ(join_repo_path("/r", ""), "/r");
  EXPECT_EQ(path_file_name("a\\b\\c.txt"), "c.txt");
  EXPECT_EQ(path_file_name("dir/"), "");
  EXPECT_EQ(path_file_name("plain"), "plain");
}

TEST_F(GitRepoTest, ChecksRefuseGitlessPathGitFolderAndUnknownRoot) {
  EXPECT_TRUE(ensure_git_work_tree(repo_.string()));
  fs::create_directories(repo_ / "sub");
  EXPECT_TRUE(ensure_git_work_tree((repo_ / "sub").string()));
  EXPECT_EQ(ensure_git_work_tree((repo_ / ".git").string()).error(), "not a git repository");
  EXPECT_EQ(ensure_git_work_tree(home_.root().string()).error(), "not a git repository");
  // git_status reports a refusal as the reason inside a result, where ensure_git_work_tree returns
  // an error.
  EXPECT_EQ((*git_status("/"))["reason"], "project root is not a trusted project");
  EXPECT_EQ((*git_status("   "))["reason"], "empty path");
  put("f.txt", "x");
  EXPECT_EQ((*git_status((repo_ / "f.txt").string()))["reason"], "project not a directory");
  {
    // PATH names just the test's own bin folder, so no git is found; the block limits this to the
    // two checks in it.
    test::ScopedEnv no_git("PATH", home_.bin().string());
    EXPECT_EQ(ensure_git_work_tree(repo_.string()).error(), "git not available");
    EXPECT_EQ((*git_status(repo_.string()))["reason"], "git not available");
  }
}

TEST_F(GitRepoTest, StatusRecordsOfRenameDeleteAddAndBranch) {
  put("a.txt", "a\n");
  put("m.txt", "m\n");
  commit_all();
  git({"mv", "a.txt", "b.txt"});
  git({"add", "m.txt"});
  put("m.txt", "changed\n");
  // The changed text is staged before the file is removed from disk, so the index says M and the
  // work tree D.
  git({"add", "m.txt"});
  fs::remove(repo_ / "m.txt");
  put("n.txt", "n\n");
  git({"add", "n.txt"});
  // Rewritten after staging: A in the index, M in the work tree.
  put("n.txt", "n2\n");
  fs::create_directories(repo_ / "newdir");
  put("newdir/x", "x");

  auto r = git_status(repo_.string() + "/");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["available"], true);
  EXPECT_EQ((*r)["branch"], "main");
  EXPECT_TRUE((*r)["reason"].is_null());
  std::map<std::string, Json> by_path;
  for (const auto& f : (*r)["files"]) by_path[f["path"].get<std::string>()] = f;
  ASSERT_TRUE(by_path.count("b.txt"));
  EXPECT_EQ(by_path["b.txt"]["originalPath"], "a.txt");
  EXPECT_EQ(by_path["b.txt"]["status"], "R ");
  EXPECT_EQ(by_path["b.txt"]["kind"], "renamed");
  EXPECT_EQ(by_path["b.txt"]["absolutePath"], (repo_ / "b.txt").string());
  EXPECT_EQ(by_path["m.txt"]["status"], "MD");
  EXPECT_EQ(by_path["m.txt"]["kind"], "deleted");
  EXPECT_EQ(by_path["m.txt"]["indexStatus"], "M");
  EXPECT_EQ(by_path["m.txt"]["worktreeStatus"], "D");
  EXPECT_TRUE(by_path["m.txt"]["originalPath"].is_null());
  EXPECT_EQ(by_path["n.txt"]["status"], "AM");
  EXPECT_EQ(by_path["n.txt"]["kind"], "modified");
  // Git lists an untracked directory as one entry with a closing slash, and nothing follows that
  // slash to serve as a name.
  EXPECT_EQ(by_path["newdir/"]["name"], "");
  EXPECT_EQ(by_path["newdir/"]["kind"], "untracked");

  git({"checkout", "-q", "--detach"});
  EXPECT_TRUE((*git_status(repo_.string()))["branch"].is_null());
}

TEST_F(GitRepoTest, UnbornBranchIsNullWhileStatusIsRead) {
  // HEAD names a branch that has no commit yet; that alone does not make the status unavailable.
  EXPECT_TRUE((*git_status(repo_.string()))["branch"].is_null());
  EXPECT_EQ((*git_status(repo_.string()))["available"], true);
}

TEST_F(GitRepoTest, StatusKeepsFirst2000InGitOrder) {
  // Starting at 10000 gives the names equal length, so git's byte order is also the numeric order:
  // entry 1999 is f11999.txt and the last 500 files are dropped.
  for (int i = 0; i < 2500; ++i) put("f" + std::to_string(10000 + i) + ".txt", "x");
  auto r = git_status(repo_.string());
  ASSERT_TRUE(r);
  ASSERT_EQ((*r)["files"].size(), 2000u);
  EXPECT_EQ((*r)["files"][0]["path"], "f10000.txt");
  EXPECT_EQ((*r)["files"][1999]["path"], "f11999.txt");
}

TEST_F(GitRepoTest, FailingStatusReportsGitError) {
  put("a.txt", "a");
  commit_all();
  // A broken index stops git status, but the branch does not depend on the index and is still
  // reported.
  write_file(repo_ / ".git" / "index", "garbage index");
  auto r = git_status(repo_.string());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["available"], false);
  EXPECT_EQ((*r)["branch"], "main");
  EXPECT_FALSE((*r)["reason"].get<std::string>().empty());
  // size() counts bytes and a UTF-8 character takes up to four, so 800 bytes bound a text of 200
  // characters.
  EXPECT_LE((*r)["reason"].get<std::string>().size(), 200u * 4);
}

TEST_F(GitRepoTest, RealMergeConflictListsBothConflictKinds) {
  put("c.txt", "base\n");
  commit_all("base");
  git({"checkout", "-q", "-b", "other"});
  put("c.txt", "theirs\n");
  put("n.txt", "theirs\n");
  commit_all("other");
  git({"checkout", "-q", "main"});
  put("c.txt", "ours\n");
  put("n.txt", "ours\n");
  commit_all("main");
  // A merge that stops on conflicts exits with a failure code, which is wanted here. c.txt has a
  // common base and gives UU; n.txt was added on both branches and gives AA.
  git({"merge", "-q", "other"}, /*must_succeed=*/false);

  auto r = git_status(repo_.string());
  ASSERT_TRUE(r);
  std::map<std::string, Json> by_path;
  for (const auto& f : (*r)["files"]) by_path[f["path"].get<std::string>()] = f;
  ASSERT_EQ(by_path.size(), 2u) << r->dump();
  EXPECT_EQ(by_path["c.txt"]["status"], "UU");
  EXPECT_EQ(by_path["c.txt"]["kind"], "conflict");
  EXPECT_EQ(by_path["n.txt"]["status"], "AA");
  EXPECT_EQ(by_path["n.txt"]["kind"], "conflict");
}

TEST_F(GitRepoTest, RenameRenameConflictListsDeletedByBothAndEachSide) {
  put("a.txt", "line1\nline2\nline3\n");
  commit_all("base");
  git({"checkout", "-q", "-b", "other"});
  git({"mv", "a.txt", "b.txt"});
  commit_all("other");
  git({"checkout", "-q", "main"});
  git({"mv", "a.txt", "c.txt"});
  commit_all("main");
  // One file renamed differently on each branch leaves three unmerged paths: the old name deleted
  // by both (DD), b.txt added by them (UA) and c.txt added by us (AU).
  git({"merge", "-q", "other"}, /*must_succeed=*/false);

  auto r = git_status(repo_.string());
  ASSERT_TRUE(r);
  std::map<std::string, std::string> status_of;
  for (const auto& f : (*r)["files"]) {
    EXPECT_EQ(f["kind"], "conflict") << f.dump();
    status_of[f["path"].get<std::string>()] = f["status"].get<std::string>();
  }
  EXPECT_EQ(status_of, (std::map<std::string, std::string>{{"a.txt", "DD"}, {"b.txt", "UA"}, {"c.txt", "AU"}}));
}

}  // namespace
}  // namespace morvet
