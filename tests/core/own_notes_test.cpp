// The app's own notes and lists: an append or an emptying changes only a file provably the app's, and an
// append after a line a crash cut starts on a line of its own.
#include "core/own_notes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;

// A hard link or a symbolic link at the list's name, to a file of the user's: neither an append nor an
// emptying changes a byte of it, and each says why.
TEST(OwnNotes, AnAppendOrAnEmptyingLeavesAFileLinkedAtTheNameAsItIs) {
  test::TempDir dir;
  const fs::path user_file = dir.path() / "notes.txt";
  const std::string users = "my own notes\nkept for years\n";
  struct Case {
    const char* name;
    bool hard;
    const char* why;
  };
  for (const Case c : {Case{"hard link", true, "hard link"}, Case{"symbolic link", false, "a link, not followed"}}) {
    SCOPED_TRACE(c.name);
    test::write_file(user_file, users);
    const fs::path list = dir.path() / "list.settled";
    fs::remove(list);
    if (c.hard) fs::create_hard_link(user_file, list);
    else fs::create_symlink(user_file, list);
    const Status appended = append_own_note(list, "\"id-1\"\n");
    ASSERT_FALSE(appended);
    EXPECT_NE(appended.error().find(c.why), std::string::npos) << appended.error();
    const Status emptied = empty_own_note(list);
    ASSERT_FALSE(emptied);
    EXPECT_NE(emptied.error().find(c.why), std::string::npos) << emptied.error();
    EXPECT_EQ(test::read_file(user_file), users);
  }
}

// The app's own list is appended to, emptied, and made anew when missing (0600), and a missing one
// stays missing at an emptying.
TEST(OwnNotes, TheAppsOwnListIsAppendedToAndEmptied) {
  test::TempDir dir;
  const fs::path list = dir.path() / "list.settled";
  EXPECT_TRUE(empty_own_note(list));
  EXPECT_FALSE(fs::exists(list));
  ASSERT_TRUE(append_own_note(list, "\"a\"\n"));
  ASSERT_TRUE(append_own_note(list, "\"b\"\n"));
  EXPECT_EQ(test::read_file(list), "\"a\"\n\"b\"\n");
  struct stat st {};
  ASSERT_EQ(::stat(list.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(empty_own_note(list));
  EXPECT_EQ(test::read_file(list), "");
}

// A crash inside an append left the last line without its line break: the next append ends it first, so
// both lines read back whole.
TEST(OwnNotes, AnAppendAfterACutLineStartsOnALineOfItsOwn) {
  test::TempDir dir;
  const fs::path list = dir.path() / "list.settled";
  test::write_file(list, "\"a\"\n\"b\"");
  ASSERT_TRUE(append_own_note(list, "\"c\"\n"));
  EXPECT_EQ(test::read_file(list), "\"a\"\n\"b\"\n\"c\"\n");
}

}  // namespace
}  // namespace morvet
