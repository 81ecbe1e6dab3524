// Turning other clients' files into migration candidates: recent folders, MCP server objects, editor
// settings, rule files with their front matter, the Codex configuration's values, and the
// de-duplicating append the scan collects with.
#pragma once
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/json.hpp"
#include "migration/candidates.hpp"
#include "migration/scan_context.hpp"

namespace morvet {

// One value of a Codex configuration line.
struct ConfigValue {
  enum class Kind { String, Number, Bool, List };
  Kind kind = Kind::String;
  std::string text;
  double number = 0;
  bool flag = false;
  std::vector<ConfigValue> items;
  bool operator==(const ConfigValue&) const = default;
};

// The folders of a storage.json text, first-seen order.
std::vector<std::string> read_recent_folders(const std::optional<std::string>& text);
// Appends the folder a JSON string names (a file URI or a plain absolute path), once.
void push_folder_uri(std::vector<std::string>& folders, const Json* value);

Candidate project_candidate(MigrationClient client, const std::string& path, const ScanContext& ctx);
// The servers of the "mcpServers" object of a JSON text, by name in byte order.
std::vector<Candidate> read_mcp_servers_json(MigrationClient client, const std::optional<std::string>& text);
Candidate mcp_server_candidate(MigrationClient client, const std::string& name, const McpTransport& transport,
                               const std::vector<std::string>& env_keys);
std::optional<ConfigValue> parse_config_value(std::string_view text);
// The theme and code font candidates of a settings.json text.
std::vector<Candidate> read_editor_settings(MigrationClient client, const std::optional<std::string>& text);
Candidate rule_candidate(MigrationClient client, const std::string& path, const std::optional<std::string>& root,
                         const std::string& body, bool always_apply, const std::vector<std::string>& globs,
                         const std::optional<std::string>& description);

// A Cursor rule file's front matter and body.
struct RuleFrontMatter {
  std::string body;
  std::optional<std::string> description;
  std::vector<std::string> globs;
  bool always_apply = false;
};
RuleFrontMatter read_rule_front_matter(std::string_view text);
std::string unquote_text(std::string_view text);
std::vector<std::string> split_list_items(std::string_view text);

// The rule files of each root (in byte order): .cursor/rules, .cursorrules, CLAUDE.md.
std::vector<Candidate> scan_workspace_rules(const ScanContext& ctx, const std::set<std::string>& roots);

// Appends the candidate unless its id was seen; the first with an id wins.
void push_unique_candidate(std::unordered_set<std::string>& seen, std::vector<Candidate>& out, Candidate c);

}  // namespace morvet
