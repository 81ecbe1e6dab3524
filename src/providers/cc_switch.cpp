// CC Switch import: the database is only ever opened read-only, through one fixed query.
#include <fmt/format.h>

#include "providers/cc_switch.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdlib>
#include <system_error>

#include "agent_config/toml_lines.hpp"
#include "agent_config/toml_value.hpp"
#include "core/json_strict.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

std::string normalized_dir(const fs::path& p) {
  std::string s = path_text(p);
  for (auto& c : s) {
    if (c == '\\') c = '/';
  }
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

void push_candidate_dir(std::vector<fs::path>& list, std::set<std::string>& seen, const fs::path& dir) {
  if (seen.insert(normalized_dir(dir)).second) list.push_back(dir);
}

std::optional<std::string> env_dir(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  std::string t = trimmed(v);
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<fs::path> override_dir(const fs::path& home) {
  fs::path file = home / "Library" / "Application Support" / "com.ccswitch.desktop" / "app_paths.json";
  std::string text = read_config_text(file);
  auto j = parse_json_or_discarded(text);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("app_config_dir_override");
  if (it == j.end()) return std::nullopt;
  std::string value;
  if (it->is_string() && !trim_unicode(it->get<std::string>()).empty()) {
    value = trimmed(it->get<std::string>());
  } else if (it->is_object() && it->contains("value") && (*it)["value"].is_string() &&
             !trim_unicode((*it)["value"].get<std::string>()).empty()) {
    value = trimmed((*it)["value"].get<std::string>());
  } else {
    return std::nullopt;
  }
  fs::path p;
  if (value == "~") p = home;
  else if (starts_with(value, "~/") || starts_with(value, "~\\")) p = home / value.substr(2);
  else p = value;
  std::error_code ec;
  if (!fs::is_directory(p, ec)) return std::nullopt;
  return p;
}

std::string key_hint_of(std::string_view key) {
  std::string t = trimmed(key);
  // The last four characters (not bytes).
  size_t start = t.size(), count = 0;
  while (start > 0 && count < 4) {
    --start;
    if ((static_cast<unsigned char>(t[start]) & 0xC0) != 0x80) ++count;
  }
  return "\u2026" + t.substr(start);
}

}  // namespace

CcSwitchLocation cc_switch_locate() {
  fs::path home = user_home_dir();
  std::vector<fs::path> dirs;
  std::set<std::string> seen;
  for (const char* name : {"ZIVO_APP_CC_SWITCH_DIR", "CC_SWITCH_HOME"}) {
    if (auto d = env_dir(name)) push_candidate_dir(dirs, seen, *d);
  }
  if (auto d = override_dir(home)) push_candidate_dir(dirs, seen, *d);
  push_candidate_dir(dirs, seen, home / ".cc-switch");
  CcSwitchLocation loc;
  for (const auto& d : dirs) {
    fs::path db = d / "cc-switch.db";
    loc.tried.push_back(path_text(db));
    std::error_code ec;
    if (fs::is_regular_file(db, ec)) {
      loc.db_path = db;
      break;
    }
  }
  return loc;
}

Result<std::vector<CcSwitchProviderRow>> cc_switch_read_providers(const fs::path& db_path) {
  std::optional<SQLite::Database> db;
  try {
    db.emplace(db_path.string(), SQLite::OPEN_READONLY);
  } catch (const std::exception& e) {
    return fail(fmt::format("open CC Switch db (read-only): {}", e.what()));
  }
  try {
    db->exec("PRAGMA busy_timeout = 1500");
  } catch (const std::exception&) {
  }
  std::optional<SQLite::Statement> q;
  try {
    q.emplace(*db,
              "SELECT id, name, website_url, category, settings_config, COALESCE(is_current, 0) FROM providers "
              "WHERE app_type = 'zivobuild' ORDER BY sort_index IS NULL, sort_index, name");
  } catch (const std::exception& e) {
    return fail(fmt::format("query providers: {}", e.what()));
  }
  std::vector<CcSwitchProviderRow> rows;
  try {
    auto text = [&](int i) -> std::string {
      auto c = q->getColumn(i);
      if (!c.isText()) throw std::runtime_error(fmt::format("column {} is not text", i));
      return c.getString();
    };
    auto opt_text = [&](int i) -> std::optional<std::string> {
      auto c = q->getColumn(i);
      if (c.isNull()) return std::nullopt;
      if (!c.isText()) throw std::runtime_error(fmt::format("column {} is not text", i));
      return c.getString();
    };
    while (q->executeStep()) {
      CcSwitchProviderRow r;
      r.id = text(0);
      r.name = text(1);
      r.website_url = opt_text(2);
      r.category = opt_text(3);
      r.settings_config = text(4);
      auto cur = q->getColumn(5);
      r.is_current = cur.isInteger() && cur.getInt64() != 0;
      rows.push_back(std::move(r));
    }
  } catch (const std::exception& e) {
    return fail(fmt::format("row: {}", e.what()));
  }
  return rows;
}

Result<CcSwitchMappedProvider> map_cc_switch_settings(std::string_view settings_config, std::string_view row_name) {
  auto parsed = parse_json(settings_config);
  if (!parsed) return fail(fmt::format("settings_config json: {}", parsed.error()));
  Json j = std::move(*parsed);
  if (!j.is_object() || !j.contains("config") || !j["config"].is_string())
    return fail("settings_config missing config string");
  const std::string config = j["config"].get<std::string>();
  if (trim_unicode(config).empty()) return fail("empty config.toml");

  std::optional<std::string> default_id;
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> tables;
  enum { None, Models, Table } where = None;
  const TomlDocument doc(config);
  for (size_t i = 0; i < doc.size(); ++i) {
    const TomlLine l = doc.line(i);
    const std::string_view line = l.trimmed;
    if (l.opens_bracket()) {
      where = None;
      if (line == "[models]") {
        where = Models;
      } else if (starts_with(line, "[model.") && line.back() == ']' && line.size() >= 8) {
        std::string id = read_toml_scalar(line.substr(7, line.size() - 8)).text;
        if (!id.empty()) {
          tables.emplace_back(id, std::map<std::string, std::string>{});
          where = Table;
        }
      }
      continue;
    }
    if (l.kind != TomlLineKind::KeyValue) continue;
    std::string key(l.key);
    const std::string whole = doc.value_text(i);
    std::string_view value = whole;
    std::string v;
    if (auto toml = parse_toml_value(value); toml && toml->is_string()) {
      v = toml->get<std::string>();
    } else {
      // Not a TOML string: the text before a comment, between its quotes when it has them.
      if (auto c = value.find(" #"); c != std::string_view::npos) value = trim_unicode(value.substr(0, c));
      v = read_toml_scalar(value).text;
    }
    if (where == Models && key == "default") default_id = v;
    else if (where == Table) tables.back().second[key] = v;
  }
  const std::pair<std::string, std::map<std::string, std::string>>* chosen = nullptr;
  if (default_id) {
    for (const auto& t : tables) {
      if (t.first == *default_id) chosen = &t;
    }
  }
  if (!chosen) {
    if (tables.empty()) return fail("no [model.<id>] table found");
    chosen = &tables.front();
  }
  const auto& keys = chosen->second;
  auto get = [&](const char* k) -> std::string {
    auto it = keys.find(k);
    return it == keys.end() ? std::string() : it->second;
  };
  CcSwitchMappedProvider m;
  m.id = chosen->first;
  m.model = get("model").empty() ? m.id : get("model");
  m.base_url = get("base_url");
  m.name = get("name").empty() ? std::string(row_name) : get("name");
  m.api_key = get("api_key");
  if (m.api_key.empty()) {
    std::string env_key = trimmed(get("env_key"));
    if (!env_key.empty()) {
      const char* v = std::getenv(env_key.c_str());
      if (v && is_valid_utf8(v)) m.api_key = trimmed(v);
    }
  }
  m.api_backend = get("api_backend").empty() ? "responses" : get("api_backend");
  return m;
}

bool is_proxy_managed(const CcSwitchMappedProvider& p) {
  std::string base = ascii_lower(p.base_url);
  return ascii_lower(trim_unicode(p.api_key)) == "proxy_managed" || base.find("127.0.0.1:") != std::string::npos ||
         base.find("localhost:") != std::string::npos;
}

std::string suggest_provider_id(std::string_view primary, std::string_view fallback) {
  std::string_view src = trim_unicode(primary).empty() ? fallback : primary;
  std::string s = provider_id_characters(trim_unicode(src));
  size_t b = s.find_first_not_of('-');
  s = b == std::string::npos ? std::string() : s.substr(b, s.find_last_not_of('-') - b + 1);
  if (s.size() > 48) s.resize(48);
  if (s.empty() || !std::isalnum(static_cast<unsigned char>(s.front()))) return "imported";
  return s;
}

std::set<std::string> existing_provider_ids() {
  std::set<std::string> ids;
  if (auto cfg = load_providers_config()) {
    for (const auto& r : cfg->providers) ids.insert(r.id);
  }
  return ids;
}

CcSwitchScanResult cc_switch_scan_job() {
  CcSwitchScanResult out;
  auto loc = cc_switch_locate();
  out.tried_paths = loc.tried;
  if (!loc.db_path) {
    out.status = "not_found";
    out.error = "CC Switch database not found";
    return out;
  }
  out.db_path = path_text(*loc.db_path);
  auto rows = cc_switch_read_providers(*loc.db_path);
  if (!rows) {
    out.status = "error";
    out.error = rows.error();
    return out;
  }
  auto existing = existing_provider_ids();
  for (const auto& row : *rows) {
    CcSwitchScanItem it;
    it.source_id = row.id;
    it.name = row.name;
    it.website_url = row.website_url;
    it.category = row.category;
    it.is_current = row.is_current;
    it.suggested_id = suggest_provider_id(row.name, "");
    if (row.category && *row.category == "official") {
      it.status = "official";
      it.status_detail = "Official Morvet login \u2014 use Account tab";
    } else if (auto m = map_cc_switch_settings(row.settings_config, row.name); !m) {
      it.status = "invalid";
      it.status_detail = m.error();
    } else {
      it.model = m->model;
      it.base_url = m->base_url;
      it.api_backend = m->api_backend;
      it.has_api_key = !m->api_key.empty();
      if (!trim_unicode(m->api_key).empty()) it.key_hint = key_hint_of(m->api_key);
      if (trim_unicode(m->base_url).empty()) {
        it.status = "invalid";
        it.status_detail = "missing base_url";
      } else if (trim_unicode(m->api_key).empty()) {
        it.status = "missing_key";
        it.status_detail = "missing api_key";
      } else if (is_proxy_managed(*m)) {
        it.status = "proxy_managed";
        it.status_detail = "local proxy takeover \u2014 import may not work";
      } else if (existing.count(it.suggested_id)) {
        it.status = "exists";
        it.status_detail = fmt::format("id `{}` already present \u2014 will overwrite", it.suggested_id);
      } else {
        it.status = "importable";
      }
    }
    out.items.push_back(std::move(it));
  }
  out.status = "ok";
  return out;
}

Result<CcSwitchImportOutcome> cc_switch_import_job(const CcSwitchImportRequest& req) {
  std::string policy = ascii_lower(trim_unicode(req.on_conflict.value_or("overwrite")));
  if (req.source_ids.empty()) return fail("no providers selected");
  auto loc = cc_switch_locate();
  if (!loc.db_path) return fail("CC Switch database not found");
  auto rows = cc_switch_read_providers(*loc.db_path);
  if (!rows) return fail(rows.error());
  std::map<std::string, CcSwitchProviderRow> by_id;
  for (const auto& r : *rows) by_id[r.id] = r;
  auto existing = existing_provider_ids();
  CcSwitchImportOutcome out;
  for (const auto& sid : req.source_ids) {
    auto row = by_id.find(sid);
    if (row == by_id.end()) {
      out.failed.emplace_back(sid, "provider not found in CC Switch database");
      continue;
    }
    auto m = map_cc_switch_settings(row->second.settings_config, row->second.name);
    if (!m) {
      out.failed.emplace_back(sid, m.error());
      continue;
    }
    if ((row->second.category && *row->second.category == "official") || trim_unicode(m->base_url).empty()) {
      out.failed.emplace_back(sid, "official or empty base_url cannot be imported as custom");
      continue;
    }
    if (trim_unicode(m->api_key).empty()) {
      out.failed.emplace_back(sid, "missing api_key");
      continue;
    }
    if (is_proxy_managed(*m)) {
      out.failed.emplace_back(sid, "proxy-managed config (local proxy URL or placeholder key)");
      continue;
    }
    std::string id = suggest_provider_id(row->second.name, m->id);
    if (existing.count(id)) {
      if (policy == "rename") {
        std::string base = id;
        id.clear();
        for (int n = 2; n <= 999 && id.empty(); ++n) {
          std::string cand = fmt::format("{}-{}", base, n);
          if (!existing.count(cand)) id = cand;
        }
        if (id.empty()) id = fmt::format("{}-x", base);
        if (existing.count(id)) {
          // Every renamed id is taken: never replace an existing provider.
          ++out.skipped;
          continue;
        }
      } else if (policy != "overwrite") {
        ++out.skipped;
        continue;
      }
    }
    ProviderUpsertRequest u;
    u.id = id;
    u.model = m->model;
    u.base_url = m->base_url;
    u.name = m->name;
    u.api_key = m->api_key;
    u.api_backend = m->api_backend;
    u.models = std::vector<ProviderModelEntry>{{m->model, trim_unicode(m->model).empty() ? m->name : m->model}};
    auto cfg = upsert_provider(u);
    if (!cfg) {
      out.failed.emplace_back(sid, cfg.error());
      continue;
    }
    existing.insert(id);
    ++out.imported;
    out.providers = *cfg;
  }
  std::string activate = req.activate_id ? trimmed(*req.activate_id) : std::string();
  if (!activate.empty()) {
    auto cfg = activate_provider("custom", std::string_view(activate));
    if (cfg) out.providers = *cfg;
    else out.failed.emplace_back(activate, "imported but activate failed: " + cfg.error());
  }
  if (!out.providers) {
    if (auto cfg = load_providers_config()) out.providers = *cfg;
  }
  return out;
}

Json cc_switch_scan_json(const CcSwitchScanResult& r) {
  Json j = Json::object();
  j["status"] = r.status;
  if (r.db_path) j["dbPath"] = *r.db_path;
  j["triedPaths"] = r.tried_paths;
  j["items"] = Json::array();
  for (const auto& it : r.items) {
    Json o = Json::object();
    o["sourceId"] = it.source_id;
    o["name"] = it.name;
    if (it.website_url) o["websiteUrl"] = *it.website_url;
    if (it.category) o["category"] = *it.category;
    o["isCurrent"] = it.is_current;
    o["suggestedId"] = it.suggested_id;
    o["model"] = it.model;
    o["baseUrl"] = it.base_url;
    o["apiBackend"] = it.api_backend;
    o["hasApiKey"] = it.has_api_key;
    if (it.key_hint) o["keyHint"] = *it.key_hint;
    o["status"] = it.status;
    if (it.status_detail) o["statusDetail"] = *it.status_detail;
    j["items"].push_back(std::move(o));
  }
  if (r.error) j["error"] = *r.error;
  return j;
}

Json cc_switch_import_json(const CcSwitchImportOutcome& r) {
  Json j = Json::object();
  j["imported"] = r.imported;
  j["skipped"] = r.skipped;
  j["failed"] = Json::array();
  for (const auto& [sid, reason] : r.failed) j["failed"].push_back(Json{{"sourceId", sid}, {"reason", reason}});
  if (r.providers) j["providers"] = providers_config_json(*r.providers);
  return j;
}

Result<CcSwitchImportRequest> decode_cc_switch_import_request(const Json& body) {
  if (!body.is_object()) return fail("invalid type: expected struct CcSwitchImportRequest");
  CcSwitchImportRequest req;
  auto src = body.find("sourceIds");
  if (src == body.end()) return fail("missing field `sourceIds`");
  if (!src->is_array()) return fail("invalid type: expected a sequence");
  for (const auto& e : *src) {
    if (!e.is_string()) return fail("invalid type: expected a string");
    req.source_ids.push_back(e.get<std::string>());
  }
  for (const char* key : {"onConflict", "activateId"}) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) continue;
    if (!it->is_string()) return fail("invalid type: expected a string");
    (std::string_view(key) == "onConflict" ? req.on_conflict : req.activate_id) = it->get<std::string>();
  }
  return req;
}

}  // namespace morvet
