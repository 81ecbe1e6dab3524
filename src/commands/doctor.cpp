// Commands of the doctor view: the report, the network probe, the CLI's session exports and the
// streaming output probes.
#include "commands/args.hpp"
#include "commands/body.hpp"
#include "core/text_util.hpp"
#include "doctor/cli_export.hpp"
#include "doctor/network_probe.hpp"
#include "doctor/report.hpp"
#include "doctor/streaming_acp_probe.hpp"
#include "doctor/streaming_probe.hpp"
#include "session_manager/app_context.hpp"
#include "session_manager/manager.hpp"

namespace morvet {

namespace {

// The trimmed session id, or the command's error.
Result<std::string> export_session_id(const Json& args) {
  std::string id(trim_unicode(args.value("sessionId", "")));
  if (id.empty()) return fail("session id is empty");
  return id;
}

// The agent-side session id of a session that has a process right now.
std::optional<std::string> live_agent_session_id(AppContext& app, const std::string& session_id) {
  if (!app.sessions) return std::nullopt;
  const auto runtime = app.sessions->describe_session_process(session_id);
  if (!runtime || !runtime->contains("agentSessionId") || !(*runtime)["agentSessionId"].is_string()) return std::nullopt;
  std::string sid(trim_unicode((*runtime)["agentSessionId"].get<std::string>()));
  if (sid.empty()) return std::nullopt;
  return sid;
}

}  // namespace

void bind_doctor_commands(CommandBodies& b) {
  b.bind("doctor_report", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    return Json(build_doctor_report());
  });
  b.bind("network_probe", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    auto r = run_network_probe();
    if (!r) return fail(r.error());
    return Json(*r);
  });
  b.bind("session_trace_export", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    auto id = export_session_id(args);
    if (!id) return fail(id.error());
    return export_session_trace(app.shell.get(), *id, live_agent_session_id(app, *id),
                                args::opt_bool(args, "localOnly").value_or(true));
  });
  b.bind("session_cli_export", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    auto id = export_session_id(args);
    if (!id) return fail(id.error());
    return export_session_markdown(*id, live_agent_session_id(app, *id));
  });
  b.bind("probe_streaming_acp_ndjson", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return run_acp_ndjson_probe(args::opt_str(args, "prompt"), args::opt_str(args, "manualPath"),
                                args::opt_str(args, "cwd"));
  });
  b.bind("streaming_messages_json_probe", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return to_json(run_streaming_json_probe(args::opt_bool(args, "includePartial").value_or(false)));
  });
}

}  // namespace morvet
