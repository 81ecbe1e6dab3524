// Mirrors the permission policy in force into the agent home: [ui] of config.toml and .claude/settings.json.
#include "agent_config/prefs.hpp"

#include <fmt/format.h>

#include "agent_config/agent_home_config.hpp"
#include "agent_config/permission_policy.hpp"
#include "core/json.hpp"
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
  // Through the one edit cycle of the agent's files: never renamed over while another program writes it.
  // The document replaces the file whole, and a file that holds it already is not written again.
  return edit_agent_config_file_if(
      claude_dir / "settings.json",
      [&](const std::string& now) { return now == text ? std::nullopt : std::optional<std::string>(text); }, "");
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
