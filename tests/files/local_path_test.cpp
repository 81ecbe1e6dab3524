// Local path texts, the opener and the classification of dropped paths.
#include <gtest/gtest.h>

#include <thread>

#include "files/local_path.hpp"
#include "stores/path_scope.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::write_file;

// Gives each test its own home, so that "~" and the scope roots do not depend on the machine's
// user.
class LocalPathTest : public test::HomeTest {};

TEST_F(LocalPathTest, ResolveTable) {
  const std::string home = home_.home().string();
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  ~/Documents/  ", home + "/Documents"},
      {"~", home},
      {"~user/x", "~user/x"},
      {"~//x", home + "/x"},
      {"file:///Users/a/My%20File.txt", "/Users/a/My File.txt"},
      {"file://localhost/tmp/x", "/tmp/x"},
      {"file://localhostdir", "dir"},
      {"file://server/x", "server/x"},
      {"file:///tmp/a+b%20c", "/tmp/a b c"},
      {"file:///tmp/a+b", "/tmp/a+b"},
      {"file:///tmp/50%", "/tmp/50%"},
      {"file:///tmp/%zz", "/tmp/%zz"},
      {"file:///tmp/%ff", "/tmp/%ff"},
      {"FILE:///tmp", "FILE:///tmp"},
      {"file://", ""},
      {"file://localhost", ""},
      {"/", "/"},
      {"///", "/"},
      {"C:\\\\", "C:\\"},
      {"abc//", "abc"},
      {"\\\\?\\C:\\work\\", "C:\\work"},
      {"\\\\?\\UNC\\server\\share", "\\\\server\\share"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_local_path(c.in), c.out) << c.in;
  test::ScopedEnv no_home("HOME", std::nullopt);
  test::ScopedEnv no_profile("USERPROFILE", std::nullopt);
  // With no home known, "~" becomes the current folder.
  EXPECT_EQ(resolve_local_path("~/x"), "./x");
}

TEST_F(LocalPathTest, OpenPathErrorsAndLaunch) {
  EXPECT_EQ(open_path("file://").error(), "empty path");
  EXPECT_EQ(open_path("~/nope").error(), "path not found: " + (home_.home() / "nope").string());
  const auto log = home_.root() / "opened";
  home_.add_program("xdg-open", "echo \"$1\" > " + log.string());
  write_file(home_.home() / "doc.txt", "x");
  ASSERT_TRUE(open_path("~/doc.txt"));
  // The opener runs in the background, and its shell creates the log before it writes the line.
  ASSERT_TRUE(test::wait_for_file_text(log, "\n"));
  EXPECT_EQ(test::read_file(log), (home_.home() / "doc.txt").string() + "\n");
}

TEST_F(LocalPathTest, ClassifyRegistersWhatExists) {
  test::TempDir outside;
  write_file(outside.path() / "dir" / "f.txt", "x");
  std::filesystem::create_directory_symlink(outside.path() / "dir", outside.path() / "link");
  // The two blank texts are dropped, so six inputs give four results. Missing paths are kept and
  // marked as such.
  auto out = paths_classify({"", "  ", (outside.path() / "dir" / "f.txt").string(), (outside.path() / "link").string(),
                             "/tmp/dir/..", "/nope/x"});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].name, "f.txt");
  EXPECT_TRUE(out[0].exists);
  EXPECT_FALSE(out[0].is_dir);
  EXPECT_TRUE(out[1].is_dir);
  // A path ending in ".." has no last name, so the whole text serves as the name.
  EXPECT_EQ(out[2].name, "/tmp/dir/..");
  EXPECT_FALSE(out[3].exists);
  auto roots = allowed_path_roots();
  // The root that was added is the link's resolved target. It comes from the folder and not from
  // f.txt, since a file adds no root.
  EXPECT_NE(std::find(roots.begin(), roots.end(), std::filesystem::canonical(outside.path() / "dir")), roots.end());
  EXPECT_TRUE(paths_classify({}).empty());
}

TEST_F(LocalPathTest, RootsNeverOpenTheSystemOrTheHome) {
  const auto before = allowed_path_roots();
  const ScopeLesson picked{ScopeEntry::Either, ScopeVouch::User, {}};
  // These folders are refused even though the lesson says the user vouches for them.
  for (const char* p : {"/", "/usr", "/etc", "/usr/share"}) EXPECT_FALSE(learn_scope_of(p, picked)) << p;
  EXPECT_FALSE(learn_scope_of(home_.home(), picked));
  EXPECT_EQ(allowed_path_roots(), before);
  // A picked file in a refused folder is registered alone.
  EXPECT_TRUE(learn_scope_of("/etc/hostname", picked));
  EXPECT_EQ(allowed_path_roots(), before);
  EXPECT_TRUE(path_in_scope("/etc/hostname"));
  // Learning one file of /etc must not admit its neighbours.
  EXPECT_FALSE(path_in_scope("/etc/passwd"));
  // A file opens only itself.
  test::TempDir d;
  write_file(d.path() / "a.png", "x");
  EXPECT_TRUE(learn_scope_of(d.path() / "a.png", picked));
  EXPECT_EQ(allowed_path_roots(), before);
}

}  // namespace
}  // namespace morvet
