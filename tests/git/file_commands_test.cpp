// Project file resolution and the single-file commands on real repositories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "git/file_commands.hpp"
#include "git/fixture.hpp"
#include "git/project_file.hpp"
#include "support/path_swapper.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using test::write_file;

using test::GitRepoTest;

// Adds a folder beside the repository with one known file in it. Tests that try to leave the
// project check that this file keeps its content.
class ProjectFileTest : public GitRepoTest {
 protected:
  ProjectFileTest() {
    outside_ = home_.root() / "outside";
    fs::create_directories(outside_);
    test::write_file(outside_ / "secret.txt", "secret");
  }
  fs::path outside_;
};

TEST_F(ProjectFileTest, ResolutionTable) {
  const std::string root = repo_.string();
  // A leading "!" marks an expected error text, without the mark itself; other entries are the
  // expected relative path. A ".." part is refused even where it would stay inside, as in a/../b,
  // while dots within a name such as a..b.txt are ordinary characters. Because front() reads this
  // field, it must not be empty.
  struct Case {
    std::string path;
    std::string relative_or_error;
  } cases[] = {
      {"src/main.rs", "src/main.rs"},
      {"./src/main.rs", "src/main.rs"},
      {"././src/main.rs", "src/main.rs"},
      {"src\\main.rs", "src/main.rs"},
      {root + "/src/main.rs", "src/main.rs"},
      {"file://" + root + "/src/main.rs", "src/main.rs"},
      {"a..b.txt", "a..b.txt"},
      {root + "/a..b.txt", "!path escapes project root"},
      {"../x", "!path escapes project root"},
      {"a/../b", "!path escapes project root"},
      {".//a", "!path escapes project root"},
      {"\\a", "!path outside project root"},
      {".", "!not a file path"},
      {"./", "!not a file path"},
      {root, "!not a file path"},
      {outside_.string() + "/secret.txt", "!path outside project root"},
      {"   ", "!empty path"},
  };
  for (const auto& c : cases) {
    auto r = resolve_project_file(root, c.path);
    if (c.relative_or_error.front() == '!') {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), c.relative_or_error.substr(1)) << c.path;
    } else {
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      EXPECT_EQ(r->relative, c.relative_or_error) << c.path;
      // The absolute path is built from the cleaned relative one, so the different spellings of
      // one file lead to the same result.
      EXPECT_EQ(r->absolute.string(), (repo_ / c.relative_or_error).string()) << c.path;
    }
  }
  EXPECT_EQ(resolve_project_file((repo_ / "nope").string(), "a").error(), "project not a directory");
  // With "/" as the root every absolute path would lie inside the project, so the root itself is
  // refused.
  EXPECT_EQ(resolve_project_file("/", "etc/passwd").error(), "project root is not a trusted project");
}

TEST_F(ProjectFileTest, LinksToOutsideFoldersAreRefusedLinksThemselvesActedOn) {
  fs::create_directory_symlink(outside_, repo_ / "out");
  fs::create_symlink(outside_ / "secret.txt", repo_ / "secret-link");
  const std::string root = repo_.string();
  EXPECT_EQ(resolve_project_file(root, "out/secret.txt").error(), "path outside project root");
  // Neither "new" nor the file exists, yet the link above them is still followed and found to lead
  // outside. A check that gave up on missing files would miss this.
  EXPECT_EQ(resolve_project_file(root, "out/new/deeper.txt").error(), "path outside project root");
  EXPECT_EQ(apply_file_patch(root, "out/secret.txt", "x")["reason"], "path outside project root");
  EXPECT_EQ(delete_project_file(root, "out/secret.txt", true)["reason"], "path outside project root");
  EXPECT_EQ(project_relative_path(root, "out/secret.txt").error(), "path outside project root");
  EXPECT_EQ(project_relative_path(root, "../outside/secret.txt").error(), "path outside project root");
  EXPECT_EQ(test::read_file(outside_ / "secret.txt"), "secret");

  // Here the link is the last part of the path. Deleting removes the link itself, and its target
  // stays, as the read below shows.
  auto del = delete_project_file(root, "secret-link", true);
  EXPECT_EQ(del["ok"], true);
  // symlink_status looks at the link and does not follow it, so a link left behind would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(repo_ / "secret-link")));
  EXPECT_EQ(test::read_file(outside_ / "secret.txt"), "secret");
}

// A folder of the project swapped for a link to the outside while patches are written and files deleted:
// nothing outside is written, made or deleted.
TEST_F(ProjectFileTest, AFolderSwappedForALinkNeverTakesAPatchOrADeleteOutside) {
  fs::create_directories(repo_ / "sub");
  fs::create_directory_symlink(outside_, repo_ / "swap");
  const std::string root = repo_.string();
  int written = 0;
  {
    test::PathSwapper swapper(repo_ / "sub", repo_ / "swap");
    // Each round may meet either the real folder or the link, and the swap can fall between a
    // check and the write that relies on it. Many rounds make such a moment likely. Single results
    // are not judged, as both success and refusal are right depending on the moment.
    for (int i = 0; i < 2000; ++i) {
      written += apply_file_patch(root, "sub/secret.txt", "patched")["ok"] == true;
      (void)apply_file_patch(root, "sub/new/made.txt", "made");
      (void)delete_project_file(root, "sub/secret.txt", true);
    }
    // The swapping ends before the checks, so they look at a tree that no longer changes.
    swapper.stop();
  }
  // Guards against an empty proof: if each patch had been refused, the checks of the outside
  // folder would hold without testing anything.
  EXPECT_GT(written, 0);
  EXPECT_EQ(test::read_file(outside_ / "secret.txt"), "secret");
  std::vector<std::string> names;
  // The full listing also catches a folder "new" or a temporary file made outside, which the
  // content check alone would miss.
  for (const auto& e : fs::directory_iterator(outside_)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"secret.txt"});
}

TEST_F(ProjectFileTest, FileDiffAndShow) {
  put("t.txt", "one\n");
  // A name with a leading dash could be taken for an option on git's command line; the calls below
  // show that it is treated as a file.
  put("-dash.txt", "d\n");
  commit_all();
  put("t.txt", "two\n");
  put("new.txt", "n\n");
  const std::string root = repo_.string();
  auto d = *git_file_diff(root, root + "/t.txt");
  EXPECT_EQ(d["available"], true);
  EXPECT_EQ(d["relativePath"], "t.txt");
  EXPECT_NE(d["diff"].get<std::string>().find("+two"), std::string::npos);
  // The file exists and is unchanged since the commit. A missing file gets the same answer further
  // down.
  EXPECT_EQ((*git_file_diff(root, "-dash.txt"))["reason"], "no diff");
  // The file is untracked, so a plain git diff would show nothing; its lines are still reported as
  // added. The path comes back as it was given, with "./".
  auto added = *git_file_diff(root, "./new.txt");
  EXPECT_EQ(added["relativePath"], "./new.txt");
  EXPECT_NE(added["diff"].get<std::string>().find("+n"), std::string::npos);
  EXPECT_EQ((*git_file_diff(root, "missing.txt"))["reason"], "no diff");

  auto s = *git_show_file(root, "t.txt");
  // The content is that of the last commit; the working file already says "two".
  EXPECT_EQ(s["content"], "one\n");
  EXPECT_EQ((*git_show_file(root, "-dash.txt"))["content"], "d\n");
  // new.txt has not been committed at this point, so there is no stored version to show.
  EXPECT_EQ((*git_show_file(root, "new.txt"))["available"], false);
  // The length is given so that the zero byte and the "b" get into the file; the zero byte is what
  // makes it binary.
  put("bin", std::string("a\0b", 3));
  commit_all();
  EXPECT_EQ((*git_show_file(root, "bin"))["reason"], "binary file");
  EXPECT_EQ((*git_show_file(root, "."))["reason"], "not a file path");
  EXPECT_TRUE((*git_show_file(root, "."))["relativePath"].is_null());
}

TEST_F(ProjectFileTest, DiscardAndDelete) {
  put("m.txt", "committed\n");
  commit_all();
  put("m.txt", "changed\n");
  // The change is staged, so restoring only the working file would leave it in the index. The
  // empty cached diff below proves that both were reset.
  git({"add", "m.txt"});
  put("u.txt", "untracked\n");
  fs::create_directories(repo_ / "udir");
  put("udir/x", "x");
  const std::string root = repo_.string();

  auto restored = *git_checkout_file(root, "m.txt", false);
  EXPECT_EQ(restored["ok"], true);
  EXPECT_EQ(restored["action"], "restored");
  EXPECT_EQ(test::read_file(repo_ / "m.txt"), "committed\n");
  EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "");

  // Git has no copy of an untracked file, so its deletion could not be undone from the repository.
  // The first call only asks and leaves the file alone.
  auto ask = *git_checkout_file(root, "u.txt", false);
  EXPECT_EQ(ask["needsUntrackedConfirm"], true);
  EXPECT_EQ(ask["reason"], "untracked file requires confirm");
  EXPECT_TRUE(fs::exists(repo_ / "u.txt"));
  EXPECT_EQ((*git_checkout_file(root, "u.txt", true))["action"], "deleted");
  EXPECT_FALSE(fs::exists(repo_ / "u.txt"));
  // The confirmation covers single files; a folder is refused even with it.
  EXPECT_EQ((*git_checkout_file(root, "udir", true))["reason"], "refusing to delete untracked directory");
  auto gone = *git_checkout_file(root, "u.txt", true);
  EXPECT_EQ(gone["ok"], false);
  EXPECT_EQ(gone["reason"], "file not found");

  // The confirmation is checked before the path: this path leaves the project, but the answer
  // speaks only of the missing confirmation and gives no absolute path.
  auto unconfirmed = delete_project_file(root, "../../etc/passwd", false);
  EXPECT_EQ(unconfirmed["reason"], "delete requires confirm");
  EXPECT_TRUE(unconfirmed["absolutePath"].is_null());
  EXPECT_EQ(delete_project_file(root, "udir", true)["reason"], "refusing to delete directory");
  auto del = delete_project_file(root, "m.txt", true);
  EXPECT_EQ(del["action"], "deleted");
  EXPECT_EQ(del["relativePath"], "m.txt");
  EXPECT_FALSE(fs::exists(repo_ / "m.txt"));
  EXPECT_EQ(delete_project_file(root, "m.txt", true)["reason"], "file not found");
}

TEST_F(ProjectFileTest, PatchedWrite) {
  const std::string root = repo_.string();
  // Neither docs nor docs/new exists yet, so the write has to make the missing folders first.
  auto r = apply_file_patch(root, "docs/new/notes.md", "hello");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(test::read_file(repo_ / "docs/new/notes.md"), "hello");

  // The limit itself is still allowed, and one byte more is refused before a file appears.
  EXPECT_EQ(apply_file_patch(root, "max.txt", std::string(kMaxPatchBytes, 'a'))["ok"], true);
  auto big = apply_file_patch(root, "big.txt", std::string(kMaxPatchBytes + 1, 'a'));
  EXPECT_EQ(big["reason"], "content too large (max 2097152 bytes)");
  EXPECT_FALSE(fs::exists(repo_ / "big.txt"));

  put("run.sh", "#!/bin/sh\n");
  // The new content is put in place by a rename, which brings the new file's own mode along. The
  // old mode must therefore be carried over, or the script would lose its execute bits.
  fs::permissions(repo_ / "run.sh", fs::perms(0755));
  EXPECT_EQ(apply_file_patch(root, "run.sh", "#!/bin/sh\necho hi\n")["ok"], true);
  struct stat st {};
  ASSERT_EQ(::stat((repo_ / "run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(test::read_file(repo_ / "run.sh"), "#!/bin/sh\necho hi\n");

  // Empty content is a valid patch and not a missing argument.
  EXPECT_EQ(apply_file_patch(root, "empty.txt", "")["ok"], true);
  // A file cannot be renamed over a folder, so the failure comes only at the last step, when the
  // temporary file already exists. The folder's content must survive it.
  auto onto_dir = apply_file_patch(root, "docs", "x");
  EXPECT_EQ(onto_dir["reason"].get<std::string>().rfind("rename into place: ", 0), 0u);
  EXPECT_TRUE(fs::exists(repo_ / "docs/new/notes.md"));

  // Searches the whole repository for temporary files, including any left by the rename that
  // failed just above.
  for (const auto& e : fs::recursive_directory_iterator(repo_)) {
    EXPECT_EQ(e.path().filename().string().find(".zivo-patch-"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace morvet
