// The agent-home configuration editors with the settings they read and mirror.
#pragma once
#include "agent_config/config_views.hpp"
#include "core/result.hpp"

namespace morvet {

// The views for the session data mode in the settings.
CodebaseIndexingView current_codebase_indexing_view();
PrivacyConfigView current_privacy_config_view();
AgentConfigEditView current_agent_config_edit_view();

Result<CodebaseIndexingView> set_codebase_indexing(std::optional<bool> enabled);
Result<PrivacyConfigView> set_privacy_config(const PrivacyValues& values);

// Writes the patch, then mirrors the permission mode (or yolo) and two switches into the settings; a
// failed settings save is only logged. Gives the re-read view.
Result<AgentConfigEditView> patch_agent_config_edit(const AgentConfigEditPatch& patch);

}  // namespace morvet
