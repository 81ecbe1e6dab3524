// Worktrees for agents on real git repositories: the shared checks, add and remove, prune and compare.
#include <gtest/gtest.h>

#include "git/fixture.hpp"
#include "git/worktrees.hpp"
#include "worktrees/git_worktrees.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// `r | errtxt`: the error text of a failed result, "" for a success.
struct ErrTxt {};
// An empty tag value whose type selects the operator below. `|` binds looser than `==`, so the
// expression is passed as a whole macro argument and not compared inline.
constexpr ErrTxt errtxt;
// Works for any success type because the value is never read. A success gives "", so comparing it
// with an expected message fails cleanly, where calling error() on a success would be undefined
// behaviour.
template <class T>
std::string operator|(const std::expected<T, std::string>& r, ErrTxt) {
  return r ? std::string() : r.error();
}

// The first commit, with the tracked file a.txt, gives new worktree branches something to start
// from and the tests a file to look for or change in a checkout.
class WorktreeGitTest : public test::GitRepoTest {
 protected:
  WorktreeGitTest() {
    put("a.txt", "a");
    commit_all("first");
  }
  // Runs git in a folder other than the fixture's repository. Identity and signing are set on the
  // command line, so commits do not depend on the user's git configuration. A failure is recorded
  // but does not stop the test; the result is "" when the process could not be run.
  std::string git_in(const fs::path& dir, std::vector<std::string> args) {
    Command cmd("git");
    cmd.args = {"-C", dir.string(), "-c", "user.name=T", "-c", "user.email=t@example.com", "-c", "commit.gpgsign=false"};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    auto out = run_process(cmd);
    EXPECT_TRUE(out && out->status.success()) << (out ? out->stderr_bytes : out.error());
    return out ? out->stdout_bytes : "";
  }
};

TEST(WorktreePorcelain, TableOfListingForms) {
  // Four blocks with mixed CRLF and LF line ends give three entries: the block holding just "HEAD
  // 123" has no worktree line and is dropped.
  const std::string text =
      "worktree /src/app\r\nHEAD abc\r\nbranch refs/heads/feature/x\r\n\r\n"
      "worktree C:\\w\\two\\\r\nHEAD def\r\nbranch refs/heads/b\r\ndetached\r\nlocked because\r\n\r\n"
      "HEAD 123\n\nworktree /\nbranch feature\nprunable gone\n";
  const auto e = parse_worktree_porcelain(text);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].path, "/src/app");
  EXPECT_EQ(e[0].branch, "feature/x");
  // Backslashes become slashes and the trailing one goes, while the bare "/" of the third entry
  // has to survive that trimming.
  EXPECT_EQ(e[1].path, "C:/w/two");
  EXPECT_TRUE(e[1].detached);
  // The second block has both a branch line and a detached line; detached wins and leaves no
  // branch.
  EXPECT_FALSE(e[1].branch);
  EXPECT_TRUE(e[1].locked);
  EXPECT_EQ(e[2].path, "/");
  EXPECT_EQ(e[2].branch, "feature");
  EXPECT_TRUE(e[2].prunable);
  // The listing itself does not mark the main worktree. The flag goes to the first entry, so the
  // order of the blocks matters.
  EXPECT_TRUE(e[0].is_main);
  EXPECT_FALSE(e[1].is_main || e[2].is_main);
  EXPECT_EQ(parse_worktree_porcelain(" \r\n ").size(), 0u);
}

TEST(WorktreeRules, NamesStartPointsAndLayouts) {
  // Where a name breaks two rules, the expected text pins the order of the checks: "-a/b" is
  // reported for its separator, not for its leading dash. The lengths 64 and 65 sit on either side
  // of the limit.
  struct Case {
    std::string name;
    const char* error;  // nullptr: accepted
  } cases[] = {{"  fix-1  ", nullptr},
               {"", "worktree name is required"},
               {"..", "invalid worktree name"},
               {std::string(64, 'a'), nullptr},
               {std::string(65, 'a'), "worktree name too long (max 64)"},
               {"-a/b", "worktree name must not contain path separators"},
               {"-ab", "worktree name must not start with '-'"},
               {"a b", "worktree name may only contain letters, digits, '.', '_' and '-'"}};
  for (const auto& c : cases) {
    auto r = validate_worktree_name(c.name);
    if (c.error) {
      EXPECT_EQ(r | errtxt, c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
  }
  EXPECT_EQ(validate_worktree_name("  fix-1 ").value(), "fix-1");
  // A blank start point is a success that holds no value: value() must not throw, and the inner
  // optional is what is tested as false.
  EXPECT_FALSE(validate_start_point("   ").value());
  EXPECT_TRUE(validate_start_point(std::string(256, 'a')));
  EXPECT_EQ(validate_start_point(std::string(257, 'a')) | errtxt, "branch / ref too long");
  EXPECT_EQ(validate_start_point("a\nb") | errtxt, "invalid branch / ref");
  // A ref with a leading dash could be taken by git as an option.
  EXPECT_EQ(validate_start_point("-x") | errtxt, "branch / ref must not start with '-'");
  // The layout is trimmed and lower-cased before it is compared. Text that is not a known layout
  // is no error but settles on "cli".
  EXPECT_EQ(settle_worktree_layout(" SIBLING "), "sibling");
  EXPECT_EQ(settle_worktree_layout("Sibling-2"), "cli");
}

TEST_F(WorktreeGitTest, ComputedPathsOfBothLayouts) {
  // The sibling layout puts the worktree beside the repository and joins the folder name and
  // worktree name with a dash.
  EXPECT_EQ(compute_worktree_path(settle_worktree_layout(" SIBLING "), "/src/app", "fix-1").value(), "/src/app-fix-1");
  // The cli layout groups worktrees by repository folder name, here "app", under the application's
  // folder in the home.
  EXPECT_EQ(compute_worktree_path("cli", "/src/app", "fix-1").value(),
            (home_.home() / ".zivo/worktrees/app/fix-1").string());
  // The root path has no last component, so there is no folder name to group by.
  EXPECT_EQ(compute_worktree_path("cli", "/", "x") | errtxt, "cannot derive repo folder name");
}

TEST_F(WorktreeGitTest, AddListRemoveAndMainRefused) {
  // The padded name is trimmed before use: both the folder suffix and the new branch come out as
  // "fix-1". With no start point given, the result reports null for it.
  auto added = git_worktree_add(repo_.string(), " fix-1 ", std::nullopt, "sibling");
  ASSERT_TRUE(added) << added.error();
  const std::string wt = (repo_.parent_path() / "repo-fix-1").string();
  EXPECT_EQ((*added)["path"], wt);
  EXPECT_EQ((*added)["branch"], "fix-1");
  EXPECT_TRUE((*added)["startPoint"].is_null());
  EXPECT_TRUE(fs::exists(fs::path(wt) / "a.txt"));

  // The same name again: the folder is there before anything runs.
  EXPECT_EQ(git_worktree_add(repo_.string(), "fix-1", std::nullopt, "sibling") | errtxt,
            "path already exists: " + wt);
  // The default layout under the home, with a start point.
  auto cli = git_worktree_add(repo_.string(), "fix-2", "main", std::nullopt);
  ASSERT_TRUE(cli) << cli.error();
  EXPECT_EQ((*cli)["path"], (home_.home() / ".zivo/worktrees/repo/fix-2").string());
  EXPECT_EQ((*cli)["startPoint"], "main");

  // The main worktree is refused with and without force, and the added slash shows that paths are
  // compared after normalizing, not as raw text.
  for (bool force : {false, true}) {
    EXPECT_EQ(git_worktree_remove(repo_.string(), repo_.string() + "/", force) | errtxt,
              "refusing to remove the main worktree");
  }
  EXPECT_EQ(git_worktree_remove(repo_.string(), "/elsewhere", false) | errtxt,
            "worktree not registered for this repository");
  // A changed worktree is refused by git itself without force.
  write_file(fs::path(wt) / "a.txt", "changed");
  auto refused = git_worktree_remove(repo_.string(), wt, false);
  ASSERT_FALSE(refused);
  // The wording comes from git, so a fragment is searched for and not the whole message.
  EXPECT_NE(refused.error().find("modified or untracked"), std::string::npos) << refused.error();
  // The path is given with a trailing slash, yet the result reports it in the form without one.
  auto removed = git_worktree_remove(repo_.string(), wt + "/", true);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ((*removed)["path"], wt);
  EXPECT_EQ((*removed)["forced"], true);
  EXPECT_FALSE(fs::exists(wt));
}

TEST_F(WorktreeGitTest, PathKeysFollowThePlatformCaseRule) {
  EXPECT_TRUE(same_worktree_path("/a/b/", "/a/b"));
  // Two empty paths do not count as the same worktree, so a path that is not set cannot match
  // another.
  EXPECT_FALSE(same_worktree_path("", ""));
  // Whether a change of case alone matters differs by platform. Comparing with the constant lets
  // the same line hold on both kinds.
  EXPECT_EQ(same_worktree_path("/A/b", "/a/b"), kWorktreePathsFoldCase);
}

TEST_F(WorktreeGitTest, ProjectChecks) {
  put("f.txt", "x");
  EXPECT_EQ(check_git_project("  ") | errtxt, "empty path");
  // The path exists but is a file, which gets its own reason, apart from a folder that is no
  // repository.
  EXPECT_EQ(check_git_project((repo_ / "f.txt").string()) | errtxt, "project not a directory");
  EXPECT_EQ(check_git_project(home_.home().string()) | errtxt, "not a git repository");
  // A file URL is accepted and comes back as the plain path.
  EXPECT_EQ(check_git_project("file://" + repo_.string()).value(), repo_.string());
}

TEST(WorktreePrune, ArgumentsAndMaxAge) {
  using V = std::vector<std::string>;
  EXPECT_EQ(build_prune_args("/p", true, false, std::nullopt).value(), (V{"-C", "/p", "worktree", "prune", "-v", "--dry-run"}));
  // Force without an age expires everything at once through "now"; with an age, as in the next
  // call, that age is passed on.
  EXPECT_EQ(build_prune_args("/p", false, true, std::nullopt).value(),
            (V{"-C", "/p", "worktree", "prune", "-v", "--expire", "now"}));
  EXPECT_EQ(build_prune_args("/p", false, true, "2.weeks").value(),
            (V{"-C", "/p", "worktree", "prune", "-v", "--expire", "2.weeks"}));
  // The path follows -C in the argument list, and one that starts with a dash is refused before
  // any command is built.
  EXPECT_EQ(build_prune_args("-p", false, false, std::nullopt) | errtxt, "invalid project path");
  EXPECT_FALSE(validate_max_age("  ").value());
  // White space is reported as invalid outright, while a dash inside the value gets the message
  // that lists the allowed characters.
  EXPECT_EQ(validate_max_age("2 weeks") | errtxt, "invalid max-age");
  EXPECT_EQ(validate_max_age("2-weeks") | errtxt, "max-age may only contain letters, digits, '.' and '_'");
  EXPECT_EQ(validate_max_age("-2") | errtxt, "max-age must not start with '-'");
  EXPECT_EQ(validate_max_age(std::string(65, 'a')) | errtxt, "max-age too long");
  // The "Removing" line of a real run and the "Would prune" line of a dry run both count; the
  // blank line and "nothing" do not, which gives 2.
  EXPECT_EQ(count_pruned_lines("Removing worktrees/x: gone\n\nnothing\nWould prune y\n"), 2u);
}

TEST_F(WorktreeGitTest, GcReportsPrunableAndForcedExpiry) {
  ASSERT_TRUE(git_worktree_add(repo_.string(), "gone", std::nullopt, "sibling"));
  // Deleting the folder without telling git leaves its administrative record behind, and such a
  // record is what git calls prunable.
  fs::remove_all(repo_.parent_path() / "repo-gone");
  // The dry run comes first because it must leave the record in place; the real run after it then
  // still has something to prune.
  auto dry = git_worktree_gc(repo_.string(), true, true, std::nullopt);
  ASSERT_TRUE(dry) << dry.error();
  EXPECT_EQ((*dry)["maxAge"], "now");
  ASSERT_EQ((*dry)["prunable"].size(), 1u);
  EXPECT_GE((*dry)["prunedCount"].get<int>(), 1);
  auto real = git_worktree_gc(repo_.string(), false, true, std::nullopt);
  ASSERT_TRUE(real) << real.error();
  // One remaining entry is the main worktree, so the stale record is gone from git's own listing.
  EXPECT_EQ(parse_worktree_porcelain(git({"worktree", "list", "--porcelain"})).size(), 1u);
  auto plain = git_worktree_gc(repo_.string(), true, false, std::nullopt);
  ASSERT_TRUE(plain);
  // With neither force nor an age, no expiry is reported, where the forced dry run above reported
  // "now".
  EXPECT_TRUE((*plain)["maxAge"].is_null());
  EXPECT_EQ(git_worktree_gc(repo_.string(), true, false, "a b") | errtxt, "invalid max-age");
}

TEST(WorktreeCompare, NameStatusLines) {
  // A rename has three fields, status, old path and new path, and keeps its score in the status.
  // The line without a tab and the one with a blank path are skipped, which leaves two entries.
  const auto e = parse_name_status("M\tsrc\\a.rs\r\nR087\told.txt\tnew.txt\r\n\nbad\nA\t  \n");
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].path, "src/a.rs");
  EXPECT_FALSE(e[0].old_path);
  EXPECT_EQ(e[1].status, "R087");
  EXPECT_EQ(e[1].path, "new.txt");
  EXPECT_EQ(e[1].old_path, "old.txt");
}

TEST_F(WorktreeGitTest, CompareTwoWorktreesAndItsReasons) {
  auto added = git_worktree_add(repo_.string(), "feat", std::nullopt, "sibling");
  ASSERT_TRUE(added);
  const fs::path wt = (*added)["path"].get<std::string>();
  // 2500 files is 500 over the 2000 entries a comparison returns, so both the cap and the uncapped
  // total can be checked.
  for (int i = 0; i < 2500; ++i) write_file(wt / ("f" + std::to_string(i) + ".txt"), "x");
  // The files are committed on feat because that is the ref the comparison below names.
  git_in(wt, {"add", "-A"});
  git_in(wt, {"commit", "-q", "-m", "many"});
  // The base ref does not exist. The call still succeeds and falls back to the commit checked out
  // in the base worktree, as the baseRef check shows.
  auto r = git_worktree_compare(repo_.string(), wt.string(), "no-such-branch", "feat");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE((*r)["available"].get<bool>()) << r->dump();
  EXPECT_EQ((*r)["entries"].size(), 2000u);
  EXPECT_EQ((*r)["total"], 2500);
  EXPECT_EQ((*r)["truncated"], true);
  EXPECT_EQ((*r)["otherRef"], "feat");
  // rev-parse ends its output with a newline; the first 40 characters are the commit id alone.
  EXPECT_EQ((*r)["baseRef"], git({"rev-parse", "HEAD"}).substr(0, 40));

  // A comparison that cannot be made is still a successful result carrying a reason, which is why
  // these calls are dereferenced without a check.
  EXPECT_EQ((*git_worktree_compare(repo_.string(), repo_.string() + "/", {}, {}))["reason"], "same_path");
  EXPECT_EQ((*git_worktree_compare("", wt.string(), {}, {}))["reason"], "missing_path");
  EXPECT_EQ((*git_worktree_compare(home_.home().string(), wt.string(), {}, {}))["reason"], "not a git repository");
  const fs::path other = home_.root() / "other";
  fs::create_directories(other);
  // The other folder is a real repository, so the refusal is about the two not belonging together
  // and not about a missing one.
  git_in(other, {"init", "-q"});
  EXPECT_EQ((*git_worktree_compare(repo_.string(), other.string(), {}, {}))["reason"], "not same repository");
  const Json unavailable = *git_worktree_compare("", "", {}, {});
  // The unavailable form still has ten keys, with null where there is nothing to report, so a
  // reader can look fields up without testing for them first.
  EXPECT_EQ(unavailable.size(), 10u);
  EXPECT_TRUE(unavailable["raw"].is_null());
}

}  // namespace
}  // namespace morvet
