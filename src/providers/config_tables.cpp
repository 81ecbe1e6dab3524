// Provider tables of the agent home's config.toml read as records and written by the provider commands.
#include "providers/config_tables.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "agent_config/agent_home_config.hpp"
#include "agent_config/toml_lines.hpp"
#include "core/decimal.hpp"
#include "core/logging.hpp"
#include "core/text_keyed_cache.hpp"
#include "core/text_util.hpp"
#include "providers/agent_auth.hpp"
#include "providers/relay_proxy.hpp"
#include "stores/secrets.hpp"

namespace morvet {

namespace {

constexpr const char* kLog = "morvet_gui_lib::providers";

std::string dump_compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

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

namespace {

// Whether the text may hold a quoted context_window: a key of that name whose value starts with a quote.
// A look at the bytes, so that a text without one is not parsed for the repair.
bool may_hold_quoted_integer_field(std::string_view text) {
  constexpr std::string_view kKey = "context_window";
  for (size_t at = text.find(kKey); at != std::string_view::npos; at = text.find(kKey, at + 1)) {
    size_t i = at + kKey.size();
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) return true;
  }
  return false;
}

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

namespace {

// The providers read from the last text of config.toml: the readers of one connect (the pre-warm, the
// route, the spawn's settings, the provider commands) each ask, and a file of megabytes takes a good
// part of a second to parse. Kept whatever the text's size: a text seen before is not repaired again.
struct ProvidersRead {
  fs::path path;
  ProvidersConfig config;
};
TextKeyedCache<ProvidersRead>& parsed_providers() {
  static auto* p = new TextKeyedCache<ProvidersRead>(1, 0);  // never freed: a reader may ask while the process ends
  return *p;
}

ProvidersConfig providers_from_text(const std::string& text) {
  ProvidersConfig cfg;
  const TomlDocument doc(text);
  cfg.default_model = read_models_default(doc);
  for (const auto& t : parse_provider_tables(doc)) {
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
  return cfg;
}

}  // namespace

Result<ProvidersConfig> load_providers_config() {
  auto home = ensure_agent_home_dir();
  if (!home) return fail(home.error());
  fs::path path = agent_home_config_path();
  std::string text = read_config_text(path);
  auto& parsed = parsed_providers();
  if (auto kept = parsed.find(text); kept && kept->path == path) return std::move(kept->config);
  // A text not seen before: repaired first (a text seen before was, and the repair gave the text seen).
  if (may_hold_quoted_integer_field(text)) {
    repair_quoted_integer_fields();
    text = read_config_text(path);
  }
  ProvidersConfig cfg = providers_from_text(text);
  cfg.config_path = path_text(path);
  cfg.agent_home = path_text(*home);
  parsed.keep(text, ProvidersRead{path, cfg});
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

Result<ProvidersConfig> upsert_provider(const ProviderUpsertRequest& req) {
  auto slug = slugify_provider_id(req.id);
  if (!slug) return fail(slug.error());
  const std::string id = *slug;
  std::string model = trimmed(req.model);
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
    bool full_path = req.base_url_full_path
                         ? *req.base_url_full_path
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
      api_key = trimmed(*req.api_key);
      if (api_key.empty()) return fail("api_key is required for custom providers");
    } else {
      auto stored = existing ? existing->get("api_key") : nullptr;
      if (!stored || stored->empty()) return fail("api_key is required for custom providers");
      api_key = *stored;
    }
    std::string name = req.name ? trimmed(*req.name) : std::string();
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
        {"model", model},     {"base_url", write_base}, {"name", name},
        {"api_key", api_key}, {"api_backend", backend}, {"app_models", dump_compact(models_json)},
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
  std::string id = trimmed(model_id);
  if (id.empty()) return fail("modelId is required");
  auto home = ensure_agent_home_dir();
  if (!home) return fail(home.error());
  auto st =
      edit_config_file(agent_home_config_path(), [&](const std::string& text) -> Result<std::optional<std::string>> {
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
    std::string id = provider_id ? trimmed(*provider_id) : std::string();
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

}  // namespace morvet
