// Set-up shortcuts from another client's configuration and from the agent CLI.
#include "doctor/config_import.hpp"

#include "core/file_io.hpp"
#include "core/json_strict.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "providers/agent_auth.hpp"
#include "stores/secrets.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

Status mark_onboarding_done() {
  auto saved = update_settings([](AppSettings& s) {
    s.onboardingDone = true;
    return Status{};
  });
  if (!saved) return fail(saved.error());
  return {};
}

// The first member of `names` present in the document decides: its text replaces `target`; a value of
// another type leaves `target` as it was.
void take_first_text(const Json& doc, std::initializer_list<const char*> names, std::optional<std::string>& target) {
  if (!doc.is_object()) return;
  for (const char* name : names) {
    auto it = doc.find(name);
    if (it == doc.end()) continue;
    if (it->is_string()) target = it->get<std::string>();
    return;
  }
}

}  // namespace

Result<Json> import_vantis_config() {
  const std::string home = utf8_lossy(user_home_dir().string());
  const std::string candidates[] = {home + "/.vantis/config.json",
                                    home + "/Library/Application Support/com.vantis.desktop/config.json",
                                    home + "/Library/Application Support/Vantis/config.json"};
  const std::string* found = nullptr;
  for (const auto& c : candidates) {
    if (is_regular_file_path(c)) {
      found = &c;
      break;
    }
  }
  if (found == nullptr) return fail("vantis config not found in known locations");
  auto text = read_whole_file(*found, kConfigFileCap);
  if (!text) return fail(text.error());
  if (!is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  auto doc = parse_json(*text);
  if (!doc) return fail(doc.error());
  SecretsFile secrets = load_app_secrets();
  take_first_text(*doc, {"apiKey", "api_key", "key"}, secrets.relayApiKey);
  take_first_text(*doc, {"baseUrl", "base_url", "endpoint"}, secrets.relayBaseUrl);
  if (auto st = save_secrets(secrets); !st) return fail(st.error());
  if (auto st = mark_onboarding_done(); !st) return fail(st.error());
  return Json{{"message", "Imported vantis config (keys stored, not logged)."}, {"ok", true}, {"path", *found}};
}

Result<Json> import_zivo_cli_config() {
  // The CLI keeps its sign-in beside its configuration in its own home, which the messages name.
  const fs::path auth = cli_auth_json_path();
  const fs::path config = cli_home_dir() / "config.toml";
  Json messages = Json::array();
  messages.push_back(is_regular_file_path(auth) ? "Found ~/.morvet/auth.json (CLI will use cached_token)"
                                                : "No ~/.morvet/auth.json");
  if (is_regular_file_path(config)) messages.push_back("Found ~/.morvet/config.toml");
  if (auto st = mark_onboarding_done(); !st) return fail(st.error());
  return Json{{"ok", is_regular_file_path(auth)}, {"messages", std::move(messages)}};
}

}  // namespace morvet
