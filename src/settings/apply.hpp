// Applying a submitted settings record: normalising, comparing with the stored one, saving, and the
// effects of each changed group in their fixed order.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "stores/settings.hpp"

namespace morvet {

struct AppServices;

// One flag per watched group of fields.
struct SettingsChangeSet {
  bool session_data_mode = false, memory = false, web_search = false, official_aux = false, ask_user = false;
  bool disallowed_tools = false, allowed_tools = false, todo_gate = false, plan = false, leader = false;
  bool subagents = false, subagent_wt_snap = false, auto_wake = false, workflows = false, two_pass = false;
  bool preferred_agent = false, agent_profile = false, agents_json = false, turn_limit = false;
  bool background_wait = false, sandbox = false, compaction = false, server_address = false;
  bool schedules_launch_agent = false, key_storage = false, login_item = false, ledger_retention = false;
  // Any group whose change needs the live agent restarted with new start-up options.
  bool needs_spawn() const;
};

// The comparison copies: tool lists normalised, lower-cased and sorted.
bool same_tool_lists(const std::vector<std::string>& a, const std::vector<std::string>& b);

uint32_t normalize_todo_gate_max(uint32_t v);
uint32_t normalize_background_wait_timeout(uint32_t v);
uint32_t normalize_ledger_retention(uint32_t v);

// Normalises in place; the error is the agents JSON's validation error.
Status normalize_submitted_settings(AppSettings& s);
SettingsChangeSet compute_settings_change_set(const AppSettings& before, const AppSettings& after);

// What a change sets in motion, behind one interface so the order of the effects can be observed.
class SettingsEffects {
 public:
  virtual ~SettingsEffects() = default;
  virtual void sync_conjure_block_hook(std::string_view session_data_mode) = 0;
  virtual Status install_schedules_launch_agent() = 0;
  virtual Status uninstall_schedules_launch_agent() = 0;
  virtual Status select_api_key_storage(bool use_keychain) = 0;
  virtual Status set_launch_at_login(bool enabled) = 0;
  virtual void refresh_path_scope_roots() = 0;
  virtual void recycle_all_agents(const std::string& reason) = 0;
  // `what` is one of "memory", "subagents", "todo_gate", "subagent_wt_snap", "auto_wake", "workflows",
  // "two_pass_compaction"; the values come from `s`.
  virtual Status sync_agent(std::string_view what, const AppSettings& s) = 0;
  virtual void soft_respawn_live_sessions(const std::string& reason) = 0;
  virtual void apply_permission_policy(const std::string& submitted_policy) = 0;
  virtual Status refresh_tray_menu() = 0;
  virtual Status build_app_menu() = 0;
  virtual void prune_audit_ledger(uint32_t retention_days) = 0;
};

class SessionManager;
// The policy a settings change applies to the live session: its own session- or project-level policy
// when it has one, so a change elsewhere never replaces that with the global one; else the submitted one.
std::string policy_to_apply(SessionManager* m, const std::string& submitted);

// The effects on the real system: the agent home, the session manager of `app`, the shell and menus.
std::unique_ptr<SettingsEffects> make_live_settings_effects(AppServices& app);

// Normalise, compare, save, apply. Answers the normalised record as saved, or the error text.
Result<AppSettings> apply_settings_change(SettingsEffects& effects, AppSettings submitted);

}  // namespace morvet
