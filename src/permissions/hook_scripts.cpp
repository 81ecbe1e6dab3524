// Hook folders, the guarded hook runner and the cleaning of its output.
#include "permissions/hook_scripts.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "agent_env/child_env.hpp"
#include "agent_env/cli_probe.hpp"
#include "core/errno_text.hpp"
#include "core/json_strict.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/text_util.hpp"
#include "stores/redact.hpp"

namespace morvet {

namespace {

// Runs one hook script on request and cleans what it prints. Control enters at run_hook_script,
// which checks the input and then the path, resolves the path, and matches it against the folders
// that hook_roots_for builds; a failed check ends in refused(), before a process is started. Past
// the checks, the script runs in its own folder under a time limit, and its exit, timeout or
// failure is mapped onto one HookRunResult. Output passes through sanitize_hook_output, which
// redacts line by line through redact_hook_output and then caps the length. The key and prefix
// tables here drive that redaction.
constexpr std::array<std::string_view, 16> kSecretKeys = {
    "api_key", "apikey", "api-key", "secret", "password", "passwd", "token", "authorization",
    "bearer", "private_key", "private-key", "access_key", "secret_key", "client_secret", "zod_api_key",
    "openai_api_key"};

// OpenAI-style secret and restricted keys, the product's keys, GitHub, Slack and AWS access-key ids.
constexpr std::array<std::string_view, 13> kTokenPrefixes = {
    "sk-", "sk_", "rk-", "morvet-", "ghp_", "gho_", "ghu_", "ghs_", "ghr_", "xoxb-", "xoxp-", "AKIA", "ASIA"};

// Shorter tails stay as they are, so ordinary text such as "sk-learn" is not touched: its tail
// "learn" has 5 characters.
constexpr size_t kTokenTailMin = 12;
constexpr size_t kBearerTokenMin = 8;

// The first character outside this set ends a token, so a closing quote, comma or bracket survives
// the redaction.
bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

void to_json(Json& j, const HookRunResult& r) {
  j = Json::object();
  j["ok"] = r.ok;
  j["refused"] = r.refused;
  j["timedOut"] = r.timedOut;
  if (r.exitCode) j["exitCode"] = *r.exitCode;
  j["stdout"] = r.stdout_text;
  j["stderr"] = r.stderr_text;
  j["durationMs"] = r.durationMs;
  j["path"] = r.path;
  j["scope"] = r.scope;
  j["timeoutSecs"] = r.timeoutSecs;
  if (r.reason) j["reason"] = *r.reason;
  if (r.message) j["message"] = *r.message;
}

fs::path user_hooks_dir() { return user_home_dir() / ".zivo" / "hooks"; }

std::optional<fs::path> project_hooks_dir(std::string_view project_path) {
  std::string_view t = trim_unicode(project_path);
  if (t.empty()) return std::nullopt;
  return fs::path(std::string(t)) / ".zivo" / "hooks";
}

// Order matters: run_hook_script takes the first root that holds the script. When the project is
// the home folder itself, both roots are the same path and the scope reported is "user".
std::vector<HookRoot> hook_roots_for(const std::optional<std::string>& project_path) {
  std::vector<HookRoot> roots{{user_hooks_dir(), "user"}};
  if (project_path) {
    if (auto p = project_hooks_dir(*project_path)) roots.push_back({*p, "project"});
  }
  return roots;
}

// Zero is raised to one second instead of meaning "no limit", so a run has a deadline whatever the
// caller passes; 120 comes down to 60.
uint64_t effective_hook_timeout(std::optional<uint64_t> secs) {
  if (!secs) return kHookDefaultTimeoutSecs;
  if (*secs == 0) return 1;
  return std::min(*secs, kHookMaxTimeoutSecs);
}

// Works in three passes: a key word together with a separator hides the rest of the line, then
// known token prefixes are masked, then a bearer value. The first pass returns at once, so the
// other two see lines that have no '=' or ':' or no key word.
std::string redact_hook_output(std::string_view line) {
  const std::string l = ascii_lower(line);
  size_t sep = line.find_first_of("=:");
  if (sep != std::string_view::npos) {
    for (auto k : kSecretKeys) {
      // The key word may stand anywhere in the line, and the cut is at the first separator:
      // "API_KEY=abc" becomes "API_KEY= [REDACTED]".
      if (l.find(k) != std::string::npos) return std::string(line.substr(0, sep + 1)) + " [REDACTED]";
    }
  }
  std::string out(line);
  for (auto prefix : kTokenPrefixes) {
    size_t pos = 0;
    while ((pos = out.find(prefix, pos)) != std::string::npos) {
      // The prefix stays readable and the tail after it is replaced, which still shows what kind
      // of key was there.
      size_t tail = pos + prefix.size();
      size_t end = tail;
      while (end < out.size() && token_char(out[end])) ++end;
      if (end - tail >= kTokenTailMin) {
        out.replace(tail, end - tail, kRedactedMarker);
        // The search resumes behind the marker, or behind the prefix when the tail is too short;
        // either way pos moves forward, so the loop ends.
        pos = tail + std::string_view(kRedactedMarker).size();
      } else {
        pos = tail;
      }
    }
  }
  // ASCII lowering keeps the length, so an offset found in the lowered copy is valid in out as
  // well. The copy is made after the token pass because that pass may have moved the text.
  const std::string lo = ascii_lower(out);
  size_t b = lo.find("bearer ");
  if (b != std::string::npos) {
    size_t start = b + 7;
    size_t end = start;
    while (end < out.size() && unicode_space_len(std::string_view(out).substr(end)) == 0)
      end += utf8_char_len(out, end);
    // Counted in characters, not bytes. In "Bearer abcdefgh" the value runs from 7 to 15, which is
    // 8 characters and just enough to be masked.
    if (utf8_char_count(std::string_view(out).substr(start, end - start)) >= kBearerTokenMin)
      out.replace(start, end - start, kRedactedMarker);
  }
  return out;
}

// Redaction has to come before the cap: a cut through a token could leave a tail too short to be
// recognised.
std::string sanitize_hook_output(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // "\r\n" becomes "\n"; a '\r' at the end of a last line without a newline is kept.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += redact_hook_output(line);
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  // One place is reserved for the ellipsis: longer text keeps 16383 characters plus "…", 16384 in
  // all. Stepping by whole characters keeps the cut from splitting a UTF-8 sequence.
  if (utf8_char_count(out) > kHookOutputLimit) {
    size_t i = 0;
    for (size_t chars = 0; chars < kHookOutputLimit - 1 && i < out.size(); ++chars)
      i += utf8_char_len(out, i);
    out.resize(std::min(i, out.size()));
    out += "\u2026";
  }
  return out;
}

namespace {

// What a trial keeps of each stream: its 16,384 characters at four bytes each, with room for the
// redaction to shorten lines; the rest is read and dropped.
constexpr size_t kHookOutputBytes = kHookOutputLimit * 4 * 4;

// A refusal leaves ok false, the duration 0 and the exit code absent, as no process ran. The
// message is cleaned too, since it can carry error text from elsewhere.
HookRunResult refused(std::string path, std::string reason, const std::string& message, uint64_t timeout) {
  HookRunResult r;
  r.path = std::move(path);
  r.reason = std::move(reason);
  r.message = sanitize_hook_output(message);
  r.refused = true;
  r.timeoutSecs = timeout;
  return r;
}


}  // namespace

HookRunResult run_hook_script(std::string_view path, const std::vector<HookRoot>& roots,
                              const std::optional<std::string>& stdin_text, std::optional<uint64_t> timeout_secs) {
  const uint64_t timeout = effective_hook_timeout(timeout_secs);
  std::optional<std::string> input;
  if (stdin_text && !stdin_text->empty()) {
    // The size is checked on the raw bytes before parsing, so oversized input never reaches the
    // parser. The path has not been looked at yet, which is why these refusals carry an empty one.
    if (stdin_text->size() > kHookStdinLimit)
      return refused("", "stdin_too_large",
                     fmt::format("stdin exceeds {} byte limit (got {})", kHookStdinLimit, stdin_text->size()), timeout);
    if (!trim_unicode(*stdin_text).empty()) {
      if (auto parsed = parse_json(*stdin_text); !parsed) {
        return refused("", "invalid_json", fmt::format("stdin is not valid JSON: {}", parsed.error()), timeout);
      }
      // The text is passed on exactly as given, not re-serialised. Input of white space alone is
      // not an error; the script then gets empty stdin.
      input = *stdin_text;
    }
  }
  const std::string trimmed(trim_unicode(path));
  if (trimmed.empty()) return refused(trimmed, "empty_path", "path is required", timeout);
  // System calls take C strings and would stop at the NUL, so the path checked and the path opened
  // could differ.
  if (trimmed.find('\0') != std::string::npos) return refused(trimmed, "invalid_path", "path contains NUL", timeout);
  if (trimmed.front() != '/')
    return refused(trimmed, "path_not_absolute", "hook try-run requires an absolute path under a hooks folder",
                   timeout);
  std::error_code ec;
  // Looks at the entry itself without following a link. A dangling link passes here and fails in
  // canonical below; a link to a folder is caught by the regular-file check.
  fs::file_status link_status = fs::symlink_status(trimmed, ec);
  if (ec || !fs::exists(link_status))
    return refused(trimmed, "not_found", fmt::format("path not found: {}", ec ? ec.message() : errno_text(ENOENT)),
                   timeout);
  if (fs::is_directory(link_status)) return refused(trimmed, "not_a_file", "path is a directory, not a script", timeout);
  // Resolves links and ".." first, so the folder check judges the real file: a link inside a hooks
  // folder that points elsewhere is refused. The resolved path is also the one that is run.
  fs::path canon = fs::canonical(trimmed, ec);
  if (ec) return refused(trimmed, "not_found", fmt::format("path not found: {}", ec.message()), timeout);
  if (!fs::is_regular_file(canon, ec)) return refused(trimmed, "not_a_file", "path is not a regular file", timeout);
  std::optional<std::string> scope;
  for (const auto& root : roots) {
    std::error_code rec;
    // The root is resolved as well, or a hooks folder reached through a link would never match the
    // resolved script. A root that cannot be resolved is compared as written.
    fs::path r = fs::canonical(root.folder, rec);
    if (rec) r = root.folder;
    if (!path_starts_with(canon, r)) continue;
    if (path_components_eq(canon, r))
      return refused(trimmed, "not_a_file", "path is the hooks folder, not a script", timeout);
    scope = root.scope;
    break;
  }
  if (!scope)
    return refused(trimmed, "path_outside_hooks", "refused: path is outside user/project hooks directories", timeout);

  Command cmd;
  if (is_executable_file(canon)) {
    cmd = Command(canon.string());
  } else {
    // A script without the execute bit still runs, read by sh; its "#!" line is then a mere
    // comment.
    cmd = Command("/bin/sh", {canon.string()});
  }
  cmd.cwd = canon.has_parent_path() ? canon.parent_path() : fs::path(".");
  cmd.stdin_mode = Stdio::Pipe;
  // The script leads its own group, so at the limit whatever it started is killed with it.
  cmd.new_process_group = true;
  prepare_child_env(cmd);

  HookRunResult r;
  // From here on the result carries the resolved path, while refusals echo the trimmed input.
  r.path = path_text(canon);
  r.scope = *scope;
  r.timeoutSecs = timeout;
  const auto start = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  auto child = spawn(cmd);
  // A failed start is not a refusal: refused stays false and the reason tells the two apart.
  if (!child) {
    r.reason = "spawn_failed";
    r.message = sanitize_hook_output(fmt::format("failed to spawn: {}", child.error()));
    r.durationMs = elapsed_ms();
    return r;
  }
  // Receives what was read before collect failed, so the output up to that point can still be
  // shown.
  Child::Output read_before_failure;
  auto run = child->collect(std::chrono::seconds(timeout), input.value_or(std::string()), kHookOutputBytes,
                            &read_before_failure, kHookPoll);
  r.durationMs = elapsed_ms();
  if (!run) {
    r.stdout_text = sanitize_hook_output(utf8_lossy(read_before_failure.stdout_bytes));
    r.stderr_text = sanitize_hook_output(utf8_lossy(read_before_failure.stderr_bytes));
    r.reason = "wait_failed";
    r.message = sanitize_hook_output(fmt::format("wait failed: {}", run.error()));
    return r;
  }
  // Raw bytes become valid UTF-8 before cleaning, because the cleaning counts and steps by
  // characters.
  r.stdout_text = sanitize_hook_output(utf8_lossy(run->stdout_bytes));
  r.stderr_text = sanitize_hook_output(utf8_lossy(run->stderr_bytes));
  // Tested before the exit status, so a timed-out run reports no exit code; its output so far is
  // kept.
  if (run->timed_out) {
    r.timedOut = true;
    r.reason = "timeout";
    r.message = fmt::format("timed out after {}s", timeout);
  } else if (run->status.exited()) {
    r.exitCode = run->status.code;
    if (run->status.code == 0) {
      r.ok = true;
    } else {
      r.reason = "exit_nonzero";
      r.message = fmt::format("exit {}", run->status.code);
    }
  } else {
    // The process ended without an exit code, as after a signal: same reason as a non-zero exit,
    // but exitCode stays absent.
    r.reason = "exit_nonzero";
    r.message = "exit unknown";
  }
  return r;
}

}  // namespace morvet
