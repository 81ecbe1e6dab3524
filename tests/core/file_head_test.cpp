// The reader of a file's first bytes: no more than its bound held, the file's length judged at the open
// against the cap, and every thing that is not a regular file refused without a wait.
#include "core/file_head.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;

TEST(FileHead, HoldsAtMostItsBoundAndRefusesWhatIsNoRegularFileWithinTheCap) {
  test::TempDir dir;
  const fs::path d = dir.path();
  test::write_file(d / "long", std::string(100, 'a') + "tail");
  test::write_file(d / "short", "abc");
  test::write_file(d / "over-cap", std::string(300, 'b'));
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  fs::create_symlink(d / "short", d / "link");
  const struct {
    const char* name;
    bool follow_link;
    WholeFile::Kind kind;
    std::string text;
  } cases[] = {
      {"long", true, WholeFile::Kind::Read, std::string(16, 'a')},
      {"short", true, WholeFile::Kind::Read, "abc"},
      {"link", true, WholeFile::Kind::Read, "abc"},
      {"link", false, WholeFile::Kind::Link, ""},
      {"over-cap", true, WholeFile::Kind::TooLarge, ""},
      {"fifo", true, WholeFile::Kind::NotRegular, ""},
      {"missing", true, WholeFile::Kind::Missing, ""},
  };
  for (const auto& c : cases) {
    const WholeFile head =
        read_file_head(d / c.name, 16, WholeFileHow{.cap = 200, .follow_link = c.follow_link, .quiet = true});
    EXPECT_EQ(head.kind, c.kind) << c.name;
    EXPECT_EQ(head.text, c.text) << c.name;
    EXPECT_LT(head.fd.fd, 0) << c.name << ": no descriptor kept unless asked";
  }
}

}  // namespace
}  // namespace morvet
