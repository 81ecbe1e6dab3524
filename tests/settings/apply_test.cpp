// Settings changes: normalisation, what counts as a change, and the order and rollback of the effects.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "session_manager/live_slot_seam.hpp"
#include "session_manager/manager.hpp"
#include "settings/apply.hpp"
#include "stores/sessions_index.hpp"
#include "stores/settings.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {
using namespace morvet::test;

// Records every effect as one line; failures are injected per effect name.
class RecordingEffects : public SettingsEffects {
 public:
  std::vector<std::string> calls;
  // Keys are the names given to result(), such as "login", "tray" or "sync memory". Installing and
  // uninstalling the launch agent share one key.
  std::map<std::string, std::string> failures;

  // Callers record their line before asking for the result, so a failing effect still shows up in
  // calls. Effects that return void cannot be made to fail.
  Status result(const std::string& name) {
    auto it = failures.find(name);
    if (it != failures.end()) return fail(it->second);
    return {};
  }
  void sync_conjure_block_hook(std::string_view mode) override { calls.push_back("conjure " + std::string(mode)); }
  Status install_schedules_launch_agent() override { calls.push_back("launch_agent install"); return result("launch_agent"); }
  Status uninstall_schedules_launch_agent() override { calls.push_back("launch_agent uninstall"); return result("launch_agent"); }
  Status select_api_key_storage(bool k) override { calls.push_back(fmt::format("key_storage {}", k)); return result("key_storage"); }
  Status set_launch_at_login(bool on) override { calls.push_back(fmt::format("login {}", on)); return result("login"); }
  void refresh_path_scope_roots() override { calls.push_back("path_scope"); }
  void recycle_all_agents(const std::string& reason) override { calls.push_back("recycle " + reason); }
  Status sync_agent(std::string_view what, const AppSettings& s) override {
    // The line includes the data mode of the record passed in, which shows whether a sync saw the
    // new settings or the old ones.
    calls.push_back(fmt::format("sync {} {}", what, s.sessionDataMode));
    return result("sync " + std::string(what));
  }
  void soft_respawn_live_sessions(const std::string& reason) override { calls.push_back("respawn " + reason); }
  void apply_permission_policy(const std::string& p) override { calls.push_back("policy " + p); }
  Status refresh_tray_menu() override { calls.push_back("tray"); return result("tray"); }
  Status build_app_menu() override { calls.push_back("menu"); return result("menu"); }
  void prune_audit_ledger(uint32_t days) override { calls.push_back(fmt::format("prune {}", days)); }
};

class SettingsApplyTest : public HomeTest {
 protected:
  // Reads from disk on each call. Tests edit this copy, so the fields they touch are the only
  // differences from what is stored.
  AppSettings stored() { return load_settings(); }
};

TEST_F(SettingsApplyTest, UnchangedRecordOnlySavesAppliesPolicyAndRefreshesMenus) {
  RecordingEffects fx;
  auto r = apply_settings_change(fx, stored());
  ASSERT_TRUE(r) << r.error();
  // These three effects run even when nothing differs. The exact list also proves that no sync,
  // recycle or respawn took place.
  EXPECT_EQ(fx.calls, (std::vector<std::string>{"policy ask", "tray", "menu"}));
}

TEST_F(SettingsApplyTest, DataModeAndMemoryRecycleThenSyncThenRespawn) {
  AppSettings s = stored();
  s.sessionDataMode = "shared";
  s.experimentalMemory = !s.experimentalMemory;
  RecordingEffects fx;
  ASSERT_TRUE(apply_settings_change(fx, s));
  // Order matters here: agents are recycled before the memory sync, the sync already sees
  // "shared", and the two changes together cause a single respawn.
  EXPECT_EQ(fx.calls, (std::vector<std::string>{"conjure shared", "path_scope", "recycle session_data_mode",
                                                "sync memory shared", "respawn settings_spawn", "policy ask", "tray",
                                                "menu"}));
  EXPECT_EQ(load_settings().sessionDataMode, "shared");
}

TEST_F(SettingsApplyTest, LoginItemFailureRollsBackOnlyThatFlagAndStops) {
  AppSettings s = stored();
  s.theme = "dark";
  s.launchAtLogin = true;
  s.planEnabled = !s.planEnabled;
  RecordingEffects fx;
  fx.failures["login"] = "no autostart folder";
  auto r = apply_settings_change(fx, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "launch at login: no autostart folder");
  // The failure ends the run at once: the policy, tray and menu steps, which even an unchanged
  // record gets, are missing.
  EXPECT_EQ(fx.calls, (std::vector<std::string>{"login true"}));
  // Reloading from disk shows that an error does not mean nothing was saved. The theme and plan
  // changes stay, and only the login flag goes back.
  const AppSettings now = load_settings();
  EXPECT_EQ(now.theme, "dark");
  EXPECT_EQ(now.planEnabled, s.planEnabled);
  EXPECT_FALSE(now.launchAtLogin);
}

TEST_F(SettingsApplyTest, LaunchAgentAndKeyStorageFailuresNameTheirStep) {
  {
    AppSettings s = stored();
    s.schedulesLaunchAgent = true;
    RecordingEffects fx;
    fx.failures["launch_agent"] = "install plist: denied";
    auto r = apply_settings_change(fx, s);
    ASSERT_FALSE(r);
    // The launch agent error gets a prefix naming its step, while the key storage error below is
    // passed through as it is.
    EXPECT_EQ(r.error(), "schedules LaunchAgent: install plist: denied");
    EXPECT_FALSE(load_settings().schedulesLaunchAgent);
  }
  {
    // The first block's flag was rolled back on disk, so this record differs only in key storage
    // and the launch agent step cannot fail again.
    AppSettings s = stored();
    s.storeApiKeysInKeychain = true;
    RecordingEffects fx;
    fx.failures["key_storage"] = "keychain unavailable";
    auto r = apply_settings_change(fx, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "keychain unavailable");
    EXPECT_FALSE(load_settings().storeApiKeysInKeychain);
  }
}

TEST_F(SettingsApplyTest, InvalidAgentsJsonLeavesTheFileUntouched) {
  AppSettings first = stored();
  first.theme = "light";
  // Saving first gives the file known bytes, so the comparison at the end covers the whole content
  // and not just the edited fields.
  ASSERT_TRUE(save_settings(first));
  const std::string before = read_file(settings_path());
  AppSettings s = first;
  s.theme = "dark";
  // This is well-formed JSON, but an array is refused. The check comes before the save and the
  // effects, so the valid theme change is dropped as well.
  s.agentsJson = "[1,2]";
  RecordingEffects fx;
  ASSERT_FALSE(apply_settings_change(fx, s));
  EXPECT_TRUE(fx.calls.empty());
  EXPECT_EQ(read_file(settings_path()), before);
}

TEST_F(SettingsApplyTest, NormalisesWhatIsSaved) {
  AppSettings s = stored();
  s.backgroundWaitTimeoutSec = 0;
  s.backgroundWaitPolicy = "No-Wait";
  s.auditLedgerRetentionDays = 14;
  s.todoGateMaxFiresPerPrompt = 50;
  RecordingEffects fx;
  auto r = apply_settings_change(fx, s);
  ASSERT_TRUE(r);
  // Zero is raised to the lower bound of one second; the upper bound, checked below, is 3600.
  EXPECT_EQ(r->backgroundWaitTimeoutSec, 1u);
  EXPECT_EQ(r->backgroundWaitPolicy, "no_wait");
  // A retention of 14 days is not kept but becomes 0.
  EXPECT_EQ(r->auditLedgerRetentionDays, 0u);
  EXPECT_EQ(r->todoGateMaxFiresPerPrompt, 20u);
  // The returned record equals the stored one, so a caller can go on with it without loading
  // again.
  EXPECT_EQ(load_settings(), *r);
  EXPECT_EQ(normalize_background_wait_timeout(5000), 3600u);
  // Zero stands for the default of 3 and is not merely raised to a minimum.
  EXPECT_EQ(normalize_todo_gate_max(0), 3u);
}

struct ChangeCase {
  const char* name;
  // Edits both sides, because some cases need a particular old value as well as a new one.
  std::function<void(AppSettings& before, AppSettings& after)> edit;
  bool respawn;
};

TEST_F(SettingsApplyTest, WhatCountsAsAChange) {
  // Values are compared by meaning, not by spelling. Read and Write equal write and READ, and a
  // gate of 0 equals 3 because zero normalises to it. The background timeout counts only under the
  // "timeout" policy: going from 10 to 20 seconds forces a respawn there and not under the default
  // policy.
  const ChangeCase cases[] = {
      {"tool order and case", [](AppSettings& a, AppSettings& b) { a.allowedTools = {"Read", "Write"}; b.allowedTools = {"write", "READ"}; }, false},
      {"tool added", [](AppSettings& a, AppSettings& b) { a.allowedTools = {"Read"}; b.allowedTools = {"Read", "Bash"}; }, true},
      {"blank server address", [](AppSettings&, AppSettings& b) { b.acpServerAddr = "  "; }, false},
      {"server address set", [](AppSettings&, AppSettings& b) { b.acpServerAddr = "127.0.0.1:9"; }, true},
      {"todo gate 0 to 3", [](AppSettings& a, AppSettings& b) { a.todoGateMaxFiresPerPrompt = 0; b.todoGateMaxFiresPerPrompt = 3; }, false},
      {"model, effort and mode only", [](AppSettings&, AppSettings& b) { b.modelId = "x"; b.effort = "low"; b.mode = "plan"; }, false},
      {"policy only", [](AppSettings&, AppSettings& b) { b.permissionPolicy = "auto"; }, false},
      {"preferred agent spaces", [](AppSettings& a, AppSettings& b) { a.preferredAgent = "x"; b.preferredAgent = " x "; }, false},
      {"turn limit", [](AppSettings&, AppSettings& b) { b.maxAgentTurns = 5; }, true},
      {"timeout under wait policy", [](AppSettings& a, AppSettings& b) { a.backgroundWaitTimeoutSec = 10; b.backgroundWaitTimeoutSec = 20; }, false},
      {"timeout under timed policy", [](AppSettings& a, AppSettings& b) { a.backgroundWaitPolicy = b.backgroundWaitPolicy = "timeout"; a.backgroundWaitTimeoutSec = 10; b.backgroundWaitTimeoutSec = 20; }, true},
  };
  for (const auto& c : cases) {
    // A fresh default pair for each case keeps one edit from leaking into the next.
    AppSettings a, b;
    c.edit(a, b);
    // All cases share this line, so the name is printed to tell which one failed.
    EXPECT_EQ(compute_settings_change_set(a, b).needs_spawn(), c.respawn) << c.name;
  }
}

TEST_F(SettingsApplyTest, PolicyChangeAppliesWithoutRespawnAndLedgerChangePrunes) {
  AppSettings first = stored();
  first.auditLedgerRetentionDays = 30;
  // The saved record is the old side of the comparison, so policy and retention are the two
  // changes that follow.
  ASSERT_TRUE(save_settings(first));
  AppSettings s = first;
  s.permissionPolicy = "auto";
  s.auditLedgerRetentionDays = 14;
  RecordingEffects fx;
  ASSERT_TRUE(apply_settings_change(fx, s));
  // Pruning comes last and receives the normalised 0, not the 14 that was asked for. There is no
  // respawn line, since neither change needs one.
  EXPECT_EQ(fx.calls, (std::vector<std::string>{"policy auto", "tray", "menu", "prune 0"}));
}

TEST_F(SettingsApplyTest, EffectFailuresAfterTheSaveAreOnlyLogged) {
  AppSettings s = stored();
  s.subagentsEnabled = !s.subagentsEnabled;
  s.workflowsEnabled = !s.workflowsEnabled;
  RecordingEffects fx;
  fx.failures["sync subagents"] = "disk full";
  fx.failures["tray"] = "no tray";
  // The capture has to exist before the call, or the messages would be missed.
  LogCapture logs;
  ASSERT_TRUE(apply_settings_change(fx, s));
  // The failed subagents sync stops neither the workflows sync nor the respawn, and the menu is
  // still built after the tray fails. The caller gets success, so the log is where these failures
  // appear.
  EXPECT_EQ(fx.calls, (std::vector<std::string>{"sync subagents independent", "sync workflows independent",
                                                "respawn settings_spawn", "policy ask", "tray", "menu"}));
  EXPECT_TRUE(logs.contains("settings_set sync subagents profile: disk full"));
  EXPECT_TRUE(logs.contains("settings_set tray refresh: no tray"));
}

}  // namespace
}  // namespace morvet

namespace morvet {
namespace {

TEST_F(SettingsApplyTest, LiveSessionKeepsItsOwnPolicy) {
  AppSettings s = stored();
  s.permissionPolicy = "auto";
  ASSERT_TRUE(save_settings(s));
  SessionMeta meta;
  meta.id = "s1";
  meta.permissionPolicy = "deny";
  ASSERT_TRUE(upsert_session_meta(meta));
  SessionManager m;
  // With no live session the policy passed in comes back unchanged.
  EXPECT_EQ(policy_to_apply(&m, "auto"), "auto");
  SessionEntry e;
  e.session_id = "s1";
  e.meta = meta;
  // The entry is moved into the live slot, so e must not be read after this.
  LiveSlotSeam::with(m, [&](std::optional<SessionEntry>& live) { live = std::move(e); });
  // The live session's "deny" now wins over both the argument and the saved setting, which are
  // "auto".
  EXPECT_EQ(policy_to_apply(&m, "auto"), "deny");
}

}  // namespace
}  // namespace morvet
