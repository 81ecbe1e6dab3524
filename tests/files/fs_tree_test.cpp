// The project file tree commands: resolution, names, create, rename, copy, trash and links out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <thread>

#include "files/fs_tree.hpp"
#include "stores/projects.hpp"
#include "support/path_swapper.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// Gives each test a fresh home with a project folder holding src/lib that is registered as
// trusted. The tests pass root_ to the commands as the project root and then check both the
// returned value and the disk.
class FsTreeTest : public test::HomeTest {
 protected:
  void SetUp() override {
    project_ = home_.root() / "proj";
    fs::create_directories(project_ / "src" / "lib");
    // The commands refuse a root that is not registered, so without this step they would stop at
    // "project root is not a trusted project". A failed assertion here also keeps the test body
    // from running.
    ASSERT_TRUE(upsert_project_by_path(project_.string(), true));
    // The commands answer with resolved paths, so the expected paths are built from the canonical
    // root. A temp folder reached through a link would otherwise fail the comparisons.
    root_ = fs::canonical(project_).string();
  }
  fs::path project_;
  std::string root_;
};

TEST_F(FsTreeTest, RelativePathsResolveInsideTheProject) {
  // Repeated "./", a trailing slash, one leading slash and a backslash as separator all name the
  // same folder.
  for (const char* rel : {"src", "./src", "././src/", "/src", "\\src"}) {
    auto r = resolve_project_relative(root_, rel);
    ASSERT_TRUE(r) << rel << ": " << r.error();
    EXPECT_EQ(r->path, fs::path(root_) / "src") << rel;
  }
  EXPECT_EQ(resolve_project_relative(root_, "src\\lib")->path, fs::path(root_) / "src" / "lib");
  // "src/../x" would end up inside the project, yet a ".." component is refused as such. "\/x"
  // begins with two separators and is refused, while the single one of "/src" is accepted.
  for (const char* rel : {"../x", "src/../x", "\\/x"})
    EXPECT_EQ(resolve_project_relative(root_, rel).error(), "path escapes project root") << rel;
  EXPECT_EQ(resolve_project_relative("  " + root_ + "  ", "src")->path, fs::path(root_) / "src");
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(resolve_project_relative((home_.root() / "none").string(), "").error().rfind("project root not found: ", 0), 0u);
  test::TempDir untrusted;
  EXPECT_EQ(resolve_project_relative(untrusted.path().string(), "").error(), "project root is not a trusted project");
}

TEST_F(FsTreeTest, CreateRenameAndNames) {
  struct Case {
    std::string name, error;
  } bad[] = {{"  ", "name is empty"}, {"a/b", "name contains path separators"}, {"..", "name contains path separators"},
             {"a\\b", "name contains path separators"}};
  // The root "/nowhere" would fail by itself. Getting the name's error shows that the name is
  // checked before the root is resolved.
  for (const auto& c : bad) EXPECT_EQ(fs_tree_create("/nowhere", "", c.name, false).error(), c.error) << c.name;
  auto made = fs_tree_create(root_, "", "  notes.md ", false);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->relative_path, "notes.md");
  EXPECT_EQ(made->name, "notes.md");
  // The existing src is a folder and the request is for a file: a taken name is refused whatever
  // kind of entry holds it.
  EXPECT_EQ(fs_tree_create(root_, "", "src", false).error(), "src already exists");
  auto dir = fs_tree_create(root_, "src", "new", true);
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->relative_path, "src/new");
  EXPECT_TRUE(dir->is_dir);
  EXPECT_EQ(fs_tree_create(root_, "notes.md", "x", false).error(), "parent is not a directory");

  // The target exists here, but it is the source itself, so this succeeds and does not answer
  // "already exists" as the next rename does.
  EXPECT_EQ(fs_tree_rename(root_, "notes.md", "notes.md")->name, "notes.md");
  EXPECT_EQ(fs_tree_rename(root_, "notes.md", "src").error(), "src already exists");
  // "./" reduces to the root itself, which has no name inside the project to change.
  EXPECT_EQ(fs_tree_rename(root_, "./", "x").error(), "cannot rename the project root");
  EXPECT_EQ(fs_tree_rename(root_, "gone", "x").error(), "source does not exist");
  auto renamed = fs_tree_rename(root_, "notes.md", "readme.md");
  ASSERT_TRUE(renamed);
  EXPECT_TRUE(fs::exists(fs::path(root_) / "readme.md"));
  EXPECT_FALSE(fs::exists(fs::path(root_) / "notes.md"));
}

TEST_F(FsTreeTest, CopyNamesAndFolders) {
  write_file(fs::path(root_) / "a.txt", "a");
  write_file(fs::path(root_) / "archive.tar.gz", "z");
  write_file(fs::path(root_) / "src" / ".hidden", "h");
  // The copy lands beside its source, so the name is taken and " copy" goes in before the
  // extension. The next copy finds that name taken too and gets the number 2.
  EXPECT_EQ(fs_tree_paste_copy(root_, "a.txt", "")->name, "a copy.txt");
  EXPECT_EQ(fs_tree_paste_copy(root_, "a.txt", "")->name, "a copy 2.txt");
  // In another folder the name is still free, so it is kept without a suffix.
  EXPECT_EQ(fs_tree_paste_copy(root_, "a.txt", "src")->relative_path, "src/a.txt");
  // Just the last extension is split off: "archive.tar" is the stem and ".gz" the extension.
  EXPECT_EQ(fs_tree_paste_copy(root_, "archive.tar.gz", "")->name, "archive.tar copy.gz");
  auto folder = fs_tree_paste_copy(root_, "src", "");
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(folder->name, "src copy");
  EXPECT_EQ(test::read_file(fs::path(root_) / "src copy" / ".hidden"), "h");
  EXPECT_EQ(fs_tree_paste_copy(root_, "src", "src/lib").error(), "cannot copy a folder into itself");
  // "." is the project root, which contains src, so this is the same refusal as above. An empty
  // source in the next call does not stand for the root and counts as missing.
  EXPECT_EQ(fs_tree_paste_copy(root_, ".", "src").error(), "cannot copy a folder into itself");
  EXPECT_EQ(fs_tree_paste_copy(root_, "", "src").error(), "source does not exist");
  EXPECT_EQ(fs_tree_paste_copy(root_, "a.txt", "a.txt").error(), "target is not a directory");
}

TEST_F(FsTreeTest, LinksOutOfTheProjectAndCyclesAreRefused) {
  test::TempDir outside;
  write_file(outside.path() / "secret.txt", "s");
  fs::create_directory_symlink(outside.path(), fs::path(root_) / "out");
  EXPECT_EQ(fs_tree_create(root_, "out", "x.txt", false).error(), "path escapes project root");
  // The error text alone would not show that the file was refused before it was made, so the
  // outside folder is checked as well.
  EXPECT_FALSE(fs::exists(outside.path() / "x.txt"));
  EXPECT_EQ(fs_tree_rename(root_, "out/secret.txt", "y.txt").error(), "path escapes project root");
  EXPECT_EQ(fs_tree_paste_copy(root_, "out/secret.txt", "").error(), "path escapes project root");
  EXPECT_EQ(fs_tree_trash(root_, "out/secret.txt").error(), "path escapes project root");
  EXPECT_TRUE(fs::exists(outside.path() / "secret.txt"));

  fs::create_directories(fs::path(root_) / "loop");
  // The link points to the folder that holds it, so a copy that follows links would go down
  // loop/again/again without end. The copy has to notice this and give up with an error.
  fs::create_directory_symlink(fs::path(root_) / "loop", fs::path(root_) / "loop" / "again");
  auto cyc = fs_tree_paste_copy(root_, "loop", "src");
  ASSERT_FALSE(cyc);
  EXPECT_EQ(cyc.error().rfind("symbolic link cycle: ", 0), 0u);
}

// A folder swapped for a link to the outside while entries are made and renamed in it: nothing is made or
// renamed outside.
TEST_F(FsTreeTest, AFolderSwappedForALinkNeverTakesACreateOrARenameOutside) {
  const fs::path outside = home_.root() / "outside";
  // The project's own sub never holds a keep.txt. A rename of sub/keep.txt can therefore find its
  // source just while sub is the link, and any success would be a rename outside.
  write_file(outside / "keep.txt", "k");
  fs::create_directories(project_ / "sub");
  fs::create_directory_symlink(outside, project_ / "swap");
  int made = 0;
  {
    test::PathSwapper swapper(project_ / "sub", project_ / "swap");
    for (int i = 0; i < 1500; ++i) {
      // Refusals are expected while the link is in place, so successes are counted and not
      // asserted one by one.
      made += fs_tree_create(root_, "sub", "f" + std::to_string(i), false).has_value();
      (void)fs_tree_create(root_, "sub", "d" + std::to_string(i), true);
      (void)fs_tree_rename(root_, "sub/keep.txt", "moved.txt");
    }
    swapper.stop();
  }
  // With no success at all the test would prove nothing, as every call could have failed for some
  // other reason.
  EXPECT_GT(made, 0);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename().string());
  // An extra name here would be an entry created outside, and a missing keep.txt would be a rename
  // that got out.
  EXPECT_EQ(names, std::vector<std::string>{"keep.txt"});
}

// A folder swapped for a link to the outside while files and folders are copied from it: no byte from
// outside lands in the project.
TEST_F(FsTreeTest, AFolderSwappedForALinkNeverCopiesAnOutsideFileIn) {
  const fs::path outside = home_.root() / "outside";
  write_file(outside / "doc.txt", "SECRET");
  // Both files are called doc.txt and differ in their text, so the content of a copy tells which
  // folder it was read from.
  write_file(project_ / "sub" / "doc.txt", "public");
  fs::create_directories(project_ / "dst");
  fs::create_symlink(outside, project_ / "swap");
  int copied = 0;
  {
    test::PathSwapper swapper(project_ / "sub", project_ / "swap");
    for (int i = 0; i < 300; ++i) {
      copied += fs_tree_paste_copy(root_, "sub/doc.txt", "dst").has_value();
      // The folder copy opens sub and then the files in it, so a swap can also fall between those
      // two steps. Repeated copies take new names, which leaves each one in dst for the check
      // below.
      copied += fs_tree_paste_copy(root_, "sub", "dst").has_value();
    }
    swapper.stop();
  }
  EXPECT_GT(copied, 0);
  int leaked = 0;
  // Folder copies keep their doc.txt one level down, hence the recursive walk.
  for (const auto& e : fs::recursive_directory_iterator(project_ / "dst"))
    leaked += e.is_regular_file() && test::read_file(e.path()) == "SECRET";
  EXPECT_EQ(leaked, 0);
}

// A folder swapped for a link to the outside while entries are trashed from it: nothing outside is moved.
TEST_F(FsTreeTest, AFolderSwappedForALinkNeverTrashesAnOutsideFile) {
  const fs::path outside = home_.root() / "outside";
  write_file(outside / "doc.txt", "outside");
  fs::create_directories(project_ / "sub");
  // The descriptor is opened before the swapping starts and stays bound to the real folder. openat
  // through it puts doc.txt back there, whichever of the two names that folder has at the moment.
  const int real = ::open((project_ / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(real, 0);
  fs::create_symlink(outside, project_ / "swap");
  int trashed = 0;
  {
    test::PathSwapper swapper(project_ / "sub", project_ / "swap");
    // The loop ends early once the outside file is gone, since the checks below then fail anyway.
    for (int i = 0; i < 500 && fs::exists(outside / "doc.txt"); ++i) {
      ::close(::openat(real, "doc.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      trashed += fs_tree_trash(root_, "sub/doc.txt").has_value();
    }
    swapper.stop();
  }
  ::close(real);
  EXPECT_GT(trashed, 0);
  EXPECT_EQ(test::read_file(outside / "doc.txt"), "outside");
}

TEST_F(FsTreeTest, TrashMovesTheEntryItselfWithItsRecord) {
  write_file(fs::path(root_) / "src" / "target.txt", "t");
  // The name has a space and quotes so that the record's path needs escaping.
  fs::create_symlink(fs::path(root_) / "src" / "target.txt", fs::path(root_) / "src" / "a \"q\".lnk");
  EXPECT_EQ(fs_tree_trash(root_, "").error(), "cannot trash the project root");
  EXPECT_EQ(fs_tree_trash(root_, "gone").error(), "path does not exist");
  ASSERT_TRUE(fs_tree_trash(root_, "src/a \"q\".lnk"));
  EXPECT_TRUE(fs::exists(fs::path(root_) / "src" / "target.txt")) << "the link's target stays";
  const auto trash = home_.home() / ".local" / "share" / "Trash";
  // is_symlink looks at the entry without following it, so this shows that the link itself was
  // moved and not a copy of its target.
  EXPECT_TRUE(fs::is_symlink(trash / "files" / "a \"q\".lnk"));
  const std::string info = test::read_file(trash / "info" / "a \"q\".lnk.trashinfo");
  // The space becomes %20 and each quote %22, while the slashes stay as they are. The newline in
  // the searched text proves that the path ends there.
  EXPECT_NE(info.find("Path=" + root_ + "/src/a%20%22q%22.lnk\n"), std::string::npos) << info;
  write_file(fs::path(root_) / "src" / "b.txt", "1");
  ASSERT_TRUE(fs_tree_trash(root_, "src/b.txt"));
  write_file(fs::path(root_) / "src" / "b.txt", "2");
  ASSERT_TRUE(fs_tree_trash(root_, "src/b.txt"));
  EXPECT_EQ(test::read_file(trash / "files" / "b.txt"), "1");
  // The second b.txt must not replace the first. Its number goes after the whole name, unlike the
  // " copy 2" of a pasted file, which goes before the extension.
  EXPECT_EQ(test::read_file(trash / "files" / "b.txt.2"), "2");
}

}  // namespace
}  // namespace morvet
