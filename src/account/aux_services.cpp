// The official auxiliary agent: home preparation, credential checks, prompts and headless runs.
#include "account/aux_services.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include "agent_config/agent_home_config.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/store_lock.hpp"
#include "core/process.hpp"
#include "providers/env.hpp"
#include "stores/secrets.hpp"
#include "stores/settings.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

constexpr const char* kAuxLog = "morvet_gui_lib::aux_services";
constexpr const char* kAuxServicesOfficialApiBase = "https://api.morvet.ai/v1";

std::string trimmed_text(std::string_view s) { return std::string(trim_unicode(s)); }

uint32_t clamp_u32(uint32_t v, uint32_t lo, uint32_t hi) { return std::min(std::max(v, lo), hi); }

std::string first_n_chars(std::string_view s, size_t n) { return utf8_first_chars(utf8_lossy(s), n); }

bool official_key_stored() {
  SecretsFile plain = load_secrets_file();
  return (plain.officialApiKey && !plain.officialApiKey->empty()) || plain.keychainHasOfficial;
}

}  // namespace

fs::path official_aux_home_dir() { return app_home_dir() / "agent-home-official"; }

bool has_official_credentials() { return env::cli_auth_file_exists() || official_key_stored(); }

Result<fs::path> prepare_official_aux_home() {
  fs::path home = official_aux_home_dir();
  std::error_code ec;
  fs::create_directories(home, ec);
  if (ec) return fail("official aux home: " + ec.message());
  bool have_login = false;
  if (const fs::path src = cli_auth_json_path(); fs::is_regular_file(src, ec)) {
    std::string bytes = read_config_text(src);
    StoreWriteOptions o;
    o.mode = 0600;
    if (auto st = locked_atomic_write(home / "auth.json", bytes, o); !st) return fail("copy auth.json: " + st.error());
    have_login = true;
  }
  SecretsFile secrets = load_app_secrets();
  std::string key = secrets.officialApiKey ? trimmed_text(*secrets.officialApiKey) : std::string();
  std::string text = fmt::format("[models]\ndefault = {}\n\n[model.{}]\nmodel = {}\nname = \"Zivo 4.5\"\nbase_url = {}\n"
                                 "api_backend = \"responses\"\n",
                                 toml_string_literal(DEFAULT_MODEL_ID), "\"morvet-2.1\"",
                                 toml_string_literal(DEFAULT_MODEL_ID), toml_string_literal(kAuxServicesOfficialApiBase));
  if (!key.empty()) text += "api_key = " + toml_string_literal(key) + "\n";
  if (auto st = write_config_file(home / "config.toml", text); !st) return fail("write official aux config: " + st.error());
  if (!have_login && key.empty()) log::info(kAuxLog, "official aux home prepared without CLI login or API key");
  return home;
}

Result<std::string> build_vision_describe_prompt(const std::vector<std::string>& paths,
                                                 const std::optional<std::string>& question) {
  if (paths.empty()) return fail("no image paths");
  for (const auto& p : paths) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return fail(fmt::format("not a file: {}", p));
  }
  std::string q = question ? trimmed_text(*question) : std::string();
  if (q.empty()) q = "Describe each image thoroughly: subjects, text, layout, colours and any details that matter.";
  std::string prompt = q + "\n\n";
  for (const auto& p : paths) prompt += "@" + p + "\n";
  prompt += "\nAnswer with one image_description block per image, in the order given.";
  return prompt;
}

std::optional<std::string> resolve_aux_agent_cli(const std::optional<std::string>& manual_path) {
  if (manual_path && !trim_unicode(*manual_path).empty()) {
    std::string p = trimmed_text(*manual_path);
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  const char* path = std::getenv("PATH");
  for (const char* name : {"zivo", "agent"}) {
    if (auto found = lookup_program(name, path ? path : "")) return found->string();
  }
  return std::nullopt;
}

namespace {

struct HeadlessRun {
  std::string model;
  fs::path home;
  std::string prompt;
  uint32_t turns;
  std::map<std::string, std::string> extra_env;
};

Result<ProcessOutput> run_headless(const std::string& cli, const HeadlessRun& r) {
  Command cmd(cli, {"--no-auto-update", "-p", r.prompt, "-m", r.model, "--always-approve", "--max-turns",
                    std::to_string(r.turns), "--effort", "low", "--output-format", "plain"});
  cmd.env = current_environment();
  if (!cmd.env_value("HOME") || cmd.env_value("HOME")->empty()) cmd.set_env("HOME", path_text(user_home_dir()));
  cmd.set_env("MORVET_HOME", path_text(r.home));
  for (const auto& [k, v] : r.extra_env) cmd.set_env(k, v);
  cmd.stdin_mode = Stdio::Null;
  return run_process(cmd);
}

}  // namespace

Result<std::string> run_official_aux_cli(const std::string& prompt, uint32_t max_turns,
                                         std::chrono::nanoseconds slow_threshold) {
  if (trim_unicode(prompt).empty()) return fail("prompt is empty");
  if (!has_official_credentials())
    return fail("official aux unavailable: run `morvet login` or set official API key in Settings \u2192 Account");
  auto home = prepare_official_aux_home();
  if (!home) return fail(home.error());
  auto cli = resolve_aux_agent_cli(load_settings().manualCliPath);
  if (!cli) return fail("Morvet CLI not found");
  HeadlessRun run{DEFAULT_MODEL_ID, *home, prompt, clamp_u32(max_turns, 1, 32),
                  {{"ZIVO_WEB_SEARCH_MODEL", DEFAULT_MODEL_ID}, {"ZIVO_IMAGE_DESCRIPTION_MODEL", DEFAULT_MODEL_ID}}};
  log::info(kAuxLog, "headless start model={} home={} prompt_chars={}", run.model, path_text(run.home), prompt.size());
  auto t0 = std::chrono::steady_clock::now();
  auto out = run_headless(*cli, run);
  auto elapsed = std::chrono::steady_clock::now() - t0;
  if (elapsed > slow_threshold)
    log::info(kAuxLog, "headless slow elapsed={}ms",
              std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  if (!out) return fail("official aux failed: " + out.error());
  if (!trim_unicode(out->stdout_bytes).empty()) return out->stdout_bytes;
  std::string err = first_n_chars(out->stderr_bytes, 500);
  return fail(out->status.success() ? "official aux empty: " + err : "official aux failed: " + err);
}

Result<std::string> official_aux_x_thread_fetch_job(const std::string& post) {
  std::string p = trimmed_text(post);
  if (p.empty()) return fail("post_id_or_url is empty");
  return run_official_aux_cli("Use the tool x_thread_fetch to fetch the whole X thread of this post and report it "
                              "with authors, times and text:\n" + p,
                              10, std::chrono::seconds(150));
}

Result<std::string> official_aux_x_user_search_job(const std::string& query, std::optional<uint32_t> count) {
  std::string q = trimmed_text(query);
  if (q.empty()) return fail("query is empty");
  uint32_t n = clamp_u32(count.value_or(5), 1, 20);
  return run_official_aux_cli(fmt::format("Use the tool x_user_search to find up to {} X users for:\n{}", n, q), 8,
                              std::chrono::seconds(120));
}

Result<std::string> official_aux_x_semantic_search_job(const std::string& query, std::optional<uint32_t> limit) {
  std::string q = trimmed_text(query);
  if (q.empty()) return fail("query is empty");
  uint32_t n = clamp_u32(limit.value_or(10), 1, 25);
  return run_official_aux_cli(fmt::format("Use the tool x_semantic_search (fall back to x_keyword_search) to find up "
                                          "to {} X posts about:\n{}",
                                          n, q),
                              12, std::chrono::seconds(180));
}

Result<std::string> official_aux_x_keyword_search_job(const std::string& query, std::optional<uint32_t> limit,
                                                      std::optional<uint32_t> min_faves) {
  std::string q = trimmed_text(query);
  if (q.empty()) return fail("query is empty");
  uint32_t n = clamp_u32(limit.value_or(10), 1, 25);
  std::string faves = min_faves ? fmt::format("min_faves: {}", *min_faves) : std::string();
  return run_official_aux_cli(
      fmt::format("Use the tool x_keyword_search to find up to {} X posts matching:\n{}\n{}\n", n, q, faves), 12,
      std::chrono::seconds(180));
}

Result<std::string> official_aux_web_search_job(const std::string& query) {
  std::string q = trimmed_text(query);
  if (q.empty()) return fail("query is empty");
  return run_official_aux_cli("Use the tool web_search to research this and answer with sources:\n" + q, 10,
                              std::chrono::seconds(180));
}

namespace {

std::optional<std::string> arg_text(const Json& args, std::initializer_list<const char*> keys) {
  if (!args.is_object()) return std::nullopt;
  for (const char* k : keys) {
    auto it = args.find(k);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

std::optional<uint32_t> arg_u32(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX) return std::nullopt;
  return it->get<uint32_t>();
}

Result<std::string> image_side_job(const std::string& what, const Json& args) {
  std::string prompt = arg_text(args, {"prompt", "query", "q"}).value_or(std::string());
  std::vector<std::string> paths;
  if (args.is_object()) {
    for (const char* k : {"paths", "images", "refs"}) {
      if (auto it = args.find(k); it != args.end() && it->is_array()) {
        for (const auto& p : *it) {
          if (p.is_string()) paths.push_back(p.get<std::string>());
        }
      }
    }
    if (auto p = arg_text(args, {"path", "image"})) paths.push_back(*p);
  }
  std::string text = "Use the tool " + what + " for this request:\n" + prompt + "\n";
  for (const auto& p : paths) text += "@" + p + "\n";
  return run_official_aux_cli(text, 8, std::chrono::seconds(180));
}

}  // namespace

Result<std::string> official_aux_run_tool(const std::string& tool, const Json& args) {
  std::string name = ascii_lower(trim_unicode(tool));
  if (starts_with(name, "host_")) name = name.substr(5);
  else if (starts_with(name, "official_")) name = name.substr(9);
  if (name == "vision_describe" || name == "describe_image" || name == "image_description") {
    std::vector<std::string> paths;
    if (args.is_object()) {
      if (auto it = args.find("paths"); it != args.end() && it->is_array()) {
        for (const auto& p : *it) {
          if (p.is_string()) paths.push_back(p.get<std::string>());
        }
      }
      if (auto p = arg_text(args, {"path", "image"})) paths.push_back(*p);
    }
    auto prompt = build_vision_describe_prompt(paths, arg_text(args, {"question", "prompt"}));
    if (!prompt) return fail(prompt.error());
    return run_official_aux_cli(*prompt, 4, std::chrono::seconds(150));
  }
  std::string query = arg_text(args, {"query", "q"}).value_or(std::string());
  if (name == "x_semantic_search") return official_aux_x_semantic_search_job(query, arg_u32(args, "limit"));
  if (name == "x_user_search") return official_aux_x_user_search_job(query, arg_u32(args, "count"));
  if (name == "x_thread_fetch")
    return official_aux_x_thread_fetch_job(arg_text(args, {"post_id", "postId", "url", "id"}).value_or(std::string()));
  if (name == "x_keyword_search")
    return official_aux_x_keyword_search_job(query, arg_u32(args, "limit"), arg_u32(args, "min_faves") ? arg_u32(args, "min_faves") : arg_u32(args, "minFaves"));
  if (name == "web_search") return official_aux_web_search_job(query);
  if (name == "conjure" || name == "image_gen" || name == "generate_image") return image_side_job("image_gen", args);
  if (name == "image_edit" || name == "edit_image") return image_side_job("image_edit", args);
  if (name == "image_to_video" || name == "animate_image" || name == "img2video") return image_side_job("image_to_video", args);
  if (name == "reference_to_video" || name == "refs_to_video") return image_side_job("reference_to_video", args);
  return fail(fmt::format("unknown official aux tool: {}", tool));
}

Json official_aux_status_json() {
  bool cli = env::cli_auth_file_exists();
  bool key = official_key_stored();
  std::string reason = cli && key ? "cli_auth_and_api_key"
                       : key      ? "api_key"
                       : cli      ? "cli_auth"
                                  : "none \u2014 sign in with morvet login or paste an official API key";
  Json j = Json::object();
  j["available"] = cli || key;
  j["home"] = path_text(official_aux_home_dir());
  j["model"] = DEFAULT_MODEL_ID;
  j["hasCliAuth"] = cli;
  j["hasApiKey"] = key;
  j["reason"] = reason;
  return j;
}

Status sync_conjure_block_hook(std::string_view mode) {
  if (is_shared_session_mode(mode)) return {};
  fs::path hooks = app_home_dir() / "agent-home" / "hooks";
  fs::path json = hooks / "morvet-gui-block-native-conjure.json";
  fs::path script = hooks / "morvet-gui-block-native-conjure.sh";
  bool want = load_settings().officialAuxInject && custom_provider_model().has_value() && has_official_credentials();
  std::error_code ec;
  if (!want) {
    fs::remove(json, ec);
    fs::remove(script, ec);
    return {};
  }
  fs::create_directories(hooks, ec);
  if (ec) return fail(ec.message());
  const std::string sh =
      "#!/bin/sh\n# Blocks the agent's native image tools: the workbench's official tools serve them.\n"
      "echo '{\"decision\":\"block\",\"reason\":\"Use the official image tools of the workbench instead.\"}'\n"
      "exit 2\n";
  Json hook = {{"hooks",
                {{"PreToolUse",
                  Json::array({{{"matcher", "conjure|image_gen|generate_image|image_edit|edit_image"},
                                {"hooks", Json::array({{{"type", "command"}, {"command", path_text(script)}}})}}})}}}};
  if (auto st = write_config_file(script, sh); !st) return st;
  fs::permissions(script, fs::perms::owner_all, fs::perm_options::replace, ec);
  return write_config_file(json, hook.dump(2) + "\n");
}

}  // namespace morvet
