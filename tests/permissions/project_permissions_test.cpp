// A project's reviewer instructions file: validation, reading leniently, rewriting with other keys kept.
#include "permissions/project_permissions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "stores/path_scope.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::read_file;
using test::ScopedEnv;
using test::write_file;

class ProjectPermissionsTest : public test::HomeTest {
 protected:
  void SetUp() override {
    // Only the application home and a private temporary folder are trusted here.
    fs::create_directories(home_.root() / "tmp");
    // The roots have to be worked out after TMPDIR points at the private folder and that folder
    // exists. The variable is already set here, because tmp_env_ is built before SetUp runs.
    refresh_path_scope_roots();
    project_ = fs::canonical(home_.app_home().parent_path()) / "app" / "workspaces" / "proj";
    fs::create_directories(project_);
    // Lies beside the temporary folder and the home, below neither, so it stands for an untrusted
    // place.
    outside_ = fs::canonical(home_.root()) / "outside";
    fs::create_directories(outside_);
  }
  void TearDown() override { refresh_path_scope_roots(); }
  fs::path file() { return project_ / ".morvet/permissions.json"; }
  // Can use home_ in its initializer because members of the base class are constructed first.
  ScopedEnv tmp_env_{"TMPDIR", (home_.root() / "tmp").string()};
  fs::path project_, outside_;
};

TEST_F(ProjectPermissionsTest, Validate) {
  EXPECT_EQ(validate_project_dir("  " + project_.string() + " "), project_.string());
  // Surrounding blanks are trimmed before the check, so the message shows the path without them.
  EXPECT_EQ(validate_project_dir(" /no/such ").error(), "project path is not a directory: /no/such");
  write_file(project_ / "f.txt", "x");
  EXPECT_EQ(validate_project_dir((project_ / "f.txt").string()).error(),
            "project path is not a directory: " + (project_ / "f.txt").string());
  EXPECT_EQ(validate_project_dir(outside_.string()).error(), "project root is not a trusted project");
  // Links are judged by where they lead, in both directions: one inside the project that points
  // out is refused, and one outside that points into the project is accepted.
  fs::create_directory_symlink(outside_, project_ / "link-out");
  EXPECT_EQ(validate_project_dir((project_ / "link-out").string()).error(), "project root is not a trusted project");
  fs::create_directory_symlink(project_, outside_ / "link-in");
  EXPECT_TRUE(validate_project_dir((outside_ / "link-in").string()));
}

TEST_F(ProjectPermissionsTest, ReadLeniently) {
  // No project and a project without the file give the same result, two empty lists and no error.
  EXPECT_EQ(load_auto_run_instructions(std::nullopt), AutoRunInstructions{});
  EXPECT_EQ(load_auto_run_instructions(project_.string()), AutoRunInstructions{});
  fs::create_directories(file().parent_path());
  // A fault in any part empties both lists, with no partial result: the third text has a valid
  // block list, yet it is dropped because the allow list holds a number. Repeated keys, a null
  // list and text after the closing brace count as faults too.
  const std::vector<std::string> bad = {
      "[]", "not json", R"({"autoRun":{"allow_instructions":[1],"block_instructions":["b"]}})",
      R"({"autoRun":[]})", R"({"autoRun":{"allow_instructions":["a"],"allow_instructions":["b"]}})",
      R"({"autoRun":{},"autoRun":{}})", R"({"autoRun":{"block_instructions":null}})", "{} x"};
  for (const auto& text : bad) {
    write_file(file(), text);
    EXPECT_EQ(load_auto_run_instructions(project_.string()), AutoRunInstructions{}) << text;
  }
  // The repeated "k" sits outside autoRun and does no harm, and the unknown key "other" is
  // ignored. Reading hands entries back as stored, blanks and duplicates included; trimming is
  // left to saving.
  write_file(file(), R"({"x":{"k":1,"k":2},"autoRun":{"allow_instructions":["  spaced ","a","a"],"other":1}})");
  auto got = load_auto_run_instructions(project_.string());
  EXPECT_EQ(got.allow_instructions, (std::vector<std::string>{"  spaced ", "a", "a"}));
  EXPECT_TRUE(got.block_instructions.empty());
}

TEST_F(ProjectPermissionsTest, SaveCleansAndKeepsOtherKeys) {
  fs::create_directories(file().parent_path());
  write_file(file(), R"({"zeta":1,"Alpha":{"b":2,"a":[]},"autoRun":{"note":"x","allow_instructions":["old"]}})");
  AutoRunInstructions in;
  // Makes one blank entry and "item 1" to "item 44" with padding; "dup" brings the total to 46.
  // Blank entries are dropped before the limit of 40 is applied, so the last one kept is "item
  // 40". Counting the blank would have ended the list at "item 39".
  for (int i = 0; i < 45; ++i) in.allow_instructions.push_back(i == 0 ? "   " : " item " + std::to_string(i) + " ");
  in.allow_instructions.push_back("dup");
  // Duplicates are kept on purpose: both entries are expected back below.
  in.block_instructions = {"same", "same"};
  auto path = save_auto_run_instructions(project_.string(), in);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, file());
  std::string text = read_file(file());
  // The autoRun object is replaced as a whole, so an extra key inside it is lost, while keys
  // beside it survive.
  EXPECT_EQ(text.find("note"), std::string::npos);
  // Keys are written in byte order, where capitals come before small letters: Alpha, autoRun,
  // zeta. Nested objects are sorted as well, so "a" moves ahead of "b".
  EXPECT_LT(text.find("\"Alpha\""), text.find("\"autoRun\""));
  EXPECT_LT(text.find("\"autoRun\""), text.find("\"zeta\""));
  EXPECT_NE(text.find("\"Alpha\": {\n    \"a\": [],\n    \"b\": 2\n  },"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  auto got = load_auto_run_instructions(project_.string());
  ASSERT_EQ(got.allow_instructions.size(), 40u);
  EXPECT_EQ(got.allow_instructions.front(), "item 1");
  EXPECT_EQ(got.allow_instructions.back(), "item 40");
  EXPECT_EQ(got.block_instructions, (std::vector<std::string>{"same", "same"}));
}

TEST_F(ProjectPermissionsTest, EmptyListsSixLines) {
  ASSERT_TRUE(save_auto_run_instructions(project_.string(), {}));
  EXPECT_EQ(read_file(file()),
            "{\n  \"autoRun\": {\n    \"allow_instructions\": [],\n    \"block_instructions\": []\n  }\n}");
  // A file whose top level is not an object has no keys to keep, so saving starts again from an
  // empty object instead of failing.
  write_file(file(), "[]");
  ASSERT_TRUE(save_auto_run_instructions(project_.string(), {{"a"}, {}}));
  EXPECT_EQ(read_file(file()),
            "{\n  \"autoRun\": {\n    \"allow_instructions\": [\n      \"a\"\n    ],\n"
            "    \"block_instructions\": []\n  }\n}");
}

TEST_F(ProjectPermissionsTest, SaveRefusesALinkLeadingOutOfTheProject) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    // The path the save must not touch. Where it is the target, its content has to stay; otherwise
    // the file must not come into being.
    fs::path untouched;
  };
  const fs::path target = outside_ / "victim.json";
  const Case cases[] = {
      {"linked file", [&] {
         fs::create_directories(file().parent_path());
         fs::create_symlink(target, file());
       }, target},
      {"dangling link", [&] {
         fs::create_directories(file().parent_path());
         fs::create_symlink(outside_ / "new.json", file());
       }, outside_ / "new.json"},
      {"linked folder", [&] { fs::create_directory_symlink(outside_, project_ / ".morvet"); },
       outside_ / "permissions.json"},
  };
  // The link is planted inside the loop because each case needs the .morvet folder in a different
  // form. Clean-up at the end removes a linked folder as a link and leaves the folder it points to
  // alone.
  for (const auto& c : cases) {
    write_file(target, "{\"keep\":true}");
    c.plant();
    auto r = save_auto_run_instructions(project_.string(), {{"allow"}, {}});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().starts_with("refusing to write through a symbolic link: ")) << r.error();
    EXPECT_EQ(read_file(target), "{\"keep\":true}") << c.name;
    if (c.untouched != target) {
      EXPECT_FALSE(fs::exists(c.untouched)) << c.name;
    }
    fs::remove_all(project_ / ".morvet");
  }
}

TEST_F(ProjectPermissionsTest, SaveReplacesTheFileAndKeepsItsMode) {
  fs::create_directories(file().parent_path());
  write_file(file(), "{}");
  ::chmod(file().c_str(), 0640);
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  ASSERT_TRUE(save_auto_run_instructions(project_.string(), {{"a"}, {}}));
  struct stat after {};
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  // A new inode shows that the file was replaced and not rewritten in place. The mode then has to
  // be carried over to the new file, which the 0640 check covers.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  // One entry in the folder means that no temporary file was left beside the saved one.
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace morvet
