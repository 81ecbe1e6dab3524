// Application home location and the creation order of its folders.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/paths.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::HomeTest;

TEST_F(HomeTest, EnsureAppHomeCreatesEveryFolder) {
  auto home = ensure_app_home();
  ASSERT_TRUE(home.has_value()) << home.error();
  EXPECT_EQ(*home, home_.app_home());
  for (const auto& sub : app_home_subfolders()) EXPECT_TRUE(fs::is_directory(home_.app_home() / sub)) << sub;
  EXPECT_EQ(app_home_subfolders().size(), 14u);
  EXPECT_EQ(app_home_subfolders().front(), "projects");
  EXPECT_EQ(app_home_subfolders().back(), "cache/side-browser-downloads");
}

TEST_F(HomeTest, FreshAppHomeIsPrivateWhateverTheUmask) {
  for (const mode_t mask : {mode_t{000}, mode_t{022}, mode_t{002}, mode_t{077}}) {
    const fs::path home = home_.root() / fmt::format("nested/app-{:03o}", mask);
    test::ScopedEnv env("MORVET_GUI_HOME", home.string());
    const mode_t old = ::umask(mask);
    auto made = ensure_app_home();
    ::umask(old);
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(fs::status(home).permissions(), fs::perms::owner_all) << fmt::format("umask {:03o}", mask);
  }
}

TEST_F(HomeTest, ExistingAppHomeKeepsItsMode) {
  fs::create_directories(home_.app_home());
  fs::permissions(home_.app_home(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE(ensure_app_home().has_value());
  EXPECT_EQ(fs::status(home_.app_home()).permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST_F(HomeTest, WallpapersAsPlainFileStopsAtWallpapersX) {
  test::write_file(home_.app_home() / "wallpapers", "x");
  auto res = ensure_app_home();
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(fs::is_directory(home_.app_home() / "workspaces/general"));
  EXPECT_TRUE(fs::is_directory(home_.app_home() / "accounts"));
  EXPECT_FALSE(fs::exists(home_.app_home() / "conjure"));
  EXPECT_FALSE(fs::exists(home_.app_home() / "cache"));
}

TEST_F(HomeTest, AppHomeFallsBackToDataFolder) {
  test::ScopedEnv unset("MORVET_GUI_HOME", std::nullopt);
  EXPECT_EQ(app_home_dir(), home_.home() / ".local/share/com.morvet.gui");
  test::ScopedEnv invalid("MORVET_GUI_HOME", std::string("\xff\xfe"));
  EXPECT_EQ(app_home_dir(), home_.home() / ".local/share/com.morvet.gui");
  test::ScopedEnv empty("MORVET_GUI_HOME", std::string());
  EXPECT_EQ(app_home_dir(), fs::path());
}

TEST_F(HomeTest, AgentHomeBySessionDataMode) {
  // "shared" is the CLI's folder in the user's home: ~/.morvet, else ~/.zivo, else ~/.morvet unmade.
  const fs::path morvet = home_.home() / ".morvet", zivo = home_.home() / ".zivo";
  enum class Kind { None, Folder, File };
  struct Case {
    Kind morvet, zivo;
    fs::path expect;
  } cases[] = {{Kind::Folder, Kind::Folder, morvet}, {Kind::None, Kind::Folder, zivo},
               {Kind::None, Kind::None, morvet},     {Kind::File, Kind::Folder, zivo},
               {Kind::Folder, Kind::None, morvet},   {Kind::None, Kind::File, morvet}};
  auto make = [](const fs::path& p, Kind k) {
    fs::remove_all(p);
    if (k == Kind::Folder) fs::create_directories(p);
    if (k == Kind::File) test::write_file(p, "x");
  };
  for (const auto& c : cases) {
    make(morvet, c.morvet);
    make(zivo, c.zivo);
    SCOPED_TRACE(testing::Message() << "morvet " << int(c.morvet) << " zivo " << int(c.zivo));
    EXPECT_EQ(agent_home_dir("shared"), c.expect);
    // The CLI's login home is another rule: MORVET_HOME moves it, never the shared agent home.
    test::ScopedEnv mh("MORVET_HOME", (home_.root() / "cli").string());
    EXPECT_EQ(agent_home_dir("shared"), c.expect);
    EXPECT_EQ(cli_home_dir(), home_.root() / "cli");
  }
  make(morvet, Kind::None);
  fs::create_directory_symlink(zivo, morvet);  // a link to a folder counts as the folder
  EXPECT_EQ(agent_home_dir("shared"), morvet);
  fs::remove(morvet);
  make(zivo, Kind::None);
  EXPECT_FALSE(fs::exists(morvet));
  for (const char* mode : {"independent", "", "shared-ish"}) {
    EXPECT_EQ(agent_home_dir(mode), home_.app_home() / "agent-home") << mode;
  }
  // The one shared-mode rule: trimmed, any ASCII case.
  for (const char* mode : {"Shared", " shared", " SHARED\t"}) {
    EXPECT_EQ(agent_home_dir(mode), home_.home() / ".morvet") << mode;
  }
}

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xe2\x80\x94"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xe2\x80"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
}

}  // namespace
}  // namespace morvet

namespace morvet {
namespace {

TEST(PathComponents, EqualityAndPrefix) {
  EXPECT_TRUE(path_components_eq("/a/b/", "/a//b"));
  EXPECT_TRUE(path_components_eq("/a/./b", "/a/b"));
  EXPECT_FALSE(path_components_eq("/a/b", "/a/bc"));
  EXPECT_TRUE(path_starts_with("/a/b/c", "/a/b"));
  EXPECT_TRUE(path_starts_with("/a/b", "/a/b/"));
  EXPECT_FALSE(path_starts_with("/a/bc", "/a/b"));
  EXPECT_FALSE(path_starts_with("/a", "/a/b"));
}

}  // namespace
}  // namespace morvet
