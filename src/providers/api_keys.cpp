// The application's own API credentials: storing and clearing them, and the view that reports them without values.
#include "providers/api_keys.hpp"

#include "providers/config_tables.hpp"
#include "stores/secrets.hpp"
#include "stores/settings.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

void set_key(std::optional<std::string>& slot, const std::optional<std::string>& given) {
  if (!given) return;
  if (trim_unicode(*given).empty()) slot.reset();
  else slot = *given;
}

void set_text(std::optional<std::string>& slot, const std::optional<std::string>& given) {
  if (!given) return;
  if (given->empty()) slot.reset();
  else slot = *given;
}

bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

Status set_app_secrets(const SecretsUpdate& u) {
  SecretsFile s = load_app_secrets();
  set_key(s.officialApiKey, u.official_api_key);
  set_text(s.relayBaseUrl, u.relay_base_url);
  set_key(s.relayApiKey, u.relay_api_key);
  set_text(s.defaultModel, u.default_model);
  return save_secrets(s);
}

Json secrets_masked_view() {
  const SecretsFile file = load_secrets_file();
  ProvidersConfig providers;
  if (auto cfg = load_providers_config()) providers = std::move(*cfg);
  const bool keychain = load_settings().storeApiKeysInKeychain;

  bool provider_key = false;
  const ProviderRecord* shown = nullptr;
  for (const auto& p : providers.providers) {
    provider_key = provider_key || p.has_api_key;
    if (!shown && p.is_default) shown = &p;
  }
  if (!shown && !providers.providers.empty()) shown = &providers.providers.front();

  Json v = Json::object();
  v["hasOfficialKey"] = non_empty(file.officialApiKey) || file.keychainHasOfficial;
  v["hasRelayKey"] = provider_key || non_empty(file.relayApiKey) || file.keychainHasRelay;
  if (shown) v["relayBaseUrl"] = shown->base_url;
  else v["relayBaseUrl"] = file.relayBaseUrl ? Json(*file.relayBaseUrl) : Json(nullptr);
  if (providers.default_model) v["defaultModel"] = *providers.default_model;
  else v["defaultModel"] = file.defaultModel ? Json(*file.defaultModel) : Json(nullptr);
  v["providerCount"] = providers.providers.size();
  v["agentHome"] = providers.agent_home;
  v["secretsBackend"] = keychain ? "keychain" : "file";
  v["storeApiKeysInKeychain"] = keychain;
  return v;
}

}  // namespace morvet
