// The official auxiliary agent: home preparation, the credential test, and the headless and
// agent-protocol side-job runners, each bounded by a kill limit.
#include "account/aux_services.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <future>

#include <algorithm>
#include <mutex>

#include "account/membership.hpp"
#include "account/vision_config.hpp"
#include "acp/client.hpp"
#include "agent_config/agent_home_config.hpp"
#include "agent_config/toml_lines.hpp"
#include "agent_env/child_env.hpp"
#include "agent_env/cli_probe.hpp"
#include "agent_env/proxy.hpp"
#include "agent_runs/run_child.hpp"
#include "core/file_io.hpp"
#include "core/logging.hpp"
#include "core/named_thread.hpp"
#include "core/option_args.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/text_util.hpp"
#include "providers/agent_auth.hpp"
#include "providers/config_tables.hpp"
#include "stores/secrets.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

constexpr const char* kAuxLog = "morvet_gui_lib::official_aux";
constexpr const char* kOfficialSection = "model.morvet-2.1";
constexpr const char* kOfficialHeader = "[model.morvet-2.1]";
constexpr const char* kOfficialHeaderQuoted = "[model.\"morvet-2.1\"]";
constexpr const char* kSideJobRules =
    "You are an isolated official side-job. Complete the task and stop. No repo edits. Prefer built-in tools. "
    "Keep the final answer concise and complete.";
constexpr size_t kSalvageMinBytes = 41;

bool secrets_name_official_key() {
  SecretsFile plain = load_secrets_file();
  return (plain.officialApiKey && !plain.officialApiKey->empty()) || plain.keychainHasOfficial;
}

std::optional<std::string> resolved_cli() {
  auto r = resolve_agent_cli(load_settings().manualCliPath);
  if (!r.path || trim_unicode(*r.path).empty()) return std::nullopt;
  return r.path;
}

std::string first_chars_lossy(std::string_view s, size_t n) { return utf8_first_chars(utf8_lossy(s), n); }

// The first of the login files that is a regular file in its own folder (read_login_file), read; none
// when none is. A link out of its folder is passed over (it may lead to any file of the user's); a
// regular one that cannot be read is an error.
Result<std::optional<std::string>> official_login_bytes() {
  for (const fs::path& p : official_login_candidates()) {
    WholeFile login = read_login_file(p);
    using Kind = WholeFile::Kind;
    if (login.read()) return std::optional<std::string>(std::move(login.text));
    if (login.kind == Kind::Missing || login.kind == Kind::NotRegular || login.kind == Kind::Link) continue;
    return fail(login.why());
  }
  return std::optional<std::string>();
}

}  // namespace

std::vector<fs::path> official_login_candidates() {
  return {user_home_dir() / ".zivo" / "auth.json", cli_auth_json_path(), agent_home_auth_json_path()};
}

fs::path official_aux_home_dir() { return app_home_dir() / "agent-home-official"; }
fs::path official_aux_config_path() { return official_aux_home_dir() / "config.toml"; }

bool has_official_credentials() { return cli_auth_file_exists() || secrets_name_official_key(); }

std::string normalize_official_table_header(std::string_view text) {
  TomlDocument doc(text);
  bool changed = false;
  for (size_t i = 0; i < doc.size(); ++i) {
    if (doc.line(i).trimmed != kOfficialHeaderQuoted) continue;
    doc.set_line(i, kOfficialHeader);
    changed = true;
  }
  if (!changed) return std::string(text);
  // A line feed for the input's own, after the last line even when that line is blank.
  std::string out = doc.text(TomlFinalLf::None);
  if (doc.input_ended_with_lf()) out.push_back('\n');
  return out;
}

std::optional<std::string> official_table_value(std::string_view text, std::string_view key) {
  if (auto v = toml_get_in_section(text, kOfficialSection, key)) return v;
  return toml_get_in_section(text, "model.\"morvet-2.1\"", key);
}

std::string remove_official_api_key_lines(std::string_view text) {
  TomlDocument doc(text);
  bool inside = false;
  doc.remove_lines(0, doc.size(), [&](const TomlLine& l) {
    if (l.is_header()) {
      inside = l.trimmed == kOfficialHeader || l.trimmed == kOfficialHeaderQuoted;
      return false;
    }
    return inside && (l.kind == TomlLineKind::KeyValue ? l.key : l.trimmed) == "api_key";
  });
  return doc.text(TomlFinalLf::LikeInput);
}

Result<std::string> prepare_official_aux_home() {
  (void)ensure_app_home();
  const fs::path home = official_aux_home_dir();
  std::error_code ec;
  fs::create_directories(home, ec);
  if (ec) return fail("official aux home: " + ec.message());

  auto login = official_login_bytes();
  if (!login) return fail("copy auth.json: " + login.error());
  const fs::path dst = home / "auth.json";
  if (const auto& bytes = *login) {
    // Compared by content, not by the files' stamps: a login rewritten in place at the same size within one
    // tick of the file system's clock keeps its size and time.
    auto copy = read_whole_file(dst, kSettingsFileCap);
    // The login holds tokens: the copy is private whatever the source's bits are.
    if (!copy || *copy != *bytes) {
      if (auto st = write_private_file(dst, *bytes); !st) return fail("copy auth.json: " + st.error());
    }
  }

  const fs::path cfg = home / "config.toml";
  std::string text = normalize_official_table_header(read_config_text(cfg));
  text = upsert_toml_section_key(text, "models", "default", DEFAULT_MODEL_ID, true);
  SecretsFile secrets = load_app_secrets();
  const std::string key = secrets.officialApiKey ? std::string(trim_unicode(*secrets.officialApiKey)) : std::string();
  if (!key.empty()) {
    text = upsert_toml_section_key(text, kOfficialSection, "model", DEFAULT_MODEL_ID, true);
    text = upsert_toml_section_key(text, kOfficialSection, "name", kOfficialModelName, true);
    text = upsert_toml_section_key(text, kOfficialSection, "base_url", kOfficialApiBase, true);
    text = upsert_toml_section_key(text, kOfficialSection, "api_backend", "responses", true);
    text = upsert_toml_section_key(text, kOfficialSection, "api_key", key, true);
    log::info(kAuxLog, "official aux home: using Settings official API key for Conjure/X");
  } else if (is_regular_file_path(dst)) {
    text = remove_official_api_key_lines(text);
    log::info(kAuxLog, "official aux home: using OIDC auth.json (no Settings API key)");
  }
  if (key.empty() && !*login && !secrets_name_official_key())
    log::warn(kAuxLog, "no CLI auth.json and no official API key");
  // write_config_file leaves the file 0600: it may hold the API key.
  if (auto st = write_config_file(cfg, text); !st) return fail("write official aux config: " + st.error());
  return path_text(home);
}

uint32_t official_turn_limit(uint32_t max_turns) { return max_turns == 0 ? 1 : std::min<uint32_t>(max_turns, 32); }

std::string clip_progress_text(std::string_view text) {
  std::string_view t = trim_unicode(text);
  if (utf8_char_count(t) <= 4000) return std::string(t);
  return utf8_first_chars(t, 3999) + "\u2026";
}

std::string short_duration_text(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(d).count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{:.3g}s", static_cast<double>(ms) / 1000.0);
}

std::vector<std::string> headless_cli_args(const std::string& prompt, const std::string& model, uint32_t turns) {
  std::vector<std::string> a{"--no-auto-update"};
  for (auto& arg : option_text_args("-p", prompt)) a.push_back(std::move(arg));
  for (auto& arg : option_text_args("-m", model)) a.push_back(std::move(arg));
  a.insert(a.end(), {"--always-approve", "--max-turns", std::to_string(turns), "--effort", "low", "--output-format", "plain"});
  return a;
}

Result<std::string> run_official_aux_cli(const std::string& prompt_in, uint32_t max_turns,
                                         std::chrono::nanoseconds slow_after, const AuxKillLimits& limits) {
  const std::string prompt(trim_unicode(prompt_in));
  if (prompt.empty()) return fail("prompt is empty");
  if (!has_official_credentials()) return fail(kOfficialAuxUnavailable);
  auto home = prepare_official_aux_home();
  if (!home) return fail(home.error());
  auto cli = resolved_cli();
  if (!cli) return fail("Morvet CLI not found");

  Command cmd(*cli, headless_cli_args(prompt, DEFAULT_MODEL_ID, official_turn_limit(max_turns)));
  ensure_child_home_env(cmd);
  cmd.set_env("MORVET_HOME", *home);
  cmd.set_env("ZIVO_WEB_SEARCH_MODEL", DEFAULT_MODEL_ID);
  cmd.set_env("ZIVO_IMAGE_DESCRIPTION_MODEL", DEFAULT_MODEL_ID);
  if (auto p = augment_child_path()) cmd.set_env("PATH", *p);
  apply_proxy_env(cmd);
  // The side job works in its own home, never in the folder the workbench was started from.
  cmd.cwd = fs::path(*home);
  cmd.stdin_mode = Stdio::Null;
  cmd.new_process_group = true;

  const auto kill_after = limits.headless.value_or(
      std::chrono::duration_cast<std::chrono::milliseconds>(slow_after * 2));
  log::info(kAuxLog, "headless start model={} home={} prompt_chars={}", DEFAULT_MODEL_ID, *home, prompt.size());
  const auto t0 = std::chrono::steady_clock::now();
  auto out = run_child_output(std::move(cmd), kill_after, kCliRunOutputBytes);
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  if (!out) return fail("official aux spawn: " + out.error());
  if (elapsed > slow_after) log::warn(kAuxLog, "headless slow elapsed={}", short_duration_text(elapsed));
  const std::string err = first_chars_lossy(out->stderr_bytes, 500);
  if (out->timed_out)
    return fail(fmt::format("official aux killed after {}: {}", short_duration_text(kill_after), err));
  std::string stdout_text = utf8_lossy(out->stdout_bytes);
  if (!trim_unicode(stdout_text).empty()) return stdout_text;
  return fail(out->status.success() ? "official aux empty: " + err : "official aux failed: " + err);
}

// ---- the agent-protocol side job ------------------------------------------------------------------

namespace {

struct SideJobTranscript {
  std::mutex mu;
  std::string text;
  std::string snapshot() {
    std::lock_guard<std::mutex> g(mu);
    return text;
  }
};

// The permission a side job's tool asks for: reads, searches and fetches go through, anything that
// changes files or runs commands is refused.
std::optional<std::string> side_job_permission_option(const AcpEvent::PermissionRequest& p) {
  std::string kind;
  if (auto tc = p.params.find("toolCall"); tc != p.params.end() && tc->is_object()) {
    if (auto k = tc->find("kind"); k != tc->end() && k->is_string()) kind = ascii_lower(k->get<std::string>());
  }
  if (kind == "edit" || kind == "delete" || kind == "move" || kind == "execute") return std::string("reject-once");
  return std::string("allow-once");
}

void pump_official_aux_events(AcpEventReceiver events, std::shared_ptr<SideJobTranscript> transcript,
                              std::shared_ptr<AcpClient> client, AuxProgressFn progress) {
  for (;;) {
    auto item = events.recv();
    if (!item) return;
    AcpEvent& ev = item->event;
    if (auto* chunk = ev.get<AcpEvent::MessageChunk>()) {
      if (chunk->text.empty()) continue;
      std::string now;
      {
        std::lock_guard<std::mutex> g(transcript->mu);
        transcript->text += chunk->text;
        if (progress) now = transcript->text;
      }
      if (progress) progress(AuxProgress{clip_progress_text(now), std::nullopt, "in_progress"});
    } else if (auto* tool = ev.get<AcpEvent::ToolCall>()) {
      if (!progress) continue;
      std::string label = tool->title;
      if (label.empty()) {
        label = tool->kind;
        std::replace(label.begin(), label.end(), '_', ' ');
      }
      std::string text = clip_progress_text(transcript->snapshot());
      progress(AuxProgress{text.empty() ? label : text, label.empty() ? std::nullopt : std::optional(label),
                           tool->status.empty() ? std::string("in_progress") : tool->status});
    } else if (auto* perm = ev.get<AcpEvent::PermissionRequest>()) {
      (void)client->send_permission_outcome(perm->rpc_id, side_job_permission_option(*perm));
    } else if (ev.is<AcpEvent::PromptComplete>() || ev.is<AcpEvent::AgentError>() || ev.is<AcpEvent::AgentExited>()) {
      // One more look releases a prompt reply held behind the events just taken.
      (void)events.try_recv();
      return;
    }
  }
}

}  // namespace

Result<std::string> run_official_aux_acp(const std::string& prompt, std::chrono::milliseconds time_limit,
                                         const AuxProgressFn& progress, uint32_t max_turns,
                                         const AuxKillLimits& limits) {
  auto home = prepare_official_aux_home();
  if (!home) return fail(home.error());
  auto cli = resolved_cli();
  if (!cli) return fail("Morvet CLI not found");

  AgentSpawnOptions o;
  o.model_id = DEFAULT_MODEL_ID;
  o.reasoning_effort = "low";
  o.permission_policy = "always_approve";
  o.mode = "agent";
  o.sandbox_profile = "off";
  o.extra_rules = kSideJobRules;
  o.agent_home = *home;
  o.max_turns = official_turn_limit(max_turns);
  o.fork_session = false;
  o.no_ask_user = true;
  log::info(kAuxLog, "ACP start model={} home={} prompt_chars={} timeout={}", DEFAULT_MODEL_ID, *home, prompt.size(),
            short_duration_text(time_limit));
  // The project folder is the side job's own home, never the workbench's working folder.
  auto spawned = AcpClient::spawn_agent(*cli, *home, "independent", std::move(o));
  if (!spawned) return fail("official ACP spawn: " + spawned.error().message);
  std::shared_ptr<AcpClient> client = spawned->client;
  auto transcript = std::make_shared<SideJobTranscript>();
  auto pump_done = std::make_shared<std::promise<void>>();
  std::future<void> pump_future = pump_done->get_future();
  // The events' receiver cannot be copied: the job shares it.
  auto events = std::make_shared<AcpEventReceiver>(std::move(spawned->events));
  spawn_named_thread("aux-events", [events, transcript, client, progress, pump_done] {
    pump_official_aux_events(std::move(*events), transcript, client, progress);
    pump_done->set_value();
  });

  auto wind_down = [&](std::optional<std::chrono::milliseconds> wait) {
    client->kill_agent_process();
    if (wait) (void)pump_future.wait_for(*wait);
    else (void)pump_future.wait_for(std::chrono::seconds(30));
  };

  // Each blocking step runs on a thread of its own so that its limit holds whatever the agent does.
  auto open = spawn_for_result("aux-open", [client] { return client->handshake_and_open(std::nullopt, false); });
  if (open.wait_for(limits.acp_open) != std::future_status::ready) {
    wind_down(std::nullopt);
    return fail("official ACP open timeout");
  }
  if (auto opened = open.get(); !opened) {
    wind_down(std::nullopt);
    return fail("official ACP open: " + opened.error().message);
  }
  if (progress) progress(AuxProgress{"connected\u2026", std::nullopt, "in_progress"});

  auto turn = spawn_for_result("aux-turn", [client, prompt]() -> Status {
    auto sid = client->agent_session_id();
    if (!sid) return fail("no session");
    auto r = client->prompt(*sid, prompt);
    if (!r) return fail(r.error().message);
    return {};
  });
  auto salvage_ok = [&] { return trim_unicode(transcript->snapshot()).size() >= kSalvageMinBytes; };
  if (turn.wait_for(time_limit) != std::future_status::ready) {
    client->fail_pending_prompts("official aux timeout");
    (void)client->cancel();
    wind_down(std::nullopt);
    if (salvage_ok()) return transcript->snapshot();
    return fail("official ACP timeout");
  }
  if (auto r = turn.get(); !r) {
    wind_down(std::nullopt);
    if (salvage_ok()) {
      log::warn(kAuxLog, "official ACP prompt error but partial text ok: {}", r.error());
      return transcript->snapshot();
    }
    return fail("official ACP prompt: " + r.error());
  }
  wind_down(limits.acp_pump_wait);
  std::string text = transcript->snapshot();
  if (trim_unicode(text).empty()) return fail("official ACP empty response");
  log::info(kAuxLog, "ACP ok chars={}", text.size());
  return text;
}

Json official_aux_status_json() {
  const bool cli = cli_auth_file_exists();
  const bool key = secrets_name_official_key();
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

}  // namespace morvet
