// The client migration apply: one outcome per chosen candidate, then the seen ids.
#include "migration/apply.hpp"

#include <fmt/format.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "agent_config/agent_home_config.hpp"
#include "agent_config/toml_lines.hpp"
#include "core/file_io.hpp"
#include "core/logging.hpp"
#include "core/open_inside.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "mcp/prefs.hpp"
#include "mcp/server_config.hpp"
#include "mcp/server_list.hpp"
#include "migration/item_readers.hpp"
#include "migration/last_scan.hpp"
#include "stores/projects.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCommandsTarget = "morvet_gui_lib::commands";

MigrationOutcome outcome(std::string kind, Json fields = Json::object()) { return {std::move(kind), std::move(fields)}; }
MigrationOutcome skipped(std::string reason) { return outcome("skipped", Json{{"reason", std::move(reason)}}); }
MigrationOutcome failed(std::string reason) { return outcome("failed", Json{{"reason", std::move(reason)}}); }

// Line breaks would end a front-matter line and start another key.
std::string single_line(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// The source path on the provenance comment's one line: a line break would start body lines of its own
// and "-->" would end the comment early, so both are written escaped.
std::string comment_text(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else if (c == '>' && i >= 2 && s[i - 1] == '-' && s[i - 2] == '-') {
      out += "\\>";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Whether the text already defines the server: a parsed table of that name, or any header of its
// table or its env table (which a second table of the name would clash with).
bool server_configured(std::string_view text, std::string_view name) {
  for (const auto& s : parse_mcp_servers_toml(text)) {
    if (unquote_text(s.name) == name) return true;
  }
  const std::string table = "mcp_servers." + std::string(name);
  const TomlDocument doc(text);
  for (size_t i = 0; i < doc.size(); ++i) {
    const TomlLine l = doc.line(i);
    if (!l.is_header()) continue;
    std::string inner;
    for (char c : l.name) {
      if (c != '"' && c != '\'' && c != ' ' && c != '\t') inner.push_back(c);
    }
    if (inner == table || inner == table + ".env") return true;
  }
  return false;
}

std::string toml_key(std::string_view key) {
  return is_bare_toml_key(key) ? std::string(key) : toml_basic_string(key);
}

bool is_registered_project_root(const std::string& root) {
  for (const auto& p : load_projects()) {
    if (p.path == root || is_same_path(fs::path(p.path), fs::path(root))) return true;
  }
  return false;
}

MigrationOutcome apply_project(const ProjectPayload& p) {
  if (!p.exists) return skipped("Folder no longer exists");
  auto project = upsert_project_by_path(p.path, false);
  if (!project) return failed(project.error());
  return outcome("added_project", Json{{"path", p.path}});
}

MigrationOutcome apply_rule(MigrationClient client, const RulePayload& rule, const fs::path& user_rules) {
  fs::path folder = user_rules;
  fs::path root = user_rules.parent_path();
  if (rule.workspace_root) {
    // Rules land only in the workbench's own projects, never in a folder a file elsewhere names.
    if (!is_registered_project_root(*rule.workspace_root)) {
      return failed(fmt::format("not a registered project: {}", *rule.workspace_root));
    }
    root = fs::path(*rule.workspace_root);
    folder = root / ".morvet" / "rules";
  }
  // A linked ".morvet" or "rules" folder would carry the write out of the project (or the home's
  // .morvet folder): the folders are made and entered from the root's descriptor, a link followed only
  // while it stays inside, and the file is written into the folder that was opened.
  const std::string refused = fmt::format("refusing to write through a link out of {}", path_text(root));
  std::error_code ec;
  if (!rule.workspace_root) fs::create_directories(root, ec);
  if (ec) return failed(ec.message());
  auto root_fd = open_folder(root);
  if (!root_fd) return failed(errno_text(root_fd.error()));
  InsideOpen how;
  how.flags = O_RDONLY | O_DIRECTORY;
  how.links = InsideLinks::Inside;
  how.make_dirs = true;
  how.root = root;
  auto opened = open_inside(root_fd->fd, folder.lexically_relative(root), how);
  if (!opened) return failed(opened.error() == ELOOP || opened.error() == EXDEV ? refused : errno_text(opened.error()));
  const std::string name = imported_rule_file_name(client, rule.source_path);
  const fs::path dest = folder / name;
  if (const int err = replace_file_in_folder(opened->fd.fd, name, imported_rule_text(client, rule)); err != 0) {
    return failed(errno_text(err));
  }
  return outcome("wrote_rule", Json{{"destination", path_text(dest)}});
}

MigrationOutcome apply_mcp(const McpServerPayload& server, const Result<fs::path>& config) {
  if (!is_bare_toml_key(server.name)) return failed("MCP server name may only contain letters, digits, _ and -");
  if (!config) return failed(config.error());
  bool already = false;
  auto st = edit_agent_config_file_if(*config, [&](const std::string& text) -> std::optional<std::string> {
    if (server_configured(text, server.name)) {
      already = true;
      return std::nullopt;
    }
    std::string next = text;
    if (!next.empty() && next.back() != '\n') next.push_back('\n');
    return next + mcp_server_block(server);
  });
  if (!st) {
    if (ascii_lower(st.error()).find("already") != std::string::npos) return skipped("Already configured");
    return failed(st.error());
  }
  if (already) return skipped("Already configured");
  (void)set_mcp_enabled(server.name, false);
  invalidate_mcp_server_cache();
  return outcome("added_mcp", Json{{"name", server.name}, {"disabled", true}});
}

bool succeeded_kind(const std::string& kind) { return kind != "skipped" && kind != "failed"; }

}  // namespace

Json outcome_json(const MigrationOutcome& o) {
  Json j = Json::object();
  j["kind"] = o.kind;
  for (auto it = o.fields.begin(); it != o.fields.end(); ++it) j[it.key()] = it.value();
  return j;
}

Json apply_result_json(const MigrationApplyResult& r) {
  Json outcomes = Json::array();
  for (const auto& [id, o] : r.outcomes) outcomes.push_back(Json::array({id, outcome_json(o)}));
  Json j = Json::object();
  j["outcomes"] = std::move(outcomes);
  j["succeeded"] = r.succeeded;
  j["failed"] = r.failed;
  return j;
}

std::string imported_rule_file_name(MigrationClient client, std::string_view source_path) {
  const std::string file = path_text_file_name(source_path);
  const size_t dot = file.rfind('.');
  const std::string stem = dot == std::string::npos ? file : file.substr(0, dot);
  std::string slug;
  for (size_t i = 0; i < stem.size();) {
    const size_t len = utf8_char_len(stem, i);
    const char c = stem[i];
    const bool alnum = len == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    slug.push_back(alnum ? c : '-');
    i += len;
  }
  const size_t first = slug.find_first_not_of('-');
  slug = first == std::string::npos ? std::string() : slug.substr(first, slug.find_last_not_of('-') - first + 1);
  slug = ascii_lower(slug);
  if (slug.empty()) slug = "rule";
  return fmt::format("imported-{}-{}.md", migration_client_id(client), slug);
}

std::string imported_rule_text(MigrationClient client, const RulePayload& rule) {
  std::string out = "---\n";
  out += fmt::format("description: Imported from {} ({})\n", migration_client_name(client),
                     single_line(path_text_file_name(rule.source_path)));
  if (!rule.globs.empty()) {
    std::string globs;
    for (const auto& g : rule.globs) globs += (globs.empty() ? "" : ", ") + single_line(g);
    out += fmt::format("globs: {}\n", globs);
  }
  out += fmt::format("alwaysApply: {}\n", rule.always_apply ? "true" : "false");
  out += "---\n";
  out += fmt::format("<!-- imported by Morvet GUI from {} \u00B7 edit freely; re-import overwrites this file only -->\n",
                     comment_text(rule.source_path));
  out += "\n";
  out += trim_unicode(rule.body);
  out += "\n";
  return out;
}

std::string mcp_server_block(const McpServerPayload& server) {
  std::string out = fmt::format("\n[mcp_servers.{}]\n", server.name);
  if (const auto* s = std::get_if<McpStdio>(&server.transport)) {
    std::string args;
    for (const auto& a : s->args) args += (args.empty() ? "" : ", ") + toml_basic_string(a);
    out += fmt::format("command = {}\nargs = [{}]\n", toml_basic_string(s->command), args);
  } else {
    out += fmt::format("url = {}\ntransport = \"http\"\n", toml_basic_string(std::get<McpHttp>(server.transport).url));
  }
  out += "enabled = false\n";
  if (!server.env_keys.empty()) {
    out += fmt::format("\n[mcp_servers.{}.env]\n", server.name);
    for (const auto& k : server.env_keys) out += fmt::format("{} = \"\"\n", toml_key(k));
  }
  return out;
}

Result<MigrationApplyResult> apply_client_migration(const ClientMigrationApplyArgs& args) {
  const AppSettings settings = load_settings();
  const fs::path user_rules = user_home_dir() / ".morvet" / "rules";
  // The user-wide agent home of the shared mode belongs to the CLI: it is never rewritten.
  const Result<fs::path> config = resolve_agent_home_config_for_write(settings.sessionDataMode);

  MigrationApplyResult result;
  for (const auto& c : args.selected) {
    MigrationOutcome o;
    if (!offered_by_last_scan(c)) {
      // What was never offered (or was changed on the way back) could name any folder or command.
      o = failed("not offered by the last scan");
    } else if (const auto* p = std::get_if<ProjectPayload>(&c.payload)) {
      o = apply_project(*p);
    } else if (const auto* r = std::get_if<RulePayload>(&c.payload)) {
      o = apply_rule(c.client, *r, user_rules);
    } else if (const auto* m = std::get_if<McpServerPayload>(&c.payload)) {
      o = apply_mcp(*m, config);
    } else if (const auto* s = std::get_if<SettingPayload>(&c.payload)) {
      o = outcome("applied_setting", Json{{"key", s->key}});
    } else {
      const auto& k = std::get<KeybindingPayload>(c.payload);
      o = outcome("applied_keybinding", Json{{"action", k.action}, {"shortcut", k.shortcut}});
    }
    if (o.kind == "failed") ++result.failed;
    if (succeeded_kind(o.kind)) ++result.succeeded;
    result.outcomes.emplace_back(c.id, std::move(o));
  }

  // Only what the last scan offered is recorded: an id never offered would hide a real item later.
  std::unordered_set<std::string> seen = load_migration_seen_ids();
  auto record = [&](const std::string& id) {
    if (id_offered_by_last_scan(id)) seen.insert(id);
  };
  if (!args.seenIds.empty()) {
    for (const auto& id : args.seenIds) record(id);
  } else {
    for (const auto& c : args.selected) record(c.id);
  }
  if (auto st = save_migration_seen_ids(seen); !st) return fail(st.error());
  log::info(kCommandsTarget, "client_migration_apply: {} ok \u00B7 {} failed", result.succeeded, result.failed);
  return result;
}

}  // namespace morvet
