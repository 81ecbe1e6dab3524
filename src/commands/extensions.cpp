// The extension switch commands (read the MCP and skill switches, change them, and bring changed MCP
// switches to the live session), and the inspection of a project through the agent CLI.
#include "agent_env/cli_run.hpp"
#include "commands/app_context.hpp"
#include "commands/args.hpp"
#include "commands/body.hpp"
#include "core/text_util.hpp"
#include "extensions/inspect_mcp.hpp"
#include "extensions/inspect_project.hpp"
#include "mcp/prefs.hpp"
#include "providers/model_catalog.hpp"
#include "session_manager/manager.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

// Reads and changes the on/off switches of MCP servers and skills, and inspects projects. A change
// edits the stored preferences, mostly through set_names inside update_extensions_prefs, and the
// reply is the full set of switches as saved, not just the changed ones. MCP changes end in
// pushed(), which also sends the servers to the sessions; skill changes stop at the save. The two
// inspection commands leave the switches alone.
Json prefs_json(const ExtensionsPrefs& p) {
  Json j = Json::object();
  j["mcp"] = Json::object();
  for (const auto& [k, v] : p.mcp) j["mcp"][k] = v;
  j["skills"] = Json::object();
  for (const auto& [k, v] : p.skills) j["skills"][k] = v;
  return j;
}

// Names are trimmed and blank ones skipped; a new name is added, a known one overwritten, and the
// others keep their value. With enabled true, {" a ", "", "a"} leaves the single entry a = true.
void set_names(std::map<std::string, bool>& map, const std::vector<std::string>& names, bool enabled) {
  for (const auto& name : names) {
    const std::string n(trim_unicode(name));
    if (!n.empty()) map[n] = enabled;
  }
}

// The push happens only after a successful save, so sessions are not told of a change that was not
// stored. Without a session manager the saved switches are still the reply.
Result<Json> pushed(AppContext& app, const Result<ExtensionsPrefs>& saved) {
  if (!saved) return fail(saved.error());
  if (app.sessions) app.sessions->push_mcp_servers_to_sessions(app.events);
  return prefs_json(*saved);
}

}  // namespace

void bind_extensions_commands(CommandBodies& b) {
  b.bind("extensions_get", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    return prefs_json(load_extensions_prefs());
  });
  b.bind("extensions_set_skill", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    // One name is wrapped in a list so that it gets the same trimming and blank check as the bulk
    // command.
    const std::vector<std::string> names{a.at("name").get<std::string>()};
    const bool enabled = a.at("enabled").get<bool>();
    auto saved = update_extensions_prefs([&](ExtensionsPrefs& p) { set_names(p.skills, names, enabled); });
    if (!saved) return fail(saved.error());
    return prefs_json(*saved);
  });
  b.bind("extensions_enable_all_skills", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    const auto names = a.at("names").get<std::vector<std::string>>();
    auto saved = update_extensions_prefs([&](ExtensionsPrefs& p) { set_names(p.skills, names, true); });
    if (!saved) return fail(saved.error());
    return prefs_json(*saved);
  });
  b.bind("extensions_set_mcp", [](AppContext& app, const Json& a, const Invocation&) -> Result<Json> {
    return pushed(app, set_mcp_enabled(a.at("name").get<std::string>(), a.at("enabled").get<bool>()));
  });
  b.bind("extensions_enable_all_mcp", [](AppContext& app, const Json& a, const Invocation&) -> Result<Json> {
    const auto names = a.at("names").get<std::vector<std::string>>();
    auto saved = update_extensions_prefs([&](ExtensionsPrefs& p) { set_names(p.mcp, names, true); });
    // Goes before the push and takes every saved MCP switch, not just the names sent. Its result
    // is dropped, so a failed sync does not fail the command.
    if (saved) (void)sync_mcp_enabled_to_config(load_settings().sessionDataMode, saved->mcp);
    return pushed(app, saved);
  });
  b.bind("project_inspect", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    const std::optional<std::string> project = args::opt_str(a, "projectPath");
    InspectRunOutcome run = run_cli_inspect(project);
    const ModelCatalog catalog = model_catalog_list();
    std::vector<std::string> ids;
    for (const auto& m : catalog.models) ids.push_back(m.id);
    // The run's error text travels with the document into the inspection instead of failing the
    // command here.
    return Json(build_project_inspection(run.document, project, run.error_text,
                                         model_hint_seeds(catalog.default_model_id, ids)));
  });
  b.bind("inspect_mcp", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    return Json(inspect_project_mcp(args::opt_str(a, "projectPath")));
  });
}

}  // namespace morvet
