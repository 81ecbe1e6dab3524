// Commands of managed setup (status, preview, install) and the agent CLI's MCP health check.
#include "extensions/managed_setup.hpp"
#include "commands/app_context.hpp"
#include "commands/args.hpp"
#include "commands/body.hpp"
#include "extensions/mcp_doctor.hpp"
#include "session_manager/manager.hpp"

namespace morvet {

void bind_managed_setup_commands(CommandBodies& b) {
  b.bind("managed_setup_status", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    return Json(probe_managed_setup());
  });
  b.bind("setup_preview", [](AppContext&, const Json&, const Invocation&) -> Result<Json> { return run_setup_preview(); });
  b.bind("setup_install", [](AppContext& app, const Json&, const Invocation&) -> Result<Json> {
    bool applied = false;
    Json out = run_setup_install(applied);
    // The new configuration reaches the agent only through a new process.
    if (applied && app.sessions) app.sessions->soft_respawn_after_settings(app.events);
    return out;
  });
  b.bind("mcp_doctor", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    return run_mcp_doctor(args::opt_nonblank(a, "name"));
  });
}

}  // namespace morvet
