// The schedules LaunchAgent through a launchctl on PATH, and the model list command.
#include <gtest/gtest.h>

#include "session_manager/app_context.hpp"
#include "commands/settings.hpp"
#include "settings/schedules_launch_agent.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {
using namespace morvet::test;

// Drives install and uninstall of the schedules LaunchAgent against a scripted launchctl, then
// reads back the plist, the script's call log and the error text. The last test needs no
// launchctl: it binds the settings commands and calls the models_list_available body directly.
class LaunchAgentTest : public HomeTest {};

TEST_F(LaunchAgentTest, InstallFallsBackToLoadAndUninstallRemovesThePlist) {
  const auto log = home_.root() / "launchctl.log";
  // The arguments are logged before the case refuses bootstrap and bootout with exit 5, so refused
  // calls reach the log too and success has to come from load and unload.
  home_.add_program("launchctl", "echo \"$@\" >> '" + log.string() +
                                     "'\ncase \"$1\" in bootstrap|bootout) echo refused >&2; exit 5;; esac\nexit 0\n");
  ASSERT_TRUE(install_schedules_launch_agent());
  const auto plist = schedules_launch_agent_plist_path();
  EXPECT_NE(read_file(plist).find("<string>com.morvet.gui.schedules-keepalive</string>"), std::string::npos);
  ASSERT_TRUE(uninstall_schedules_launch_agent());
  EXPECT_FALSE(std::filesystem::exists(plist));
  const std::string calls = read_file(log);
  EXPECT_NE(calls.find("load -w " + plist.string()), std::string::npos) << calls;
  EXPECT_NE(calls.find("unload -w " + plist.string()), std::string::npos) << calls;
}

TEST_F(LaunchAgentTest, InstallFailureNamesBothAttempts) {
  home_.add_program("launchctl", "echo nope >&2\nexit 3\n");
  auto st = install_schedules_launch_agent();
  ASSERT_FALSE(st);
  // Both attempts run the same script, so its stderr shows twice, bootstrap's first and then
  // load's.
  EXPECT_EQ(st.error(), "launchctl bootstrap/load failed: nope / nope");
}

TEST_F(LaunchAgentTest, ModelListWithoutCacheHasOneDefault) {
  CommandBodies b;
  bind_settings_commands(b);
  AppContext app;
  auto r = (*b.find("models_list_available"))(app, Json::object(), Invocation{});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["defaultModelId"], "morvet-2.1");
  EXPECT_TRUE((*r)["origin"].is_null());
  // Counted over the whole list, so a second default fails the test as surely as none.
  int defaults = 0;
  for (const auto& m : (*r)["models"]) {
    if (m["isDefault"] == true) {
      ++defaults;
      EXPECT_EQ(m["id"], "morvet-2.1");
    }
    if (m.contains("reasoningEfforts")) EXPECT_FALSE(m["reasoningEfforts"].empty());
  }
  EXPECT_EQ(defaults, 1);
  EXPECT_EQ((*r)["models"].size(), 7u);
}

}  // namespace
}  // namespace morvet
