// MCP server definitions: the record, the [mcp_servers.*] line reader, name checks and table edits.
#include "mcp/server_config.hpp"

#include <fmt/format.h>

#include "agent_config/agent_home_config.hpp"
#include "agent_config/toml_lines.hpp"
#include "agent_config/toml_value.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

constexpr const char* kExtLog = "morvet_gui_lib::extensions";
constexpr std::string_view kServersPrefix = "mcp_servers.";

std::string_view trim_trailing_commas(std::string_view v) {
  while (!v.empty() && v.back() == ',') v.remove_suffix(1);
  return v;
}

bool is_header_line(std::string_view t) { return t.size() >= 2 && t.front() == '[' && t.back() == ']'; }

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The header part of a bracket line with a trailing comment ("[t] # note" gives "[t]"); empty for others.
std::string_view header_before_comment(const TomlLine& l) {
  if (!l.opens_bracket() || l.is_header()) return {};
  const std::string_view t = trim_unicode(l.trimmed.substr(0, l.trimmed.find('#')));
  return is_header_line(t) ? t : std::string_view{};
}

// Cuts out every table whose header (the text between the brackets, trimmed) `drop` selects, with the
// lines below it up to the next header (one with a trailing comment too); then line feeds only and no
// run of blank lines.
template <class Pred>
std::string cut_tables(std::string_view text, Pred drop) {
  TomlDocument doc(text);
  bool skipping = false;
  doc.remove_lines(0, doc.size(), [&](const TomlLine& l) {
    // A header with a trailing comment starts a table of its own: it is judged by its bracketed part
    // and never goes with the table above it.
    const std::string_view t = l.is_header() ? l.trimmed : header_before_comment(l);
    if (t.empty()) return skipping;
    skipping = drop(trim_unicode(t.substr(1, t.size() - 2)));
    return skipping;
  });
  // Read again from the joined text: a blank last line goes with the join's line feed.
  const TomlDocument kept(doc.text(TomlFinalLf::None));
  std::string out;
  bool in_blank_run = false;
  for (size_t i = 0; i < kept.size(); ++i) {
    const TomlLine l = kept.line(i);
    const bool blank = l.kind == TomlLineKind::Blank;
    if (blank && in_blank_run) continue;
    in_blank_run = blank;
    out.append(l.text);
    out.push_back('\n');
  }
  if (!text.empty() && text.back() != '\n') {
    while (!out.empty() && out.back() == '\n') out.pop_back();
  }
  return out;
}

// The part of a header's inner text after "mcp_servers.", trimmed; nothing for other tables.
std::optional<std::string_view> server_table_rest(std::string_view inner) {
  if (!starts_with(inner, kServersPrefix)) return std::nullopt;
  return trim_unicode(inner.substr(kServersPrefix.size()));
}

std::string append_block(std::string_view base, std::string_view block) {
  return append_toml_block(base, "\n\n", block);
}

std::string headers_table(std::string_view name, const StringMap& headers) {
  std::string out = fmt::format("[mcp_servers.{}.headers]\n", name);
  for (const auto& [k, v] : headers) {
    if (!is_bare_toml_key(k)) {
      log::warn(kExtLog, "extensions: mcp header key skipped for {} (not a bare key)", name);
      continue;
    }
    out += fmt::format("{} = {}\n", k, toml_basic_string(v));
  }
  return out;
}

}  // namespace

void to_json(Json& j, const McpServerConfig& s) {
  j = Json::object();
  j["name"] = s.name;
  j["command"] = json_or_null(s.command);
  j["args"] = json_or_null(s.args);
  j["url"] = json_or_null(s.url);
  j["transport"] = json_or_null(s.transport);
  j["scope"] = json_or_null(s.scope);
  j["env"] = s.env ? Json(*s.env) : Json(nullptr);
  j["headers"] = s.headers ? Json(*s.headers) : Json(nullptr);
  j["enabled"] = json_or_null(s.enabled);
}

std::optional<std::string> toml_string_value(std::string_view value) {
  const std::string_view v = trim_unicode(value);
  if (v.empty() || v.front() == '[' || v.front() == '{') return std::nullopt;
  TomlScalar s = read_toml_scalar(v, TomlQuotes::AsWritten);
  if (s.quoted) return std::move(s.text);
  return std::string(trim_trailing_commas(v));
}

std::optional<bool> toml_bool_value(std::string_view value) {
  const std::string v = ascii_lower(trim_trailing_commas(trim_unicode(value)));
  if (v == "true") return true;
  if (v == "false") return false;
  return std::nullopt;
}

std::optional<std::vector<std::string>> toml_string_array(std::string_view value) {
  return toml_array_strings(value, TomlEscapes::BackslashTakesNext);
}

std::vector<McpServerConfig> parse_mcp_servers_toml(std::string_view text) {
  std::map<std::string, McpServerConfig> servers;
  std::optional<std::string> current;
  bool in_env = false, in_headers = false;
  std::optional<std::string> pending;

  auto header = [&](std::string_view t) {
    const std::string_view inner = trim_unicode(t.substr(1, t.size() - 2));
    auto clear = [&] {
      current.reset();
      in_env = in_headers = false;
    };
    if (!starts_with(inner, kServersPrefix)) return clear();
    const std::string_view rest = inner.substr(kServersPrefix.size());
    std::string_view name;
    if (rest.size() >= 4 && ends_with(rest, ".env")) {
      name = trim_unicode(rest.substr(0, rest.size() - 4));
      in_env = true;
      in_headers = false;
    } else if (rest.size() >= 8 && ends_with(rest, ".headers")) {
      name = trim_unicode(rest.substr(0, rest.size() - 8));
      in_headers = true;
      in_env = false;
    } else {
      name = trim_unicode(rest);
      in_env = in_headers = false;
    }
    if (name.empty()) return clear();
    McpServerConfig fresh;
    fresh.name = std::string(name);
    servers.try_emplace(fresh.name, fresh);
    current = fresh.name;
  };

  const TomlDocument doc(text);
  for (size_t i = 0; i < doc.size(); ++i) {
    const std::string_view t = doc.line(i).trimmed;
    if (pending) {
      if (is_header_line(t) && t.find('"') == std::string_view::npos && t.find('\'') == std::string_view::npos) {
        pending.reset();
        header(t);
        continue;
      }
      *pending += ' ';
      *pending += t;
      if (toml_array_closed(*pending, TomlEscapes::BackslashTakesNext)) {
        if (current) {
          auto it = servers.find(*current);
          if (it != servers.end()) {
            if (auto list = toml_string_array(*pending)) it->second.args = std::move(*list);
          }
        }
        pending.reset();
      }
      continue;
    }
    if (t.empty()) continue;
    if (is_header_line(t)) {
      header(t);
      continue;
    }
    if (t.front() == '#' || !current) continue;
    const size_t eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key(trim_unicode(t.substr(0, eq)));
    const std::string_view value = trim_unicode(t.substr(eq + 1));
    if (key.empty()) continue;
    auto it = servers.find(*current);
    if (it == servers.end()) continue;
    McpServerConfig& s = it->second;
    if (in_env || in_headers) {
      auto str = toml_string_value(value);
      if (!str) continue;
      auto& map = in_env ? s.env : s.headers;
      if (!map) map.emplace();
      (*map)[key] = std::move(*str);
      continue;
    }
    if (key == "command") {
      if (auto str = toml_string_value(value)) {
        s.command = std::move(*str);
        if (!s.transport) s.transport = "stdio";
      }
    } else if (key == "url") {
      if (auto str = toml_string_value(value)) {
        s.url = std::move(*str);
        if (!s.transport) s.transport = "http";
      }
    } else if (key == "transport") {
      if (auto str = toml_string_value(value)) s.transport = std::move(*str);
    } else if (key == "enabled") {
      s.enabled = toml_bool_value(value);
    } else if (key == "args") {
      if (value.find('[') != std::string_view::npos && !toml_array_closed(value, TomlEscapes::BackslashTakesNext)) {
        pending = std::string(value);
      } else if (auto list = toml_string_array(value)) {
        s.args = std::move(*list);
      }
    }
  }

  std::vector<McpServerConfig> out;
  for (auto& [name, s] : servers) {
    if (s.command || s.url) out.push_back(std::move(s));
  }
  return out;
}

Result<std::string> validate_mcp_server_name(std::string_view name) {
  const std::string_view n = trim_unicode(name);
  if (n.empty()) return fail("MCP server name required");
  if (n.size() > kMcpServerNameMax) return fail("MCP server name too long (max 64)");
  if (!is_ascii_alnum(n.front())) return fail("MCP server name must start with a letter or digit");
  for (char c : n.substr(1)) {
    if (!is_ascii_alnum(c) && c != '-' && c != '_') {
      return fail("MCP server name may only contain letters, digits, _ and -");
    }
  }
  return std::string(n);
}

bool is_bare_toml_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

std::string toml_url_string(std::string_view url) {
  std::string out = "\"";
  for (unsigned char c : url) {
    if (c == '"') {
      out += "\\\"";
    } else if (c < 0x20 || c == 0x7F) {
      // The one escaping routine for control characters; its quotes are dropped.
      const std::string esc = toml_basic_string(std::string_view(reinterpret_cast<const char*>(&c), 1));
      out += esc.substr(1, esc.size() - 2);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string remove_mcp_server_section(std::string_view text, std::string_view name) {
  const std::string_view n = trim_unicode(name);
  if (n.empty()) return std::string(text);
  return cut_tables(text, [&](std::string_view inner) {
    auto rest = server_table_rest(inner);
    if (!rest) return false;
    return *rest == n || (rest->size() > n.size() && starts_with(*rest, n) && (*rest)[n.size()] == '.');
  });
}

std::string upsert_mcp_server_block(std::string_view text, std::string_view name, std::string_view url,
                                    const std::optional<StringMap>& headers,
                                    const std::optional<std::string>& transport) {
  const std::string n(trim_unicode(name));
  if (n.empty()) return std::string(text);
  const std::string removed = remove_mcp_server_section(text, n);
  std::string block = fmt::format("[mcp_servers.{}]\nurl = {}\nenabled = true\n", n, toml_url_string(trim_unicode(url)));
  if (transport && !trim_unicode(*transport).empty()) {
    block += fmt::format("transport = {}\n", toml_url_string(trim_unicode(*transport)));
  }
  if (headers && !headers->empty()) block += "\n" + headers_table(n, *headers);
  return append_block(removed, block);
}

std::string set_mcp_server_headers(std::string_view text, std::string_view name, std::string_view url,
                                   std::string_view transport, const StringMap& headers) {
  const std::string n(trim_unicode(name));
  if (n.empty()) return std::string(text);
  const std::string header = fmt::format("[mcp_servers.{}]", n);
  if (!TomlDocument(text).find_trimmed(header))
    return upsert_mcp_server_block(text, n, url, headers, std::string(transport));
  const std::string sub = n + ".headers";
  std::string out = cut_tables(text, [&](std::string_view inner) {
    auto rest = server_table_rest(inner);
    return rest && (*rest == sub || (starts_with(*rest, sub) && (*rest)[sub.size()] == '.'));
  });
  const std::string section = "mcp_servers." + n;
  out = upsert_toml_section_key(out, section, "url", toml_url_string(trim_unicode(url)), false);
  if (!trim_unicode(transport).empty()) {
    out = upsert_toml_section_key(out, section, "transport", toml_url_string(trim_unicode(transport)), false);
  }
  return append_block(out, headers_table(n, headers));
}

}  // namespace morvet
