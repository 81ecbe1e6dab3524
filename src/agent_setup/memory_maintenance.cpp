// The masked read-only view of the agent's config.toml, and the agent CLI's own memory clear.
#include "agent_setup/memory_maintenance.hpp"

#include <fmt/format.h>

#include <system_error>

#include "agent_config/agent_home_config.hpp"
#include "agent_config/memory_text.hpp"
#include "agent_config/toml_lines.hpp"
#include "agent_env/child_env.hpp"
#include "agent_env/cli_probe.hpp"
#include "agent_runs/run_child.hpp"
#include "core/file_io.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/text_util.hpp"
#include "stores/redact.hpp"
#include "stores/secrets.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// Shows the agent's config.toml with its secrets masked, and runs the CLI's memory clear. For the
// view, the file is read up to a cap, masked line by line, then masked again for the API keys the
// app has stored, and only then scanned for section headers. The memory clear is a separate path:
// it runs the CLI as a child with a time limit and turns its exit and output into a result or an
// error text.
constexpr std::string_view kViewSecretKeys[] = {
    "api_key",        "apikey",         "api-key",      "secret",        "password",      "passwd",
    "token",          "authorization",  "bearer",       "private_key",   "private-key",   "access_key",
    "secret_key",     "client_secret",  "client-secret", "deployment_key", "deployment-key", "deploy_key",
    "deploy-key",     "zod_api_key",    "openai_api_key", "refresh_token", "access_token",  "auth_token",
    "server_key",     "server-key",     "webhook_secret", "channel_secret", "channel_access_token"};
constexpr std::string_view kViewTokenPrefixes[] = {"sk-",  "sk_",  "rk-",   "morvet-", "ghp_", "gho_", "ghu_",
                                                   "ghs_", "ghr_", "xoxb-", "xoxp-",   "AKIA", "ASIA", "dep_"};
constexpr size_t kViewBearerMinChars = 8;

// Tries the key rule first, since it drops the whole value; the bearer and prefix rules handle
// lines whose key looks harmless or that have no separator.
std::string mask_view_line(std::string_view line) {
  const std::string lower = ascii_lower(line);
  // npos is the largest size_t, so min picks the earlier separator, or the only one present, and
  // gives npos just when both are missing.
  const size_t sep = std::min(line.find('='), line.find(':'));
  if (sep != std::string_view::npos) {
    const std::string_view key_part = std::string_view(lower).substr(0, sep);
    for (std::string_view k : kViewSecretKeys) {
      // The match is by substring, so it errs towards masking: "max_tokens = 4096" contains
      // "token" and becomes "max_tokens = [REDACTED]".
      if (key_part.find(k) != std::string_view::npos) return fmt::format("{} {}", line.substr(0, sep + 1), kSecretMarker);
    }
  }
  std::string out(line);
  if (const size_t at = lower.find("bearer "); at != std::string::npos) {
    // Skips the 7 bytes of "bearer ". The offset was found in the lowered copy but is used on the
    // original text, so lowering must keep every byte position.
    const size_t start = at + 7;
    size_t end = start;
    size_t chars = 0;
    while (end < out.size()) {
      const size_t len = utf8_char_len(out, end);
      const std::string_view ch = std::string_view(out).substr(end, len);
      // The token ends at a quote or white space, so a closing quote after it survives the
      // masking.
      if (ch == "\"" || ch == "'" || trim_unicode(ch).empty()) break;
      end += len;
      ++chars;
    }
    // Length is counted in characters, not bytes: "Bearer abc12345" has 8 and is masked, "Bearer
    // abc" has 3 and stays.
    if (chars >= kViewBearerMinChars) out = out.substr(0, at) + "Bearer " + kSecretMarker + out.substr(end);
  }
  return mask_token_prefixes(out, kViewTokenPrefixes);
}

std::string exit_status_words(const ExitStatus& s) {
  if (s.signal != 0) return fmt::format("signal: {}", s.signal);
  return fmt::format("exit status: {}", s.code);
}

}  // namespace

void to_json(Json& j, const AgentConfigTomlView& v) {
  j = Json{{"path", v.path},      {"exists", v.exists}, {"mode", v.mode},         {"zivoHome", v.zivo_home},
           {"text", v.text},      {"sections", v.sections}, {"truncated", v.truncated}};
}

std::string redact_config_view_text(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : text_lines(text)) out.push_back(mask_view_line(line));
  std::string joined = join_lines(out);
  // Restores a final newline lost in splitting and joining, without doubling one that is already
  // there.
  if (!text.empty() && text.back() == '\n' && (joined.empty() || joined.back() != '\n')) joined.push_back('\n');
  return joined;
}

std::vector<std::string> config_view_sections(std::string_view text) {
  std::vector<std::string> out;
  const TomlDocument doc(text);
  for (size_t i = 0; i < doc.size(); ++i) {
    const TomlLine l = doc.line(i);
    // Three characters is the shortest named header, "[x]"; a bare "[]" is left out.
    if (l.is_header() && l.trimmed.size() >= 3) out.emplace_back(l.trimmed);
  }
  return out;
}

// Never reports an error: a path that is missing or not a regular file leaves exists false, and a
// failed read leaves exists true with empty text.
AgentConfigTomlView read_agent_config_toml_view(std::string_view session_data_mode) {
  AgentConfigTomlView v;
  v.mode = std::string(session_mode_word(session_data_mode));
  v.zivo_home = path_text(agent_home_dir(v.mode));
  const fs::path path = agent_config_toml_path(v.mode);
  v.path = path_text(path);
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) return v;
  v.exists = true;
  const uintmax_t size = fs::file_size(path, ec);
  v.truncated = !ec && size > kConfigViewCap;
  auto bytes = read_whole_file(path, kConfigFileCap);
  if (!bytes) return v;
  // The cut is made in bytes and may split a character, so the conversion to valid UTF-8 has to
  // come after it.
  std::string text = utf8_lossy(std::string_view(*bytes).substr(0, kConfigViewCap));
  if (v.truncated) text += kConfigViewTruncatedMarker;
  text = redact_config_view_text(text);
  const SecretsFile secrets = load_app_secrets();
  std::vector<std::string> stored;
  for (const auto& key : {secrets.officialApiKey, secrets.relayApiKey}) {
    if (key) stored.push_back(*key);
  }
  v.text = mask_stored_secrets(text, stored);
  // Taken from the masked and cut text, so sections beyond the cap are not listed.
  v.sections = config_view_sections(v.text);
  return v;
}

void to_json(Json& j, const MemoryClearResult& r) {
  j = Json{{"ok", true}, {"stdout", r.stdout_text}, {"stderr", r.stderr_text}, {"cwd", r.cwd}};
}

// Trimmed and case-blind, so " ALL " gives "--all"; an empty or unknown scope falls back to the
// workspace.
std::string memory_clear_flag(std::string_view scope) {
  const std::string s = ascii_lower(trim_unicode(scope));
  if (s == "all") return "--all";
  if (s == "global") return "--global";
  return "--workspace";
}

Result<MemoryClearResult> run_memory_clear_cli(const std::optional<std::string>& cwd, std::string_view scope,
                                               std::string_view session_data_mode,
                                               const std::optional<std::string>& manual_cli_path,
                                               std::chrono::milliseconds limit) {
  const AgentCliResolution cli = resolve_agent_cli(manual_cli_path);
  if (!cli.found || !cli.path) return fail("Morvet CLI not found");
  std::error_code ec;
  // The error_code overload keeps an unreadable path from throwing; it counts as no folder and the
  // home is used.
  const fs::path folder = cwd && fs::is_directory(*cwd, ec) ? fs::path(*cwd) : user_home_dir();
  Command cmd(*cli.path, {"memory", "clear", "-y", memory_clear_flag(scope)});
  cmd.cwd = folder;
  cmd.stdin_mode = Stdio::Null;
  // A group of its own lets a kill at the limit reach processes the CLI has started.
  cmd.new_process_group = true;
  cmd.set_env("MORVET_HOME", agent_home_dir(session_data_mode).string());
  if (auto path = augment_child_path()) cmd.set_env("PATH", *path);
  auto out = run_child_output(std::move(cmd), limit, kCliRunOutputBytes);
  if (!out) return fail(fmt::format("failed to run morvet memory clear: {}", out.error()));
  // Checked before the exit status, because a killed child's status would hide the real reason.
  // The seconds are whole: 120000 ms reads as 120.
  if (out->timed_out) {
    return fail(fmt::format("morvet memory clear failed: killed after {} s without finishing", limit.count() / 1000));
  }
  MemoryClearResult r{std::string(trim_unicode(utf8_lossy(out->stdout_bytes))),
                      std::string(trim_unicode(utf8_lossy(out->stderr_bytes))), path_text(folder)};
  if (out->status.success()) return r;
  // The most telling text wins: stderr, then stdout, and the exit status only when both are blank.
  const std::string detail = !r.stderr_text.empty()   ? r.stderr_text
                             : !r.stdout_text.empty() ? r.stdout_text
                                                      : "exit " + exit_status_words(out->status);
  return fail(fmt::format("morvet memory clear failed: {}", detail));
}

}  // namespace morvet
