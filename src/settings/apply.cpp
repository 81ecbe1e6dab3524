// Applying a submitted settings record: normalising, comparing with the stored one, saving, and the
// effects of each changed group in their fixed order.
#include "settings/apply.hpp"

#include <algorithm>

#include "account/aux_services.hpp"
#include "account/conjure_hook.hpp"
#include "acp/launch.hpp"
#include "agent_config/auto_wake.hpp"
#include "agent_config/memory.hpp"
#include "agent_config/subagent_wt_snap.hpp"
#include "agent_config/subagents.hpp"
#include "agent_config/todo_gate.hpp"
#include "agent_config/two_pass_compaction.hpp"
#include "agent_config/workflows.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "desktop/menus.hpp"
#include "desktop/tray.hpp"
#include "permissions/tool_ledger.hpp"
#include "platform/shell.hpp"
#include "session_manager/app_services.hpp"
#include "session_manager/manager.hpp"
#include "session_manager/resolved_prefs.hpp"
#include "settings/schedules_launch_agent.hpp"
#include "stores/path_scope.hpp"
#include "stores/secrets.hpp"

namespace morvet {

namespace {

constexpr const char* kTarget = "morvet_gui_lib::commands::settings";

std::vector<std::string> comparison_copy(const std::vector<std::string>& list) {
  std::vector<std::string> out = normalize_tool_list(list);
  for (auto& e : out) {
    for (auto& c : e) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> server_address(const std::optional<std::string>& addr) {
  if (!addr) return std::nullopt;
  std::string t = trimmed(*addr);
  if (t.empty()) return std::nullopt;
  return t;
}

const char* background_wait_name(BackgroundWaitPolicy p) {
  switch (p) {
    case BackgroundWaitPolicy::NoWait: return "no_wait";
    case BackgroundWaitPolicy::Timed: return "timeout";
    case BackgroundWaitPolicy::Wait: break;
  }
  return "wait";
}

// Writes the normalised record with one field put back; the outcome is deliberately not checked.
template <class F>
void roll_back(AppSettings s, F AppSettings::*field, const AppSettings& before) {
  s.*field = before.*field;
  (void)save_settings(s);
}

}  // namespace

bool SettingsChangeSet::needs_spawn() const {
  return memory || subagents || todo_gate || subagent_wt_snap || auto_wake || workflows || two_pass || web_search ||
         official_aux || ask_user || disallowed_tools || allowed_tools || plan || leader || preferred_agent ||
         agent_profile || agents_json || turn_limit || background_wait || sandbox || compaction || server_address;
}

bool same_tool_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return comparison_copy(a) == comparison_copy(b);
}

uint32_t normalize_todo_gate_max(uint32_t v) { return v == 0 ? 3 : std::min<uint32_t>(v, 20); }
uint32_t normalize_background_wait_timeout(uint32_t v) { return v == 0 ? 1 : std::min<uint32_t>(v, 3600); }
uint32_t normalize_ledger_retention(uint32_t v) { return v == 7 || v == 30 || v == 90 ? v : 0; }

Status normalize_submitted_settings(AppSettings& s) {
  s.disallowedTools = normalize_tool_list(s.disallowedTools);
  s.allowedTools = normalize_tool_list(s.allowedTools);
  s.agentProfilePath = single_line_setting(s.agentProfilePath).value_or("");
  auto agents = validate_agents_json(s.agentsJson);
  if (!agents) return fail(agents.error());
  s.agentsJson = *agents;
  s.backgroundWaitPolicy = background_wait_name(parse_background_wait_policy(s.backgroundWaitPolicy));
  s.backgroundWaitTimeoutSec = normalize_background_wait_timeout(s.backgroundWaitTimeoutSec);
  s.compactionMode = normalize_compaction_mode(s.compactionMode);
  s.compactionDetail = normalize_compaction_detail(s.compactionDetail);
  s.auditLedgerRetentionDays = normalize_ledger_retention(s.auditLedgerRetentionDays);
  s.todoGateMaxFiresPerPrompt = normalize_todo_gate_max(s.todoGateMaxFiresPerPrompt);
  return {};
}

SettingsChangeSet compute_settings_change_set(const AppSettings& a, const AppSettings& b) {
  SettingsChangeSet c;
  c.session_data_mode = a.sessionDataMode != b.sessionDataMode;
  c.memory = a.experimentalMemory != b.experimentalMemory;
  c.web_search = a.disableWebSearch != b.disableWebSearch;
  c.official_aux = a.officialAuxInject != b.officialAuxInject || a.officialAuxWithUserMcp != b.officialAuxWithUserMcp;
  c.ask_user = a.noAskUser != b.noAskUser;
  c.disallowed_tools = !same_tool_lists(a.disallowedTools, b.disallowedTools);
  c.allowed_tools = !same_tool_lists(a.allowedTools, b.allowedTools);
  c.todo_gate = a.todoGateEnabled != b.todoGateEnabled ||
                normalize_todo_gate_max(a.todoGateMaxFiresPerPrompt) != normalize_todo_gate_max(b.todoGateMaxFiresPerPrompt);
  c.plan = a.planEnabled != b.planEnabled;
  c.leader = a.useLeader != b.useLeader;
  c.subagents = a.subagentsEnabled != b.subagentsEnabled;
  c.subagent_wt_snap = a.subagentWorktreeSnapshotEnabled != b.subagentWorktreeSnapshotEnabled;
  c.auto_wake = a.autoWakeEnabled != b.autoWakeEnabled;
  c.workflows = a.workflowsEnabled != b.workflowsEnabled;
  c.two_pass = a.twoPassCompactionEnabled != b.twoPassCompactionEnabled;
  c.preferred_agent = trimmed(a.preferredAgent) != trimmed(b.preferredAgent);
  c.agent_profile = trimmed(a.agentProfilePath) != trimmed(b.agentProfilePath);
  c.agents_json = trimmed(a.agentsJson) != trimmed(b.agentsJson);
  c.turn_limit = a.maxAgentTurns != b.maxAgentTurns;
  const auto wa = parse_background_wait_policy(a.backgroundWaitPolicy);
  const auto wb = parse_background_wait_policy(b.backgroundWaitPolicy);
  c.background_wait = wa != wb || (wa == BackgroundWaitPolicy::Timed &&
                                   normalize_background_wait_timeout(a.backgroundWaitTimeoutSec) !=
                                       normalize_background_wait_timeout(b.backgroundWaitTimeoutSec));
  c.sandbox = trimmed(a.sandboxProfile) != trimmed(b.sandboxProfile);
  c.compaction = normalize_compaction_mode(a.compactionMode) != normalize_compaction_mode(b.compactionMode) ||
                 normalize_compaction_detail(a.compactionDetail) != normalize_compaction_detail(b.compactionDetail);
  c.server_address = server_address(a.acpServerAddr) != server_address(b.acpServerAddr);
  c.schedules_launch_agent = a.schedulesLaunchAgent != b.schedulesLaunchAgent;
  c.key_storage = a.storeApiKeysInKeychain != b.storeApiKeysInKeychain;
  c.login_item = a.launchAtLogin != b.launchAtLogin;
  c.ledger_retention =
      normalize_ledger_retention(a.auditLedgerRetentionDays) != normalize_ledger_retention(b.auditLedgerRetentionDays);
  return c;
}

std::string policy_to_apply(SessionManager* m, const std::string& submitted) {
  if (!m) return submitted;
  const LiveSessionIds live = m->live_session_ids();
  if (!live.project_id && !live.session_id) return submitted;
  return resolve_composer_prefs(live.project_id, live.session_id).permissionPolicy;
}

Result<AppSettings> apply_settings_change(SettingsEffects& fx, AppSettings s) {
  const AppSettings before = load_settings();
  if (auto st = normalize_submitted_settings(s); !st) return fail(st.error());
  const SettingsChangeSet c = compute_settings_change_set(before, s);

  if (c.official_aux || c.session_data_mode) fx.sync_conjure_block_hook(s.sessionDataMode);
  // The reply and the effects see the record as stored: the proxy password masked.
  const std::optional<std::string> stored_password = load_proxy_password();
  if (auto st = stash_proxy_password(s); !st) return fail(st.error());
  if (auto st = save_settings(s); !st) {
    // settings.json still holds the old record: the password goes back to the one it names.
    if (auto undo = save_proxy_password(stored_password); !undo)
      log::warn(kTarget, "settings_set: proxy password not put back: {}", undo.error());
    return fail(st.error());
  }

  if (c.schedules_launch_agent) {
    auto st = s.schedulesLaunchAgent ? fx.install_schedules_launch_agent() : fx.uninstall_schedules_launch_agent();
    if (!st) {
      roll_back(s, &AppSettings::schedulesLaunchAgent, before);
      return fail(fmt::format("schedules LaunchAgent: {}", st.error()));
    }
  }
  if (c.key_storage) {
    if (auto st = fx.select_api_key_storage(s.storeApiKeysInKeychain); !st) {
      roll_back(s, &AppSettings::storeApiKeysInKeychain, before);
      return fail(st.error());
    }
  }
  if (c.login_item) {
    if (auto st = fx.set_launch_at_login(s.launchAtLogin); !st) {
      roll_back(s, &AppSettings::launchAtLogin, before);
      return fail(fmt::format("launch at login: {}", st.error()));
    }
  }

  if (c.session_data_mode) {
    fx.refresh_path_scope_roots();
    fx.recycle_all_agents("session_data_mode");
  }
  struct SyncStep {
    bool changed;
    const char* what;
  };
  const SyncStep syncs[] = {{c.memory, "memory"},
                            {c.subagents, "subagents"},
                            {c.todo_gate, "todo_gate"},
                            {c.subagent_wt_snap, "subagent_wt_snap"},
                            {c.auto_wake, "auto_wake"},
                            {c.workflows, "workflows"},
                            {c.two_pass, "two_pass_compaction"}};
  for (const auto& step : syncs) {
    if (!step.changed) continue;
    if (auto st = fx.sync_agent(step.what, s); !st) {
      log::warn(kTarget, "settings_set sync {} profile: {}", step.what, st.error());
    }
  }
  if (c.needs_spawn()) fx.soft_respawn_live_sessions("settings_spawn");
  fx.apply_permission_policy(s.permissionPolicy);
  if (auto st = fx.refresh_tray_menu(); !st) log::warn(kTarget, "settings_set tray refresh: {}", st.error());
  if (auto st = fx.build_app_menu(); !st) log::warn(kTarget, "settings_set app menu refresh: {}", st.error());
  if (c.ledger_retention) fx.prune_audit_ledger(s.auditLedgerRetentionDays);
  return s;
}

namespace {

class LiveSettingsEffects final : public SettingsEffects {
 public:
  explicit LiveSettingsEffects(AppServices& app) : app_(app) {}

  void sync_conjure_block_hook(std::string_view mode) override { (void)morvet::sync_conjure_block_hook(mode); }
  Status install_schedules_launch_agent() override {
    auto status = morvet::install_schedules_launch_agent();
    if (!status) return fail(status.error());
    return {};
  }
  Status uninstall_schedules_launch_agent() override {
    (void)morvet::uninstall_schedules_launch_agent();
    return {};
  }
  Status select_api_key_storage(bool use_keychain) override { return morvet::select_api_key_storage(use_keychain); }
  Status set_launch_at_login(bool enabled) override {
    if (!app_.shell) return fail("the application shell is not running");
    return enabled ? app_.shell->autostart_enable() : app_.shell->autostart_disable();
  }
  void refresh_path_scope_roots() override { morvet::refresh_path_scope_roots(); }
  void recycle_all_agents(const std::string& reason) override {
    if (app_.sessions) app_.sessions->recycle_all_agents(app_.events, reason);
  }
  Status sync_agent(std::string_view what, const AppSettings& s) override {
    const std::string_view mode = s.sessionDataMode;
    if (what == "memory") return sync_agent_memory(mode, s.experimentalMemory);
    if (what == "subagents") return sync_agent_subagents(mode, s.subagentsEnabled);
    if (what == "todo_gate") return sync_agent_todo_gate(mode, s.todoGateEnabled, s.todoGateMaxFiresPerPrompt);
    if (what == "subagent_wt_snap") return sync_agent_subagent_wt_snap(mode, s.subagentWorktreeSnapshotEnabled);
    if (what == "auto_wake") return sync_agent_auto_wake(mode, s.autoWakeEnabled);
    if (what == "workflows") return sync_agent_workflows(mode, s.workflowsEnabled);
    if (what == "two_pass_compaction") return sync_agent_two_pass_compaction(mode, s.twoPassCompactionEnabled);
    return fail(fmt::format("unknown agent setting {}", what));
  }
  void soft_respawn_live_sessions(const std::string& reason) override {
    if (app_.sessions) app_.sessions->soft_respawn_live_sessions(app_.events, reason);
  }
  void apply_permission_policy(const std::string& submitted) override {
    if (app_.sessions)
      app_.sessions->apply_permission_policy(app_.events, policy_to_apply(app_.sessions.get(), submitted));
  }
  Status refresh_tray_menu() override { return morvet::refresh_tray_menu(app_); }
  Status build_app_menu() override { return morvet::build_app_menu(app_); }
  void prune_audit_ledger(uint32_t days) override {
    if (auto r = prune_tool_ledger_now(days); !r) log::warn(kTarget, "settings prune: {}", r.error());
  }

 private:
  AppServices& app_;
};

}  // namespace

std::unique_ptr<SettingsEffects> make_live_settings_effects(AppServices& app) {
  return std::make_unique<LiveSettingsEffects>(app);
}

}  // namespace morvet
