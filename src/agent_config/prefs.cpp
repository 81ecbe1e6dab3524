// Mirrors the permission policy in force into the agent home: [ui] of config.toml and .claude/settings.json.
#include "agent_config/prefs.hpp"

#include "agent_config/agent_home_config.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "agent_config/permission_policy.hpp"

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

Status sync_agent_prefs(std::string_view session_data_mode, std::string_view policy_text) {
  if (is_shared_session_mode(session_data_mode)) return {};
  (void)ensure_app_home();
  const fs::path path = agent_home_config_path();
  const AgentPermissionMode m = agent_permission_mode_for(policy_text);
  const char* yolo = m.yolo ? "true" : "false";
  auto st = edit_agent_config_file(path, [&](const std::string& text) {
    return upsert_toml_ui_key(upsert_toml_ui_key(text, "permission_mode", m.permission_mode, true), "yolo", yolo,
                              false);
  });
  if (!st) return st;
  const fs::path claude_dir = app_home_dir() / "agent-home" / ".claude";
  std::error_code ec;
  fs::create_directories(claude_dir, ec);
  const Json doc = {{"permissions", {{"defaultMode", std::string(m.default_mode)}}}};
  if (auto w = replace_file_keeping_mode(claude_dir / "settings.json", doc.dump(2)); !w) return w;
  log::info("morvet_gui_lib::agent_prefs", "agent_prefs: synced permission_mode={} yolo={} \u2192 {}",
            m.permission_mode, yolo, path.string());
  return {};
}

}  // namespace morvet
