// The installed plug-in list and the plug-in CLI runs' failure text.
#include "extensions/plugins.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agent_config/toml_lines.hpp"
#include "core/file_io.hpp"
#include "core/json_strict.hpp"
#include "core/named_thread.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

// Builds the installed plug-in list by joining two CLI reports with the user's config file.
// list_installed_plugins starts both runs side by side, collects the disabled names, indexes the
// inspection by name and path, and hands everything to plugin_entries_from_report, which
// normalizes, matches and sorts the items. Only the list report is required: without the
// inspection or the config the entries just carry less detail. The helpers share no state and work
// on the values passed to them.
constexpr size_t kFailureChars = 400;

// A missing, non-string or blank member all come back as nothing, so callers can chain fallbacks
// without telling these cases apart.
std::optional<std::string> text_member(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  const std::string_view t = trim_unicode(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The first of the keys that the object has (whatever its value), as a text.
std::optional<std::string> first_present(const Json& o, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    // Presence decides, not usability: with id 5 and pluginId "x" the result is nothing, not "x".
    if (o.contains(k)) return text_member(o, k);
  }
  return std::nullopt;
}

// Negative, fractional, non-numeric and too large values count as 0 and are not clamped:
// 4294967295 is kept, 4294967296 gives 0.
uint32_t count_of(const Json& v) {
  if (v.is_number_unsigned() && v.get<uint64_t>() <= UINT32_MAX) return static_cast<uint32_t>(v.get<uint64_t>());
  if (v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() <= UINT32_MAX) {
    return static_cast<uint32_t>(v.get<int64_t>());
  }
  return 0;
}

// "inline" and forms such as "Inline[x]" stand where a marketplace name would be but are not
// reported as one.
bool no_marketplace(std::string_view m) {
  return m.empty() || ascii_lower(m) == "inline" || starts_with(ascii_lower(m), "inline[");
}

}  // namespace

SortedJson plugin_entry_json(const PluginListEntry& e) {
  SortedJson j = SortedJson::object();
  j["name"] = e.name;
  j["status"] = e.status;
  j["enabled"] = e.enabled;
  // An absent value leaves its key out of the object instead of writing null.
  auto opt = [&](const char* key, const std::optional<std::string>& v) {
    if (v) j[key] = *v;
  };
  opt("version", e.version);
  opt("source", e.source);
  opt("marketplace", e.marketplace);
  opt("path", e.path);
  opt("repoKey", e.repo_key);
  opt("scope", e.scope);
  if (e.provides) {
    j["provides"] = SortedJson{{"skills", e.provides->skills},
                               {"agents", e.provides->agents},
                               {"hooks", e.provides->hooks},
                               {"mcpServers", e.provides->mcp_servers}};
  }
  return j;
}

std::vector<std::string> extract_quoted_strings(std::string_view text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char q = text[i];
    if (q != '"' && q != '\'') continue;
    std::string run;
    size_t j = i + 1;
    for (; j < text.size() && text[j] != q; ++j) {
      // Skipping the backslash keeps an escaped quote from ending the run. A backslash that is the
      // text's last character has nothing to escape and is kept.
      if (text[j] == '\\' && j + 1 < text.size()) ++j;
      run.push_back(text[j]);
    }
    const std::string_view t = trim_unicode(run);
    if (!t.empty()) out.emplace_back(t);
    // Moves to the closing quote, and the loop's own step then passes it; otherwise that quote
    // would open a new run. An unclosed run ends at the end of the text and still counts.
    i = j;
  }
  return out;
}

// Reads the config line by line with two pieces of state: whether the current section is
// [plugins], and the text of an array that is still open. Names are taken only once an array is
// closed, and the set folds duplicates.
std::set<std::string> disabled_plugin_names(std::string_view config_text) {
  std::set<std::string> out;
  bool in_plugins = false;
  std::optional<std::string> collecting;
  auto take = [&](std::string_view text) {
    for (auto& n : extract_quoted_strings(text)) out.insert(std::move(n));
  };
  const TomlDocument doc(config_text);
  for (size_t i = 0; i < doc.size(); ++i) {
    const TomlLine l = doc.line(i);
    const std::string_view line = l.trimmed;
    if (l.opens_bracket()) {
      if (collecting) break;  // an array left open at the next header: the scan ends, the array is dropped
      // The header must match exactly, so a subsection such as [plugins.x] also ends the section.
      in_plugins = line == "[plugins]";
      continue;
    }
    // Lines of an open array are joined with spaces and are not read as keys. The first line
    // holding a "]" closes the array, even if the bracket stands inside a quoted name.
    if (collecting) {
      *collecting += ' ';
      *collecting += line;
      if (line.find(']') != std::string_view::npos) {
        take(*collecting);
        collecting.reset();
      }
      continue;
    }
    if (!in_plugins || !starts_with(line, "disabled")) continue;
    // 8 is the length of "disabled". Demanding "=" right after it keeps longer keys out:
    // "disabled_tools = []" leaves "_tools = []", which is skipped.
    const std::string_view rest = trim_unicode(line.substr(8));
    if (!starts_with(rest, "=")) continue;
    const std::string_view value = trim_unicode(rest.substr(1));
    const bool open = value.find('[') != std::string_view::npos;
    const bool close = value.find(']') != std::string_view::npos;
    // A value without "[" is ignored, so a single quoted string is not taken as a list.
    if (open && close) take(value);
    else if (open) collecting = std::string(value);
  }
  return out;
}

bool is_plugin_disabled(const std::string& name, const std::optional<std::string>& repo_key,
                        const std::set<std::string>& disabled) {
  if (disabled.empty()) return false;
  if (disabled.count(name)) return true;
  for (const auto& raw : disabled) {
    const std::string_view e = trim_unicode(raw);
    if (e.empty()) continue;
    const size_t slash = e.rfind('/');
    // An entry may carry a prefix: "market/tools" switches off the plug-in "tools". The comparison
    // is case-sensitive.
    if (slash != std::string_view::npos && e.substr(slash + 1) == name) return true;
    // The added slash makes the key match at a path boundary: for the key "team/kit", "x/team/kit"
    // matches and "xteam/kit" does not.
    if (repo_key && (e == *repo_key || ends_with(e, "/" + *repo_key))) return true;
  }
  return false;
}

std::map<std::string, InspectPluginInfo> index_inspect_plugins(const Json& report) {
  std::map<std::string, InspectPluginInfo> out;
  // Members are tested with contains before they are read, because reading a missing key from a
  // const JSON object with [] is undefined.
  if (!report.is_object() || !report.contains("plugins") || !report["plugins"].is_array()) return out;
  for (const auto& el : report["plugins"]) {
    if (!el.is_object()) continue;
    auto name = text_member(el, "name");
    if (!name) continue;
    InspectPluginInfo info;
    info.scope = text_member(el, "scope");
    auto path = text_member(el, "path");
    // A "provides" of the wrong type still yields a record with zero counts, which is not the same
    // as having none: it keeps the entry builder from counting the list's own mcpServers.
    if (el.contains("provides")) {
      PluginProvides p;
      const Json& pv = el["provides"];
      if (pv.is_object()) {
        if (pv.contains("skills")) p.skills = count_of(pv["skills"]);
        if (pv.contains("agents")) p.agents = count_of(pv["agents"]);
        p.hooks = pv.contains("hooks") && pv["hooks"].is_boolean() && pv["hooks"].get<bool>();
        if (pv.contains("mcpServers")) p.mcp_servers = count_of(pv["mcpServers"]);
        else if (pv.contains("mcp_servers")) p.mcp_servers = count_of(pv["mcp_servers"]);
      }
      info.provides = p;
    }
    // Each plug-in is filed under its name and, if it has a path, under "path:" plus that path.
    // When two share a name, the later one holds the name key while both stay reachable by path.
    out[*name] = info;
    if (path) out["path:" + *path] = info;
  }
  return out;
}

Result<std::vector<PluginListEntry>> plugin_entries_from_report(const Json& report, const std::set<std::string>& disabled,
                                                               const std::map<std::string, InspectPluginInfo>& index) {
  const Json* items = nullptr;
  // Three shapes are accepted: a bare array, or an object with an "installed" or a "plugins"
  // array, the former winning when both are there.
  if (report.is_array()) items = &report;
  else if (report.is_object() && report.contains("installed") && report["installed"].is_array()) items = &report["installed"];
  else if (report.is_object() && report.contains("plugins") && report["plugins"].is_array()) items = &report["plugins"];
  if (!items) return fail("plugin list JSON is not an array");
  std::vector<PluginListEntry> out;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    std::optional<std::string> identity = first_present(item, {"id", "pluginId"});
    std::optional<std::string> id_name, id_market;
    if (identity) {
      // "tools@market" gives the name "tools" and the marketplace "market"; "tools@inline" gives
      // the name alone. With nothing before the "@", the whole identity serves as the name.
      const size_t at = identity->find('@');
      const std::string head(at == std::string::npos ? "" : trim_unicode(std::string_view(*identity).substr(0, at)));
      if (at == std::string::npos || head.empty()) {
        id_name = *identity;
      } else {
        id_name = head;
        const std::string market(trim_unicode(std::string_view(*identity).substr(at + 1)));
        if (!no_marketplace(market)) id_market = market;
      }
    }
    PluginListEntry e;
    auto name = text_member(item, "name");
    if (!name) name = id_name;
    // An item with neither a name nor an identity is dropped without failing the whole list.
    if (!name) continue;
    e.name = *name;
    e.version = text_member(item, "version");
    e.source = text_member(item, "source");
    if (!e.source) e.source = identity;
    // Once "marketplace" is present, "marketplaceName" is not looked at, even if the first is
    // blank; the identity's marketplace then fills in.
    e.marketplace = item.contains("marketplace") ? text_member(item, "marketplace") : text_member(item, "marketplaceName");
    if (!e.marketplace) e.marketplace = id_market;
    e.path = item.contains("installPath") ? text_member(item, "installPath") : text_member(item, "path");
    e.repo_key = first_present(item, {"repo_key", "repoKey", "id"});
    if (auto st = text_member(item, "status")) e.status = *st;
    // Only an explicit false switches a plug-in off here; a missing or non-boolean value counts as
    // on. The config's disabled names can still switch it off, but never on.
    const bool off = item.contains("enabled") && item["enabled"].is_boolean() && !item["enabled"].get<bool>();
    e.enabled = !off && !is_plugin_disabled(e.name, e.repo_key, disabled);
    const InspectPluginInfo* match = nullptr;
    if (!index.empty()) {
      // The path is tried before the name because it tells apart plug-ins that share a name. The
      // pointer stays valid since the index is not changed here.
      if (e.path) {
        auto it = index.find("path:" + *e.path);
        if (it != index.end()) match = &it->second;
      }
      if (!match) {
        auto it = index.find(e.name);
        if (it != index.end()) match = &it->second;
      }
    }
    // The scope comes from the first source that has one: the item, the inspection, the
    // marketplace, and last "user" for a path that contains "plugins".
    e.scope = text_member(item, "scope");
    if (!e.scope && match) e.scope = match->scope;
    if (!e.scope) e.scope = e.marketplace;
    if (!e.scope && e.path && (e.path->find("installed-plugins") != std::string::npos || e.path->find("plugins") != std::string::npos)) {
      e.scope = "user";
    }
    if (match && match->provides) {
      // The inspection's counts win. Without them only the MCP servers can be counted, and the
      // other fields keep their zero defaults.
      e.provides = match->provides;
    } else if (item.contains("mcpServers") && item["mcpServers"].is_object() && !item["mcpServers"].empty()) {
      PluginProvides p;
      p.mcp_servers = static_cast<uint32_t>(item["mcpServers"].size());
      e.provides = p;
    }
    out.push_back(std::move(e));
  }
  std::stable_sort(out.begin(), out.end(), [](const PluginListEntry& a, const PluginListEntry& b) {
    // Lower-casing puts "alpha" before "Beta". Equal names are ordered by repo key, and entries
    // equal in both keep the report's order.
    const std::string la = unicode_lower(a.name), lb = unicode_lower(b.name);
    if (la != lb) return la < lb;
    return a.repo_key.value_or("") < b.repo_key.value_or("");
  });
  return out;
}

Result<std::vector<PluginListEntry>> list_installed_plugins() {
  // Both runs are started before either is waited for, so the wait is bounded by about the longer
  // timeout, 30 seconds, not by the sum of 42.
  auto list = spawn_for_result("plugin-list", [] {
    return run_agent_cli_with_timeout({"plugin", "list", "--json"}, kPluginListTimeoutSecs);
  });
  // The inspection runs beside the list; when the list fails nobody waits for it.
  auto inspected = spawn_for_result("plugin-inspect", [] {
    return run_agent_cli_with_timeout({"inspect", "--json"}, kPluginInspectTimeoutSecs);
  });
  auto a = list.get();
  if (!a) return fail(a.error());
  if (!a->success) return fail(plugin_failure_text(*a, "zivo plugin list failed"));
  // A good run without output means no plug-ins; parsing the empty text would turn it into an
  // error.
  if (a->stdout.empty()) return std::vector<PluginListEntry>{};
  std::set<std::string> disabled;
  if (auto text = read_whole_file(user_home_dir() / ".zivo" / "config.toml", kConfigFileCap))
    disabled = disabled_plugin_names(*text);
  std::map<std::string, InspectPluginInfo> index;
  auto b = inspected.get();
  // Errors of the inspection are dropped on purpose: the index stays empty and the entries go
  // without its scope and counts.
  if (b && b->success && !b->stdout.empty()) {
    if (auto report = parse_json(b->stdout)) index = index_inspect_plugins(*report);
  }
  auto report = parse_json(a->stdout);
  if (!report) return fail(fmt::format("Failed to parse plugin list JSON: {}", report.error()));
  return plugin_entries_from_report(*report, disabled, index);
}

std::string plugin_failure_text(const CliRunOutput& run, std::string_view fallback) {
  if (!run.stderr.empty()) return utf8_first_chars(run.stderr, kFailureChars);
  if (!run.stdout.empty()) return utf8_first_chars(run.stdout, kFailureChars);
  return utf8_first_chars(fallback, kFailureChars);
}

}  // namespace morvet
