// The ACP-shaped streaming JSON probe: version gate, argument list, the run in the sessions' agent
// home and its redacted, capped output.
#include "doctor/streaming_acp_probe.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "agent_env/child_env.hpp"
#include "agent_env/cli_probe.hpp"
#include "agent_env/proxy.hpp"
#include "agent_runs/run_child.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/text_util.hpp"
#include "doctor/private_export.hpp"
#include "doctor/streaming_probe.hpp"
#include "providers/agent_home_route.hpp"
#include "providers/config_tables.hpp"
#include "stores/redact.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

namespace fs = std::filesystem;

// Runs the agent CLI once with a single prompt and reports the outcome as one JSON object whose
// fields are filled with defaults first. It resolves the binary and its version, builds the
// argument list, and starts a child only when the version gate gives a definite yes. Each early
// return hands back the object as far as it was filled, so the fields and the error text show how
// far the probe got. Child output enters the object only through the helper that redacts and caps
// it.
constexpr const char* kDefaultAcpProbePrompt = "Reply with exactly the word ok and nothing else.";
constexpr size_t kAcpStdoutCap = 262144;
constexpr size_t kAcpStderrCap = 32768;
// What is read of a stream at the most: past the caps, with room for redaction to shorten it.
constexpr size_t kAcpReadLimit = 4 * 1024 * 1024;

// Redaction comes before the cut: a secret split at the cap might no longer be recognised, and its
// first half would stay in the result. Bytes that are not valid UTF-8 give an empty text, and an
// ellipsis marks a shortened one.
std::string captured(const std::string& bytes, size_t cap) {
  if (!is_valid_utf8(bytes)) return "";
  std::string text = redact_secrets(bytes);
  if (text.size() > cap) text = utf8_first_chars(text, cap) + "…";
  return text;
}

}  // namespace

Json run_acp_ndjson_probe(const std::optional<std::string>& prompt, const std::optional<std::string>& manual_path,
                          const std::optional<std::string>& cwd, std::chrono::milliseconds limit) {
  Json r = Json::object();
  r["ok"] = false;
  r["supported"] = nullptr;
  r["version"] = nullptr;
  r["minVersion"] = kStreamingProbeMinVersion;
  r["binary"] = nullptr;
  r["args"] = Json::array();
  r["usedStreamingJson"] = false;
  r["exitCode"] = nullptr;
  r["stdout"] = "";
  r["stderr"] = "";
  r["timedOut"] = false;
  r["error"] = nullptr;
  r["durationMs"] = 0;

  const AgentCliResolution cli = resolve_agent_cli(manual_path);
  std::error_code ec;
  // The error_code overload keeps a failing file check from throwing; such a path simply counts as
  // not found.
  if (!cli.path || !fs::is_regular_file(*cli.path, ec)) {
    r["error"] = "CLI binary not found";
    return r;
  }
  const std::string& path = *cli.path;
  const std::optional<std::string> version = probe_cli_version(path);
  std::optional<bool> supported;
  if (version) supported = streaming_json_supported(*version);
  r["binary"] = path_text(path);
  r["version"] = json_or_null(version);
  r["supported"] = json_or_null(supported);

  std::string text(trim_unicode(prompt.value_or("")));
  if (text.empty()) text = kDefaultAcpProbePrompt;
  std::vector<std::string> args{"--no-auto-update", "-p", text, "--max-turns", "1", "--always-approve"};
  const std::string work(trim_unicode(cwd.value_or("")));
  // The trimmed folder is passed on even when it is no directory; only the choice of the child's
  // working directory below checks that.
  if (!work.empty()) args.insert(args.end(), {"--cwd", work});
  if (supported == true) args.insert(args.end(), {"--output-format", "streaming-json"});
  // Recorded before the gate is judged, so a refused probe still shows the arguments it had built.
  r["args"] = args;
  // An empty optional equals neither true nor false, so an unknown version passes this test and is
  // stopped by the next one with its own message.
  if (supported == false) {
    r["error"] = fmt::format("CLI too old for ACP-shaped streaming-json (need ≥ {})", kStreamingProbeMinVersion);
    return r;
  }
  if (supported != true) {
    r["error"] = "Could not soft-enable --output-format streaming-json (unknown CLI version)";
    return r;
  }
  r["usedStreamingJson"] = true;

  // Without a folder of the user's, the run happens in this user's private folder, not the shared
  // temporary one.
  std::optional<fs::path> run_dir;
  if (!work.empty() && fs::is_directory(work, ec)) run_dir = fs::path(work);
  else run_dir = private_export_dir();

  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  if (!run_dir) {
    r["error"] = "spawn failed: no private temporary folder";
    r["durationMs"] = elapsed();
    return r;
  }
  Command cmd(path, args);
  cmd.cwd = *run_dir;
  // With no input attached, the CLI reads end of file instead of waiting for someone to type.
  cmd.stdin_mode = Stdio::Null;
  cmd.new_process_group = true;  // the kill at the limit reaches whatever the CLI started
  const AppSettings settings = load_settings();
  const fs::path agent_home = agent_home_dir(settings.sessionDataMode);
  fs::create_directories(agent_home, ec);
  cmd.set_env("MORVET_HOME", agent_home.string());
  if (settings.sessionDataMode != "shared") sync_agent_home_for_route();
  ensure_child_home_env(cmd);
  if (auto p = augment_child_path()) cmd.set_env("PATH", *p);
  apply_proxy_env(cmd);

  auto run = start_run_child(std::move(cmd));
  if (!run) {
    r["error"] = "spawn failed: " + run.error();
    r["durationMs"] = elapsed();
    return r;
  }
  auto out = run->child().collect(limit, {}, kAcpReadLimit);
  r["durationMs"] = elapsed();
  if (!out) {
    r["error"] = "wait failed: " + out.error();
    return r;
  }
  // Both streams are copied before the timeout is looked at, so a killed run still shows what it
  // printed.
  r["stdout"] = captured(out->stdout_bytes, kAcpStdoutCap);
  r["stderr"] = captured(out->stderr_bytes, kAcpStderrCap);
  if (out->timed_out) {
    r["timedOut"] = true;
    r["error"] = fmt::format("probe timed out after {}s", kAcpProbeLimit.count());
    return r;
  }
  // Any non-blank stdout counts as an answer, whatever the exit code. Code 1 with a printed line
  // gives ok true and exitCode 1; code 1 with blank stdout gives ok false and "probe exit 1".
  const bool ok = out->status.success() || !trim_unicode(out->stdout_bytes).empty();
  r["ok"] = ok;
  if (out->status.exited()) r["exitCode"] = out->status.code;
  // The -1 stands for a child that did not exit by itself, such as one ended by a signal; exitCode
  // stays null then.
  if (!ok) r["error"] = fmt::format("probe exit {}", out->status.exited() ? out->status.code : -1);
  return r;
}

}  // namespace morvet
