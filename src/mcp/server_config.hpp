// MCP server definitions: the record every source yields, the line reader of config.toml's
// [mcp_servers.*] tables, the name and key checks, and the text edits of one server's tables.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

using StringMap = std::map<std::string, std::string>;

// One configured MCP server.
struct McpServerConfig {
  std::string name;
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> url;
  std::optional<std::string> transport;  // as stated or inferred ("stdio", "http"); never validated
  std::optional<std::string> scope;      // where a listing says the definition lives
  std::optional<StringMap> env;
  std::optional<StringMap> headers;
  std::optional<bool> enabled;  // the table's own key; absent when it says nothing
  bool operator==(const McpServerConfig&) const = default;
};
void to_json(Json& j, const McpServerConfig& s);

// The value forms of the reader: a string (quotes kept verbatim, no escapes), a boolean (trailing
// commas dropped, any letter case), an array of strings (backslash escapes the next character).
std::optional<std::string> toml_string_value(std::string_view value);
std::optional<bool> toml_bool_value(std::string_view value);
std::optional<std::vector<std::string>> toml_string_array(std::string_view value);

// The servers defined in one config text, sorted by name; text it does not understand is skipped.
std::vector<McpServerConfig> parse_mcp_servers_toml(std::string_view text);

// The trimmed name, or why it cannot name a server table.
Result<std::string> validate_mcp_server_name(std::string_view name);
inline constexpr size_t kMcpServerNameMax = 64;

// A key that can stand bare on a key line: ASCII letters, digits, '-' and '_', at least one.
bool is_bare_toml_key(std::string_view key);

// A URL between double quotes: quotes and control characters escaped, backslashes left as they are.
std::string toml_url_string(std::string_view url);

// The text without the server's tables ([mcp_servers.<name>] and its sub-tables); line breaks become
// line feeds and runs of blank lines shrink to one.
std::string remove_mcp_server_section(std::string_view text, std::string_view name);

// The text with the server's tables replaced by a remote block at its end: url, "enabled = true",
// transport, and a headers table (keys that cannot stand bare are left out with a log line).
std::string upsert_mcp_server_block(std::string_view text, std::string_view name, std::string_view url,
                                    const std::optional<StringMap>& headers,
                                    const std::optional<std::string>& transport);

// Writes a remote server's url, transport and whole headers table while keeping every other key of its
// table (command, args, env, enabled); a server without a table gets the block above.
std::string set_mcp_server_headers(std::string_view text, std::string_view name, std::string_view url,
                                   std::string_view transport, const StringMap& headers);

}  // namespace morvet
