// The always-on daemon's background agent: the property list and the systemd unit (golden files),
// and the launchctl and systemctl sequences through fakes on PATH.
#include <gtest/gtest.h>
#include <unistd.h>

#include "automations/daemon_agent.hpp"
#include "core/text_util.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace test;

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: it would match at every position and the loop would
// not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// The golden files hold `{exe}` and `{logs}` where paths differ between machines. `logs` is
// inserted as given, so the caller passes it already escaped for the format.
std::string golden(const char* name, const std::string& logs) {
  std::string text = read_file(fs::path(MORVET_TEST_SOURCE_DIR) / "tests" / "automations" / "data" / name);
  return replace_all(replace_all(text, "{exe}", daemon_executable_path()), "{logs}", logs);
}

class DaemonAgentTest : public HomeTest {
 protected:
  // A fake service manager that logs its arguments and fails the subcommands named in `fails`
  // (exit 5 with `err` on standard error).
  void fake(const char* program, const std::string& fails = "none", const std::string& err = "refused") {
    // `fails` is a shell `case` pattern matched against the first two arguments, such as
    // `bootstrap*|load*`. The call is logged before that, so failed calls show up in `calls()`
    // too. `err` sits inside single quotes and must not contain one.
    home_.add_program(program, "echo \"$@\" >> '" + calls_path().string() + "'\ncase \"$1 $2\" in " + fails +
                                   ") printf '%s' '" + err + "' >&2; exit 5;; esac\nexit 0\n");
  }
  fs::path calls_path() const { return home_.root() / "calls.log"; }
  // No log means the program was never started, which reads as an empty string.
  std::string calls() const { return fs::exists(calls_path()) ? read_file(calls_path()) : std::string(); }
  std::string target() const { return fmt::format("gui/{}/com.morvet.gui.daemon", ::getuid()); }

  LaunchdAgents launchd_;
  SystemdUserAgents systemd_;
  // Unset so that the systemd unit goes under `.config` in the test home and not wherever the
  // developer's own variable points.
  ScopedEnv xdg_config_{"XDG_CONFIG_HOME", std::nullopt};
};

TEST_F(DaemonAgentTest, ThePropertyListEscapesItsPaths) {
  // The folder name holds the characters XML treats specially, to see them escaped in the plist.
  ScopedEnv odd_home("MORVET_GUI_HOME", (home_.root() / "a&b<c>\"d").string());
  fake("launchctl");
  ASSERT_TRUE(install_launch_agent(launchd_));
  // The double quote stays as it is, since it needs no escape in element text.
  const std::string logs = path_text(home_.root()) + "/a&amp;b&lt;c&gt;\"d/automations/logs";
  const std::string plist = read_file(always_on_plist_path(launchd_));
  EXPECT_EQ(plist, golden("daemon.plist", logs));
  EXPECT_EQ(text_lines(plist).size(), 18u);
  // The folder on disk carries the raw name; escaping applies only to the plist's text.
  EXPECT_TRUE(fs::is_directory(home_.root() / "a&b<c>\"d" / "automations" / "logs"));
  // Text that already looks like an entity is escaped again, so it reads back exactly as it was
  // given.
  EXPECT_EQ(plist_escape("&amp; <x> \"q\" 'a'", false), "&amp;amp; &lt;x&gt; \"q\" 'a'");
}

TEST_F(DaemonAgentTest, AFailedBootstrapFallsBackToLoadThenKickstarts) {
  fake("launchctl", "bootstrap*");
  auto status = install_launch_agent(launchd_);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->installed);
  const std::string plist = always_on_plist_path(launchd_).string();
  // The fallback names the plist file, while the final kickstart names the service target.
  EXPECT_EQ(calls(), fmt::format("bootstrap gui/{} {}\nload -w {}\nkickstart -k {}\n", ::getuid(), plist, plist, target()));
}

TEST_F(DaemonAgentTest, AFailedLoadReportsTheFirst240CharactersOfItsError) {
  // The error is trimmed first and cut afterwards: 240 of the 250 `e`s remain, with no leading
  // spaces and no `f`.
  fake("launchctl", "bootstrap*|load*", "  " + std::string(250, 'e') + std::string(50, 'f') + "  ");
  auto failed = install_launch_agent(launchd_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "launchctl could not start the agent: " + std::string(240, 'e'));
  EXPECT_TRUE(fs::is_regular_file(always_on_plist_path(launchd_))) << "the property list stays written";
  // After both ways of loading fail there is nothing to kickstart.
  EXPECT_EQ(calls().find("kickstart"), std::string::npos);

  // An empty error still gives the same sentence, with nothing after the colon.
  fake("launchctl", "bootstrap*|load*", "");
  EXPECT_EQ(install_launch_agent(launchd_).error(), "launchctl could not start the agent: ");
}

TEST_F(DaemonAgentTest, NoLaunchctlAtAllFailsWithTheSystemText) {
  // No fake is added here, so the failure is in starting the program, and the system's text comes
  // back without the launchctl sentence.
  auto failed = install_launch_agent(launchd_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No such file or directory");
}

TEST_F(DaemonAgentTest, UninstallUnloadsAndDeletesAndIsSafeToRepeat) {
  // Both unload commands fail, as they would for an agent that is not loaded, and the uninstall
  // must still remove the file and succeed.
  fake("launchctl", "bootout*|unload*");
  write_file(always_on_plist_path(launchd_), "<plist/>");
  auto status = uninstall_launch_agent(launchd_);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->state, "stopped");
  EXPECT_FALSE(fs::exists(always_on_plist_path(launchd_)));
  // `bootout` by target is tried first, and `unload` with the plist's path follows because it
  // failed.
  EXPECT_EQ(calls(), fmt::format("bootout {}\nunload -w {}\n", target(), always_on_plist_path(launchd_).string()));
  EXPECT_TRUE(uninstall_launch_agent(launchd_));
}

TEST_F(DaemonAgentTest, OnLinuxASystemdUserServiceRunsTheSameProgram) {
  fake("systemctl");
  auto status = install_launch_agent(systemd_);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->installed);
  EXPECT_EQ(status->platform, "linux");
  const fs::path unit = home_.home() / ".config" / "systemd" / "user" / "com.morvet.gui.daemon.service";
  EXPECT_EQ(always_on_plist_path(systemd_), unit);
  EXPECT_EQ(read_file(unit), golden("daemon.service", path_text(home_.app_home() / "automations" / "logs")));
  // The reload comes first so that systemd sees the new unit file. `enable --now` leaves a service
  // that is already running alone, so the restart is what puts a changed unit into effect.
  EXPECT_EQ(calls(), "--user daemon-reload\n--user enable --now com.morvet.gui.daemon.service\n"
                     "--user restart com.morvet.gui.daemon.service\n");
  ASSERT_TRUE(uninstall_launch_agent(systemd_));
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_NE(calls().find("--user disable --now com.morvet.gui.daemon.service\n"), std::string::npos);
}

TEST_F(DaemonAgentTest, UnitValuesCannotAddDirectives) {
  BackgroundAgentDefinition agent_def;
  agent_def.label = "x";
  // Spaces, quotes, a backslash, `%` and `$` each mean something to systemd in a command line.
  agent_def.program = {"/opt/a b/run", "say \"hi\" \\ 50% $HOME"};
  agent_def.stdout_log = "/logs/100%.log";
  agent_def.stderr_log = "/logs/e.log";
  auto text = systemd_.definition_text(agent_def);
  ASSERT_TRUE(text);
  // Each argument is quoted on its own, with quotes and backslashes escaped; `%` and `$` are
  // doubled so that systemd expands neither.
  EXPECT_NE(text->find("ExecStart=\"/opt/a b/run\" \"say \\\"hi\\\" \\\\ 50%% $$HOME\"\n"), std::string::npos) << *text;
  // A log path gets its `%` doubled but no quotes around it.
  EXPECT_NE(text->find("StandardOutput=append:/logs/100%%.log\n"), std::string::npos);
  // A line break would start a new directive, and a unit file has no way to carry one in this
  // path, so no text is produced at all.
  agent_def.stderr_log = "/logs/e.log\nExecStartPre=/bin/evil";
  EXPECT_FALSE(systemd_.definition_text(agent_def));
}

}  // namespace
}  // namespace morvet
