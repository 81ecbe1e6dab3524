// Command bodies of the settings record, the composer preferences and the application's API keys.
#include "commands/settings.hpp"

#include <fmt/format.h>

#include "commands/app_context.hpp"
#include "commands/composer_prefs.hpp"
#include "commands/dispatcher.hpp"
#include "providers/api_keys.hpp"
#include "providers/model_catalog.hpp"
#include "providers/ping.hpp"
#include "settings/apply.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

std::optional<std::string> opt_text(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

Result<AppSettings> decode_settings_argument(const Json& args) {
  auto it = args.find("settings");
  if (it == args.end()) return fail(invalid_args_text("settings_set", "settings", "missing required key settings"));
  try {
    return it->get<AppSettings>();
  } catch (const std::exception& e) {
    return fail(invalid_args_text("settings_set", "settings", e.what()));
  }
}

}  // namespace

void bind_settings_commands(CommandBodies& b) {
  b.bind("settings_get", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    return Json(load_settings());
  });
  b.bind("settings_set", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    auto submitted = decode_settings_argument(args);
    if (!submitted) return fail(submitted.error());
    auto effects = make_live_settings_effects(app);
    auto saved = apply_settings_change(*effects, std::move(*submitted));
    if (!saved) return fail(saved.error());
    return Json(*saved);
  });

  b.bind("composer_prefs_set", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    ComposerPrefsRequest req;
    req.project_id = opt_text(args, "projectId");
    req.session_id = opt_text(args, "sessionId");
    req.values.model_id = opt_text(args, "modelId");
    req.values.effort = opt_text(args, "effort");
    req.values.mode = opt_text(args, "mode");
    req.values.permission_policy = opt_text(args, "permissionPolicy");
    auto prefs = composer_prefs_set(app.sessions.get(), app.events, std::move(req));
    if (!prefs) return fail(prefs.error());
    return Json(*prefs);
  });
  b.bind("session_set_policy", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    auto prefs = session_set_policy(app.sessions.get(), app.events, args.at("policy").get<std::string>(),
                                    opt_text(args, "projectId"), opt_text(args, "sessionId"));
    if (!prefs) return fail(prefs.error());
    return Json(*prefs);
  });
  b.bind("composer_prefs_resolve", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return Json(resolve_composer_prefs(opt_text(args, "projectId"), opt_text(args, "sessionId")));
  });

  b.bind("secrets_set", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    SecretsUpdate u;
    u.official_api_key = opt_text(args, "officialApiKey");
    u.relay_base_url = opt_text(args, "relayBaseUrl");
    u.relay_api_key = opt_text(args, "relayApiKey");
    u.default_model = opt_text(args, "defaultModel");
    if (auto st = set_app_secrets(u); !st) return fail(st.error());
    return Json(nullptr);
  });
  b.bind("secrets_get_masked", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    return secrets_masked_view();
  });
  b.bind("provider_ping", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    auto r = ping_provider();
    if (!r) return fail(r.error());
    return Json(*r);
  });

  b.bind("models_list_available", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    return model_catalog_json(model_catalog_list());
  });
}

}  // namespace morvet
