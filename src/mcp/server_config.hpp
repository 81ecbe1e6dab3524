// MCP server definitions: the record every source yields, config.toml's [mcp_servers.*] tables as TOML
// reads them, the name and key checks, and the text edits of one server's tables.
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

// The servers of one config text as TOML reads it (the agent's own reading), sorted by name: each
// table under [mcp_servers] with a string `command` or `url`; fields of another type are left out, and
// so are the elements of `args` and the entries of `env` and `headers` that are no strings. Errors: why
// the text is no TOML document.
Result<std::vector<McpServerConfig>> read_mcp_servers_toml(std::string_view text);

// The same servers; a text that is no TOML document gives none (the agent cannot read it either), with a
// log line.
std::vector<McpServerConfig> parse_mcp_servers_toml(std::string_view text);

// The trimmed name, or why it cannot name a server table.
Result<std::string> validate_mcp_server_name(std::string_view name);
inline constexpr size_t kMcpServerNameMax = 64;

// A key that can stand bare on a key line: ASCII letters, digits, '-' and '_', at least one.
bool is_bare_toml_key(std::string_view key);

// The text without the server, however TOML spells it: its tables (`[mcp_servers.<name>]` with quotes,
// spaces or a comment, and the tables inside it), its dotted keys (`mcp_servers.<name>.k = v`, or
// `<name>.k = v` under [mcp_servers]) and its inline table (`<name> = { ... }`), line by line; line
// breaks become line feeds and runs of blank lines shrink to one. A text that is no TOML document is
// cut by its header lines. Errors (the text is left to the caller as it was): the server lies inside
// an inline table (`mcp_servers = { <name> = { ... } }`), or the cut would change what TOML reads of
// the rest.
Result<std::string> cut_mcp_server(std::string_view text, std::string_view name);

// The same, giving the text unchanged where the cut is refused.
std::string remove_mcp_server_section(std::string_view text, std::string_view name);

// The text with the server's lines cut and `block` (its [mcp_servers.<name>] tables) put at its end
// after a blank line. Errors: the cut's refusal, or a file TOML would then read as anything but the
// old one with that server (mcp_servers written as one inline table or as no table, for one).
Result<std::string> put_mcp_server_block(std::string_view text, std::string_view name, std::string_view block);

// The text with the server's tables replaced by a remote block at its end: url, "enabled = true",
// transport, and a headers table (keys that cannot stand bare are left out with a log line).
std::string upsert_mcp_server_block(std::string_view text, std::string_view name, std::string_view url,
                                    const std::optional<StringMap>& headers,
                                    const std::optional<std::string>& transport);

// Gives a remote server this url, transport and these headers, line by line: only a value TOML reads
// differently from the one asked is written, so every other line (the other keys, comments, values as
// they were written) stays byte for byte; a server without a table gets the block above.
std::string set_mcp_server_headers(std::string_view text, std::string_view name, std::string_view url,
                                   std::string_view transport, const StringMap& headers);

}  // namespace morvet
