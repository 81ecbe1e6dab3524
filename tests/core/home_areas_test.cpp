// The one rule of both homes: the application home's shown folders, and the private files of both.
#include <gtest/gtest.h>

#include "core/home_areas.hpp"

namespace morvet {
namespace {

TEST(HomeAreas, OnlyTheShownFoldersOfTheAppHomeAreReadable) {
  const std::vector<std::pair<const char*, bool>> app_home = {
      {"", true},
      {".", true},
      {"settings.json", true},
      {"logs/app.log", true},
      {"cache/Cookies", true},
      {"cache/editors-list.json", true},
      {"x-evidence/evidence.db", true},
      {"workspacesX/a.png", true},
      {"agent-home-official/auth.json", true},
      {"workspaces/general/a.png", false},
      {"workspaces/general/auth.json", true},
      {"workspaces/general/db-credentials.txt", true},
      {"workspaces/general/app.secrets.json", true},
      {"workspaces/general/w.lock", true},
      {"attachments/paste/a.png", false},
      {"wallpapers/library/w.jpg", false},
      {"x-evidence/packs/pack-1.md", false},
      {"cache/image-thumbs/t.jpg", false},
      {"agent-home", false},
      {"agent-home/sessions/s/img.png", false},
      {"agent-home/config.toml", true},
      {"agent-home/.morvet.json", true},
      {"agent-home/mcp_credentials.json", true},
      {"agent-home/skills/s/config.toml", false},
  };
  for (const auto& [rel, secret] : app_home) EXPECT_EQ(app_home_private(rel), secret) << rel;

  const std::vector<std::pair<const char*, bool>> cli_home = {
      {"auth.json", true},         {"sub/auth.json", true},   {".morvet.json", true},
      {"config.toml", true},       {"credentials.json", true}, {"mcp_credentials.json", true},
      {"leader.sock", true},       {"sessions/s/a.png", false}, {"skills/s/config.toml", false},
      {"memory/notes.md", false},
  };
  for (const auto& [rel, secret] : cli_home) EXPECT_EQ(cli_home_private(rel), secret) << rel;
}

}  // namespace
}  // namespace morvet
