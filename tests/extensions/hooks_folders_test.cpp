// The hook folders' listing and the scope rules of the folder commands.
#include <gtest/gtest.h>
#include <unistd.h>

#include "extensions/hooks_folders.hpp"
#include "support/temp_home.hpp"
#include "support/unprivileged.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

class HooksFolders : public HomeTest {
 protected:
  fs::path user_dir() const { return home_.home() / ".zivo" / "hooks"; }
};

TEST_F(HooksFolders, ListingRowsOrderAndKinds) {
  for (const char* n : {"b.sh", "a.sh", "A.sh", "Hook.PY", ".env", "pre-commit"}) write_file(user_dir() / n, "x");
  fs::create_directories(user_dir() / "lib");
  fs::create_directories(home_.root() / "elsewhere");
  ASSERT_EQ(::symlink((home_.root() / "elsewhere").c_str(), (user_dir() / "zlink").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent/target", (user_dir() / "zz-dangling").c_str()), 0);
  const fs::path project = home_.root() / "proj";
  write_file(project / ".zivo" / "hooks" / "a.sh", "yy");

  Json j = list_hooks(project.string());
  std::vector<std::string> names;
  for (const auto& h : j["hooks"]) names.push_back(h["scope"].get<std::string>() + ":" + h["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"user:A.sh", "user:a.sh", "user:b.sh", "user:Hook.PY", "user:lib",
                                             "user:pre-commit", "user:zlink", "user:zz-dangling", "project:a.sh"}));
  const Json& py = j["hooks"][3];
  EXPECT_EQ(py["ext"], "py");
  EXPECT_EQ(py["size"], 1);
  EXPECT_GT(py["mtimeMs"].get<uint64_t>(), 0u);
  EXPECT_EQ(j["hooks"][4]["kind"], "dir");
  EXPECT_EQ(j["hooks"][4]["size"], 0);
  EXPECT_EQ(j["hooks"][5]["ext"], "");
  EXPECT_EQ(j["hooks"][6]["kind"], "file");  // a link to a folder is listed as itself
  EXPECT_EQ(j["hooks"][8]["path"], (project / ".zivo" / "hooks" / "a.sh").string());
  EXPECT_EQ(j["userDirExists"], true);
  EXPECT_EQ(j["projectDirExists"], true);
  EXPECT_FALSE(j.contains("docsPath"));
}

// A subfolder that cannot be read is listed as it is, and the entries after it still come.
TEST_F(HooksFolders, AnUnreadableSubfolderEndsNothing) {
  for (const char* n : {"a.sh", "locked/x.sh", "z.sh"}) write_file(user_dir() / n, "x");
  run_unprivileged(home_.root(), [&] {
    fs::permissions(user_dir() / "locked", fs::perms::none);
    std::vector<std::string> names;
    for (const auto& h : list_hooks(std::nullopt).hooks) names.push_back(h.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a.sh", "locked", "z.sh"}));
    fs::permissions(user_dir() / "locked", fs::perms::owner_all);
  });
}

TEST_F(HooksFolders, MissingFoldersAndTheGuide) {
  Json none = list_hooks(std::nullopt);
  EXPECT_EQ(none.dump(), Json({{"hooks", Json::array()}, {"userDir", user_dir().string()}, {"userDirExists", false}}).dump());
  write_file(home_.home() / ".zivo" / "docs" / "user-guide" / "10-hooks.md", "# hooks");
  Json j = list_hooks((home_.root() / "p").string());
  EXPECT_EQ(j["projectDir"], (home_.root() / "p" / ".zivo" / "hooks").string());
  EXPECT_EQ(j["projectDirExists"], false);
  EXPECT_EQ(j["docsPath"], (home_.home() / ".zivo" / "docs" / "user-guide" / "10-hooks.md").string());
}

TEST_F(HooksFolders, ScopesAndFolderErrors) {
  struct Case {
    const char* scope;
    std::optional<std::string> project;
    std::string want;  // folder, or the error text
  };
  const std::string proj = (home_.root() / "p").string();
  const std::vector<Case> cases = {
      {"", std::nullopt, user_dir().string()},
      {"  user ", std::nullopt, user_dir().string()},
      {"project", proj, proj + "/.zivo/hooks"},
      {"project", std::nullopt, "project path required for project hooks"},
      {"User", std::nullopt, "unknown hooks scope: User"},
      {" team ", std::nullopt, "unknown hooks scope: team"},
  };
  for (const auto& c : cases) {
    auto got = hooks_scope_folder(c.scope, c.project);
    EXPECT_EQ(got ? got->string() : got.error(), c.want) << c.scope;
  }
  auto missing = existing_hooks_folder("user", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "hooks folder not found: " + user_dir().string() + " (use Create folder first)");
  EXPECT_FALSE(fs::exists(user_dir()));
  ASSERT_TRUE(ensure_hooks_folder(" user ", std::nullopt));
  ASSERT_TRUE(ensure_hooks_folder("user", std::nullopt));  // an existing folder is success
  EXPECT_TRUE(existing_hooks_folder("user", std::nullopt));
  EXPECT_FALSE(fs::exists(home_.root() / "p"));
}

}  // namespace
}  // namespace morvet
