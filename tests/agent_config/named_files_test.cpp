// The named files of one folder: which entries count and the naming rule's say.
#include <gtest/gtest.h>

#include <algorithm>

#include "agent_config/named_files.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::HomeTest;
using test::write_file;

// Fills one folder with entries that each test one condition and checks that only the regular
// files the rule names come back.
TEST_F(HomeTest, NamedFilesAreRegularUtf8FilesTheRuleNames) {
  const fs::path dir = home_.home() / "named";
  write_file(dir / "a.x", "");
  write_file(dir / "skip.y", "");
  // The byte \xff never occurs in UTF-8, and the name ends in .x, so its encoding alone must keep
  // it out.
  write_file(dir / "bad\xff.x", "");
  fs::create_directories(dir / "folder.x");
  fs::create_symlink(dir / "a.x", dir / "link.x");
  fs::create_symlink(dir / "missing.x", dir / "dangling.x");
  const auto rule = [](std::string_view file) -> std::optional<std::string> {
    if (!file.ends_with(".x")) return std::nullopt;
    return std::string(file.substr(0, file.size() - 2));
  };
  std::vector<std::string> got;
  for (const auto& f : list_named_files(dir, rule)) {
    EXPECT_EQ(f.path, dir / (f.name + ".x"));
    got.push_back(f.name);
  }
  std::sort(got.begin(), got.end());
  // link.x counts because it leads to a regular file; dangling.x leads nowhere and folder.x is a
  // directory.
  EXPECT_EQ(got, (std::vector<std::string>{"a", "link"}));
  EXPECT_TRUE(list_named_files(dir / "none", rule).empty());
}

}  // namespace
}  // namespace morvet
