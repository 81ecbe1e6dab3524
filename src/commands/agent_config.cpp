// Commands of the agent-home configuration editors: codebase indexing, privacy and the agent configuration.
#include "agent_setup/config_edit.hpp"
#include "commands/app_context.hpp"
#include "commands/args.hpp"
#include "commands/body.hpp"
#include "session_manager/manager.hpp"

namespace morvet {

void bind_agent_config_commands(CommandBodies& b) {
  b.bind("codebase_indexing_get", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    return to_json(current_codebase_indexing_view());
  });
  b.bind("codebase_indexing_set", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    auto view = set_codebase_indexing(args::opt_bool(args, "enabled"));
    if (!view) return fail(view.error());
    if (app.sessions) app.sessions->soft_respawn_live_sessions(app.events, "codebase_indexing");
    return to_json(*view);
  });
  b.bind("privacy_config_get", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    return to_json(current_privacy_config_view());
  });
  b.bind("privacy_config_set", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    PrivacyValues v{args::opt_bool(args, "telemetry"), args::opt_bool(args, "traceUpload"),
                    args::opt_bool(args, "mixpanelEnabled"), args::opt_bool(args, "disableCodebaseUpload"),
                    args::opt_bool(args, "disableWorkspaceTeleport")};
    auto view = set_privacy_config(v);
    if (!view) return fail(view.error());
    if (app.sessions) app.sessions->soft_respawn_live_sessions(app.events, "privacy_config");
    return to_json(*view);
  });
  b.bind("agent_config_edit_get", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    return to_json(current_agent_config_edit_view());
  });
  b.bind("agent_config_edit_set", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    AgentConfigEditPatch p;
    p.permission_mode = args::opt_str(args, "permissionMode");
    p.yolo = args::opt_bool(args, "yolo");
    p.subagents_enabled = args::opt_bool(args, "subagentsEnabled");
    p.memory_enabled = args::opt_bool(args, "memoryEnabled");
    p.workflows_enabled = args::opt_bool(args, "workflowsEnabled");
    p.auto_wake_enabled = args::opt_bool(args, "autoWakeEnabled");
    p.two_pass_compaction_enabled = args::opt_bool(args, "twoPassCompactionEnabled");
    p.lsp_tools_enabled = args::opt_bool(args, "lspToolsEnabled");
    p.codebase_indexing = args::opt_bool(args, "codebaseIndexing");
    p.remote_fetch = args::opt_bool(args, "remoteFetch");
    auto view = patch_agent_config_edit(p);
    if (!view) return fail(view.error());
    if (app.sessions) app.sessions->soft_respawn_live_sessions(app.events, "agent_config_edit");
    return to_json(*view);
  });
}

}  // namespace morvet
