// The MCP inspection of a project: the CLI's inspect report, or the configured servers.
#include "extensions/inspect_mcp.hpp"

#include "core/text_util.hpp"
#include "mcp/server_list.hpp"

namespace morvet {

namespace {

// Turns either the CLI's inspect report or the configured servers into rows with the same keys, so
// a reader of the JSON need not know the source. The inspection runs first, and the configuration
// is read only when it brought no document. Both sources share one row builder, which adds the
// enabled flag from the saved preferences. An error text is placed beside the servers, not instead
// of them, so fallback rows and an error can appear together.
SortedJson inspected_string(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? SortedJson(it->get<std::string>()) : SortedJson(nullptr);
}

SortedJson inspected_row(std::string name, SortedJson transport, SortedJson target, SortedJson vendor,
                         SortedJson compatibility, const ExtensionsPrefs& prefs) {
  // Looked up before the list below, where the name is moved away.
  const bool enabled = extension_enabled(prefs.mcp, name);
  return {{"compatibilityStatus", std::move(compatibility)},
          {"enabled", enabled},
          {"name", std::move(name)},
          {"target", std::move(target)},
          {"transport", std::move(transport)},
          {"vendor", std::move(vendor)}};
}

SortedJson rows_from_report(const Json& report, const ExtensionsPrefs& prefs) {
  SortedJson rows = SortedJson::array();
  auto list = report.find("mcpServers");
  // The second key is tried only when the first is absent; an "mcpServers" that is not an array
  // gives no rows and no second try.
  if (list == report.end()) list = report.find("mcp");
  if (list == report.end() || !list->is_array()) return rows;
  for (const Json& e : *list) {
    if (!e.is_object()) continue;
    auto n = e.find("name");
    if (n == e.end() || !n->is_string()) continue;
    const std::string_view name = trim_unicode(n->get_ref<const std::string&>());
    if (name.empty()) continue;
    // The presence of the first spelling decides, not its value: if it is there but null, the row
    // gets null even when the second spelling holds a string.
    SortedJson compatibility = e.contains("compatibilityStatus") ? inspected_string(e, "compatibilityStatus")
                                                                 : inspected_string(e, "compatibility_status");
    rows.push_back(inspected_row(std::string(name), inspected_string(e, "transport"), inspected_string(e, "target"),
                                 inspected_string(e, "vendor"), std::move(compatibility), prefs));
  }
  return rows;
}

SortedJson rows_from_config(const std::vector<McpServerConfig>& configured, const ExtensionsPrefs& prefs) {
  SortedJson rows = SortedJson::array();
  for (const auto& s : configured) {
    // A configured transport wins, then the URL, then the command. A server with both a URL and a
    // command but no transport is shown as "http", and its target below is the URL as well.
    SortedJson transport = s.transport ? SortedJson(*s.transport)
                           : s.url     ? SortedJson("http")
                           : s.command ? SortedJson("stdio")
                                       : SortedJson(nullptr);
    SortedJson target = nullptr;
    if (s.url) {
      target = *s.url;
    } else if (s.command) {
      target = *s.command;
    } else if (s.args && !s.args->empty()) {
      // Arguments are used only without a URL and a command: "-y" and "srv" become "-y srv". A
      // single empty argument joins to nothing and leaves the target null.
      std::string joined;
      for (size_t i = 0; i < s.args->size(); ++i) joined += (i > 0 ? " " : "") + (*s.args)[i];
      if (!joined.empty()) target = joined;
    }
    rows.push_back(inspected_row(s.name, std::move(transport), std::move(target), nullptr, nullptr, prefs));
  }
  return rows;
}

}  // namespace

SortedJson mcp_inspection_json(const InspectRunOutcome& outcome, const std::vector<McpServerConfig>& configured,
                               const ExtensionsPrefs& prefs) {
  SortedJson out = SortedJson::object();
  if (outcome.error_text) out["error"] = *outcome.error_text;
  // A report object without a server list gives an empty array; it does not fall back to the
  // configured servers.
  out["servers"] = outcome.document && outcome.document->is_object() ? rows_from_report(*outcome.document, prefs)
                                                                      : rows_from_config(configured, prefs);
  return out;
}

SortedJson inspect_project_mcp(const std::optional<std::string>& project_path) {
  InspectRunOutcome outcome = run_cli_inspect(project_path);
  std::vector<McpServerConfig> configured;
  if (!outcome.document) {
    // A blank project path counts as none, so the configured servers are then listed without a
    // project.
    const std::string_view dir = project_path ? trim_unicode(*project_path) : std::string_view{};
    configured = list_mcp_servers(dir.empty() ? std::nullopt : std::optional<std::string>(std::string(dir)));
  }
  return mcp_inspection_json(outcome, configured, load_extensions_prefs());
}

}  // namespace morvet
