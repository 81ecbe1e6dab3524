// Every module's command bodies, bound in one place.
#include "commands/bindings.hpp"

#include "acp/probe.hpp"
#include "commands/cli_install_cmds.hpp"
#include "commands/cli_sessions_cmds.hpp"
#include "commands/cli_setup.hpp"
#include "commands/files_cmds.hpp"
#include "commands/git_cmds.hpp"
#include "commands/providers_cmds.hpp"
#include "commands/session_p1.hpp"
#include "commands/session_p2.hpp"
#include "commands/session_p3.hpp"
#include "commands/session_rewind_title.hpp"
#include "commands/session_settings_cmds.hpp"
#include "commands/settings_cmds.hpp"
#include "commands/settings_fs.hpp"
#include "commands/terminal.hpp"

namespace morvet {

void bind_store_commands(CommandBodies& bodies);
void bind_auto_review_commands(CommandBodies& bodies);
void bind_audit_ledger_commands(CommandBodies& bodies);
void bind_process_budget_commands(CommandBodies& bodies);
void bind_permission_rules_commands(CommandBodies& bodies);
void bind_account_commands(CommandBodies& bodies);
void bind_agent_config_commands(CommandBodies& bodies);
void bind_mcp_commands(CommandBodies& bodies);
void bind_extensions_commands(CommandBodies& bodies);
void bind_extensions_p2_commands(CommandBodies& bodies);
void bind_agent_files_commands(CommandBodies& bodies);
void bind_memory_commands(CommandBodies& bodies);
void bind_hooks_setup_p1_commands(CommandBodies& bodies);
void bind_hooks_setup_p2_commands(CommandBodies& bodies);
void bind_marketplace_commands(CommandBodies& bodies);
void bind_headless_creative_commands(CommandBodies& bodies);
void bind_editors_media_commands(CommandBodies& bodies);
void bind_mcp_oauth_commands(CommandBodies& bodies);
void bind_skills_commands(CommandBodies& bodies);
void bind_worktree_agents_commands(CommandBodies& bodies);
void bind_mirror_commands(CommandBodies& bodies);

void bind_all_commands(CommandBodies& bodies) {
  bind_app_commands(bodies);
  bind_mirror_commands(bodies);
  bind_store_commands(bodies);
  bind_acp_probe_commands(bodies);
  bind_session_commands(bodies);
  bind_project_commands(bodies);
  bind_session_p3_commands(bodies);
  bind_session_rewind_title_commands(bodies);
  bind_session_settings_commands(bodies);
  bind_cli_sessions_commands(bodies);
  bind_cli_setup_commands(bodies);
  bind_cli_install_commands(bodies);
  bind_settings_fs_commands(bodies);
  bind_settings_commands(bodies);
  bind_providers_commands(bodies);
  bind_auto_review_commands(bodies);
  bind_audit_ledger_commands(bodies);
  bind_process_budget_commands(bodies);
  bind_permission_rules_commands(bodies);
  bind_account_commands(bodies);
  bind_agent_config_commands(bodies);
  bind_agent_files_commands(bodies);
  bind_memory_commands(bodies);
  bind_terminal_commands(bodies);
  bind_side_browser_commands(bodies);
  bind_git_commands(bodies);
  bind_mcp_commands(bodies);
  bind_mcp_oauth_commands(bodies);
  bind_skills_commands(bodies);
  bind_extensions_commands(bodies);
  bind_extensions_p2_commands(bodies);
  bind_files_commands(bodies);
  bind_hooks_setup_p1_commands(bodies);
  bind_hooks_setup_p2_commands(bodies);
  bind_marketplace_commands(bodies);
  bind_headless_creative_commands(bodies);
  bind_editors_media_commands(bodies);
  bind_worktree_agents_commands(bodies);
}

}  // namespace morvet
