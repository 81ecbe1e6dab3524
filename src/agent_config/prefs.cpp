// Mirrors the permission policy in force into the agent home: [ui] of config.toml and .claude/settings.json.
#include "agent_config/prefs.hpp"

#include <fmt/format.h>

#include "agent_config/agent_home_config.hpp"
#include "agent_config/permission_policy.hpp"
#include "core/json.hpp"
#include "core/json_text_edit.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"

namespace morvet {

AgentPermissionMode agent_permission_mode_for(std::string_view policy_text) {
  switch (parse_permission_policy(policy_text)) {
    case PermissionPolicy::Auto: return {"auto", false, "auto"};
    case PermissionPolicy::DontAsk: return {"dontAsk", false, "dontAsk"};
    case PermissionPolicy::AcceptEdits: return {"acceptEdits", false, "acceptEdits"};
    case PermissionPolicy::AlwaysApprove: return {"always-approve", true, "bypassPermissions"};
    default: return {"default", false, "default"};
  }
}

SyncedKeys agent_prefs_keys(const AgentPermissionMode& m) {
  const std::string yolo = m.yolo ? "true" : "false";
  return {{{"ui", "permission_mode", std::string(m.permission_mode), true, true}, {"ui", "yolo", yolo, false, true}},
          "morvet_gui_lib::agent_prefs",
          fmt::format("agent_prefs: synced permission_mode={} yolo={}", m.permission_mode, yolo)};
}

Status write_agent_claude_settings(const AgentPermissionMode& m) {
  const fs::path claude_dir = app_home_dir() / "agent-home" / ".claude";
  std::error_code ec;
  fs::create_directories(claude_dir, ec);
  const std::string text = Json{{"permissions", {{"defaultMode", std::string(m.default_mode)}}}}.dump(2);
  // The app's own document, replaced whole through the one edit cycle of the agent's files (never
  // renamed over while another program writes it). A link leads to the user's own settings (their
  // hooks, env, allowed tools): only the app's key is set in them, every other byte kept.
  return write_agent_owned_file(
      claude_dir / "settings.json", [&](const std::string&) { return std::optional<std::string>(text); },
      [&](const std::string& users) -> Result<std::optional<std::string>> {
        auto out = set_json_text_string(users, {"permissions", "defaultMode"}, m.default_mode);
        if (!out)
          return fail(fmt::format("{}; permissions.defaultMode \"{}\" is not set in it", out.error(), m.default_mode));
        return std::optional<std::string>(std::move(*out));
      });
}

Status sync_agent_prefs(std::string_view session_data_mode, std::string_view policy_text,
                        const std::vector<SyncedKeys>& also) {
  if (is_shared_session_mode(session_data_mode)) return {};
  const AgentPermissionMode m = agent_permission_mode_for(policy_text);
  std::vector<SyncedKeys> syncs{agent_prefs_keys(m)};
  syncs.insert(syncs.end(), also.begin(), also.end());
  if (auto st = sync_agent_config_switches(session_data_mode, syncs, ""); !st) return st;
  return write_agent_claude_settings(m);
}

}  // namespace morvet
