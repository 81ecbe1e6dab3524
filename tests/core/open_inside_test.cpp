// Opening below a folder's descriptor: links only while they stay inside, by openat2 and by the walk,
// and a link swapped in while a reader reads.
#include "core/open_inside.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "core/file_io.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace morvet::test;

using Opener = std::expected<OpenedInside, int> (*)(int, const fs::path&, const InsideOpen&);

std::string read_opened(Opener open, int dir, const fs::path& rel, InsideOpen how) {
  auto opened = open(dir, rel, how);
  if (!opened) return "errno " + std::to_string(opened.error());
  auto text = read_whole_fd(opened->fd.fd, kSmallFileCap);
  return text ? *text : "read failed";
}

class OpenInside : public ::testing::TestWithParam<Opener> {
 protected:
  OpenInside() {
    write_file(root_ / "plain.txt", "plain");
    write_file(root_ / "sub" / "deep.txt", "deep");
    write_file(out_ / "secret.txt", "SECRET");
    fs::create_symlink(root_ / "sub" / "deep.txt", root_ / "in.txt");
    fs::create_symlink("sub/deep.txt", root_ / "in-relative.txt");
    fs::create_symlink(out_ / "secret.txt", root_ / "out.txt");
    fs::create_symlink(out_, root_ / "out-dir");
    fs::create_symlink(root_ / "sub", root_ / "in-dir");
    fs::create_symlink(root_ / "missing", root_ / "dangling");
    fs::create_symlink("../out/secret.txt", root_ / "relative-out");
    fs::create_symlink("../sub/deep.txt", root_ / "sub" / "up-and-in.txt");
    fs::create_symlink("loop", root_ / "loop");
  }
  int root_fd() {
    if (!root_dir_) root_dir_ = std::make_unique<ScopedFd>(std::move(*open_folder(root_)));
    return root_dir_->fd;
  }
  TempDir dir_;
  fs::path root_ = dir_.path() / "root";
  fs::path out_ = dir_.path() / "out";
  std::unique_ptr<ScopedFd> root_dir_;
};

// The rule the session bundle and the migration scan read by: a link counts only when its target (every
// link followed) lies inside the folder; with links refused, any link on the way is refused.
TEST_P(OpenInside, LinksCountOnlyWhileTheyStayInside) {
  const std::string eloop = "errno " + std::to_string(ELOOP);
  const std::string exdev = "errno " + std::to_string(EXDEV);
  const std::string enoent = "errno " + std::to_string(ENOENT);
  struct Case {
    const char* rel;
    std::string inside;   // InsideLinks::Inside
    std::string refused;  // InsideLinks::Refuse
  } cases[] = {
      {"plain.txt", "plain", "plain"},
      {"./sub/../plain.txt", "plain", "plain"},
      {"in.txt", "deep", eloop},
      {"in-relative.txt", "deep", eloop},
      {"in-dir/deep.txt", "deep", eloop},
      {"sub/up-and-in.txt", "deep", eloop},
      {"out.txt", eloop, eloop},
      {"relative-out", exdev, eloop},
      {"out-dir/secret.txt", eloop, eloop},
      {"dangling", enoent, eloop},
      {"loop", eloop, eloop},
      {"../out/secret.txt", exdev, exdev},
      {"not-there", enoent, enoent},
  };
  for (const auto& c : cases) {
    InsideOpen inside;
    inside.links = InsideLinks::Inside;
    inside.root = root_;
    EXPECT_EQ(read_opened(GetParam(), root_fd(), c.rel, inside), c.inside) << c.rel;
    EXPECT_EQ(read_opened(GetParam(), root_fd(), c.rel, InsideOpen{}), c.refused) << c.rel;
  }
  // The place opened is where the file lies, links resolved.
  InsideOpen inside;
  inside.links = InsideLinks::Inside;
  inside.root = root_;
  EXPECT_EQ(GetParam()(root_fd(), "in-dir/deep.txt", inside)->place, fs::path("sub/deep.txt"));
  // A root reached through a link is the folder it leads to, for absolute targets named either way.
  fs::create_symlink(root_, dir_.path() / "root-link");
  auto via_link = open_folder(dir_.path() / "root-link");
  ASSERT_TRUE(via_link);
  inside.root = dir_.path() / "root-link";
  EXPECT_EQ(read_opened(GetParam(), via_link->fd, "in.txt", inside), "deep");
  EXPECT_EQ(read_opened(GetParam(), via_link->fd, "out.txt", inside), "errno " + std::to_string(ELOOP));
}

INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, OpenInside,
                         ::testing::Values(static_cast<Opener>(open_inside), static_cast<Opener>(open_inside_walk)));

// Folders made on the way are entered without following a link: a linked folder leading out is refused
// and nothing is made outside.
TEST(OpenInsideDirs, MadeFoldersStayInside) {
  TempDir dir;
  const fs::path root = dir.path() / "proj";
  fs::create_directories(root);
  fs::create_directories(dir.path() / "outside");
  auto root_fd = open_folder(root);
  ASSERT_TRUE(root_fd);
  InsideOpen how;
  how.flags = O_RDONLY | O_DIRECTORY;
  how.links = InsideLinks::Inside;
  how.make_dirs = true;
  how.root = root;
  auto made = open_inside(root_fd->fd, ".morvet/rules", how);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->place, fs::path(".morvet/rules"));
  EXPECT_EQ(replace_file_in_folder(made->fd.fd, "r.md", "rule"), 0);
  EXPECT_EQ(read_file(root / ".morvet" / "rules" / "r.md"), "rule");
  fs::remove_all(root / ".morvet");
  fs::create_symlink(dir.path() / "outside", root / ".morvet");
  EXPECT_EQ(open_inside(root_fd->fd, ".morvet/rules", how).error(), ELOOP);
  EXPECT_TRUE(fs::is_empty(dir.path() / "outside"));
}

// A thread swaps an ordinary file with a link to a secret outside (renameat2 RENAME_EXCHANGE) while a
// reader opens the name again and again: the reader gets the ordinary bytes or a refusal, never the
// secret's.
TEST(OpenInsideRace, ASwappedLinkIsNeverFollowedOut) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  write_file(root / "note.txt", "ordinary");
  write_file(dir.path() / "secret.txt", "SECRET");
  fs::create_symlink(dir.path() / "secret.txt", root / "swap");
  auto root_fd = open_folder(root);
  ASSERT_TRUE(root_fd);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) ::renameat2(root_fd->fd, "note.txt", root_fd->fd, "swap", RENAME_EXCHANGE);
  });
  InsideOpen how;
  how.links = InsideLinks::Inside;
  how.root = root;
  int ordinary = 0, secret = 0;
  for (int i = 0; i < 20000; ++i) {
    for (Opener open : {static_cast<Opener>(open_inside), static_cast<Opener>(open_inside_walk)}) {
      const std::string got = read_opened(open, root_fd->fd, "note.txt", how);
      ordinary += got == "ordinary";
      secret += got.find("SECRET") != std::string::npos;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(secret, 0);
  EXPECT_GT(ordinary, 0);
}

}  // namespace
}  // namespace morvet
