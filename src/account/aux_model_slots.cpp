// Auxiliary model slots: line edits of [models], the state report and the headless side runs.
#include <fmt/format.h>

#include "account/aux_model_slots.hpp"

#include "agent_config/agent_home_config.hpp"
#include "account/aux_services.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "stores/secrets.hpp"
#include "stores/settings.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

constexpr const char* kLog = "morvet_gui_lib::aux_model_slots";
constexpr const char* kSlotKeys[] = {"image_description", "web_search", "session_summary", "prompt_suggestion"};
constexpr const char* kOfficialApiBase = "https://api.morvet.ai/v1";

std::string trimmed(std::string_view s) { return std::string(trim_unicode(s)); }

bool plain_official_key() {
  SecretsFile s = load_secrets_file();
  return (s.officialApiKey && !s.officialApiKey->empty()) || s.keychainHasOfficial;
}

std::string models_value(std::string_view text, std::string_view key) {
  bool in = false;
  std::string out;
  for (const auto& line : split_config_lines(text)) {
    std::string_view t = trim_unicode(line);
    if (starts_with(t, "[")) {
      in = t == "[models]";
      continue;
    }
    if (!in) continue;
    auto eq = t.find('=');
    if (eq != std::string_view::npos && trim_unicode(t.substr(0, eq)) == key) out = unquote_toml_value(t.substr(eq + 1));
  }
  return out;
}

bool is_shared(std::string_view mode) { return is_shared_session_mode(mode); }

Status write_slots_text(const fs::path& path, const std::function<Result<std::string>(const std::string&)>& edit) {
  std::optional<std::string> error;
  auto st = edit_config_file(path, [&](const std::string& text) -> Result<std::optional<std::string>> {
    auto r = edit(text);
    if (!r) return fail(r.error());
    return std::optional<std::string>(*r);  // written even when unchanged
  });
  return st;
}

bool slot_names_official(std::string_view text) {
  for (const char* k : kSlotKeys) {
    if (models_value(text, k) == DEFAULT_MODEL_ID) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> aux_model_override(std::string_view choice) {
  std::string t = trimmed(choice);
  std::string low = ascii_lower(t);
  if (t.empty() || low == "default" || low == "auto" || low == "main") return std::nullopt;
  return t;
}

std::string remove_models_toml_key(std::string_view text, std::string_view key) {
  auto lines = split_config_lines(text);
  std::vector<std::string> kept;
  bool in = false, dropped = false;
  for (const auto& line : lines) {
    std::string_view t = trim_unicode(line);
    if (starts_with(t, "[")) {
      in = t == "[models]";
      kept.push_back(line);
      continue;
    }
    if (in) {
      auto eq = t.find('=');
      std::string_view k = trim_unicode(eq == std::string_view::npos ? t : t.substr(0, eq));
      if (k == key) {
        dropped = true;
        continue;
      }
    }
    kept.push_back(line);
  }
  if (!dropped) return std::string(text);
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out.push_back('\n');
    out += kept[i];
  }
  if (ends_with(text, "\n") && !ends_with(out, "\n")) out.push_back('\n');
  return out;
}

std::string patch_aux_model_slot(std::string_view text, std::string_view slot_key, std::string_view choice) {
  if (std::none_of(std::begin(kSlotKeys), std::end(kSlotKeys), [&](const char* k) { return slot_key == k; }))
    return std::string(text);
  auto value = aux_model_override(choice);
  if (!value) return remove_models_toml_key(text, slot_key);
  // The id as one valid TOML value, whatever it holds.
  return upsert_toml_section_key(text, "models", slot_key, toml_string_literal(*value), false);
}

std::optional<std::pair<std::string, std::string>> find_zivo_capable_provider(const std::vector<ProviderRecord>& records) {
  for (const auto& r : records) {
    std::string model = ascii_lower(trim_unicode(r.model));
    std::string name = unicode_lower(r.name);
    bool ok = model == DEFAULT_MODEL_ID || model.find("zivo-4") != std::string::npos ||
              name.find("zivo") != std::string::npos || name.find("qiro") != std::string::npos ||
              name.find("zuno") != std::string::npos;
    for (const auto& m : r.models) {
      std::string id = ascii_lower(trim_unicode(m.id));
      ok = ok || id == DEFAULT_MODEL_ID || id.find("zivo-4") != std::string::npos;
    }
    if (ok) return std::make_pair(r.id, "Custom \u00b7 " + (trim_unicode(r.name).empty() ? r.id : r.name));
  }
  return std::nullopt;
}

SaveZivoTarget pick_save_zivo_target(const ProvidersConfig& cfg, bool key) {
  const std::string official_label = std::string("Official \u00b7 ") + DEFAULT_MODEL_ID;
  auto zivo = find_zivo_capable_provider(cfg.providers);
  if (cfg.active_source == "custom") {
    if (zivo) return {zivo->first, zivo->second, "custom_multimodal"};
    if (key) return {DEFAULT_MODEL_ID, official_label, "official_api_key"};
    return {std::nullopt, std::nullopt, "none"};
  }
  if (key) return {DEFAULT_MODEL_ID, official_label, "official_api_key"};
  if (cfg.active_source == "official") return {DEFAULT_MODEL_ID, official_label, "official_route"};
  if (zivo) return {zivo->first, zivo->second, "custom_multimodal"};
  return {std::nullopt, std::nullopt, "none"};
}

Result<std::string> resolve_aux_model_target(std::string_view text, std::string_view active_source) {
  SecretsFile secrets = load_app_secrets();
  std::string key = secrets.officialApiKey ? trimmed(*secrets.officialApiKey) : std::string();
  if (key.empty() && active_source != "official")
    return fail(
        "image/search aux points at zivo-4.5 but no official API key is configured, and the main route is a custom "
        "relay (auth.json cleared). Add an official API key under Account \u2192 Custom providers \u2192 Official, or "
        "point aux slots at a Zivo-capable custom provider (Qiro / Zuno).");
  const std::string section = std::string("model.\"") + DEFAULT_MODEL_ID + "\"";
  std::string out(text);
  // The section name is quoted because the id holds a dot; values go in pre-rendered.
  out = upsert_toml_section_key(out, section, "model", toml_string_literal(DEFAULT_MODEL_ID), false);
  out = upsert_toml_section_key(out, section, "name", toml_string_literal("Zivo 4.5"), false);
  out = upsert_toml_section_key(out, section, "base_url", toml_string_literal(kOfficialApiBase), false);
  out = upsert_toml_section_key(out, section, "api_backend", toml_string_literal("responses"), false);
  if (!key.empty()) out = upsert_toml_section_key(out, section, "api_key", toml_string_literal(key), false);
  return out;
}

ModelsAuxState load_models_aux_state() {
  AppSettings settings = load_settings();
  ModelsAuxState s;
  s.session_data_mode = is_shared(settings.sessionDataMode) ? "shared" : "independent";
  s.writable = !is_shared(settings.sessionDataMode);
  fs::path path = agent_home_config_path();
  s.config_path = path_text(path);
  auto cfg = load_providers_config();
  ProvidersConfig providers = cfg ? *cfg : ProvidersConfig{};
  if (providers.active_source.empty()) providers.active_source = "official";
  std::string text = read_config_text(path);
  bool key_flag = plain_official_key();
  SecretsFile secrets = load_app_secrets();
  bool key = secrets.officialApiKey && !trim_unicode(*secrets.officialApiKey).empty();
  if (s.writable && slot_names_official(text)) {
    bool complete = false;
    for (const auto& t : parse_provider_tables(text)) {
      if (t.id == DEFAULT_MODEL_ID && t.get("base_url") && t.get("model")) complete = true;
    }
    if (!complete) {
      auto repaired = resolve_aux_model_target(text, providers.active_source);
      if (repaired) {
        auto st = write_config_file(path, *repaired);
        log::info(kLog, "repair_orphaned_official_aux: {}", st ? std::string("ok") : st.error());
        text = read_config_text(path);
      }
    }
  }
  s.image_description = models_value(text, "image_description");
  s.web_search = models_value(text, "web_search");
  s.session_summary = models_value(text, "session_summary");
  s.prompt_suggestion = models_value(text, "prompt_suggestion");
  s.main_default = read_models_default(text).value_or(std::string());
  s.active_source = providers.active_source;
  if (key_flag || providers.active_source == "official")
    s.options.push_back({DEFAULT_MODEL_ID, std::string("Official \u00b7 ") + DEFAULT_MODEL_ID, "official",
                         "vision, web search and text"});
  for (const auto& r : providers.providers) {
    if (r.id == DEFAULT_MODEL_ID) continue;
    s.options.push_back({r.id, "Custom \u00b7 " + (trim_unicode(r.name).empty() ? r.id : r.name), "custom", r.model});
  }
  auto target = pick_save_zivo_target(providers, key_flag);
  s.save_zivo_target = target.id;
  s.save_zivo_label = target.label;
  s.save_zivo_reason = target.reason;
  s.has_official_api_key = key_flag;
  auto zivo = find_zivo_capable_provider(providers.providers);
  s.main_text_only = providers.active_source == "custom" && !(zivo && providers.active_provider_id == zivo->first);
  std::string vision = s.image_description;
  s.vision_ready = !s.main_text_only || (!vision.empty() && (vision != DEFAULT_MODEL_ID || key || providers.active_source == "official"));
  if (slot_names_official(text) && !key && providers.active_source != "official") s.health_code = "official_aux_incomplete";
  else if (s.main_text_only && !s.vision_ready) s.health_code = "text_only_no_vision";
  (void)key;
  return s;
}

Json models_aux_state_json(const ModelsAuxState& s) {
  Json j = Json::object();
  j["slots"] = Json{{"imageDescription", s.image_description},
                    {"webSearch", s.web_search},
                    {"sessionSummary", s.session_summary},
                    {"promptSuggestion", s.prompt_suggestion}};
  j["options"] = Json::array();
  for (const auto& o : s.options)
    j["options"].push_back(Json{{"id", o.id}, {"label", o.label}, {"source", o.source}, {"hint", o.hint}});
  j["sessionDataMode"] = s.session_data_mode;
  j["writable"] = s.writable;
  j["configPath"] = s.config_path;
  j["mainDefault"] = s.main_default;
  j["activeSource"] = s.active_source;
  j["saveZivoTarget"] = s.save_zivo_target ? Json(*s.save_zivo_target) : Json(nullptr);
  j["saveZivoLabel"] = s.save_zivo_label ? Json(*s.save_zivo_label) : Json(nullptr);
  j["saveZivoReason"] = s.save_zivo_reason;
  j["healthCode"] = s.health_code;
  j["visionReady"] = s.vision_ready;
  j["mainTextOnly"] = s.main_text_only;
  j["hasOfficialApiKey"] = s.has_official_api_key;
  return j;
}

Result<ModelsAuxState> models_aux_set_job(std::optional<std::string> image_description,
                                          std::optional<std::string> web_search,
                                          std::optional<std::string> session_summary,
                                          std::optional<std::string> prompt_suggestion) {
  AppSettings settings = load_settings();
  if (is_shared(settings.sessionDataMode)) return fail(kSharedConfigRefusal);
  auto path = resolve_agent_home_config_for_write(settings.sessionDataMode);
  if (!path) return fail(path.error());
  auto cfg = load_providers_config();
  if (!cfg) return fail(cfg.error());
  const std::optional<std::string>* choices[] = {&image_description, &web_search, &session_summary, &prompt_suggestion};
  auto st = write_slots_text(*path, [&](const std::string& text) -> Result<std::string> {
    std::string out = text;
    for (size_t i = 0; i < 4; ++i) {
      if (*choices[i]) out = patch_aux_model_slot(out, kSlotKeys[i], **choices[i]);
    }
    if (slot_names_official(out)) return resolve_aux_model_target(out, cfg->active_source);
    return out;
  });
  if (!st) return fail(st.error());
  return load_models_aux_state();
}

Result<ModelsAuxState> models_aux_reset_job() {
  AppSettings settings = load_settings();
  if (is_shared(settings.sessionDataMode)) return fail(kSharedConfigRefusal);
  auto path = resolve_agent_home_config_for_write(settings.sessionDataMode);
  if (!path) return fail(path.error());
  auto st = write_slots_text(*path, [&](const std::string& text) -> Result<std::string> {
    std::string out = text;
    for (const char* k : kSlotKeys) out = remove_models_toml_key(out, k);
    return out;
  });
  if (!st) return fail(st.error());
  return load_models_aux_state();
}

Result<ModelsAuxState> apply_save_zivo_target() {
  AppSettings settings = load_settings();
  if (is_shared(settings.sessionDataMode)) return fail(kSharedConfigRefusal);
  auto cfg = load_providers_config();
  if (!cfg) return fail(cfg.error());
  auto target = pick_save_zivo_target(*cfg, plain_official_key());
  if (!target.id)
    return fail(fmt::format("no multimodal target for Save Zivo (reason={}): add an official API key or a "
                            "Zivo-capable custom provider",
                            target.reason));
  auto path = resolve_agent_home_config_for_write(settings.sessionDataMode);
  if (!path) return fail(path.error());
  auto st = write_slots_text(*path, [&](const std::string& text) -> Result<std::string> {
    std::string out = text;
    if (*target.id == DEFAULT_MODEL_ID) {
      auto r = resolve_aux_model_target(out, cfg->active_source);
      if (!r) return fail(r.error());
      out = *r;
    }
    for (const char* k : kSlotKeys) out = patch_aux_model_slot(out, k, *target.id);
    return out;
  });
  if (!st) return fail(st.error());
  return load_models_aux_state();
}

Result<std::string> run_aux_model_headless(const std::string& model_id, const std::string& prompt, uint32_t max_turns) {
  std::string model = trimmed(model_id);
  if (model.empty()) return fail("model_id is required");
  if (trim_unicode(prompt).empty()) return fail("prompt is empty");
  uint32_t turns = std::min<uint32_t>(std::max<uint32_t>(max_turns, 1), 24);
  AppSettings settings = load_settings();
  auto cli = resolve_aux_agent_cli(settings.manualCliPath);
  if (!cli) return fail("zivo CLI not found");
  fs::path home = agent_home_dir(settings.sessionDataMode);
  Command cmd(*cli, {"--no-auto-update", "-p", prompt, "-m", model, "--always-approve", "--max-turns",
                     std::to_string(turns), "--effort", "low", "--output-format", "plain"});
  cmd.env = current_environment();
  if (!cmd.env_value("HOME") || cmd.env_value("HOME")->empty()) cmd.set_env("HOME", path_text(user_home_dir()));
  cmd.set_env("MORVET_HOME", path_text(home));
  log::info(kLog, "aux headless start model={} home={} prompt_chars={}", model, path_text(home), prompt.size());
  auto t0 = std::chrono::steady_clock::now();
  auto out = run_process(cmd);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
  if (secs >= 60) log::info(kLog, "aux headless slow model={} elapsed={}s", model, secs);
  if (!out) return fail("aux headless spawn: " + out.error());
  if (!trim_unicode(out->stdout_bytes).empty()) return out->stdout_bytes;
  std::string err = utf8_lossy(out->stderr_bytes.substr(0, 400));
  return fail(out->status.success() ? "aux headless empty stdout: " + err : "aux headless failed: " + err);
}

Result<std::string> models_aux_web_search_job(const std::string& query) {
  std::string q = trimmed(query);
  if (q.empty()) return fail("query is empty");
  std::string text = read_config_text(agent_home_config_path());
  auto model = aux_model_override(models_value(text, "web_search"));
  if (!model) {
    if (auto cfg = load_providers_config()) {
      if (auto z = find_zivo_capable_provider(cfg->providers)) model = z->first;
    }
  }
  if (!model) return fail("no web_search aux model configured \u2014 set Model layers \u2192 Web search to Qiro/Zuno/official");
  return run_aux_model_headless(*model,
                                "Research this on the web and answer concisely with sources:\n" + q, 8);
}

}  // namespace morvet
