// The agent-home configuration editors with the settings they read and mirror.
#include "agent_setup/config_edit.hpp"

#include "core/logging.hpp"
#include "stores/settings.hpp"

namespace morvet {

// Reads and changes the agent's configuration under the session data mode kept in the settings.
// The plain getters and setters load the settings afresh on each call and hand that mode on.
// patch_agent_config_edit also touches the settings: it writes the agent's configuration first,
// then uses mirror_edit to bring the app's own copy of the same switches into line.
CodebaseIndexingView current_codebase_indexing_view() {
  return load_codebase_indexing_view(load_settings().sessionDataMode);
}

PrivacyConfigView current_privacy_config_view() { return load_privacy_config_view(load_settings().sessionDataMode); }

AgentConfigEditView current_agent_config_edit_view() {
  return build_agent_config_edit_view(load_settings().sessionDataMode);
}

Result<CodebaseIndexingView> set_codebase_indexing(std::optional<bool> enabled) {
  return patch_codebase_indexing_config(load_settings().sessionDataMode, enabled);
}

Result<PrivacyConfigView> set_privacy_config(const PrivacyValues& values) {
  return patch_privacy_config(load_settings().sessionDataMode, values);
}

namespace {

// The settings changes a patch implies; false when nothing differs.
bool mirror_edit(AppSettings& s, const AgentConfigEditPatch& p, const std::optional<std::string>& mode) {
  bool changed = false;
  auto set_policy = [&](const std::string& policy) {
    if (s.permissionPolicy != policy) {
      s.permissionPolicy = policy;
      changed = true;
    }
  };
  // A mode given back by the write decides the policy and yolo is then ignored; yolo set to false
  // or left out changes no policy.
  if (mode) set_policy(permission_mode_to_policy(*mode));
  else if (p.yolo == true) set_policy("always_approve");
  if (p.subagents_enabled && *p.subagents_enabled != s.subagentsEnabled) {
    s.subagentsEnabled = *p.subagents_enabled;
    changed = true;
  }
  if (p.memory_enabled && *p.memory_enabled != s.experimentalMemory) {
    s.experimentalMemory = *p.memory_enabled;
    changed = true;
  }
  return changed;
}

}  // namespace

Result<AgentConfigEditView> patch_agent_config_edit(const AgentConfigEditPatch& patch) {
  AppSettings loaded = load_settings();
  auto mode = write_agent_config_edit(loaded.sessionDataMode, patch);
  if (!mode) return fail(mode.error());
  // This first pass edits only the loaded copy, to learn whether anything differs; when nothing
  // does, no save is made.
  if (!patch.empty() && mirror_edit(loaded, patch, *mode)) {
    // Under the settings lock, against the record as it stands now, so a concurrent change survives.
    auto saved = update_settings([&](AppSettings& s) -> Status {
      (void)mirror_edit(s, patch, *mode);
      return {};
    });
    if (!saved) log::warn("morvet_gui_lib::agent_config_edit", "agent_config_edit: mirror settings failed: {}", saved.error());
  }
  // Uses the mode read at the start, so the view describes the configuration just written even if
  // the setting has changed meanwhile.
  return build_agent_config_edit_view(loaded.sessionDataMode);
}

}  // namespace morvet
