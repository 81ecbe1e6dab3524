// The one rule for links below a folder: a link counts only when its target stays inside.
#include "core/link_scope.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace morvet::test;

TEST(LinkScope, TargetsInsideAndOutside) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path out = dir.path() / "out";
  write_file(root / "plain.txt", "x");
  write_file(root / "sub" / "deep.txt", "x");
  write_file(out / "secret.txt", "x");
  fs::create_symlink(root / "sub" / "deep.txt", root / "in.txt");
  fs::create_symlink(out / "secret.txt", root / "out.txt");
  fs::create_symlink(out, root / "out-dir");
  fs::create_symlink(root / "sub", root / "in-dir");
  fs::create_symlink(root / "missing", root / "dangling");
  fs::create_symlink("../out/secret.txt", root / "relative-out");
  fs::create_symlink(root, dir.path() / "root-link");
  struct Case {
    fs::path path;
    bool entry;  // link_stays_inside
    bool walk;   // walk_stays_inside
  } cases[] = {
      {root / "plain.txt", true, true},
      {root / "in.txt", true, true},
      {root / "out.txt", false, false},
      {root / "relative-out", false, false},
      {root / "dangling", false, false},
      {root / "not-there", true, true},
      {root / "out-dir", false, false},
      {root / "out-dir" / "secret.txt", true, false},
      {root / "in-dir" / "deep.txt", true, true},
      {root, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(link_stays_inside(c.path, root), c.entry) << c.path;
    EXPECT_EQ(walk_stays_inside(c.path, root), c.walk) << c.path;
  }
  // A root reached through a link is the folder it leads to.
  EXPECT_TRUE(walk_stays_inside(dir.path() / "root-link" / "in.txt", dir.path() / "root-link"));
  EXPECT_FALSE(walk_stays_inside(dir.path() / "root-link" / "out.txt", dir.path() / "root-link"));
  // Beside the root (a client's file next to its folder): only the entry itself is checked.
  fs::create_symlink(root / "plain.txt", dir.path() / "beside-in");
  fs::create_symlink(out / "secret.txt", dir.path() / "beside-out");
  EXPECT_TRUE(walk_stays_inside(dir.path() / "beside-in", root));
  EXPECT_FALSE(walk_stays_inside(dir.path() / "beside-out", root));
}

}  // namespace
}  // namespace morvet
