// The review bundle on real repositories: new-file diffs, binaries, limits, renames, links and order.
#include <gtest/gtest.h>

#include <map>

#include "git/fixture.hpp"
#include "git/review.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// Builds real repositories in known states and checks the JSON bundle made from them. Each test
// prepares files with put and git, asks for the bundle once the tree is ready, then looks entries
// up by path through files_by_path. The map loses the bundle's own order and merges repeated
// paths, so order and length are checked on the files array itself.
class ReviewBundleTest : public test::GitRepoTest {
 protected:
  std::map<std::string, Json> files_by_path(const Json& bundle) {
    std::map<std::string, Json> out;
    for (const auto& f : bundle["files"]) out[f["path"].get<std::string>()] = f;
    return out;
  }
};

TEST_F(ReviewBundleTest, UntrackedTextBinaryLargeAndBlankNamedFiles) {
  put("base.txt", "1\n2\n3\n");
  put("my file.txt", "old\n");
  commit_all();
  // The added lines begin with "++" and "--", so in the diff they look like file headers; the
  // counts must still be 2 added and 1 removed.
  put("base.txt", "1\n++x\n3\n--y\n");
  put("my file.txt", "new\n");
  put("new.txt", "a\nb\n");
  put("empty.txt", "");
  // The explicit length keeps the zero byte, which would otherwise end the string after "ab".
  put("bin.dat", std::string("ab\0cd", 5));
  // 131073 is 128 × 1024 + 1. A file of this size is listed without a diff and with no added
  // lines.
  put("big.txt", std::string(131073, 'x'));
  fs::create_directories(repo_ / "folder");
  put("folder/inner.txt", "q\n");
  fs::create_symlink("/etc/hostname", repo_ / "link");

  auto b = git_review_bundle(repo_.string());
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)["available"], true);
  EXPECT_EQ((*b)["branch"], "main");
  EXPECT_TRUE((*b)["upstream"].is_null());
  auto f = files_by_path(*b);

  EXPECT_EQ(f["new.txt"]["diff"],
            "diff --git a/new.txt b/new.txt\nnew file mode 100644\n--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1,2 @@\n+a\n+b\n");
  EXPECT_EQ(f["new.txt"]["added"], 2);
  EXPECT_EQ(f["new.txt"]["status"], "??");
  EXPECT_EQ(f["new.txt"]["kind"], "untracked");
  EXPECT_EQ(f["empty.txt"]["diff"],
            "diff --git a/empty.txt b/empty.txt\nnew file mode 100644\n--- /dev/null\n+++ b/empty.txt\n@@ -0,0 +1,0 @@\n");
  EXPECT_EQ(f["bin.dat"]["binary"], true);
  EXPECT_TRUE(f["bin.dat"]["diff"].is_null());
  EXPECT_TRUE(f["big.txt"]["diff"].is_null());
  EXPECT_EQ(f["big.txt"]["added"], 0);
  // git reports a wholly untracked folder as one entry with a trailing slash, so its inner file
  // gets no diff.
  EXPECT_TRUE(f["folder/"]["diff"].is_null());

  // The link shows its own target, not the content of the file it names.
  const std::string link_diff = f["link"]["diff"].get<std::string>();
  EXPECT_NE(link_diff.find("new file mode 120000"), std::string::npos);
  EXPECT_NE(link_diff.find("+/etc/hostname\n"), std::string::npos);

  EXPECT_EQ(f["my file.txt"]["kind"], "modified");
  EXPECT_NE(f["my file.txt"]["diff"].get<std::string>().find("+new\n"), std::string::npos);
  EXPECT_EQ(f["my file.txt"]["added"], 1);
  EXPECT_EQ(f["base.txt"]["added"], 2);
  EXPECT_EQ(f["base.txt"]["removed"], 1);
  // A name with a space must stay one path and not split into two.
  EXPECT_EQ(f.count("my"), 0u);
  EXPECT_EQ(f.count("file.txt"), 0u);
}

TEST_F(ReviewBundleTest, RenameBinaryCountsOrderAndTotalsBeyondLimit) {
  put("a.txt", "x\n");
  put("img.png", std::string("\x89PNG\0\0", 6));
  commit_all();
  git({"mv", "a.txt", "b.txt"});
  put("img.png", std::string("\x89PNG\0\1", 6));
  put("B.txt", "1\n");
  // With B.txt, the rename and the image this makes 2103 entries, above the 2000 that are listed.
  for (int i = 0; i < 2100; ++i) put("u/" + std::to_string(10000 + i), "l\n");
  git({"add", "-A"});

  auto b = git_review_bundle(repo_.string());
  ASSERT_TRUE(b);
  const Json& files = (*b)["files"];
  ASSERT_EQ(files.size(), 2000u);
  EXPECT_EQ(files[0]["path"], "B.txt");
  auto f = files_by_path(*b);
  EXPECT_EQ(f["b.txt"]["status"], "R ");
  EXPECT_EQ(f["b.txt"]["kind"], "renamed");
  // The rename is keyed by its new path, not by the arrow form that git can print.
  EXPECT_EQ(f.count("a.txt => b.txt"), 0u);
  EXPECT_EQ(f["img.png"]["binary"], true);
  EXPECT_TRUE(f["img.png"]["diff"].is_null());
  EXPECT_EQ(f["u/10000"]["added"], 1);
  // The total also covers files beyond the cut: one line in B.txt and one in each of the 2100. The
  // pure rename and the binary add nothing.
  EXPECT_EQ((*b)["totalAdded"], 1 + 2100);
}

// Before the first commit there is nothing to compare staged files with, so they are listed
// without a diff, while untracked ones are still read from disk.
TEST_F(ReviewBundleTest, UnbornRepositoryStillDiffsUntrackedFiles) {
  put("staged.txt", "s\n");
  git({"add", "staged.txt"});
  put("loose.txt", "l\n");
  auto b = git_review_bundle(repo_.string());
  ASSERT_TRUE(b);
  auto f = files_by_path(*b);
  EXPECT_TRUE((*b)["branch"].is_null());
  EXPECT_EQ(f["staged.txt"]["added"], 0);
  EXPECT_TRUE(f["staged.txt"]["diff"].is_null());
  EXPECT_EQ(f["loose.txt"]["added"], 1);
  EXPECT_EQ((*git_review_bundle((repo_ / ".git").string()))["reason"], "not a git repository");
}

}  // namespace
}  // namespace morvet
