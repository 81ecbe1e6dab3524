// The schedules keep-alive agent: its helper files (golden texts), launchctl and systemctl through
// fakes on PATH, the settings switch, the three commands, and the model list command.
#include <gtest/gtest.h>
#include <unistd.h>

#include "commands/app_context.hpp"
#include "commands/bindings.hpp"
#include "commands/settings.hpp"
#include "core/text_util.hpp"
#include "platform/background_agents.hpp"
#include "settings/apply.hpp"
#include "settings/schedules_launch_agent.hpp"
#include "stores/settings.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {
using namespace morvet::test;

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

std::string golden(const char* name) {
  return read_file(fs::path(MORVET_TEST_SOURCE_DIR) / "tests" / "settings" / "data" / name);
}

class LaunchAgentTest : public HomeTest {
 protected:
  // Logs its arguments; the subcommands matching `fails` exit 5 with "nope" on standard error.
  void fake(const char* program, const std::string& fails = "none") {
    home_.add_program(program, "echo \"$@\" >> '" + calls_path().string() + "'\ncase \"$1 $2\" in " + fails +
                                   ") echo nope >&2; exit 5;; esac\nexit 0\n");
  }
  fs::path calls_path() const { return home_.root() / "calls.log"; }
  std::string calls() const { return fs::exists(calls_path()) ? read_file(calls_path()) : std::string(); }
  fs::path helper() const { return schedules_helper_dir(); }
  std::string app() const { return path_text(*app_launch_path()); }

  LaunchdAgents launchd_;
  SystemdUserAgents systemd_;
  ScopedEnv xdg_config_{"XDG_CONFIG_HOME", std::nullopt};
};

TEST_F(LaunchAgentTest, TheHelperFolderHoldsTheFourGeneratedFiles) {
  ScopedEnv odd_home("MORVET_GUI_HOME", (home_.root() / "a&b<c>").string());
  auto dir = write_schedules_helpers();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, home_.root() / "a&b<c>" / "helpers" / "schedules-launch-agent");
  const std::string quoted = shell_single_quote(app());
  EXPECT_EQ(read_file(helper() / "fire-due-schedules.sh"), replace_all(golden("fire-due-schedules-exec.sh"), "{app}", quoted));
  const std::string keep_alive = read_file(helper() / "open-zivo-for-schedules.sh");
  EXPECT_NE(keep_alive.find("set -euo pipefail\nexport ZIVO_START_IN_TRAY=1\nexec " + quoted + " --start-in-tray\n"),
            std::string::npos) << keep_alive;
  EXPECT_EQ(mode_bits(helper() / "fire-due-schedules.sh"), 0755u);
  EXPECT_EQ(mode_bits(helper() / "open-zivo-for-schedules.sh"), 0755u);
  const std::string escaped = path_text(home_.root()) + "/a&amp;b&lt;c&gt;/helpers/schedules-launch-agent";
  EXPECT_EQ(read_file(helper() / "com.morvet.gui.schedules-keepalive.plist"),
            replace_all(replace_all(golden("keepalive.plist"), "{scriptPath}", escaped + "/open-zivo-for-schedules.sh"),
                        "{logPath}", escaped + "/launchd.log"));
  EXPECT_EQ(read_file(helper() / "LIMITS.txt"),
            replace_all(replace_all(golden("LIMITS.txt"), "{appPath}", app()), "{helperDir}", path_text(*dir)));
}

TEST_F(LaunchAgentTest, ABundleIsOpenedAndApostrophesAreQuoted) {
  const fs::path exe = "/Applications/Bob's Tools/Morvet GUI.APP/Contents/macos/morvet-gui";
  const fs::path bundle = app_launch_path_of(exe);
  EXPECT_EQ(bundle, "/Applications/Bob's Tools/Morvet GUI.APP");
  EXPECT_EQ(app_launch_path_of("/usr/bin/morvet-gui"), "/usr/bin/morvet-gui");
  const std::string quoted = "'/Applications/Bob'\\''s Tools/Morvet GUI.APP'";
  EXPECT_EQ(shell_single_quote(path_text(bundle)), quoted);
  const auto scripts = schedules_scripts_for(bundle);
  EXPECT_EQ(scripts.keep_alive, replace_all(golden("keepalive-bundle.sh"), "{app}", quoted));
  EXPECT_TRUE(ends_with(scripts.one_shot, "fi\nopen -a " + quoted + " --args --fire-due-schedules\n"));
}

TEST_F(LaunchAgentTest, InstallUnloadsTheOldCopyThenFallsBackToLoad) {
  fake("launchctl", "bootstrap*|bootout*");
  auto status = install_schedules_launch_agent(launchd_);
  ASSERT_TRUE(status) << status.error();
  const fs::path plist = home_.home() / "Library" / "LaunchAgents" / "com.morvet.gui.schedules-keepalive.plist";
  EXPECT_EQ(read_file(plist), read_file(helper() / "com.morvet.gui.schedules-keepalive.plist"));
  const std::string domain = fmt::format("gui/{}", ::getuid());
  EXPECT_EQ(calls(), fmt::format("bootout {}/com.morvet.gui.schedules-keepalive\nunload -w {}\nbootstrap {} {}\nload -w {}\n",
                                 domain, plist.string(), domain, plist.string(), plist.string()));
  EXPECT_EQ(serialize_schedules_agent_status(*status).dump(),
            Json({{"supported", true}, {"enabled", true}, {"helperDir", helper().string()},
                  {"installedPlist", plist.string()}, {"installed", true}, {"appPath", app()},
                  {"honesty", "Not a headless daemon. The LaunchAgent only starts the full Morvet GUI (login / crash "
                              "restart). Schedules tick inside the app process, including tray-only. A normal quit "
                              "pauses schedules until the app is reopened."}})
                .dump());
  EXPECT_FALSE(fs::exists(plist.string() + ".lock")) << "no store lock lands among the LaunchAgents";

  auto off = uninstall_schedules_launch_agent(launchd_);
  EXPECT_FALSE(off.installed);
  EXPECT_FALSE(fs::exists(plist));
  EXPECT_TRUE(fs::exists(helper() / "LIMITS.txt")) << "the helper folder stays";
}

TEST_F(LaunchAgentTest, InstallFailureNamesBothAttempts) {
  fake("launchctl", "*");
  auto st = install_schedules_launch_agent(launchd_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "launchctl bootstrap/load failed: nope / nope");
  fs::remove(home_.bin() / "launchctl");
  EXPECT_EQ(install_schedules_launch_agent(launchd_).error(), "launchctl bootstrap: No such file or directory");
  EXPECT_FALSE(uninstall_schedules_launch_agent(launchd_).installed) << "uninstall never fails";
}

TEST_F(LaunchAgentTest, OnLinuxTheSwitchInstallsAUserServiceAndStaysOn) {
  fake("systemctl");
  AppContext app;
  auto effects = make_live_settings_effects(app);
  AppSettings s = load_settings();
  s.schedulesLaunchAgent = true;
  auto saved = apply_settings_change(*effects, s);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(load_settings().schedulesLaunchAgent) << "not rolled back";
  const fs::path unit = home_.home() / ".config" / "systemd" / "user" / "com.morvet.gui.schedules-keepalive.service";
  const std::string text = read_file(unit);
  EXPECT_NE(text.find("ExecStart=\"/bin/bash\" \"" + (helper() / "open-zivo-for-schedules.sh").string() + "\"\n"),
            std::string::npos) << text;
  EXPECT_NE(text.find("\nRestart=on-failure\nRestartSec=30\n"), std::string::npos) << text;
  EXPECT_NE(text.find("StandardOutput=append:" + (helper() / "launchd.log").string() + "\n"), std::string::npos);
  EXPECT_NE(calls().find("--user enable --now com.morvet.gui.schedules-keepalive.service\n"), std::string::npos) << calls();

  fake("systemctl", "'--user enable'");
  auto refused = install_schedules_launch_agent(systemd_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "systemctl enable failed: nope");
}

class SchedulesCommandsTest : public LaunchAgentTest {
 protected:
  SchedulesCommandsTest() { bind_all_commands(bodies_); }
  Result<Json> call(const std::string& name, const Json& args = Json::object()) {
    return (*bodies_.find(name))(app_, args, Invocation{});
  }
  CommandBodies bodies_;
  AppContext app_;
};

TEST_F(SchedulesCommandsTest, StatusFollowsThePlistAndTheSetting) {
  auto off = call("schedules_launch_agent_set_enabled", {{"enabled", false}});
  ASSERT_TRUE(off) << off.error();
  EXPECT_FALSE((*off)["installed"].get<bool>());
  EXPECT_FALSE((*off)["enabled"].get<bool>());
  EXPECT_TRUE((*off)["helperDir"].is_null());

  fake("systemctl");
  auto on = call("schedules_launch_agent_set_enabled", {{"enabled", true}});
  ASSERT_TRUE(on) << on.error();
  EXPECT_TRUE((*on)["enabled"].get<bool>());
  EXPECT_TRUE(load_settings().schedulesLaunchAgent);
  fs::remove((*on)["installedPlist"].get<std::string>());
  EXPECT_FALSE((*call("schedules_launch_agent_status"))["enabled"].get<bool>()) << "the setting alone is not enough";
}

TEST_F(SchedulesCommandsTest, RevealWritesTheHelpersFirst) {
  fake("xdg-open");
  auto r = call("schedules_launch_agent_reveal_helper");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json(helper().string()));
  for (const char* f : {"open-zivo-for-schedules.sh", "fire-due-schedules.sh", "com.morvet.gui.schedules-keepalive.plist",
                        "LIMITS.txt"})
    EXPECT_TRUE(fs::is_regular_file(helper() / f)) << f;
}

TEST_F(LaunchAgentTest, ModelListWithoutCacheHasOneDefault) {
  CommandBodies b;
  bind_settings_commands(b);
  AppContext app;
  auto r = (*b.find("models_list_available"))(app, Json::object(), Invocation{});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["defaultModelId"], "morvet-2.1");
  EXPECT_TRUE((*r)["origin"].is_null());
  int defaults = 0;
  for (const auto& m : (*r)["models"]) {
    if (m["isDefault"] == true) {
      ++defaults;
      EXPECT_EQ(m["id"], "morvet-2.1");
    }
    if (m.contains("reasoningEfforts")) {
      EXPECT_FALSE(m["reasoningEfforts"].empty());
    }
  }
  EXPECT_EQ(defaults, 1);
  EXPECT_EQ((*r)["models"].size(), 7u);
}

}  // namespace
}  // namespace morvet
