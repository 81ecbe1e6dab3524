// The allowlisted views and patches of the agent home's config.toml: codebase indexing, privacy, agent configuration.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "agent_config/agent_home_config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

// The fields every configuration view begins with.
struct ConfigViewHead {
  std::string path;
  std::string zivo_home;
  std::string mode;  // "shared" or "independent"
  bool writable = false;
  bool file_exists = false;
};

// Writes the head's five keys ("path", "zivoHome", "mode", "writable", "fileExists") into `j`.
void put_config_view_head(Json& j, const ConfigViewHead& h);
// Writable exactly in the independent mode.
ConfigViewHead make_config_view_head(const fs::path& path, const fs::path& home, std::string_view mode_word,
                                     bool exists);

// The config.toml the agent of a session data mode reads: its path, the agent home, the mode word and the
// capped text (the application home is ensured first in the independent mode).
struct ModeConfigText {
  fs::path path;
  fs::path home;
  std::string word;
  CappedConfigText text;
};
ModeConfigText read_config_for_mode(std::string_view session_data_mode);

struct CodebaseIndexingView {
  ConfigViewHead head;
  std::string kind;  // "custom", "unset" or "bool"
  std::optional<bool> enabled;
  std::optional<std::string> custom_raw;
  bool effective_enabled = true;
  std::string redacted_preview;
};
Json to_json(const CodebaseIndexingView& v);

CodebaseIndexingView build_codebase_indexing_view(const fs::path& path, const fs::path& agent_home,
                                                  std::string_view mode_word, const std::string& text, bool exists);
// The view of the config the agent of this mode reads.
CodebaseIndexingView load_codebase_indexing_view(std::string_view session_data_mode);
// Sets [features].codebase_indexing; nothing written when `enabled` is absent.
Result<CodebaseIndexingView> patch_codebase_indexing_config(std::string_view session_data_mode,
                                                            std::optional<bool> enabled);

struct PrivacyValues {
  std::optional<bool> telemetry, trace_upload, mixpanel_enabled, disable_codebase_upload, disable_workspace_teleport;
};
struct PrivacyConfigView {
  ConfigViewHead head;
  PrivacyValues values;
  std::string redacted_preview;
};
Json to_json(const PrivacyConfigView& v);

PrivacyConfigView build_privacy_config_view(const fs::path& path, const fs::path& agent_home,
                                            std::string_view mode_word, const std::string& text, bool exists);
PrivacyConfigView load_privacy_config_view(std::string_view session_data_mode);
Result<PrivacyConfigView> patch_privacy_config(std::string_view session_data_mode, const PrivacyValues& set);

struct AgentConfigEditPatch {
  std::optional<std::string> permission_mode;
  std::optional<bool> yolo, subagents_enabled, memory_enabled, workflows_enabled, auto_wake_enabled,
      two_pass_compaction_enabled, lsp_tools_enabled, codebase_indexing, remote_fetch;
  bool empty() const;
};
struct AgentConfigEditView {
  ConfigViewHead head;
  std::optional<std::string> permission_mode;
  std::optional<bool> yolo, subagents_enabled, memory_enabled, workflows_enabled, auto_wake_enabled,
      two_pass_compaction_enabled, lsp_tools_enabled, codebase_indexing, remote_fetch;
  std::string redacted_preview;
};
Json to_json(const AgentConfigEditView& v);

// Always the agent-home config.toml, in both modes.
AgentConfigEditView build_agent_config_edit_view(std::string_view session_data_mode);
AgentConfigEditView build_agent_config_edit_view_from(std::string_view mode_word, const std::string& text,
                                                      bool exists);
// The canonical word ("default", "auto", "dontAsk", "acceptEdits", "always-approve") or the refusal.
Result<std::string> normalize_permission_mode(std::string_view text);
// The permissionPolicy setting for a permission mode; "ask" for a refused one.
std::string permission_mode_to_policy(std::string_view text);
// Writes the present fields (shared-mode refusal first, permission mode checked before any file work).
// Gives the canonical permission mode written, if any; the caller mirrors the settings.
Result<std::optional<std::string>> write_agent_config_edit(std::string_view session_data_mode,
                                                           const AgentConfigEditPatch& patch);

}  // namespace morvet
