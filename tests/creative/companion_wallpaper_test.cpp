// The companion app's lookup and open actions, and the wallpaper walk's limits.
#include <gtest/gtest.h>

#include "creative/companion.hpp"
#include "creative/wallpaper_library.hpp"
#include "stores/path_scope.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace morvet::test;

class Companion : public HomeTest {
 protected:
  fs::path bundle(const std::string& id) {
    const fs::path app = home_.home() / "Applications/tavo.app";
    write_file(app / "Contents/Info.plist",
               "<plist><dict><key>CFBundleName</key><string>tavo</string>\n<key>CFBundleIdentifier</key>\n  <string> " + id +
                   " </string></dict></plist>");
    return app;
  }
  // The desktop opener records its arguments.
  fs::path opener() {
    const fs::path log = home_.root() / "opened";
    home_.add_program("xdg-open", "echo \"$@\" >> " + log.string());
    return log;
  }
};

TEST_F(Companion, FoundOnlyWithOurIdentifier) {
  EXPECT_FALSE(find_companion_app().installed);
  bundle("com.other");
  EXPECT_FALSE(find_companion_app().installed);
  const fs::path app = bundle(kCompanionBundleId);
  const CompanionStatus s = find_companion_app();
  EXPECT_TRUE(s.installed);
  EXPECT_EQ(s.appPath, app.string());
  const Json j = to_json(s);
  EXPECT_EQ(j["productId"], "tavo-ide");
  EXPECT_TRUE(std::string(j["learnUrl"]).starts_with("https://"));
}

TEST_F(Companion, OpenActions) {
  const fs::path log = opener();
  EXPECT_EQ(family_companion_open(" Download ", std::nullopt).error(), "use install after user confirm");
  EXPECT_EQ(family_companion_open("", std::nullopt).error(), "unknown family companion action: ");
  EXPECT_EQ(family_companion_open("launch", std::nullopt).error(), "not_installed");
  EXPECT_EQ(family_companion_open(" LEARN ", std::nullopt).value(), companion_learn_url());
  EXPECT_TRUE(wait_for_file_text(log, companion_learn_url()));

  const fs::path app = bundle(kCompanionBundleId);
  write_file(home_.root() / "file.txt", "x");
  EXPECT_EQ(family_companion_open("launch_folder", (home_.root() / "file.txt").string()).error(),
            "folder not found: " + (home_.root() / "file.txt").string());
  EXPECT_EQ(family_companion_open(" Launch ", home_.root().string()).value(), app.string());
  EXPECT_TRUE(wait_for_file_text(log, app.string()));
  EXPECT_EQ(family_companion_open("PRIMARY", "  " + home_.root().string() + " ").value(), app.string());
  EXPECT_TRUE(wait_for_file_text(log, home_.root().string() + "\n"));
}

TEST_F(Companion, WallpaperWalkStaysUnderItsRoot) {
  ensure_wallpaper_dirs();
  const fs::path root = wallpapers_dir();
  write_file(root / "x/Sunset.JPG", "img");
  fs::create_directory_symlink(root / "x", root / "x/again");
  TempDir outside;
  write_file(outside.path() / "secret.png", "s");
  fs::create_directory_symlink(outside.path(), root / "library/elsewhere");
  fs::create_symlink(outside.path() / "secret.png", root / "library/linked.png");
  auto all = list_wallpaper_library(std::nullopt);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "Sunset.JPG");
  EXPECT_EQ(all[0].source, "x");
  for (const auto& r : allowed_path_roots()) {
    EXPECT_FALSE(path_under_root(r, fs::canonical(outside.path()))) << r;
  }
}

}  // namespace
}  // namespace morvet
