// The readers of paths that the scope covers judge what they opened: a hard link to a private file of
// the home, under a shown folder and a harmless name, is refused by each, whatever its name says.
#include <gtest/gtest.h>

#include <filesystem>

#include "files/attachments.hpp"
#include "files/editors_open.hpp"
#include "files/image_thumbs.hpp"
#include "files/video_posters.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNotAllowed = "path not allowed: outside trusted project or app data roots";

class JudgedReaders : public test::HomeTest {};

template <class T>
std::string error_of(const std::expected<T, std::string>& r) {
  return r ? std::string("served") : r.error();
}

TEST_F(JudgedReaders, AHardLinkToAPrivateFileIsRefusedByEachReader) {
  const fs::path secret = home_.app_home() / "automations.json";
  test::write_file(secret, "PRIVATE automations");
  const fs::path shown = home_.app_home() / "attachments";
  fs::create_directories(shown);
  for (const char* name : {"pic.png", "clip.mp4", "notes.txt"}) fs::create_hard_link(secret, shown / name);
  const struct {
    const char* reader;
    std::string error;
  } cases[] = {
      {"thumbnail", error_of(image_thumb_task((shown / "pic.png").string()))},
      {"video poster", error_of(video_poster_task((shown / "clip.mp4").string()))},
      {"clipboard image", error_of(clipboard_write_image_path((shown / "pic.png").string()))},
      {"editor", error_of(open_in_editor((shown / "notes.txt").string(), std::nullopt, std::string("vscode")))},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, kNotAllowed) << c.reader;
}

}  // namespace
}  // namespace morvet
