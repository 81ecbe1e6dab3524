// The listing's maintenance pass over config.toml: the relay import, the retry floor and the base URL repairs.
#include "providers/config_repairs.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include "agent_config/agent_home_config.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "providers/config_tables.hpp"
#include "providers/relay_proxy.hpp"
#include "stores/secrets.hpp"

namespace morvet {

namespace {

constexpr const char* kRepairLog = "morvet_gui_lib::providers";

}  // namespace

void import_relay_secrets() {
  auto secrets = load_app_secrets();
  if (!secrets.relayBaseUrl || !secrets.relayApiKey) return;
  std::string base = trimmed(*secrets.relayBaseUrl);
  std::string key = trimmed(*secrets.relayApiKey);
  if (base.empty() || key.empty()) return;
  auto cfg = load_providers_config();
  if (!cfg || !cfg->providers.empty()) return;
  ProviderUpsertRequest req;
  req.id = "relay";
  req.name = "Imported relay";
  std::string model = secrets.defaultModel ? trimmed(*secrets.defaultModel) : std::string();
  req.model = model.empty() ? DEFAULT_MODEL_ID : model;
  req.base_url = base;
  req.api_key = key;
  req.api_backend = "responses";
  req.set_as_default = true;
  req.create_only = true;
  (void)upsert_provider(req);
}

void ensure_models_max_retries() {
  if (!ensure_agent_home_dir()) return;
  bool wrote = false;
  auto st =
      edit_config_file(agent_home_config_path(), [&](const std::string& text) -> Result<std::optional<std::string>> {
        std::string out = ensure_models_max_retries_text(text);
        wrote = out != text;
        if (!wrote) return std::optional<std::string>{};
        return std::optional<std::string>(out);
      });
  if (st && wrote) log::info(kRepairLog, "set [models].max_retries = {}", MODELS_MAX_RETRIES);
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
  for (const auto& [message, id] : repaired) log_emit(LogLevel::Info, kRepairLog, message, {{"id", id}});
}

Result<ProvidersConfig> prepare_provider_setup() {
  import_relay_secrets();
  ensure_models_max_retries();
  repair_provider_base_urls();
  (void)relay_route_providers();
  return load_providers_config();
}

}  // namespace morvet
