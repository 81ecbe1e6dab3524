// Provider tables of the agent home's config.toml: reading, writing and the listing's maintenance pass.
#include <fmt/format.h>

#include "providers/config_tables.hpp"

#include <algorithm>
#include <cstdio>
#include <set>
#include <system_error>

#include "agent_config/agent_home_config.hpp"
#include "agent_config/toml_lines.hpp"
#include "core/decimal.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "providers/agent_auth.hpp"
#include "providers/relay_proxy.hpp"
#include "stores/secrets.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

constexpr const char* kLog = "morvet_gui_lib::providers";

std::string trimmed_providers(std::string_view s) { return std::string(trim_unicode(s)); }

bool is_bare_table_id(std::string_view id) {
  if (id.empty()) return false;
  for (unsigned char c : id) {
    if (!(std::isalnum(c) || c == '-' || c == '_') || c >= 0x80) return false;
  }
  return true;
}

// A key line (one holding '=') of that key.
std::function<bool(const TomlLine&)> is_key(std::string_view key) {
  return [key](const TomlLine& l) { return l.kind == TomlLineKind::KeyValue && l.key == key; };
}

std::string rtrim_ws(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string dump_compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// ---- entries --------------------------------------------------------------------------------

void to_json(Json& j, const ProviderModelEntry& e) { j = Json{{"id", e.id}, {"name", e.name}}; }
void to_json(Json& j, const ProviderEffortEntry& e) {
  j = Json{{"id", e.id}, {"name", e.name}, {"isDefault", e.is_default}};
}

namespace {

Result<ProviderModelEntry> decode_model_entry(const Json& j) {
  if (j.is_object()) {
    auto id = j.find("id");
    auto name = j.find("name");
    if (id == j.end()) return fail("missing field `id`");
    if (name == j.end()) return fail("missing field `name`");
    if (!id->is_string() || !name->is_string()) return fail("invalid type: expected a string");
    return ProviderModelEntry{id->get<std::string>(), name->get<std::string>()};
  }
  if (j.is_array()) {
    if (j.size() != 2) return fail("invalid length: expected an array of 2 elements");
    if (!j[0].is_string() || !j[1].is_string()) return fail("invalid type: expected a string");
    return ProviderModelEntry{j[0].get<std::string>(), j[1].get<std::string>()};
  }
  return fail("invalid type: expected struct ProviderModelEntry");
}

Result<ProviderEffortEntry> decode_effort_entry(const Json& j) {
  ProviderEffortEntry e;
  if (j.is_object()) {
    auto id = j.find("id");
    if (id == j.end()) return fail("missing field `id`");
    if (!id->is_string()) return fail("invalid type: expected a string");
    e.id = id->get<std::string>();
    if (auto n = j.find("name"); n != j.end()) {
      if (!n->is_string()) return fail("invalid type: expected a string");
      e.name = n->get<std::string>();
    }
    if (auto d = j.find("isDefault"); d != j.end()) {
      if (!d->is_boolean()) return fail("invalid type: expected a boolean");
      e.is_default = d->get<bool>();
    }
    return e;
  }
  if (j.is_array()) {
    if (j.empty() || j.size() > 3) return fail("invalid length: expected an array of 1 to 3 elements");
    if (!j[0].is_string()) return fail("invalid type: expected a string");
    e.id = j[0].get<std::string>();
    if (j.size() > 1) {
      if (!j[1].is_string()) return fail("invalid type: expected a string");
      e.name = j[1].get<std::string>();
    }
    if (j.size() > 2) {
      if (!j[2].is_boolean()) return fail("invalid type: expected a boolean");
      e.is_default = j[2].get<bool>();
    }
    return e;
  }
  return fail("invalid type: expected struct ProviderEffortEntry");
}

template <class T, class F>
Result<std::vector<T>> decode_list(const Json& j, F decode_one) {
  if (!j.is_array()) return fail("invalid type: expected a sequence");
  std::vector<T> out;
  for (const auto& item : j) {
    auto e = decode_one(item);
    if (!e) return fail(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace

void from_json(const Json& j, ProviderModelEntry& e) {
  auto r = decode_model_entry(j);
  if (!r) throw std::invalid_argument(r.error());
  e = *r;
}
void from_json(const Json& j, ProviderEffortEntry& e) {
  auto r = decode_effort_entry(j);
  if (!r) throw std::invalid_argument(r.error());
  e = *r;
}

Result<std::vector<ProviderModelEntry>> decode_provider_models(const Json& j) {
  return decode_list<ProviderModelEntry>(j, decode_model_entry);
}
Result<std::vector<ProviderEffortEntry>> decode_provider_efforts(const Json& j) {
  return decode_list<ProviderEffortEntry>(j, decode_effort_entry);
}

Json provider_record_json(const ProviderRecord& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["model"] = r.model;
  j["baseUrl"] = r.base_url;
  j["name"] = r.name;
  j["hasApiKey"] = r.has_api_key;
  j["apiBackend"] = r.api_backend;
  j["isDefault"] = r.is_default;
  j["models"] = Json::array();
  for (const auto& m : r.models) j["models"].push_back(Json(m));
  j["efforts"] = Json::array();
  for (const auto& e : r.efforts) j["efforts"].push_back(Json(e));
  if (r.context_window) j["contextWindow"] = *r.context_window;
  j["baseUrlFullPath"] = r.base_url_full_path;
  return j;
}

Json providers_config_json(const ProvidersConfig& c) {
  Json j = Json::object();
  j["providers"] = Json::array();
  for (const auto& r : c.providers) j["providers"].push_back(provider_record_json(r));
  j["defaultModel"] = c.default_model ? Json(*c.default_model) : Json(nullptr);
  j["activeSource"] = c.active_source;
  j["activeProviderId"] = c.active_provider_id ? Json(*c.active_provider_id) : Json(nullptr);
  j["configPath"] = c.config_path;
  j["agentHome"] = c.agent_home;
  return j;
}

// ---- the line dialect -------------------------------------------------------------------------

std::string unquote_toml_value(std::string_view text) {
  std::string_view t = trim_unicode(text);
  if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') return std::string(t.substr(1, t.size() - 2));
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
    if (Json v = parse_json_or_discarded(t); v.is_string()) return v.get<std::string>();
    return std::string(t.substr(1, t.size() - 2));
  }
  return std::string(t);
}

std::vector<ProviderTable> parse_provider_tables(std::string_view text) {
  std::vector<ProviderTable> tables;
  const TomlDocument doc(text);
  std::optional<ProviderTable> cur;
  auto close = [&](size_t at) {
    if (cur) {
      cur->end_line = at;
      tables.push_back(std::move(*cur));
      cur.reset();
    }
  };
  for (size_t i = 0; i < doc.size(); ++i) {
    const TomlLine l = doc.line(i);
    if (l.is_header() && starts_with(l.trimmed, "[model.")) {
      const std::string_view t = l.trimmed;
      std::string id = trimmed_providers(unquote_toml_value(t.substr(7, t.size() - 8)));
      close(i);
      if (!id.empty()) {
        cur = ProviderTable{};
        cur->id = std::move(id);
        cur->start_line = i;
      }
      continue;
    }
    // Any other bracket line ends a provider's table, a header with a trailing comment among them.
    if (l.opens_bracket()) {
      close(i);
      continue;
    }
    if (cur && l.kind == TomlLineKind::KeyValue) cur->keys[std::string(l.key)] = unquote_toml_value(l.value);
  }
  close(doc.size());
  return tables;
}

std::optional<std::string> read_models_default(std::string_view text) {
  const TomlDocument doc(text);
  bool in_models = false;
  for (size_t i = 0; i < doc.size(); ++i) {
    const TomlLine l = doc.line(i);
    if (l.opens_bracket()) {
      in_models = l.trimmed == "[models]";
      continue;
    }
    if (in_models && l.kind == TomlLineKind::KeyValue && l.key == "default") return unquote_toml_value(l.value);
  }
  return std::nullopt;
}

std::string toml_string_literal(std::string_view value) {
  // A raw tab is fine in TOML but not in JSON, and readers decode these values as JSON.
  std::string basic = toml_basic_string(utf8_lossy(value));
  std::string out;
  out.reserve(basic.size());
  for (char c : basic) {
    if (c == '\t') out += "\\t";
    else out.push_back(c);
  }
  return out;
}

std::string normalize_provider_base_url(std::string_view url, std::string_view backend, bool full_path) {
  std::string_view t = trim_unicode(url);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.empty() || full_path) return std::string(t);
  if (backend == "chat_completions" || backend == "responses" || backend == "messages" || backend.empty()) {
    std::string low = ascii_lower(t);
    if (ends_with(low, "/v1") || low.find("/v1/") != std::string::npos || ends_with(low, "/chat/completions") ||
        ends_with(low, "/responses") || ends_with(low, "/messages"))
      return std::string(t);
    return std::string(t) + "/v1";
  }
  return std::string(t);
}

bool provider_table_has_base_url(const ProviderTable& t) {
  auto v = t.get("base_url");
  return v && !trim_unicode(*v).empty();
}

std::string provider_table_base_url(const ProviderTable& t) {
  if (auto up = t.get("app_upstream_base_url"); up && !trim_unicode(*up).empty()) return *up;
  if (auto b = t.get("base_url")) return *b;
  return {};
}

bool parse_full_path_flag(const std::string* value) {
  if (!value) return false;
  std::string v = ascii_lower(trim_unicode(*value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::string normalize_api_backend(std::optional<std::string_view> backend) {
  if (backend) {
    std::string_view t = trim_unicode(*backend);
    if (t == "messages" || t == "responses") return std::string(t);
  }
  return "chat_completions";
}

std::vector<ProviderModelEntry> normalize_provider_models(const std::vector<ProviderModelEntry>& in) {
  std::vector<ProviderModelEntry> out;
  std::set<std::string> seen;
  for (const auto& e : in) {
    std::string id = trimmed_providers(e.id);
    if (id.empty() || !seen.insert(id).second) continue;
    std::string name = trimmed_providers(e.name);
    if (name.empty()) name = id;
    out.push_back({id, name});
  }
  return out;
}

std::vector<ProviderEffortEntry> normalize_provider_efforts(const std::vector<ProviderEffortEntry>& in) {
  std::vector<ProviderEffortEntry> out;
  std::set<std::string> seen;
  bool default_taken = false;
  for (const auto& e : in) {
    std::string id = trimmed_providers(e.id);
    if (id.empty() || !seen.insert(id).second) continue;
    std::string name = trimmed_providers(e.name);
    if (name.empty()) name = id;
    bool def = e.is_default && !default_taken;
    if (def) default_taken = true;
    out.push_back({id, name, def});
  }
  return out;
}

namespace {

template <class T, class F>
std::optional<std::vector<T>> decode_entry_text(const std::string* text, F decode) {
  if (!text || trim_unicode(*text).empty()) return std::nullopt;
  try {
    auto r = decode(parse_json(*text).value());
    if (r) return *r;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

std::vector<ProviderModelEntry> parse_provider_models(const std::string* text, std::string_view model) {
  if (auto list = decode_entry_text<ProviderModelEntry>(text, decode_provider_models)) {
    auto cleaned = normalize_provider_models(*list);
    if (!cleaned.empty()) return cleaned;
  }
  std::string m = trimmed_providers(model);
  if (m.empty()) return {};
  return {{m, m}};
}

std::vector<ProviderEffortEntry> parse_provider_efforts(const std::string* text) {
  if (auto list = decode_entry_text<ProviderEffortEntry>(text, decode_provider_efforts))
    return normalize_provider_efforts(*list);
  return {};
}

// ---- files ----------------------------------------------------------------------------------

Result<fs::path> ensure_agent_home_dir() {
  auto home = ensure_app_home();
  if (!home) return fail(home.error());
  fs::path dir = app_home_dir() / "agent-home";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  return dir;
}

namespace {

Status ensure_parent(const fs::path& path) {
  if (!path.has_parent_path()) return {};
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(ec.message());
  return {};
}

}  // namespace

Status write_config_file(const fs::path& path, std::string_view text) {
  if (auto p = ensure_parent(path); !p) return p;
  return edit_agent_config_file(path, [&](const std::string&) { return std::string(text); });
}

std::string read_config_text(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  std::string out;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  bool bad = std::ferror(f);
  std::fclose(f);
  return bad ? std::string() : out;
}

Status edit_config_file(const fs::path& path,
                        const std::function<Result<std::optional<std::string>>(const std::string&)>& edit) {
  // A dry run on the text as it stands first: refusals and "nothing to change" never touch the file.
  auto dry = edit(read_config_text(path));
  if (!dry) return fail(dry.error());
  if (!*dry) return {};
  if (auto p = ensure_parent(path); !p) return p;
  std::optional<std::string> error;
  auto st = edit_agent_config_file(path, [&](const std::string& current) {
    auto r = edit(current);
    if (!r) {
      error = r.error();
      return current;
    }
    return r->value_or(current);
  });
  if (!st) return st;
  if (error) return fail(*error);
  return {};
}

namespace {

// A quoted context_window that holds a number is written bare, in every table.
void repair_quoted_integer_fields() {
  if (!ensure_agent_home_dir()) return;
  fs::path path = agent_home_config_path();
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  bool wrote = false;
  auto st = edit_config_file(path, [&](const std::string& text) -> Result<std::optional<std::string>> {
    wrote = false;
    TomlDocument doc(text);
    bool replaced = false;
    for (size_t i = 0; i < doc.size(); ++i) {
      const TomlLine l = doc.line(i);
      if (l.kind != TomlLineKind::KeyValue || l.key != "context_window") continue;
      if (l.value.empty() || (l.value.front() != '"' && l.value.front() != '\'')) continue;
      std::string inner = unquote_toml_value(l.value);
      if (!parse_decimal_u64(inner)) continue;
      doc.set_line(i, "context_window = " + inner);
      replaced = true;
    }
    if (!replaced) return std::optional<std::string>{};
    const std::string out = doc.text(TomlFinalLf::AddLikeInput);
    if (out == text) return std::optional<std::string>{};
    wrote = true;
    return std::optional<std::string>(out);
  });
  if (st && wrote) log::info(kLog, "repaired quoted integer fields (e.g. context_window) in agent-home config.toml");
}

ProviderRecord record_from_table(const ProviderTable& t, const std::optional<std::string>& default_model) {
  ProviderRecord r;
  r.id = t.id;
  r.model = t.get("model") ? *t.get("model") : t.id;
  if (auto up = t.get("app_upstream_base_url"); up && !trim_unicode(*up).empty()) {
    r.base_url = *up;
  } else if (auto b = t.get("base_url")) {
    r.base_url = *b;
  }
  r.name = t.get("name") ? *t.get("name") : t.id;
  auto key = t.get("api_key");
  r.has_api_key = key && !trim_unicode(*key).empty();
  auto backend = t.get("api_backend");
  r.api_backend = normalize_api_backend(backend ? std::optional<std::string_view>(*backend) : std::nullopt);
  r.is_default = default_model && *default_model == t.id;
  r.models = parse_provider_models(t.get("app_models"), r.model);
  r.efforts = parse_provider_efforts(t.get("app_efforts"));
  if (auto cw = t.get("context_window")) {
    auto n = parse_decimal_u64(*cw);
    if (n && *n != 0) r.context_window = n;
  }
  r.base_url_full_path = parse_full_path_flag(t.get("app_base_url_full_path"));
  return r;
}

}  // namespace

Result<ProvidersConfig> load_providers_config() {
  auto home = ensure_agent_home_dir();
  if (!home) return fail(home.error());
  repair_quoted_integer_fields();
  fs::path path = agent_home_config_path();
  std::string text = read_config_text(path);
  ProvidersConfig cfg;
  cfg.default_model = read_models_default(text);
  for (const auto& t : parse_provider_tables(text)) {
    if (provider_table_has_base_url(t)) cfg.providers.push_back(record_from_table(t, cfg.default_model));
  }
  cfg.active_source = "official";
  if (cfg.default_model) {
    for (const auto& r : cfg.providers) {
      if (r.id == *cfg.default_model) {
        cfg.active_source = "custom";
        cfg.active_provider_id = cfg.default_model;
        break;
      }
    }
  }
  cfg.config_path = path_text(path);
  cfg.agent_home = path_text(*home);
  return cfg;
}

std::optional<std::string> custom_provider_model() {
  auto cfg = load_providers_config();
  if (!cfg || cfg->active_source != "custom" || !cfg->active_provider_id) return std::nullopt;
  if (trim_unicode(*cfg->active_provider_id).empty()) return std::nullopt;
  return cfg->active_provider_id;
}

bool is_custom_provider_model(std::string_view model_id) {
  std::string_view id = trim_unicode(model_id);
  if (id.empty()) return false;
  auto cfg = load_providers_config();
  if (!cfg) return false;
  for (const auto& r : cfg->providers) {
    if (r.id == id) return true;
  }
  return false;
}

// ---- writers --------------------------------------------------------------------------------

std::string provider_id_characters(std::string_view text) {
  std::string low = unicode_lower(text);
  std::string out;
  size_t i = 0;
  while (i < low.size()) {
    unsigned char c = static_cast<unsigned char>(low[i]);
    size_t len = 1;
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    if (c < 0x80 && (std::isalnum(c) || c == '_' || c == '.')) out.push_back(static_cast<char>(c));
    else out.push_back('-');
    i += len;
  }
  return out;
}

Result<std::string> slugify_provider_id(std::string_view text) {
  std::string s = provider_id_characters(trim_unicode(text));
  size_t b = s.find_first_not_of('-');
  if (b == std::string::npos) return fail("provider id must start with a letter or digit");
  s = s.substr(b, s.find_last_not_of('-') - b + 1);
  if (!std::isalnum(static_cast<unsigned char>(s.front())))
    return fail("provider id must start with a letter or digit");
  return s;
}

std::string remove_provider_table(std::string_view text, std::string_view id) {
  auto tables = parse_provider_tables(text);
  auto it = std::find_if(tables.begin(), tables.end(), [&](const ProviderTable& t) { return t.id == id; });
  if (it == tables.end()) return std::string(text);
  TomlDocument doc(text);
  doc.erase_lines(it->start_line, it->end_line);
  // Every line ends with a line feed, and the removal leaves no run of more than two blank lines.
  std::string out;
  int blank_run = 0;
  for (size_t i = 0; i < doc.size(); ++i) {
    const TomlLine l = doc.line(i);
    if (l.kind == TomlLineKind::Blank) {
      if (++blank_run <= 2) out.push_back('\n');
      continue;
    }
    blank_run = 0;
    out += l.text;
    out.push_back('\n');
  }
  return out;
}

std::optional<std::string> render_provider_line(std::string_view key, std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::string line = std::string(key) + " = ";
  if (key == "app_base_url_full_path") {
    std::string v = ascii_lower(unquote_toml_value(value));
    if (v == "1" || v == "on" || v == "yes" || v == "true") return line + "true";
    if (v == "0" || v == "no" || v == "off" || v == "false") return line + "false";
  } else if (key == "context_window") {
    if (auto n = parse_decimal_u64(unquote_toml_value(value))) return line + std::to_string(*n);
  }
  return line + toml_string_literal(value);
}

namespace {

std::string table_header(std::string_view id) {
  if (is_bare_table_id(id)) return "[model." + std::string(id) + "]";
  return "[model." + toml_string_literal(id) + "]";
}

}  // namespace

std::string render_provider_table(std::string_view text, std::string_view id,
                                  const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> body;
  for (const auto& [k, v] : pairs) {
    if (auto line = render_provider_line(k, v)) body.push_back(std::move(*line));
  }
  std::string table = "\n" + table_header(id) + "\n" + join_lines(body) + "\n";
  std::string head = rtrim_ws(text);
  if (!head.empty()) return head + "\n" + table;
  return table.substr(1);
}

std::string set_default_model_in_config(std::string_view text, std::string_view id) {
  std::string new_line = "default = " + toml_string_literal(id);
  TomlDocument doc(text);
  const auto models_at = doc.find_trimmed("[models]");
  if (!models_at) {
    std::string head = rtrim_ws(text);
    if (head.empty()) return "[models]\n" + new_line + "\n";
    return head + "\n[models]\n" + new_line + "\n";
  }
  doc.set_table_key(doc.table_span(*models_at), is_key("default"), std::move(new_line));
  return doc.text(TomlFinalLf::None);
}

Result<ProvidersConfig> upsert_provider(const ProviderUpsertRequest& req) {
  auto slug = slugify_provider_id(req.id);
  if (!slug) return fail(slug.error());
  const std::string id = *slug;
  std::string model = trimmed_providers(req.model);
  if (model.empty()) model = id;
  const std::string backend =
      normalize_api_backend(req.api_backend ? std::optional<std::string_view>(*req.api_backend) : std::nullopt);
  auto home = ensure_agent_home_dir();
  if (!home) return fail(home.error());
  fs::path path = agent_home_config_path();

  auto edited = edit_config_file(path, [&](const std::string& text) -> Result<std::optional<std::string>> {
    auto tables = parse_provider_tables(text);
    const ProviderTable* existing = nullptr;
    for (const auto& t : tables) {
      if (t.id == id) {
        existing = &t;
        break;
      }
    }
    bool full_path = req.base_url_full_path ? *req.base_url_full_path
                                            : (existing && parse_full_path_flag(existing->get("app_base_url_full_path")));
    std::string base = normalize_provider_base_url(trim_unicode(req.base_url), backend, full_path);
    if (base.empty()) return fail("base_url is required");
    if (!starts_with(base, "http://") && !starts_with(base, "https://"))
      return fail("base_url must start with http:// or https://");
    auto route = relay_proxy_url_for(id, base, backend, full_path);
    if (!route) return fail(route.error());
    std::string write_base = route->base_url;
    std::optional<std::string> upstream = route->upstream_base_url;
    if (!upstream && is_relay_proxy_url(write_base) && existing) {
      if (auto up = existing->get("app_upstream_base_url"); up && !trim_unicode(*up).empty()) upstream = *up;
    }
    if (existing && req.create_only) return fail(fmt::format("provider id `{}` already exists", id));

    std::string api_key;
    if (req.api_key && !req.api_key->empty()) {
      api_key = trimmed_providers(*req.api_key);
      if (api_key.empty()) return fail("api_key is required for custom providers");
    } else {
      auto stored = existing ? existing->get("api_key") : nullptr;
      if (!stored || stored->empty()) return fail("api_key is required for custom providers");
      api_key = *stored;
    }
    std::string name = req.name ? trimmed_providers(*req.name) : std::string();
    if (name.empty()) name = id;

    std::vector<ProviderModelEntry> models;
    if (req.models) {
      models = normalize_provider_models(*req.models);
      if (models.empty()) models = parse_provider_models(nullptr, model);
    } else {
      models = parse_provider_models(existing ? existing->get("app_models") : nullptr, model);
    }
    if (!models.empty() &&
        std::none_of(models.begin(), models.end(), [&](const ProviderModelEntry& m) { return m.id == model; }))
      model = models.front().id;
    Json models_json = Json::array();
    for (const auto& m : models) models_json.push_back(Json(m));

    std::vector<ProviderEffortEntry> efforts;
    if (req.efforts) efforts = normalize_provider_efforts(*req.efforts);
    else efforts = parse_provider_efforts(existing ? existing->get("app_efforts") : nullptr);
    Json efforts_json = Json::array();
    for (const auto& e : efforts) efforts_json.push_back(Json(e));
    std::string efforts_text = dump_compact(efforts_json);

    std::optional<uint64_t> cw;
    if (req.context_window) {
      cw = req.context_window;
    } else if (existing && existing->get("context_window")) {
      cw = parse_decimal_u64(*existing->get("context_window"));
    }

    std::vector<std::pair<std::string, std::string>> pairs = {
        {"model", model},
        {"base_url", write_base},
        {"name", name},
        {"api_key", api_key},
        {"api_backend", backend},
        {"app_models", dump_compact(models_json)},
    };
    if (full_path) pairs.emplace_back("app_base_url_full_path", "true");
    if (efforts_text != "[]") pairs.emplace_back("app_efforts", efforts_text);
    if (cw && *cw != 0) pairs.emplace_back("context_window", std::to_string(*cw));
    if (upstream) pairs.emplace_back("app_upstream_base_url", *upstream);

    std::string out = render_provider_table(remove_provider_table(text, id), id, pairs);
    if (req.set_as_default) out = set_default_model_in_config(out, id);
    return std::optional<std::string>(out);
  });
  if (!edited) return fail(edited.error());
  auto cfg = load_providers_config();
  if (!cfg) return fail(cfg.error());
  if (req.set_as_default) clear_agent_home_auth_json();
  return cfg;
}

Result<ProvidersConfig> set_default_model_and_reload(std::string_view model_id) {
  std::string id = trimmed_providers(model_id);
  if (id.empty()) return fail("modelId is required");
  auto home = ensure_agent_home_dir();
  if (!home) return fail(home.error());
  auto st = edit_config_file(agent_home_config_path(), [&](const std::string& text) -> Result<std::optional<std::string>> {
    return std::optional<std::string>(set_default_model_in_config(text, id));
  });
  if (!st) return fail(st.error());
  return load_providers_config();
}

Result<ProvidersConfig> activate_provider(std::string_view source, std::optional<std::string_view> provider_id) {
  std::string src = ascii_lower(trim_unicode(source));
  if (src == "official") {
    auto cfg = set_default_model_and_reload(DEFAULT_MODEL_ID);
    if (!cfg) return cfg;
    if (auto st = sync_agent_home_auth_json(); !st) log::warn(kLog, "activate official: auth sync: {}", st.error());
    auto secrets = load_app_secrets();
    secrets.relayBaseUrl.reset();
    secrets.defaultModel = DEFAULT_MODEL_ID;
    (void)save_secrets(secrets);
    return cfg;
  }
  if (src == "custom") {
    std::string id = provider_id ? trimmed_providers(*provider_id) : std::string();
    if (id.empty()) return fail("providerId is required for custom source");
    auto before = load_providers_config();
    if (!before) return before;
    if (std::none_of(before->providers.begin(), before->providers.end(),
                     [&](const ProviderRecord& r) { return r.id == id; }))
      return fail(fmt::format("unknown provider `{}`", id));
    auto cfg = set_default_model_and_reload(id);
    if (!cfg) return cfg;
    clear_agent_home_auth_json();
    for (const auto& r : cfg->providers) {
      if (r.id == id) {
        auto secrets = load_app_secrets();
        secrets.relayBaseUrl = r.base_url;
        secrets.defaultModel = id;
        (void)save_secrets(secrets);
        break;
      }
    }
    return cfg;
  }
  return fail(fmt::format("unknown source `{}` (use official|custom)", src));
}

// ---- route preparation ------------------------------------------------------------------------

void sync_agent_home_for_route() {
  if (auto id = custom_provider_model()) {
    clear_agent_home_auth_json();
    log::info(kLog, "custom route `{}`: cleared agent-home auth.json (api_key only)", *id);
  } else if (auto st = sync_agent_home_auth_json(); !st) {
    log::warn(kLog, "official route: auth sync failed: {}", st.error());
  }
  std::string mode = load_settings().sessionDataMode;
  if (ascii_lower(trim_unicode(mode)) == "shared") return;
  auto failure = [&]() -> Status {
    auto path = resolve_agent_home_config_for_write(mode);
    if (!path) return fail(path.error());
    if (auto p = ensure_parent(*path); !p) return fail("create agent-home: " + p.error());
    auto st = edit_config_file(*path, [&](const std::string& text) -> Result<std::optional<std::string>> {
      std::string out = upsert_toml_section_key(text, "compat.claude", "mcps", "false", false);
      out = upsert_toml_section_key(out, "compat.cursor", "mcps", "false", false);
      if (out == text) return std::optional<std::string>{};  // the agent may be reading it: no needless rewrite
      return std::optional<std::string>(out);
    });
    if (!st) return fail("write config: " + st.error());
    return {};
  }();
  if (!failure) log::warn(kLog, "compat.claude/cursor mcps=false pin failed: {}", failure.error());
}

// ---- the listing's maintenance pass ---------------------------------------------------------

void import_relay_secrets() {
  auto secrets = load_app_secrets();
  if (!secrets.relayBaseUrl || !secrets.relayApiKey) return;
  std::string base = trimmed_providers(*secrets.relayBaseUrl);
  std::string key = trimmed_providers(*secrets.relayApiKey);
  if (base.empty() || key.empty()) return;
  auto cfg = load_providers_config();
  if (!cfg || !cfg->providers.empty()) return;
  ProviderUpsertRequest req;
  req.id = "relay";
  req.name = "Imported relay";
  std::string model = secrets.defaultModel ? trimmed_providers(*secrets.defaultModel) : std::string();
  req.model = model.empty() ? DEFAULT_MODEL_ID : model;
  req.base_url = base;
  req.api_key = key;
  req.api_backend = "responses";
  req.set_as_default = true;
  req.create_only = true;
  (void)upsert_provider(req);
}

namespace {

std::string strip_chars(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return std::string(s);
}

bool has_sufficient_max_retries(std::string_view text) {
  const TomlDocument doc(text);
  bool in_models = false;
  for (size_t i = 0; i < doc.size(); ++i) {
    const TomlLine l = doc.line(i);
    if (l.opens_bracket()) {
      in_models = l.trimmed == "[models]" || starts_with(l.trimmed, "[models.");
      continue;
    }
    if (!in_models || l.kind != TomlLineKind::KeyValue || l.key != "max_retries") continue;
    std::string v = strip_chars(strip_chars(l.value, '"'), '\'');
    auto n = parse_decimal_u64(v);
    if (n && *n <= UINT32_MAX && *n >= MODELS_MAX_RETRIES) return true;
  }
  return false;
}

}  // namespace

std::string ensure_models_max_retries_text(std::string_view text) {
  if (has_sufficient_max_retries(text)) return std::string(text);
  std::string new_line = fmt::format("max_retries = {}", MODELS_MAX_RETRIES);
  TomlDocument doc(text);
  if (const auto models = doc.find_table_span("[models]")) {
    doc.set_table_key(*models, is_key("max_retries"), std::move(new_line));
    return doc.text(TomlFinalLf::None);
  }
  std::string head = rtrim_ws(text);
  if (head.empty()) return "[models]\n" + new_line + "\n";
  return head + "\n[models]\n" + new_line + "\n";
}

void ensure_models_max_retries() {
  if (!ensure_agent_home_dir()) return;
  bool wrote = false;
  auto st = edit_config_file(agent_home_config_path(), [&](const std::string& text) -> Result<std::optional<std::string>> {
    std::string out = ensure_models_max_retries_text(text);
    wrote = out != text;
    if (!wrote) return std::optional<std::string>{};
    return std::optional<std::string>(out);
  });
  if (st && wrote) log::info(kLog, "set [models].max_retries = {}", MODELS_MAX_RETRIES);
}

void repair_provider_base_urls() {
  fs::path path = agent_home_config_path();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return;
  std::vector<std::pair<const char*, std::string>> repaired;
  auto st = edit_config_file(path, [&](const std::string& text) -> Result<std::optional<std::string>> {
    repaired.clear();
    std::string work = text;
    for (const auto& t : parse_provider_tables(text)) {
      if (!provider_table_has_base_url(t) || parse_full_path_flag(t.get("app_base_url_full_path"))) continue;
      auto b = t.get("api_backend");
      std::string backend = normalize_api_backend(b ? std::optional<std::string_view>(*b) : std::nullopt);
      const std::string base = *t.get("base_url");
      auto same = [](const std::string& n, const std::string& v) {
        std::string_view tv = trim_unicode(v);
        while (!tv.empty() && tv.back() == '/') tv.remove_suffix(1);
        return n == tv || n == v;
      };
      if (!is_relay_proxy_url(base)) {
        std::string n = normalize_provider_base_url(base, backend, false);
        if (same(n, base)) continue;
        auto up = t.get("app_upstream_base_url");
        auto next = rewrite_provider_table_urls(work, t.id, n, up ? std::optional<std::string>(*up) : std::nullopt);
        if (!next) return std::optional<std::string>{};
        work = *next;
        repaired.emplace_back("repaired base_url to include /v1", t.id);
      } else {
        auto up = t.get("app_upstream_base_url");
        if (!up) continue;
        std::string n = normalize_provider_base_url(*up, backend, false);
        if (n.empty() || same(n, *up)) continue;
        auto next = rewrite_provider_table_urls(work, t.id, base, n);
        if (!next) return std::optional<std::string>{};
        work = *next;
        repaired.emplace_back("repaired app_upstream_base_url to include /v1", t.id);
      }
    }
    if (repaired.empty()) return std::optional<std::string>{};
    if (auto def = read_models_default(text)) work = set_default_model_in_config(work, *def);
    return std::optional<std::string>(work);
  });
  if (!st) return;
  for (const auto& [message, id] : repaired) log_emit(LogLevel::Info, kLog, message, {{"id", id}});
}

Result<ProvidersConfig> prepare_provider_setup() {
  import_relay_secrets();
  ensure_models_max_retries();
  repair_provider_base_urls();
  (void)relay_route_providers();
  return load_providers_config();
}

}  // namespace morvet
