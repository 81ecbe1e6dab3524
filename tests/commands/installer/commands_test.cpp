// The installer and update-check commands: the manual install object, and how cli_install_latest
// picks its flag and remembers the checksum outcome.
#include <gtest/gtest.h>

#include "commands/app_context.hpp"
#include "commands/cli_install.hpp"
#include "mirror/host.hpp"
#include "platform/event_emitter.hpp"
#include "remote_im/state.hpp"
#include "session_manager/manager.hpp"
#include "stores/settings.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_home.hpp"
#include "voice/host.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

// Checks the installer and updater commands without downloading anything. The flag and checksum
// test passes its own install function to run_cli_install_latest and compares the stored settings
// before and after. The last test gives the context idle managed objects and follows
// prepare_for_app_update through log lines and events. That command remembers across calls that it
// has run, so the flag behind it has to be reset around the test.
class CliInstallCommandsTest : public HomeTest {
 protected:
  CliInstallCommandsTest() { bind_cli_install_commands(bodies_); }
  // Loads the settings before saving, so that only these two fields change. The helper must return
  // void because ASSERT_TRUE leaves the function with a plain return.
  void set_settings(bool allow, std::optional<bool> last) {
    auto s = load_settings();
    s.allowUnverifiedCliInstall = allow;
    s.lastCliChecksumVerified = last;
    ASSERT_TRUE(save_settings(s).has_value());
  }
  CommandBodies bodies_;
  AppContext app_;
};

TEST_F(CliInstallCommandsTest, AllAreBound) {
  for (const char* name : {"cli_install_commands", "cli_install_latest", "app_check_update", "cli_update_install",
                           "cli_update_check", "is_auto_update_supported", "is_updater_plugin_enabled",
                           "updater_status", "prepare_for_app_update"}) {
    EXPECT_NE(bodies_.find(name), nullptr) << name;
  }
}

TEST_F(CliInstallCommandsTest, InstallCommandsObject) {
  auto r = (*bodies_.find("cli_install_commands"))(app_, Json::object(), Invocation{});
  ASSERT_TRUE(r.has_value());
  const Json& j = *r;
  // The four keys are primary, shell, docsUrl and mirrors, each checked below.
  ASSERT_EQ(j.size(), 4u);
  const std::string primary = j["primary"];
  EXPECT_TRUE(primary.starts_with("curl -fsSL https://")) << primary;
  EXPECT_TRUE(primary.ends_with("/cli/install.sh | bash")) << primary;
  EXPECT_EQ(j["shell"], "bash");
  EXPECT_TRUE(j["docsUrl"].get<std::string>().ends_with("/docs/build/overview"));
  EXPECT_EQ(j["mirrors"], Json(default_cli_mirrors()));
  // The manual line and the docs live on the same host as the first mirror.
  EXPECT_TRUE(primary.find(j["mirrors"][0].get<std::string>() + "/install.sh") != std::string::npos);
}

TEST_F(CliInstallCommandsTest, FlagChoiceAndRememberedChecksum) {
  // One row: the argument and stored values going in, the result the install function returns, and
  // the flag and stored checksum expected afterwards.
  struct Case {
    std::string name;
    Json args;
    bool setting_allow;
    std::optional<bool> stored_before;
    Result<CliInstallResult> outcome;
    bool want_flag;
    std::optional<bool> stored_after;
  };
  CliInstallResult verified;
  verified.message = "Morvet installed";
  verified.checksumVerified = true;
  CliInstallResult without = verified;
  // A reset value means that the install succeeded with no checksum outcome to report, which
  // differs from false.
  without.checksumVerified.reset();
  // An absent or null argument falls back to the setting, while an explicit true beats a setting
  // of false. On success the stored outcome is replaced even by nothing, so true becomes empty in
  // the fourth row; on failure the earlier false stays.
  const std::vector<Case> cases = {
      {"absent: setting decides", Json::object(), true, std::nullopt, verified, true, true},
      {"null: setting decides", Json{{"allowUnverified", nullptr}}, false, std::nullopt, verified, false, true},
      {"argument wins", Json{{"allowUnverified", true}}, false, std::nullopt, verified, true, true},
      {"no outcome clears", Json::object(), false, true, without, false, std::nullopt},
      {"failure leaves it", Json::object(), false, false, fail("download boom"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_settings(c.setting_allow, c.stored_before);
    // Starts empty so that an install function that was never called cannot pass for one called
    // with false.
    std::optional<bool> flag_seen;
    // Stands in for the real installer: it records the flag it was given and returns the row's
    // result.
    auto r = run_cli_install_latest(app_, c.args, [&](AppContext&, bool allow) {
      flag_seen = allow;
      return c.outcome;
    });
    EXPECT_EQ(flag_seen, c.want_flag);
    const auto after = load_settings();
    EXPECT_EQ(after.lastCliChecksumVerified, c.stored_after);
    EXPECT_EQ(after.allowUnverifiedCliInstall, c.setting_allow);  // nothing else changes
    // A successful result is returned as its JSON form, and a failure passes its message on
    // unchanged.
    if (c.outcome) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, Json(*c.outcome));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), "download boom");
    }
  }
}

TEST_F(CliInstallCommandsTest, FixedUpdaterAnswers) {
  auto call = [&](const char* name) { return (*bodies_.find(name))(app_, Json::object(), Invocation{}); };
  EXPECT_EQ(call("is_auto_update_supported"), Result<Json>(Json(true)));
  EXPECT_EQ(call("is_updater_plugin_enabled"), Result<Json>(Json(false)));
  EXPECT_EQ((*call("updater_status"))["channel"], "cdn_manual");
}

// The real managed objects, idle: every stop runs once, and only once.
TEST_F(CliInstallCommandsTest, PrepareForAppUpdateStopsEverythingOnce) {
  // The flag is shared by the whole process, so it is cleared here against earlier tests and again
  // at the end for later ones.
  reset_app_update_preparation();
  auto prepare = [&] { return (*bodies_.find("prepare_for_app_update"))(app_, Json::object(), Invocation{}); };
  auto events = std::make_shared<RecordingEmitter>();
  app_.events = events;
  app_.sessions = std::make_shared<SessionManager>();
  app_.mirror = std::make_shared<MirrorHost>(MirrorHostOptions{});
  // remote_im is the one managed object still unset, so the first call must name that field in its
  // error.
  app_.voice = std::make_shared<VoiceHost>();

  // A missing managed object fails before any step, and the one-time flag stays unset.
  auto r = prepare();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "state not managed for field `remoteIm` on command `prepare_for_app_update`");

  app_.remote_im = std::make_shared<RemoteImState>(BridgePersistedConfig{});
  // The switch is turned on first; otherwise finding it off afterwards would prove nothing.
  app_.remote_im->with_bridge([](BridgeState& b) { b.config.enabled = true; });
  // Capturing starts after the failed call, so the lines found below come from the later ones.
  LogCapture logs;
  // This call succeeds only because the failed one did not use up the single run.
  EXPECT_EQ(prepare(), Result<Json>(Json(nullptr)));
  EXPECT_TRUE(logs.contains("recycle_all_agents reason=app_update"));
  EXPECT_TRUE(logs.contains("mirror host stop (was not running)"));
  EXPECT_FALSE(events->named("voice://state").empty());
  // The bridge is stopped with its switch off, so nothing restarts it before the relaunch.
  app_.remote_im->with_bridge([](BridgeState& b) { EXPECT_FALSE(b.config.enabled); });

  // The second call also answers null, so the unchanged event count and the log line are what show
  // that no agent was recycled again.
  const size_t recycles = events->named("session://agents_recycled").size();
  EXPECT_EQ(prepare(), Result<Json>(Json(nullptr)));
  EXPECT_EQ(events->named("session://agents_recycled").size(), recycles);
  EXPECT_TRUE(logs.contains("prepare_for_app_update already completed"));
  reset_app_update_preparation();
}

}  // namespace
}  // namespace morvet
