// The available plug-ins of the configured marketplaces: the report's three shapes, the status filter,
// names and marketplaces from "name@marketplace" identifiers, and the component counts.
#include "extensions/marketplace_available.hpp"

#include <fmt/format.h>

#include "core/json_members.hpp"
#include "core/json_strict.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

// A blank text counts as missing, which lets callers go on to their fallback, such as taking the
// name from the identifier.
std::optional<std::string> av_text(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  const std::string_view t = trim_unicode(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Accepts null so that a lookup result can be passed straight in; just a JSON true counts, not 1
// or "true".
bool av_is_true(const Json* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }

bool av_non_empty_array(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_array() && !it->empty();
}

}  // namespace

// The optional members are left out when empty, while name, status and the three flags are written
// for each plug-in.
SortedJson available_plugin_json(const AvailablePlugin& p) {
  SortedJson j = SortedJson::object();
  j["name"] = p.name;
  j["status"] = p.status;
  if (p.marketplace) j["marketplace"] = *p.marketplace;
  if (p.description) j["description"] = *p.description;
  if (p.version) j["version"] = *p.version;
  if (p.skill_count) j["skillCount"] = *p.skill_count;
  j["hasHooks"] = p.has_hooks;
  j["hasAgents"] = p.has_agents;
  j["hasMcp"] = p.has_mcp;
  return j;
}

std::optional<AvailablePlugin> available_plugin_from_element(const Json& e, bool filter_status) {
  // Returning nullopt drops the element without failing the list; the caller just skips it.
  if (!e.is_object() || e.empty()) return std::nullopt;
  AvailablePlugin p;
  // contains() comes first because operator[] on a const object must not be used with a missing
  // key.
  const std::optional<std::string> id =
      e.contains("pluginId") && e["pluginId"].is_string() ? std::optional<std::string>(e["pluginId"].get<std::string>())
                                                          : std::nullopt;
  if (auto n = av_text(e, "name")) {
    p.name = *n;
  } else if (id) {
    // Without an '@', find gives npos and substr keeps the whole text. "lint@core" gives the name
    // "lint"; "@core" has nothing before the sign, so the whole "@core" becomes the name.
    const std::string_view before = trim_unicode(std::string_view(*id).substr(0, id->find('@')));
    const std::string_view whole = trim_unicode(*id);
    if (!before.empty()) {
      p.name = std::string(before);
    } else if (!whole.empty()) {
      p.name = std::string(whole);
    }
  }
  if (p.name.empty()) return std::nullopt;
  if (filter_status) {
    // An element with no string status counts as available. The comparison ignores case and outer
    // blanks, so " Available" passes and "installed" is dropped.
    std::string status = "available";
    if (auto it = e.find("status"); it != e.end() && it->is_string()) status = it->get<std::string>();
    if (ascii_lower(trim_unicode(status)) != "available") return std::nullopt;
  }

  // Presence alone picks the key: a blank `marketplaceName` does not lead to `marketplace` but to
  // the identifier below.
  const char* market_key = e.contains("marketplaceName") ? "marketplaceName" : "marketplace";
  if (auto m = av_text(e, market_key)) {
    p.marketplace = *m;
  } else if (id && id->find('@') != std::string::npos) {
    // Splits at the first '@', so "a@b@c" gives "b@c". The word "inline" in any case is not taken
    // as a marketplace name.
    const std::string after(trim_unicode(std::string_view(*id).substr(id->find('@') + 1)));
    if (!after.empty() && ascii_lower(after) != "inline") p.marketplace = after;
  }

  p.description = av_text(e, "description");
  p.version = av_text(e, "version");
  if (const Json* c = json_first_member(e, {"skill_count", "skillCount"})) {
    // The unsigned test comes first because is_number_integer is true for unsigned values too; the
    // second branch handles signed ones and ignores negatives.
    if (c->is_number_unsigned()) p.skill_count = static_cast<uint32_t>(c->get<uint64_t>());
    else if (c->is_number_integer() && c->get<int64_t>() >= 0) p.skill_count = static_cast<uint32_t>(c->get<int64_t>());
  }
  p.has_hooks = av_is_true(json_first_member(e, {"has_hooks", "hasHooks"}));
  p.has_agents = av_is_true(json_first_member(e, {"has_agents", "hasAgents"}));
  p.has_mcp = av_is_true(json_first_member(e, {"has_mcp", "hasMcp"}));
  if (auto it = e.find("components"); it != e.end() && it->is_object()) {
    const Json& c = *it;
    // The component list fills in for a missing or zero count but does not override a positive
    // one: 0 with three skills becomes 3, 5 with three stays 5.
    if ((!p.skill_count || *p.skill_count == 0) && c.contains("skills") && c["skills"].is_array()) {
      p.skill_count = static_cast<uint32_t>(c["skills"].size());
    }
    // The lists can only switch a flag on; an explicit true survives an empty or missing list.
    p.has_hooks = p.has_hooks || av_non_empty_array(c, "hooks");
    p.has_agents = p.has_agents || av_non_empty_array(c, "agents");
    p.has_mcp = p.has_mcp || av_non_empty_array(c, c.contains("mcpServers") ? "mcpServers" : "mcp_servers");
  }
  return p;
}

Result<std::vector<AvailablePlugin>> available_plugins_from_run(const CliRunOutput& run) {
  if (!run.success) {
    if (!run.stderr.empty()) return fail(run.stderr);
    if (!run.stdout.empty()) return fail(run.stdout);
    return fail("zivo plugin list --available failed");
  }
  const std::string_view text = trim_unicode(run.stdout);
  // No output from a successful run means no plug-ins, not a parse failure.
  if (text.empty()) return std::vector<AvailablePlugin>{};
  auto parsed = parse_json(text);
  if (!parsed) return fail(fmt::format("Failed to parse available plugins JSON: {}", parsed.error()));
  // Points into `parsed`, which must stay alive and unchanged until the loop below is done.
  const Json* list = nullptr;
  bool filter = true;
  if (parsed->is_array()) {
    list = &*parsed;
  } else if (parsed->is_object()) {
    if (auto it = parsed->find("available"); it != parsed->end() && it->is_array()) {
      list = &*it;
      // An "available" list is taken as already filtered, so the elements' status is not checked.
      // A bare array or a "plugins" list may mix states and keeps the filter on.
      filter = false;
    } else if (auto p = parsed->find("plugins"); p != parsed->end() && p->is_array()) {
      list = &*p;
    }
  }
  if (list == nullptr) return fail("available plugins JSON is not an array");
  std::vector<AvailablePlugin> out;
  for (const auto& e : *list) {
    if (auto p = available_plugin_from_element(e, filter)) out.push_back(std::move(*p));
  }
  return out;
}

Result<std::vector<AvailablePlugin>> list_available_plugins() {
  auto run = run_agent_cli_with_timeout({"plugin", "list", "--json", "--available"}, kAvailablePluginsTimeoutSecs);
  // Covers a run that gave no result; a CLI that ran and failed is handled by
  // available_plugins_from_run.
  if (!run) return fail(run.error());
  return available_plugins_from_run(*run);
}

}  // namespace morvet
