// Commands of managed setup, the MCP doctor and the remembered last session.
#include "commands/args.hpp"
#include "commands/command.hpp"
#include "core/text_util.hpp"
#include "extensions/managed_setup.hpp"
#include "extensions/mcp_doctor.hpp"
#include "session_manager/app_context.hpp"
#include "session_manager/session_manager.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

// Trimmed; blank counts as no value.
std::optional<std::string> nonblank_trimmed_arg(const std::optional<std::string>& v) {
  // Takes the optional as it comes from args::opt_str, so callers need no check of their own.
  if (!v) return std::nullopt;
  std::string t(trim_unicode(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

// Registers the setup, doctor and last-session handlers. Of these, setup_install is the one that
// touches the running sessions.
void bind_hooks_setup_p2_commands(CommandBodies& b) {
  b.bind("managed_setup_status", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    return Json(probe_managed_setup());
  });
  b.bind("setup_preview", [](AppContext&, const Json&, const Invocation&) -> Result<Json> { return run_setup_preview(); });
  b.bind("setup_install", [](AppContext& app, const Json&, const Invocation&) -> Result<Json> {
    // Filled in by run_setup_install and false until then, so sessions are restarted only when the
    // install reports a change. The JSON is returned in both cases.
    bool applied = false;
    Json out = run_setup_install(applied);
    // The new configuration reaches the agent only through a new process.
    if (applied && app.sessions) soft_respawn_after_settings(*app.sessions, app.events);
    return out;
  });
  b.bind("mcp_doctor", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    // A blank name reaches the doctor as no name at all.
    return run_mcp_doctor(nonblank_trimmed_arg(args::opt_str(a, "name")));
  });
  b.bind("settings_remember_last_session", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    // A missing or blank id becomes no value, so a call without either id clears both remembered
    // ones.
    const auto session = nonblank_trimmed_arg(args::opt_str(a, "sessionId"));
    const auto project = nonblank_trimmed_arg(args::opt_str(a, "projectId"));
    const AppSettings current = load_settings();
    // Skips the write when nothing would change. Both ids must match: with s1 and p1 stored, a
    // request for s1 and p2 is still saved.
    if (current.lastSessionId == session && current.lastProjectId == project) return Json(nullptr);
    // The closure sets these two fields on the settings it is handed; the copy loaded above serves
    // for the comparison and is never written back.
    auto saved = update_settings([&](AppSettings& s) {
      s.lastSessionId = session;
      s.lastProjectId = project;
      return Status{};
    });
    if (!saved) return fail(saved.error());
    return Json(nullptr);
  });
}

}  // namespace morvet
