// The extension switches of extensions.json and their `enabled` lines in the agent's config.toml.
#include "mcp/prefs.hpp"

#include <fmt/format.h>

#include "agent_config/agent_home_config.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "mcp/server_config.hpp"
#include "mcp/server_list.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

// Keeps the on/off switches for MCP servers and skills in extensions.json and copies the MCP ones
// into the agent's config.toml. Changes go through update_extensions_prefs, which parses the
// current file, applies a callback and writes the whole document back. set_mcp_enabled then calls
// sync_mcp_enabled_to_config, which runs the line editor set_mcp_enabled_line once per server.
// That editor works on lines rather than a parsed document, so comments and layout elsewhere in
// the config survive.
constexpr const char* kPrefsLog = "morvet_gui_lib::extensions";

// One value that is not a boolean rejects the whole map, so no partial set of switches is
// returned.
std::optional<std::map<std::string, bool>> bool_map(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  std::map<std::string, bool> out;
  for (const auto& [k, x] : v.items()) {
    if (!x.is_boolean()) return std::nullopt;
    out[k] = x.get<bool>();
  }
  return out;
}

// Either both maps are read or neither: {"mcp":{"a":true},"skills":{"b":1}} gives two empty maps
// because of the 1. A missing key only leaves its own map empty. Other keys are skipped, and the
// next save drops them, as prefs_text writes just these two.
ExtensionsPrefs prefs_from_text(std::string_view text) {
  auto doc = parse_json_strict(text);
  if (!doc || !doc->is_object()) return {};
  ExtensionsPrefs p;
  for (const auto& [key, member] : doc->items()) {
    if (key != "mcp" && key != "skills") continue;
    auto map = bool_map(member);
    if (!map) return {};
    (key == "mcp" ? p.mcp : p.skills) = std::move(*map);
  }
  return p;
}

std::string prefs_text(const ExtensionsPrefs& p) {
  Json j = Json::object();
  j["mcp"] = Json::object();
  for (const auto& [k, v] : p.mcp) j["mcp"][k] = v;
  j["skills"] = Json::object();
  for (const auto& [k, v] : p.skills) j["skills"][k] = v;
  return j.dump(2);
}

// Text ending in a line feed yields a last empty piece: "a\nb\n" gives "a", "b" and "". Joining
// the pieces with line feeds therefore restores the text exactly.
std::vector<std::string> split_at_lf(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, lf - start));
    start = lf + 1;
  }
}

bool is_table_header_of(std::string_view trimmed, std::string_view header, std::string_view inner_name) {
  if (trimmed == header) return true;
  // The same table written with blanks inside its brackets.
  return trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']' &&
         trim_unicode(trimmed.substr(1, trimmed.size() - 2)) == inner_name;
}

}  // namespace

std::filesystem::path extensions_prefs_path() { return app_home_dir() / "extensions.json"; }

ExtensionsPrefs load_extensions_prefs() {
  auto text = read_whole_file(extensions_prefs_path(), kSettingsFileCap);
  if (!text) return {};
  return prefs_from_text(*text);
}

bool extension_enabled(const std::map<std::string, bool>& map, std::string_view name) {
  const std::string n(trim_unicode(name));
  if (n.empty()) return false;
  auto it = map.find(n);
  return it == map.end() ? true : it->second;
}

Result<ExtensionsPrefs> update_extensions_prefs(const std::function<void(ExtensionsPrefs&)>& change) {
  (void)ensure_app_home();
  ExtensionsPrefs saved;
  // The app's document, written whole: a link to a file of the user's is never written through.
  auto st = write_agent_owned_file(
      extensions_prefs_path(),
      [&](const std::string& text) {
        // Parsed from the text handed to this callback, not from an earlier load, so `change` sees
        // what the file holds now. `saved` also carries the result out to the caller.
        saved = prefs_from_text(text);
        change(saved);
        return std::optional<std::string>(prefs_text(saved));
      },
      nullptr);
  if (!st) return fail(st.error());
  return saved;
}

// Replaces both maps, so switches stored since the caller loaded its copy are lost;
// update_extensions_prefs suits a change to a single entry.
Status save_extensions_prefs(const ExtensionsPrefs& prefs) {
  auto r = update_extensions_prefs([&](ExtensionsPrefs& p) { p = prefs; });
  if (!r) return fail(r.error());
  return {};
}

Result<ExtensionsPrefs> set_mcp_enabled(std::string_view name, bool enabled) {
  const std::string n(trim_unicode(name));
  auto saved = update_extensions_prefs([&](ExtensionsPrefs& p) {
    // A blank name changes no switch, but the save and the sync still run.
    if (!n.empty()) p.mcp[n] = enabled;
  });
  if (!saved) return saved;
  (void)sync_mcp_enabled_to_config(load_settings().sessionDataMode, saved->mcp);
  return saved;
}

// Finds the server's table and replaces its `enabled` line, adds one if the table has none, or
// appends a new table. It returns right after the first edit, because an insertion shifts the
// indexes the loop relies on.
std::string set_mcp_enabled_line(std::string_view text, std::string_view name, bool enabled) {
  const std::string n(trim_unicode(name));
  if (n.empty()) return std::string(text);
  const std::string inner = "mcp_servers." + n;
  const std::string header = "[" + inner + "]";
  const std::string line = fmt::format("enabled = {}", enabled ? "true" : "false");
  std::vector<std::string> lines = split_at_lf(text);
  auto joined = [&] {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) out.push_back('\n');
      out += lines[i];
    }
    // Edited text ends in a line feed even if the input did not.
    if (!text.empty() && text.back() != '\n') out.push_back('\n');
    return out;
  };
  bool in_section = false;
  std::optional<size_t> found;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view t = trim_unicode(lines[i]);
    if (starts_with(t, "[")) {
      const bool ours = is_table_header_of(t, header, inner);
      if (in_section && !ours) {
        // The table ended without an `enabled` key, so the line goes just before the next header,
        // still inside our table.
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i), line);
        return joined();
      }
      in_section = ours;
      if (ours) found = i;
    } else if (in_section) {
      const size_t eq = t.find('=');
      // The whole key is compared, so `enabled_tools = 1` does not match. The match replaces the
      // full line, including its indentation and any trailing comment.
      if (trim_unicode(eq == std::string_view::npos ? t : t.substr(0, eq)) == "enabled") {
        lines[i] = line;
        return joined();
      }
    }
  }
  // Reached when our table is the last one and has no `enabled` key; the line goes directly under
  // its header.
  if (found) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*found + 1), line);
    return joined();
  }
  const std::string_view kept = trim_unicode(text);
  if (kept.empty()) return fmt::format("{}\n{}\n", header, line);
  // Cuts only trailing whitespace and keeps any at the start. For server x switched on, "a =
  // 1\n\n" becomes "a = 1\n[mcp_servers.x]\nenabled = true\n".
  const std::string_view head = text.substr(0, static_cast<size_t>(kept.data() + kept.size() - text.data()));
  return fmt::format("{}\n{}\n{}\n", head, header, line);
}

Status sync_mcp_enabled_to_config(std::string_view session_data_mode, const std::map<std::string, bool>& mcp) {
  if (!is_shared_session_mode(session_data_mode)) (void)ensure_app_home();
  const fs::path path = agent_config_toml_path(session_data_mode);
  bool wrote = false;
  auto st = edit_agent_config_file_if(path, [&](const std::string& text) -> std::optional<std::string> {
    std::string out = text;
    for (const auto& [name, enabled] : mcp) {
      if (trim_unicode(name).empty()) continue;
      auto valid = validate_mcp_server_name(name);
      if (!valid) {
        log::warn(kPrefsLog, "extensions: mcp enabled flag not synced for an invalid name ({})", valid.error());
        continue;
      }
      // Each edit builds on the previous result, so all switches reach the file in one write.
      out = set_mcp_enabled_line(out, *valid, enabled);
    }
    if (out == text) return std::nullopt;
    wrote = true;
    return out;
  });
  // A failed edit returns here, before the server cache is cleared.
  if (!st) return st;
  if (wrote) log::info(kPrefsLog, "extensions: synced mcp enabled flags → {}", path.string());
  invalidate_mcp_server_cache();
  return {};
}

}  // namespace morvet
