// Auxiliary model slots: line edits of [models], the official model's table, the state report and
// the headless side runs.
#include "account/aux_model_slots.hpp"

#include <fmt/format.h>

#include "account/aux_services.hpp"
#include "account/vision_config.hpp"
#include "agent_config/agent_home_config.hpp"
#include "agent_config/toml_lines.hpp"
#include "agent_env/child_env.hpp"
#include "agent_env/cli_probe.hpp"
#include "agent_env/proxy.hpp"
#include "agent_runs/run_child.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/text_util.hpp"
#include "stores/secrets.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

constexpr const char* kSlotsLog = "models_aux";
constexpr const char* kSlotKeys[] = {"image_description", "web_search", "session_summary", "prompt_suggestion"};
constexpr const char* kOfficialTableSection = "model.morvet-2.1";
constexpr std::chrono::milliseconds kAuxHeadlessKillAfter{600000};

bool secrets_hold_official_key() {
  SecretsFile s = load_secrets_file();
  return (s.officialApiKey && !s.officialApiKey->empty()) || s.keychainHasOfficial;
}

std::string name_or_id(const ProviderRecord& r) { return trim_unicode(r.name).empty() ? r.id : r.name; }

// Writes the edited text, also when unchanged; the edit's error leaves the file alone.
Status write_slots_text(const fs::path& path, const std::function<Result<std::string>(const std::string&)>& edit) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(ec.message());
  return edit_config_file(path, [&](const std::string& text) -> Result<std::optional<std::string>> {
    auto r = edit(text);
    if (!r) return fail(r.error());
    return std::optional<std::string>(*r);
  });
}

bool official_base_is_makers(std::string_view text) {
  auto base = official_table_value(text, "base_url");
  return base && base->find(kOfficialApiHost) != std::string::npos;
}

}  // namespace

std::string remove_models_key(std::string_view text, std::string_view key) {
  TomlDocument doc(text);
  bool in = false;
  const size_t dropped = doc.remove_lines(0, doc.size(), [&](const TomlLine& l) {
    if (l.opens_bracket()) {
      in = l.trimmed == "[models]";
      return false;
    }
    return in && (l.kind == TomlLineKind::KeyValue ? l.key : l.trimmed) == key;
  });
  if (dropped == 0) return std::string(text);
  return doc.text(TomlFinalLf::LikeInput);
}

std::string patch_aux_model_slot(std::string_view text, std::string_view slot_key, std::string_view choice) {
  if (std::none_of(std::begin(kSlotKeys), std::end(kSlotKeys), [&](const char* k) { return slot_key == k; }))
    return std::string(text);
  auto value = aux_model_override(std::string(choice));
  if (!value) return remove_models_key(text, slot_key);
  // toml_string_literal quotes and escapes the id, so it stays one value on one line.
  return upsert_toml_section_key(text, "models", slot_key, toml_string_literal(*value), false);
}

AuxModelSlots read_aux_model_slots(std::string_view text) {
  auto get = [&](const char* k) { return toml_get_in_section(text, "models", k).value_or(std::string()); };
  return {get("image_description"), get("web_search"), get("session_summary"), get("prompt_suggestion")};
}

bool slots_name_official_model(const AuxModelSlots& s) {
  for (const std::string* v : {&s.image_description, &s.web_search, &s.session_summary, &s.prompt_suggestion}) {
    if (trim_unicode(*v) == DEFAULT_MODEL_ID) return true;
  }
  return false;
}

std::optional<std::string> stored_official_api_key() {
  SecretsFile s = load_app_secrets();
  if (!s.officialApiKey) return std::nullopt;
  std::string k(trim_unicode(*s.officialApiKey));
  if (k.empty()) return std::nullopt;
  return k;
}

std::string upsert_official_model_table(std::string_view text, const std::optional<std::string>& key) {
  std::string out = normalize_official_table_header(text);
  out = upsert_toml_section_key(out, kOfficialTableSection, "model", DEFAULT_MODEL_ID, true);
  out = upsert_toml_section_key(out, kOfficialTableSection, "name", kOfficialModelName, true);
  out = upsert_toml_section_key(out, kOfficialTableSection, "base_url", kOfficialApiBase, true);
  out = upsert_toml_section_key(out, kOfficialTableSection, "api_backend", "responses", true);
  if (key && !trim_unicode(*key).empty())
    out = upsert_toml_section_key(out, kOfficialTableSection, "api_key", trim_unicode(*key), true);
  return out;
}

Result<std::string> resolve_aux_model_target(std::string_view text, std::string_view active_source) {
  auto key = stored_official_api_key();
  if (!key && active_source != "official")
    return fail(
        "image/search aux points at zivo-4.5 but no official API key is configured, and the main route is a custom "
        "relay (auth.json cleared). Add an official API key under Account \u2192 Custom providers \u2192 Official, or "
        "point aux slots at a Zivo-capable custom provider (Qiro / Zuno).");
  return upsert_official_model_table(text, key);
}

Status refuse_in_shared_mode(std::string_view mode) {
  if (is_shared_session_mode(mode)) return fail(kSharedConfigRefusal);
  return {};
}

void repair_orphaned_official_aux() {
  AppSettings settings = load_settings();
  if (is_shared_session_mode(settings.sessionDataMode)) return;
  auto path = resolve_agent_home_config_for_write(settings.sessionDataMode);
  if (!path) return;
  (void)edit_config_file(*path, [&](const std::string& text) -> Result<std::optional<std::string>> {
    if (!slots_name_official_model(read_aux_model_slots(text))) return std::optional<std::string>();
    std::string out;
    if (official_base_is_makers(text)) {
      auto key = stored_official_api_key();
      if (!key) return std::optional<std::string>();
      out = upsert_official_model_table(text, key);
    } else {
      auto providers = load_providers_config();
      if (!providers) return std::optional<std::string>();
      auto r = resolve_aux_model_target(text, providers->active_source);
      if (!r) {
        log::warn(kSlotsLog, "repair_orphaned_official_aux: {}", r.error());
        return std::optional<std::string>();
      }
      out = *r;
    }
    if (out == text) return std::optional<std::string>();
    return std::optional<std::string>(out);
  });
}

std::optional<std::pair<std::string, std::string>> find_zivo_capable_custom_provider(
    const std::vector<ProviderRecord>& records) {
  for (const auto& r : records) {
    const std::string model_trim = ascii_lower(trim_unicode(r.model));
    const std::string model = ascii_lower(r.model);
    const std::string name = unicode_lower(r.name);
    bool ok = model_trim == DEFAULT_MODEL_ID || model.find("zivo-4") != std::string::npos ||
              name.find("zivo") != std::string::npos || name.find("qiro") != std::string::npos ||
              name.find("zuno") != std::string::npos;
    for (const auto& m : r.models) {
      const std::string id = ascii_lower(trim_unicode(m.id));
      ok = ok || id == DEFAULT_MODEL_ID || id.find("zivo-4") != std::string::npos;
    }
    if (ok) return std::make_pair(r.id, "Custom \u00b7 " + name_or_id(r));
  }
  return std::nullopt;
}

SaveZivoTarget save_zivo_target(const ProvidersConfig& cfg, bool key) {
  const std::string official_label = std::string("Official \u00b7 ") + DEFAULT_MODEL_ID;
  auto zivo = find_zivo_capable_custom_provider(cfg.providers);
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

std::vector<AuxModelOption> aux_slot_options(const std::vector<ProviderRecord>& records) {
  std::vector<AuxModelOption> out;
  out.push_back({"auto", "Auto (CLI default)", "auto", "Use Morvet built-in defaults for this task"});
  out.push_back({DEFAULT_MODEL_ID, std::string("Official \u00b7 ") + DEFAULT_MODEL_ID, "official",
                 "Zivo catalog model (needs official API key when main route is custom)"});
  for (const auto& r : records) {
    const std::string model(trim_unicode(r.model));
    std::string label = model.empty() ? fmt::format("Custom \u00b7 {}", name_or_id(r))
                                      : fmt::format("Custom \u00b7 {} ({})", name_or_id(r), model);
    out.push_back({r.id, std::move(label), "custom", r.base_url});
  }
  return out;
}

Result<ModelsAuxState> load_models_aux_state() {
  repair_orphaned_official_aux();
  AppSettings settings = load_settings();
  ModelsAuxState s;
  const bool shared = is_shared_session_mode(settings.sessionDataMode);
  s.session_data_mode = shared ? "shared" : "independent";
  s.writable = !shared;
  auto providers = load_providers_config();
  if (!providers) return fail(providers.error());
  const std::string text = read_agent_home_config();
  s.slots = read_aux_model_slots(text);
  s.main_default = toml_get_in_section(text, "models", "default").value_or(std::string());
  s.has_official_api_key = secrets_hold_official_key();
  auto target = save_zivo_target(*providers, s.has_official_api_key);
  s.save_zivo_target = target.id;
  s.save_zivo_label = target.label;
  s.save_zivo_reason = target.reason;
  if (s.writable) {
    auto p = resolve_agent_home_config_for_write(settings.sessionDataMode);
    s.config_path = path_text(p ? *p : agent_home_config_path());
  } else {
    s.config_path = path_text(user_home_dir() / ".zivo" / "config.toml");
  }
  s.active_source = providers->active_source;
  s.main_text_only = main_model_is_text_only(text, *providers);
  auto image = aux_model_override(toml_get_in_section(text, "models", "image_description"));
  if (!image) {
    s.vision_ready = !s.main_text_only;
  } else if (*image == DEFAULT_MODEL_ID) {
    auto key = official_table_value(text, "api_key");
    s.vision_ready = official_base_is_makers(text) && ((key && !key->empty()) || s.active_source == "official");
  } else {
    s.vision_ready = false;
    for (const auto& r : providers->providers) {
      if (r.id == *image) {
        s.vision_ready = !trim_unicode(r.base_url).empty() && r.has_api_key;
        break;
      }
    }
  }
  if (s.main_text_only && !s.vision_ready)
    s.health_code = slots_name_official_model(s.slots) ? "official_aux_incomplete" : "text_only_no_vision";
  s.options = aux_slot_options(providers->providers);
  return s;
}

Json models_aux_state_json(const ModelsAuxState& s) {
  Json j = Json::object();
  j["slots"] = Json{{"imageDescription", s.slots.image_description},
                    {"webSearch", s.slots.web_search},
                    {"sessionSummary", s.slots.session_summary},
                    {"promptSuggestion", s.slots.prompt_suggestion}};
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

Result<ModelsAuxState> set_aux_model_slots(const std::optional<std::string>& image_description,
                                           const std::optional<std::string>& web_search,
                                           const std::optional<std::string>& session_summary,
                                           const std::optional<std::string>& prompt_suggestion) {
  AppSettings settings = load_settings();
  if (auto st = refuse_in_shared_mode(settings.sessionDataMode); !st) return fail(st.error());
  auto path = resolve_agent_home_config_for_write(settings.sessionDataMode);
  if (!path) return fail(path.error());
  auto cfg = load_providers_config();
  if (!cfg) return fail(cfg.error());
  const std::optional<std::string>* choices[] = {&image_description, &web_search, &session_summary, &prompt_suggestion};
  auto st = write_slots_text(*path, [&](const std::string& text) -> Result<std::string> {
    std::string out = text;
    bool names_official = false;
    for (size_t i = 0; i < 4; ++i) {
      if (!*choices[i]) continue;
      out = patch_aux_model_slot(out, kSlotKeys[i], **choices[i]);
      names_official = names_official || aux_model_override(**choices[i]) == std::optional<std::string>(DEFAULT_MODEL_ID);
    }
    if (names_official || slots_name_official_model(read_aux_model_slots(out)))
      return resolve_aux_model_target(out, cfg->active_source);
    return out;
  });
  if (!st) return fail(st.error());
  return load_models_aux_state();
}

Result<ModelsAuxState> reset_aux_model_slots() {
  AppSettings settings = load_settings();
  if (auto st = refuse_in_shared_mode(settings.sessionDataMode); !st) return fail(st.error());
  auto path = resolve_agent_home_config_for_write(settings.sessionDataMode);
  if (!path) return fail(path.error());
  auto st = write_slots_text(*path, [&](const std::string& text) -> Result<std::string> {
    std::string out = text;
    for (const char* k : kSlotKeys) out = remove_models_key(out, k);
    return out;
  });
  if (!st) return fail(st.error());
  return load_models_aux_state();
}

Result<ModelsAuxState> apply_save_zivo_target() {
  AppSettings settings = load_settings();
  if (auto st = refuse_in_shared_mode(settings.sessionDataMode); !st) return fail(st.error());
  auto cfg = load_providers_config();
  if (!cfg) return fail(cfg.error());
  auto target = save_zivo_target(*cfg, secrets_hold_official_key());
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

std::string aux_web_search_prompt(std::string_view query) {
  return fmt::format(
      "You are a research helper running as an isolated side-job (not the main coding agent).\n\nTask: search the "
      "web for current information and return a concise answer.\n\nQuery: {}\n\nInstructions:\n1. Use the "
      "web_search / web_fetch tools if available.\n2. Prefer primary sources; include URLs.\n3. Reply in the same "
      "language as the query.\n4. Do not edit files or run shell commands except tools needed for search.\n5. Final "
      "answer: short markdown with findings + link list.",
      query);
}

Result<std::string> run_aux_headless(const std::string& model_id, const std::string& prompt_in, uint32_t max_turns,
                                     std::optional<std::chrono::milliseconds> kill_after) {
  const std::string model(trim_unicode(model_id));
  if (model.empty()) return fail("model_id is required");
  const std::string prompt(trim_unicode(prompt_in));
  if (prompt.empty()) return fail("prompt is empty");
  AppSettings settings = load_settings();
  const fs::path home = agent_home_dir(session_mode_word(settings.sessionDataMode));
  auto cli = resolve_agent_cli(settings.manualCliPath);
  if (!cli.path || trim_unicode(*cli.path).empty()) return fail("zivo CLI not found");
  const uint32_t turns = max_turns == 0 ? 1 : std::min<uint32_t>(max_turns, 24);
  Command cmd(*cli.path, headless_cli_args(prompt, model, turns));
  ensure_child_home_env(cmd);
  cmd.set_env("MORVET_HOME", path_text(home));
  if (auto p = augment_child_path()) cmd.set_env("PATH", *p);
  apply_proxy_env(cmd);
  cmd.stdin_mode = Stdio::Null;
  cmd.new_process_group = true;
  const auto limit = kill_after.value_or(kAuxHeadlessKillAfter);
  log::info(kSlotsLog, "aux headless start model={} home={} prompt_chars={}", model, path_text(home), prompt.size());
  const auto t0 = std::chrono::steady_clock::now();
  auto out = run_child_output(std::move(cmd), limit, kCliRunOutputBytes);
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  if (!out) return fail("aux headless spawn: " + out.error());
  if (elapsed > std::chrono::seconds(180))
    log::warn(kSlotsLog, "aux headless slow model={} elapsed={}", model, short_duration_text(elapsed));
  const std::string err = utf8_first_chars(utf8_lossy(out->stderr_bytes), 400);
  if (out->timed_out) return fail(fmt::format("aux headless killed after {}: {}", short_duration_text(limit), err));
  std::string text = utf8_lossy(out->stdout_bytes);
  if (!trim_unicode(text).empty()) return text;
  return fail(out->status.success() ? "aux headless empty stdout: " + err : "aux headless failed: " + err);
}

Result<std::string> run_aux_web_search(const std::string& query) {
  const std::string q(trim_unicode(query));
  if (q.empty()) return fail("query is empty");
  auto model = aux_model_override(toml_get_in_section(read_agent_home_config(), "models", "web_search"));
  if (!model) {
    if (auto cfg = load_providers_config()) {
      if (auto z = find_zivo_capable_custom_provider(cfg->providers)) model = z->first;
    }
  }
  if (!model)
    return fail("no web_search aux model configured \u2014 set Model layers \u2192 Web search to Qiro/Zuno/official");
  return run_aux_headless(*model, aux_web_search_prompt(q), 8);
}

}  // namespace morvet
