// MCP server definitions: the record, the [mcp_servers.*] tables as TOML reads them, name checks and table edits.
#include "mcp/server_config.hpp"

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <set>

#include "agent_config/agent_home_config.hpp"
#include "agent_config/toml_lines.hpp"
#include "agent_config/toml_value.hpp"
#include "core/logging.hpp"
#include "core/text_keyed_cache.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

constexpr const char* kExtLog = "morvet_gui_lib::extensions";
constexpr std::string_view kServersPrefix = "mcp_servers.";

bool is_header_line(std::string_view t) { return t.size() >= 2 && t.front() == '[' && t.back() == ']'; }

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The header part of a bracket line with a trailing comment ("[t] # note" gives "[t]"); empty for others.
std::string_view header_before_comment(const TomlLine& l) {
  if (!l.opens_bracket() || l.is_header()) return {};
  const std::string_view t = trim_unicode(l.trimmed.substr(0, l.trimmed.find('#')));
  return is_header_line(t) ? t : std::string_view{};
}

// The document with the lines `drop` selects (asked in order, with their index) left out; then line
// feeds only and no run of blank lines.
std::string cut_lines(std::string_view text, TomlDocument doc,
                      const std::function<bool(size_t, const TomlLine&)>& drop) {
  size_t i = 0;
  doc.remove_lines(0, doc.size(), [&](const TomlLine& l) { return drop(i++, l); });
  // Read again from the joined text: a blank last line goes with the join's line feed.
  const TomlDocument kept(doc.text(TomlFinalLf::None));
  std::string out;
  bool in_blank_run = false;
  for (size_t k = 0; k < kept.size(); ++k) {
    const TomlLine l = kept.line(k);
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

// Cuts out every table whose header (the text between the brackets, trimmed) `drop` selects, with the
// lines below it up to the next header (one with a trailing comment too): the reading of a text that
// is no TOML document, where no parser can say more.
template <class Pred>
std::string cut_tables(std::string_view text, Pred drop) {
  bool skipping = false;
  return cut_lines(text, TomlDocument(text), [&](size_t, const TomlLine& l) {
    // A header with a trailing comment starts a table of its own: it is judged by its bracketed part
    // and never goes with the table above it.
    const std::string_view t = l.is_header() ? l.trimmed : header_before_comment(l);
    if (t.empty()) return skipping;
    skipping = drop(trim_unicode(t.substr(1, t.size() - 2)));
    return skipping;
  });
}

// Two readings of a document are the same whatever order their keys came in.
bool same_reading(const Json& a, const Json& b) {
  return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

// The document as TOML reads it without the server, and without an mcp_servers table that held only it.
Json without_server(Json doc, const std::string& name) {
  if (auto it = doc.find("mcp_servers"); it != doc.end() && it->is_object()) {
    it->erase(name);
    if (it->empty()) doc.erase(it);
  }
  return doc;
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

namespace {

std::optional<std::string> json_string(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The string entries of a table member (the others are no value the agent takes).
std::optional<StringMap> json_string_map(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return std::nullopt;
  StringMap out;
  for (const auto& [k, v] : it->items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

McpServerConfig server_from_table(const std::string& name, const Json& t) {
  McpServerConfig s;
  s.name = name;
  s.command = json_string(t, "command");
  s.url = json_string(t, "url");
  s.transport = json_string(t, "transport");
  if (!s.transport) {
    if (s.command) s.transport = "stdio";
    else if (s.url) s.transport = "http";
  }
  if (auto it = t.find("args"); it != t.end() && it->is_array()) {
    s.args.emplace();
    for (const auto& a : *it) {
      if (a.is_string()) s.args->push_back(a.get<std::string>());
    }
  }
  s.env = json_string_map(t, "env");
  s.headers = json_string_map(t, "headers");
  if (auto it = t.find("enabled"); it != t.end() && it->is_boolean()) s.enabled = it->get<bool>();
  return s;
}

}  // namespace

namespace {

// The servers of the last large text read: a connect reads the same config.toml for its MCP servers each
// time, and a file of megabytes takes a tenth of a second to parse.
using KnownServers = TextKeyedCache<Result<std::vector<McpServerConfig>>>;

KnownServers& known_servers() {
  static auto* k = new KnownServers(1);  // never freed: a reader may ask while the process ends
  return *k;
}

Result<std::vector<McpServerConfig>> servers_of_text(std::string_view text);

}  // namespace

Result<std::vector<McpServerConfig>> read_mcp_servers_toml(std::string_view text) {
  KnownServers& known = known_servers();
  if (auto kept = known.find(text)) return std::move(*kept);
  auto servers = servers_of_text(text);
  known.keep(text, servers);
  return servers;
}

namespace {

Result<std::vector<McpServerConfig>> servers_of_text(std::string_view text) {
  // Only the servers become JSON: the rest of a large file (a long array) would cost more than the parse.
  auto doc = read_toml_top_level_key(text, "mcp_servers");
  if (!doc) return fail(doc.error());
  std::map<std::string, McpServerConfig> servers;
  if (*doc && (*doc)->is_object()) {
    for (const auto& [name, table] : (*doc)->items()) {
      if (!table.is_object()) continue;
      McpServerConfig s = server_from_table(name, table);
      if (s.command || s.url) servers.insert_or_assign(name, std::move(s));
    }
  }
  std::vector<McpServerConfig> out;
  for (auto& [name, s] : servers) out.push_back(std::move(s));
  return out;
}

}  // namespace

std::vector<McpServerConfig> parse_mcp_servers_toml(std::string_view text) {
  auto servers = read_mcp_servers_toml(text);
  if (servers) return std::move(*servers);
  log::warn(kExtLog, "extensions: config.toml is no TOML document, no MCP servers read: {}", servers.error());
  return {};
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

namespace {

// The old line cut by header text, for a text that is no TOML document.
std::string cut_server_headers(std::string_view text, std::string_view n) {
  return cut_tables(text, [&](std::string_view inner) {
    auto rest = server_table_rest(inner);
    if (!rest) return false;
    return *rest == n || (rest->size() > n.size() && starts_with(*rest, n) && (*rest)[n.size()] == '.');
  });
}

}  // namespace

Result<std::string> cut_mcp_server(std::string_view text, std::string_view name) {
  const std::string n(trim_unicode(name));
  if (n.empty()) return std::string(text);
  const auto refused = [&](std::string_view why) {
    return fail(fmt::format("MCP server {} cannot be removed in place: {}; config.toml is left as it was", n, why));
  };
  auto before = parse_toml_document(text);
  if (!before) return cut_server_headers(text, n);
  auto place = locate_toml_table(text, {"mcp_servers", n});
  if (!place) return refused(place.error());
  if (!*place) return std::string(text);
  const TomlDocument doc(text);
  std::vector<bool> drop(doc.size(), false);
  const std::set<size_t> headers((*place)->headers.begin(), (*place)->headers.end());
  for (size_t h : headers) {
    for (size_t i = h, end = doc.table_end(h); i < end && i < drop.size(); ++i) drop[i] = true;
  }
  for (const auto& [first, last] : (*place)->pairs) {
    // A pair under one of the server's own headers went with it.
    std::optional<size_t> header;
    for (size_t i = first; i-- > 0;) {
      if (doc.line(i).opens_bracket()) {
        header = i;
        break;
      }
    }
    if (header && headers.count(*header)) continue;
    for (size_t i = first; i <= last && i < drop.size(); ++i) drop[i] = true;
  }
  std::string out = cut_lines(text, doc, [&](size_t i, const TomlLine&) { return drop[i]; });
  // What was cut is the server and nothing else, as TOML reads it.
  auto after = parse_toml_document(out);
  if (!after) return refused(after.error());
  if (!same_reading(without_server(*after, n), without_server(*before, n)) ||
      !same_reading(*after, without_server(*after, n))) {
    return refused("TOML would read the rest of the file otherwise");
  }
  return out;
}

std::string remove_mcp_server_section(std::string_view text, std::string_view name) {
  auto cut = cut_mcp_server(text, name);
  return cut ? std::move(*cut) : std::string(text);
}

Result<std::string> put_mcp_server_block(std::string_view text, std::string_view name, std::string_view block) {
  const std::string n(trim_unicode(name));
  const auto refused = [&](std::string_view why) {
    return fail(fmt::format("MCP server {} cannot be added in place: {}; config.toml is left as it was", n, why));
  };
  auto cut = cut_mcp_server(text, n);
  if (!cut) return fail(cut.error());
  const std::string_view kept = trim_unicode(*cut);
  std::string out;
  if (kept.empty()) {
    out = std::string(block);
  } else {
    const std::string_view head =
        std::string_view(*cut).substr(0, static_cast<size_t>(kept.data() + kept.size() - cut->data()));
    out = fmt::format("{}\n\n{}", head, block);
  }
  auto before = parse_toml_document(*cut);
  if (!before) return out;  // no TOML before: the agent reads none of it either way
  auto added = parse_toml_document(block);
  auto after = parse_toml_document(out);
  if (!after) return refused(after.error());
  Json want = *before;
  if (added && added->contains("mcp_servers")) {
    if (!want.contains("mcp_servers")) want["mcp_servers"] = Json::object();
    Json& servers = want["mcp_servers"];
    if (!servers.is_object()) return refused("mcp_servers is no table");
    servers[n] = (*added)["mcp_servers"][n];
  }
  if (!same_reading(*after, want)) return refused("TOML would read the file otherwise");
  return out;
}

std::string upsert_mcp_server_block(std::string_view text, std::string_view name, std::string_view url,
                                    const std::optional<StringMap>& headers,
                                    const std::optional<std::string>& transport) {
  const std::string n(trim_unicode(name));
  if (n.empty()) return std::string(text);
  const std::string removed = remove_mcp_server_section(text, n);
  std::string block =
      fmt::format("[mcp_servers.{}]\nurl = {}\nenabled = true\n", n, toml_basic_string(trim_unicode(url)));
  if (transport && !trim_unicode(*transport).empty()) {
    block += fmt::format("transport = {}\n", toml_basic_string(trim_unicode(*transport)));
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
  // What TOML reads in the file now: a value read as asked is never written again.
  std::optional<McpServerConfig> now;
  if (auto servers = read_mcp_servers_toml(text)) {
    for (auto& s : *servers) {
      if (s.name == n) now = std::move(s);
    }
  }
  const std::string section = "mcp_servers." + n;
  std::string out(text);
  const std::string_view u = trim_unicode(url);
  if (!now || now->url != u) out = upsert_toml_section_key(out, section, "url", toml_basic_string(u), false);
  const std::string_view tr = trim_unicode(transport);
  if (!tr.empty() && (!now || now->transport != tr)) {
    out = upsert_toml_section_key(out, section, "transport", toml_basic_string(tr), false);
  }
  StringMap changed;
  for (const auto& [k, v] : headers) {
    const bool same = now && now->headers && now->headers->count(k) && now->headers->at(k) == v;
    if (!same) changed[k] = v;
  }
  if (changed.empty()) return out;
  const std::string headers_header = fmt::format("[mcp_servers.{}.headers]", n);
  TomlDocument doc(out);
  const auto table = doc.find_table_span(headers_header);
  if (!table) {
    // Headers written in the server's own table (inline, or as dotted keys) stay there: a second
    // headers table would make the file no TOML.
    const auto server = doc.find_table_span(header);
    const auto key_of = [](const TomlLine& l) {
      return l.kind == TomlLineKind::KeyValue && !l.opens_bracket() ? read_toml_scalar(l.key).text : std::string();
    };
    if (server) {
      if (auto at = doc.find_line(server->header + 1, server->end,
                                  [&](const TomlLine& l) { return key_of(l) == "headers"; })) {
        StringMap all = now && now->headers ? *now->headers : StringMap{};
        for (const auto& [k, v] : changed) all[k] = v;
        std::string line = "headers = {";
        for (const auto& [k, v] : all) {
          line += fmt::format("{} {} = {}", line.back() == '{' ? "" : ",",
                              is_bare_toml_key(k) ? k : toml_basic_string(k), toml_basic_string(v));
        }
        doc.set_line(*at, line + (all.empty() ? "}" : " }"));
        return doc.text(TomlFinalLf::LikeInput);
      }
      if (doc.find_line(server->header + 1, server->end,
                        [&](const TomlLine& l) { return key_of(l).starts_with("headers."); })) {
        for (const auto& [k, v] : changed) {
          if (!is_bare_toml_key(k)) continue;
          const std::string dotted = "headers." + k;
          doc.set_table_key(
              *doc.find_table_span(header), [&](const TomlLine& l) { return key_of(l) == dotted; },
              fmt::format("{} = {}", dotted, toml_basic_string(v)));
        }
        return doc.text(TomlFinalLf::LikeInput);
      }
    }
    return append_block(out, headers_table(n, changed));
  }
  for (const auto& [k, v] : changed) {
    if (!is_bare_toml_key(k)) {
      log::warn(kExtLog, "extensions: mcp header key skipped for {} (not a bare key)", n);
      continue;
    }
    const auto same_key = [&](const TomlLine& l) {
      return l.kind == TomlLineKind::KeyValue && !l.opens_bracket() && read_toml_scalar(l.key).text == k;
    };
    doc.set_table_key(*doc.find_table_span(headers_header), same_key, fmt::format("{} = {}", k, toml_basic_string(v)));
  }
  return doc.text(TomlFinalLf::LikeInput);
}

}  // namespace morvet
