// Command bodies of the provider subsystem: decode, do the file or network work, shape the reply.
#include <fmt/format.h>

#include "commands/providers.hpp"

#include <mutex>

#include "account/aux_model_slots.hpp"
#include "account/aux_services.hpp"
#include "account/conjure_hook.hpp"
#include "account/official_tools.hpp"
#include "agent_config/agent_home_config.hpp"
#include "commands/app_context.hpp"
#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "providers/agent_home_route.hpp"
#include "providers/cc_switch.hpp"
#include "providers/config_repairs.hpp"
#include "providers/config_tables.hpp"
#include "providers/probe.hpp"
#include "session_manager/manager.hpp"
#include "stores/secrets.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

constexpr const char* kLog = "morvet_gui_lib::commands::providers";

std::mutex g_recycler_mu;
AgentRecycler g_recycler;

void recycle(AppContext& app, const std::string& reason) {
  AgentRecycler r;
  {
    std::lock_guard<std::mutex> g(g_recycler_mu);
    r = g_recycler;
  }
  if (r) r(app, reason);
  else if (app.sessions) app.sessions->recycle_all_agents(app.events, reason);
  else log::warn(kLog, "recycle_all_agents reason={} skipped: no session manager", reason);
}

std::optional<std::string> opt_str_providers(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
std::string req_str(const Json& args, const char* key) { return opt_str_providers(args, key).value_or(std::string()); }
template <class T>
std::optional<T> opt_uint(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<T>();
}

// A body whose escaping exception becomes the command's error text, as a failed job does.
CommandBody guarded(std::function<Result<Json>(AppContext&, const Json&)> body) {
  return [body = std::move(body)](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    try {
      return body(app, args);
    } catch (const std::exception& e) {
      return fail(fmt::format("job failed: {}", e.what()));
    }
  };
}

const ProviderRecord* find_record(const ProvidersConfig& cfg, std::string_view id) {
  for (const auto& r : cfg.providers) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

std::string model_or_default(const ProviderRecord* r) {
  std::string m = r ? std::string(trim_unicode(r->model)) : std::string();
  return m.empty() ? std::string(DEFAULT_MODEL_ID) : m;
}

void sync_conjure_after_change() { (void)sync_conjure_block_hook(load_settings().sessionDataMode); }

Result<Json> providers_list(AppContext&, const Json&) {
  auto cfg = prepare_provider_setup();
  if (!cfg) return fail(cfg.error());
  return providers_config_json(*cfg);
}

Result<Json> providers_upsert(AppContext& app, const Json& args) {
  ProviderUpsertRequest req;
  req.id = req_str(args, "id");
  req.model = req_str(args, "model");
  req.base_url = req_str(args, "baseUrl");
  req.name = opt_str_providers(args, "name");
  req.api_key = opt_str_providers(args, "apiKey");
  req.api_backend = opt_str_providers(args, "apiBackend");
  req.set_as_default = args::opt_bool(args, "setAsDefault").value_or(false);
  req.create_only = args::opt_bool(args, "createOnly").value_or(false);
  req.base_url_full_path = args::opt_bool(args, "baseUrlFullPath");
  req.context_window = opt_uint<uint64_t>(args, "contextWindow");
  if (auto it = args.find("models"); it != args.end() && !it->is_null()) {
    auto m = decode_provider_models(*it);
    if (!m) return fail(invalid_args_text("providers_upsert", "models", m.error()));
    req.models = *m;
  }
  if (auto it = args.find("efforts"); it != args.end() && !it->is_null()) {
    auto e = decode_provider_efforts(*it);
    if (!e) return fail(invalid_args_text("providers_upsert", "efforts", e.error()));
    req.efforts = *e;
  }
  auto cfg = upsert_provider(req);
  if (!cfg) return fail(cfg.error());
  if (!cfg->providers.empty()) {
    const ProviderRecord* d = &cfg->providers.front();
    for (const auto& r : cfg->providers) {
      if (r.is_default) {
        d = &r;
        break;
      }
    }
    SecretsFile secrets = load_app_secrets();
    secrets.relayBaseUrl = d->base_url;
    secrets.defaultModel = cfg->default_model;
    (void)save_secrets(secrets);
    if (req.set_as_default) {
      AppSettings s = load_settings();
      s.modelId = model_or_default(d);
      (void)save_settings(s);
    }
  }
  std::string id = std::string(trim_unicode(req.id));
  bool active = cfg->active_source == "custom" && !id.empty() && cfg->active_provider_id == id;
  if (req.set_as_default || active) recycle(app, "provider_route");
  return providers_config_json(*cfg);
}

Result<Json> providers_activate(AppContext& app, const Json& args) {
  auto provider_id = opt_str_providers(args, "providerId");
  auto cfg = activate_provider(req_str(args, "source"),
                               provider_id ? std::optional<std::string_view>(*provider_id) : std::nullopt);
  if (!cfg) return fail(cfg.error());
  AppSettings s = load_settings();
  std::string m = s.modelId.value_or(std::string());
  bool names_provider = is_custom_provider_model(m);
  if (cfg->active_source == "official") {
    if (m.empty() || names_provider || m == DEFAULT_MODEL_ID) {
      s.modelId = DEFAULT_MODEL_ID;
      (void)save_settings(s);
    }
  } else if (m.empty() || names_provider) {
    const ProviderRecord* r = cfg->active_provider_id ? find_record(*cfg, *cfg->active_provider_id) : nullptr;
    s.modelId = model_or_default(r);
    (void)save_settings(s);
  }
  recycle(app, "provider_route");
  return providers_config_json(*cfg);
}

Result<Json> providers_set_default(AppContext& app, const Json& args) {
  std::string want(trim_unicode(req_str(args, "modelId")));
  auto before = load_providers_config();
  if (!before) return fail(before.error());
  auto cfg = find_record(*before, want) ? activate_provider("custom", std::string_view(want))
                                        : activate_provider("official", std::nullopt);
  if (!cfg) return fail(cfg.error());
  AppSettings s = load_settings();
  if (cfg->active_source != "custom") {
    s.modelId = DEFAULT_MODEL_ID;
  } else if (const ProviderRecord* r = cfg->active_provider_id ? find_record(*cfg, *cfg->active_provider_id) : nullptr) {
    s.modelId = model_or_default(r);
  }
  (void)save_settings(s);
  sync_conjure_after_change();
  recycle(app, "provider_route");
  return providers_config_json(*cfg);
}

Result<Json> providers_remove(AppContext& app, const Json& args) {
  auto slug = slugify_provider_id(req_str(args, "id"));
  if (!slug) return fail(slug.error());
  const std::string id = *slug;
  bool default_moved = false;
  auto st = edit_config_file(agent_home_config_path(), [&](const std::string& text) -> Result<std::optional<std::string>> {
    auto tables = parse_provider_tables(text);
    if (std::none_of(tables.begin(), tables.end(), [&](const ProviderTable& t) { return t.id == id; }))
      return fail(fmt::format("provider `{}` not found", id));
    auto def = read_models_default(text);
    std::string out = remove_provider_table(text, id);
    for (const auto& t : parse_provider_tables(out)) {
      if (t.id == id) return fail(fmt::format("failed to remove provider `{}` from config", id));
    }
    default_moved = def && *def == id;
    if (default_moved) out = set_default_model_in_config(out, DEFAULT_MODEL_ID);
    return std::optional<std::string>(out);
  });
  if (!st) return fail(st.error());
  auto cfg = load_providers_config();
  if (!cfg) return fail(cfg.error());
  if (default_moved) sync_agent_home_for_route();
  sync_conjure_after_change();
  recycle(app, "provider_route");
  return providers_config_json(*cfg);
}

// ---- probes -------------------------------------------------------------------------------------

Result<Json> providers_ping(AppContext&, const Json& args) {
  auto r = probe_ping(opt_str_providers(args, "baseUrl"), opt_str_providers(args, "apiKey"), opt_str_providers(args, "providerId"));
  if (!r) return fail(r.error());
  return *r;
}

Result<Json> providers_list_models(AppContext&, const Json& args) {
  auto r = probe_list_models(req_str(args, "baseUrl"), opt_str_providers(args, "apiKey"), opt_str_providers(args, "providerId"));
  if (!r) return fail(r.error());
  return *r;
}

Result<Json> providers_balance(AppContext&, const Json& args) {
  auto r = probe_balance(opt_str_providers(args, "baseUrl"), opt_str_providers(args, "apiKey"), opt_str_providers(args, "providerId"));
  if (!r) return fail(r.error());
  return *r;
}

// ---- CC Switch -----------------------------------------------------------------------------------

Result<Json> providers_cc_switch_scan(AppContext&, const Json&) { return cc_switch_scan_json(cc_switch_scan_job()); }

Result<Json> providers_cc_switch_import(AppContext&, const Json& args) {
  auto req = decode_cc_switch_import_request(args.contains("body") ? args["body"] : Json());
  if (!req) return fail(invalid_args_text("providers_cc_switch_import", "body", req.error()));
  auto out = cc_switch_import_job(*req);
  if (!out) return fail(out.error());
  return cc_switch_import_json(*out);
}

// ---- official auxiliary services ------------------------------------------------------------------

Result<Json> text_reply(const Result<std::string>& r) {
  if (!r) return fail(r.error());
  return Json(*r);
}

std::optional<std::string> opt_question(const Json& args) { return opt_str_providers(args, "question"); }

// ---- auxiliary model slots -------------------------------------------------------------------------

Result<Json> slot_reply(AppContext& app, const Result<ModelsAuxState>& r, bool recycles) {
  if (!r) return fail(r.error());
  if (recycles) recycle(app, "models_aux");
  return models_aux_state_json(*r);
}

}  // namespace

void recycle_agents(AppContext& app, const std::string& reason) { recycle(app, reason); }

void set_agent_recycler(AgentRecycler recycler) {
  std::lock_guard<std::mutex> g(g_recycler_mu);
  g_recycler = std::move(recycler);
}

void bind_providers_commands(CommandBodies& bodies) {
  bodies.bind("providers_list", guarded(providers_list));
  bodies.bind("providers_upsert", guarded(providers_upsert));
  bodies.bind("providers_activate", guarded(providers_activate));
  bodies.bind("providers_set_default", guarded(providers_set_default));
  bodies.bind("providers_remove", guarded(providers_remove));
  bodies.bind("providers_ping", guarded(providers_ping));
  bodies.bind("providers_list_models", guarded(providers_list_models));
  bodies.bind("providers_balance", guarded(providers_balance));
  bodies.bind("providers_cc_switch_scan", guarded(providers_cc_switch_scan));
  bodies.bind("providers_cc_switch_import", guarded(providers_cc_switch_import));

  bodies.bind("official_aux_vision_describe", guarded([](AppContext&, const Json& a) {
                std::vector<std::string> paths = a.value("paths", std::vector<std::string>{});
                return text_reply(run_official_vision_describe(paths, opt_question(a)));
              }));
  bodies.bind("official_aux_x_thread_fetch", guarded([](AppContext&, const Json& a) {
                return text_reply(run_x_thread_fetch(req_str(a, "postIdOrUrl")));
              }));
  bodies.bind("official_aux_x_user_search", guarded([](AppContext&, const Json& a) {
                return text_reply(run_x_user_search(req_str(a, "query"), opt_uint<uint32_t>(a, "count")));
              }));
  bodies.bind("official_aux_x_semantic_search", guarded([](AppContext&, const Json& a) {
                return text_reply(run_x_semantic_search(req_str(a, "query"), opt_uint<uint32_t>(a, "limit")));
              }));
  bodies.bind("official_aux_x_keyword_search", guarded([](AppContext&, const Json& a) {
                return text_reply(run_x_keyword_search(req_str(a, "query"), opt_uint<uint32_t>(a, "limit"),
                                                       opt_uint<uint32_t>(a, "minFaves")));
              }));
  bodies.bind("official_aux_web_search", guarded([](AppContext&, const Json& a) {
                return text_reply(run_web_search(req_str(a, "query")));
              }));
  bodies.bind("official_aux_dispatch", guarded([](AppContext&, const Json& a) {
                return text_reply(dispatch_official_aux_tool(req_str(a, "tool"), a.contains("args") ? a["args"] : Json()));
              }));
  bodies.bind("official_aux_ensure_home", guarded([](AppContext&, const Json&) -> Result<Json> {
                auto home = prepare_official_aux_home();
                if (!home) return fail(home.error());
                return Json(*home);
              }));
  bodies.bind("official_aux_status", guarded([](AppContext&, const Json&) -> Result<Json> {
                return official_aux_status_json();
              }));

  bodies.bind("models_aux_get", guarded([](AppContext& app, const Json&) {
                return slot_reply(app, load_models_aux_state(), false);
              }));
  bodies.bind("models_aux_set", guarded([](AppContext& app, const Json& a) {
                return slot_reply(app,
                                  set_aux_model_slots(opt_str_providers(a, "imageDescription"), opt_str_providers(a, "webSearch"),
                                                     opt_str_providers(a, "sessionSummary"), opt_str_providers(a, "promptSuggestion")),
                                  true);
              }));
  bodies.bind("models_aux_reset_defaults", guarded([](AppContext& app, const Json&) {
                return slot_reply(app, reset_aux_model_slots(), true);
              }));
  bodies.bind("models_aux_apply_save_zivo", guarded([](AppContext& app, const Json&) {
                return slot_reply(app, apply_save_zivo_target(), true);
              }));
  bodies.bind("models_aux_web_search", guarded([](AppContext&, const Json& a) {
                return text_reply(run_aux_web_search(req_str(a, "query")));
              }));
  bodies.bind("models_aux_headless", guarded([](AppContext&, const Json& a) {
                return text_reply(run_aux_headless(req_str(a, "modelId"), req_str(a, "prompt"),
                                                         opt_uint<uint32_t>(a, "maxTurns").value_or(8)));
              }));
}

}  // namespace morvet
