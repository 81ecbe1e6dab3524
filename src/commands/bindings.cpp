// Every module's command bodies, bound in one place.
#include "commands/bindings.hpp"

#include "commands/app.hpp"
#include "commands/cli_install.hpp"
#include "commands/cli_sessions.hpp"
#include "commands/cli_setup.hpp"
#include "commands/file_viewer.hpp"
#include "commands/files.hpp"
#include "commands/git_changes.hpp"
#include "commands/probes.hpp"
#include "commands/projects.hpp"
#include "commands/providers.hpp"
#include "commands/session_media.hpp"
#include "commands/session_meta.hpp"
#include "commands/session_rewind_title.hpp"
#include "commands/session_settings.hpp"
#include "commands/sessions.hpp"
#include "commands/settings.hpp"
#include "commands/side_browser.hpp"
#include "commands/terminal.hpp"

namespace morvet {

// Fills one CommandBodies object by passing it through every feature module's binder in turn. The
// functions declared here are called further down without a header of their own, so each signature
// must match its definition or the link fails; the other binders come in through the included
// headers. Each binder stores its command bodies by name in the shared object, where
// CommandBodies::find later looks them up. Nothing is returned, and a binder has no way to report
// a failure through its result.
void bind_store_commands(CommandBodies& bodies);
void bind_auto_review_commands(CommandBodies& bodies);
void bind_audit_ledger_commands(CommandBodies& bodies);
void bind_process_budget_commands(CommandBodies& bodies);
void bind_permission_rules_commands(CommandBodies& bodies);
void bind_account_commands(CommandBodies& bodies);
void bind_agent_config_commands(CommandBodies& bodies);
void bind_mcp_commands(CommandBodies& bodies);
void bind_extensions_commands(CommandBodies& bodies);
void bind_plugins_commands(CommandBodies& bodies);
void bind_agent_files_commands(CommandBodies& bodies);
void bind_memory_commands(CommandBodies& bodies);
void bind_hooks_commands(CommandBodies& bodies);
void bind_rule_files_commands(CommandBodies& bodies);
void bind_managed_setup_commands(CommandBodies& bodies);
void bind_voice_commands(CommandBodies& bodies);
void bind_marketplace_commands(CommandBodies& bodies);
void bind_creative_commands(CommandBodies& bodies);
void bind_editors_commands(CommandBodies& bodies);
void bind_media_preview_commands(CommandBodies& bodies);
void bind_mcp_oauth_commands(CommandBodies& bodies);
void bind_skills_commands(CommandBodies& bodies);
void bind_worktree_agents_commands(CommandBodies& bodies);
void bind_mirror_commands(CommandBodies& bodies);
void bind_automation_commands(CommandBodies& bodies);
void bind_agent_server_commands(CommandBodies& bodies);
void bind_doctor_commands(CommandBodies& bodies);
void bind_remote_im_commands(CommandBodies& bodies);
void bind_migration_commands(CommandBodies& bodies);
void bind_device_link_commands(CommandBodies& bodies);

// CommandBodies::bind assigns into a map, so when two binders use the same name the later call
// here silently replaces the earlier body, and size() does not grow. Keep names unique across
// modules; the order of calls then makes no difference to what ends up in the map. A raw body
// lives in a second map, so binding one under the same name does not replace the value body.
void bind_all_commands(CommandBodies& bodies) {
  bind_app_commands(bodies);
  bind_mirror_commands(bodies);
  bind_store_commands(bodies);
  bind_probe_commands(bodies);
  bind_session_commands(bodies);
  bind_project_commands(bodies);
  bind_session_meta_commands(bodies);
  bind_session_media_commands(bodies);
  bind_session_rewind_title_commands(bodies);
  bind_session_settings_commands(bodies);
  bind_cli_sessions_commands(bodies);
  bind_cli_setup_commands(bodies);
  // As an example of the path, this call stores "app_check_update" and its neighbours; from then
  // on find("app_check_update") returns a pointer to that body, where before it returned nullptr.
  bind_cli_install_commands(bodies);
  bind_file_viewer_commands(bodies);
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
  bind_plugins_commands(bodies);
  bind_files_commands(bodies);
  bind_hooks_commands(bodies);
  bind_rule_files_commands(bodies);
  bind_managed_setup_commands(bodies);
  bind_voice_commands(bodies);
  bind_marketplace_commands(bodies);
  bind_creative_commands(bodies);
  bind_editors_commands(bodies);
  bind_media_preview_commands(bodies);
  bind_worktree_agents_commands(bodies);
  bind_automation_commands(bodies);
  bind_agent_server_commands(bodies);
  bind_doctor_commands(bodies);
  bind_remote_im_commands(bodies);
  bind_migration_commands(bodies);
  // A new module needs both a declaration, here or in an included header, and a call in this list.
  // With the declaration alone the program still builds, but find returns nullptr for the module's
  // names.
  bind_device_link_commands(bodies);
}

}  // namespace morvet
