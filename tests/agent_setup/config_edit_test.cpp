// The agent configuration edit with the settings it reads and mirrors.
#include <gtest/gtest.h>

#include "agent_setup/config_edit.hpp"
#include "stores/settings.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::HomeTest;
using test::read_file;

// Saves settings in a temporary home, applies a configuration patch and checks both the settings
// and config.toml afterwards. A given permission mode decides the policy even when yolo is also
// set ("auto" with true gives "auto"); yolo alone gives "always_approve" or "ask". The policy is
// reset before each case so that an earlier result cannot pass for a new one.
TEST_F(HomeTest, PermissionModeAndYoloMirrorIntoThePolicy) {
  struct Case {
    std::optional<std::string> mode;
    std::optional<bool> yolo;
    const char* policy;
  };
  const Case cases[] = {{"Accept Edits", std::nullopt, "accept_edits"},
                        {std::nullopt, true, "always_approve"},
                        {"auto", true, "auto"},
                        {std::nullopt, false, "ask"}};
  for (const auto& c : cases) {
    AppSettings s = load_settings();
    s.permissionPolicy = "ask";
    ASSERT_TRUE(save_settings(s));
    AgentConfigEditPatch p;
    p.permission_mode = c.mode;
    p.yolo = c.yolo;
    p.memory_enabled = true;
    auto v = patch_agent_config_edit(p);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(load_settings().permissionPolicy, c.policy) << c.policy;
    EXPECT_TRUE(load_settings().experimentalMemory);
    EXPECT_EQ(v->memory_enabled, true);
  }
  EXPECT_NE(read_file(agent_home_config_path()).find("permission_mode = \"auto\""), std::string::npos);
}

TEST_F(HomeTest, SharedModeFromSettingsRefusesEvenAnEmptyPatch) {
  AppSettings s = load_settings();
  // Spaces and a capital still mean shared mode; the view below reports it as "shared".
  s.sessionDataMode = " Shared ";
  ASSERT_TRUE(save_settings(s));
  auto r = patch_agent_config_edit(AgentConfigEditPatch{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kSharedModeEditRefusal);
  // The refusal comes before anything is written, so no file appears.
  EXPECT_FALSE(fs::exists(agent_home_config_path()));
  EXPECT_EQ(current_agent_config_edit_view().head.mode, "shared");
  EXPECT_FALSE(set_codebase_indexing(false));
}

}  // namespace
}  // namespace morvet
