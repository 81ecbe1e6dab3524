// Commands of the doctor view: the report, the network probe, the CLI's session exports, the streaming
// output probes, the diagnostic bundles, saving exported bytes, the set-up imports and the reset.
#include "commands/app_context.hpp"
#include "commands/args.hpp"
#include "commands/body.hpp"
#include "core/text_util.hpp"
#include "doctor/app_reset.hpp"
#include "doctor/bytes_save.hpp"
#include "doctor/cli_export.hpp"
#include "doctor/config_import.hpp"
#include "doctor/network_probe.hpp"
#include "doctor/report.hpp"
#include "doctor/session_bundle.hpp"
#include "doctor/streaming_acp_probe.hpp"
#include "doctor/streaming_probe.hpp"
#include "doctor/support_bundle.hpp"
#include "session_manager/manager.hpp"

namespace morvet {

namespace {

// The trimmed session id, or the command's error.
Result<std::string> export_session_id(const Json& args) {
  // Blank counts as empty: " abc " gives "abc", while "   " fails just as a missing key does. id
  // has to own its text, because the string that value() returns is a temporary gone after this
  // statement.
  std::string id(trim_unicode(args.value("sessionId", "")));
  if (id.empty()) return fail("session id is empty");
  return id;
}

// The agent-side session id of a session that has a process right now.
std::optional<std::string> live_agent_session_id(AppContext& app, const std::string& session_id) {
  // No live id is not an error. Without a session manager, a process description or a usable id
  // the result is nullopt, and the callers still export with the id they were given.
  if (!app.sessions) return std::nullopt;
  const auto runtime = app.sessions->describe_session_process(session_id);
  // The order matters: the optional is tested before it is read, and contains() comes before the
  // lookup, because operator[] on a const Json must not be used with a key that is absent.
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
    // A failed probe becomes the command's error; the result may be read only after this check.
    auto r = run_network_probe();
    if (!r) return fail(r.error());
    return Json(*r);
  });
  b.bind("session_trace_export", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    auto id = export_session_id(args);
    if (!id) return fail(id.error());
    // An absent localOnly counts as true, so only an explicit false lifts the limit. The agent id
    // is looked up at this moment and may be nullopt.
    return export_session_trace(app.shell.get(), *id, live_agent_session_id(app, *id),
                                args::opt_bool(args, "localOnly").value_or(true));
  });
  b.bind("session_cli_export", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    auto id = export_session_id(args);
    if (!id) return fail(id.error());
    return export_session_markdown(*id, live_agent_session_id(app, *id));
  });
  b.bind("probe_streaming_acp_ndjson", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    // Missing arguments are passed on as empty optionals; this body picks no defaults for them.
    return run_acp_ndjson_probe(args::opt_str(args, "prompt"), args::opt_str(args, "manualPath"),
                                args::opt_str(args, "cwd"));
  });
  b.bind("export_session_bundle", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    auto id = export_session_id(args);
    if (!id) return fail(id.error());
    // Stays empty when there is no session manager. The bundle takes the whole process
    // description, not just the agent id that the two exports above pull out of it.
    std::optional<Json> runtime;
    if (app.sessions) runtime = app.sessions->describe_session_process(*id);
    return export_session_bundle(app.shell.get(), *id, runtime);
  });
  b.bind("export_support_bundle", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    return export_support_bundle(app.shell.get(), args::opt_str(args, "doctorJson"),
                                 args::opt_str(args, "stallTimelineJson"));
  });
  b.bind("export_bytes_save", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    // The braces fill the fields by position, so this order has to follow the struct's
    // declaration. The extensions start as nullopt and are set below only when given.
    ExportBytesRequest req{args::str_ref(args, "bytesBase64"), args::str_ref(args, "defaultName"),
                           args::opt_str(args, "dialogTitle"), args::opt_str(args, "filterName"), std::nullopt};
    if (auto e = args::opt_any(args, "extensions")) req.extensions = e->get<std::vector<std::string>>();
    return export_bytes_save(app.shell.get(), req);
  });
  b.bind("import_vantis_config", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    return import_vantis_config();
  });
  b.bind("import_zivo_cli_config", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    return import_zivo_cli_config();
  });
  b.bind("reset_app_data", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    // An absent keepSecrets counts as true, so secrets go only on an explicit false. The callback
    // lends the reset the step that stops the sessions.
    return reset_app_data(args::opt_bool(args, "keepSecrets").value_or(true), [&app] {
      if (!app.sessions) return;
      (void)app.sessions->disconnect(app.events);
      // Runs whatever disconnect returned, as that result is dropped on purpose by the cast to
      // void.
      app.sessions->recycle_all_agents(app.events, "reset_app_data");
    });
  });
  b.bind("streaming_messages_json_probe", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return to_json(run_streaming_json_probe(args::opt_bool(args, "includePartial").value_or(false)));
  });
}

}  // namespace morvet
