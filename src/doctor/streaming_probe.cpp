// The streaming JSON probe: version gate, the headless run with its deadline, and the private capture file.
#include "doctor/streaming_probe.hpp"

#include <fmt/format.h>

#include "agent_env/child_env.hpp"
#include "agent_env/cli_probe.hpp"
#include "agent_env/proxy.hpp"
#include "agent_runs/run_child.hpp"
#include "core/logging.hpp"
#include "core/process.hpp"
#include "core/text_util.hpp"
#include "doctor/private_export.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

namespace fs = std::filesystem;

// Runs the CLI once with a fixed prompt and turns what it prints into a result whose reason names
// the stage at which the probe ended. The saved settings, the binary and its version come first; a
// version known to be too old ends the probe without a child, while an unreadable one goes ahead.
// The output is then decoded, cut to the limit and written to a private file. The ACP-shaped probe
// uses the same version gate, so a change to it affects both.
constexpr const char* kProbeTarget = "streaming_messages_json";

uint64_t since_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

uint64_t unix_ms_now() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Lines of nothing but whitespace are left out, so "{}", a blank line and another "{}" count as 2.
uint32_t non_blank_lines(std::string_view text) {
  uint32_t n = 0;
  for (auto line : text_lines(text)) {
    if (!trim_unicode(line).empty()) ++n;
  }
  return n;
}

}  // namespace

Json to_json(const StreamingJsonProbeResult& r) {
  return Json{{"ok", r.ok},
              {"reason", r.reason},
              {"cliPath", json_or_null(r.cliPath)},
              {"cliVersion", json_or_null(r.cliVersion)},
              {"versionSupported", json_or_null(r.versionSupported)},
              {"minVersion", r.minVersion},
              {"outputPath", json_or_null(r.outputPath)},
              {"rawNdjson", json_or_null(r.rawNdjson)},
              {"lineCount", r.lineCount},
              {"durationMs", r.durationMs},
              {"includePartial", r.includePartial},
              {"truncated", r.truncated}};
}

// Parsed triples are compared, not text: 0.2.99 is below 0.2.117 although it would sort after it
// as a string, and 0.2.117 itself passes. The minimum is dereferenced without a check, so that
// constant must stay a version the parser accepts.
std::optional<bool> streaming_json_supported(std::string_view version_text) {
  const auto token = extract_version_token(version_text);
  if (!token) return std::nullopt;
  const auto have = parse_version_triple(*token);
  if (!have) return std::nullopt;
  return *have >= *parse_version_triple(kStreamingProbeMinVersion);
}

StreamingJsonProbeResult run_streaming_json_probe(bool include_partial, StreamingProbeLimits limits) {
  const auto start = std::chrono::steady_clock::now();
  StreamingJsonProbeResult r;
  r.includePartial = include_partial;
  // Works on the shared result by reference but returns a copy, so every field must be set before
  // the call to be part of the answer.
  auto finish = [&](std::string reason) {
    r.reason = std::move(reason);
    r.durationMs = since_ms(start);
    return r;
  };
  const AppSettings settings = load_settings();
  const AgentCliResolution cli = resolve_agent_cli(settings.manualCliPath);
  if (!cli.found) return finish("cli_missing");
  // Stored before the path is checked, so a missing path still reports the version that was found.
  r.cliVersion = cli.version;
  if (!cli.path) return finish("cli_missing");
  r.cliPath = cli.path;
  std::optional<bool> gate;
  if (cli.version) gate = streaming_json_supported(*cli.version);
  // Only a definite no stops the probe; an empty optional does not equal false, so an unknown
  // version goes on to the run.
  if (gate == false) {
    log::info(kProbeTarget, "streaming-messages-json probe soft-fail: cli_too_old version={} min={}",
              cli.version.value_or("?"), kStreamingProbeMinVersion);
    r.versionSupported = false;
    return finish("cli_too_old");
  }
  // Until the CLI has answered, an unreadable version stays unknown; an answer proves it passed.
  r.versionSupported = gate;

  const auto dir = private_export_dir();
  if (!dir) {
    log::warn(kProbeTarget, "failed to create probe temp dir error={}", "not a private folder of this user");
    return finish("spawn_failed");
  }
  // The child works in the parent of the private folder, while the capture file goes into the
  // private folder itself.
  const fs::path temp_root = dir->parent_path();
  const std::string capture_name = fmt::format("probe-{}.ndjson", unix_ms_now());

  Command cmd(*cli.path, {"-p", "Reply with exactly: SMJ_PROBE_OK", "--always-approve", "--max-turns", "1", "--effort",
                          "low", "--output-format", "streaming-messages-json"});
  if (include_partial) cmd.args.push_back("--include-partial-messages");
  cmd.cwd = temp_root;
  cmd.stdin_mode = Stdio::Null;
  cmd.new_process_group = true;  // the deadline's kill reaches whatever the CLI started
  if (auto path = augment_child_path()) cmd.set_env("PATH", *path);
  apply_proxy_env(cmd);
  // A separate clock, because the first one also covers the settings and the CLI lookup, which
  // should not count towards the soft limit.
  const auto run_start = std::chrono::steady_clock::now();
  auto run = start_run_child(std::move(cmd));
  if (!run) {
    log::warn(kProbeTarget, "streaming-messages-json probe spawn failed error={}", run.error());
    return finish("spawn_failed");
  }
  // A few bytes past the limit are kept so that the last whole character before it is known.
  auto out = run->child().collect(limits.hard, {}, kStreamingProbeMaxOutput + 8);
  if (!out) {
    log::warn(kProbeTarget, "streaming-messages-json probe spawn failed error={}", out.error());
    return finish("spawn_failed");
  }
  // Passing the soft limit changes nothing in the result. With the defaults, a run of 100 s is
  // logged here and still evaluated, and one killed at 300 s is logged here and again as a
  // timeout.
  if (const uint64_t ran = since_ms(run_start); ran > static_cast<uint64_t>(limits.soft.count())) {
    log::info(kProbeTarget, "streaming-messages-json probe exceeded soft timeout ms={}", ran);
  }
  if (out->timed_out) {
    log::warn(kProbeTarget, "streaming-messages-json probe killed at its deadline");
    return finish("timeout");
  }
  const bool blank = trim_unicode(out->stdout_bytes).empty();
  // A non-zero exit is a failure only when stdout is blank; with output the run is treated as an
  // answer. A zero exit with blank stdout ends as "empty" further down.
  if (!out->status.success() && blank) {
    log::info(kProbeTarget, "streaming-messages-json probe empty after non-zero exit success=false stderr_empty={}",
              out->stderr_bytes.empty());
    return finish("spawn_failed");
  }
  r.versionSupported = true;
  if (blank) return finish("empty");
  std::string text = utf8_lossy(out->stdout_bytes);
  // The size is taken after decoding, since replacing invalid bytes can lengthen the text. If the
  // CLI prints 600000 ASCII bytes, 524296 are kept, the text is cut to 524288 and the result is
  // marked truncated.
  if (text.size() > kStreamingProbeMaxOutput) {
    text = std::string(utf8_cut_bytes(text, kStreamingProbeMaxOutput));
    r.truncated = true;
  }
  // A failed write is only logged: the result stays ok and carries the text, just without an
  // output path.
  if (auto file = write_private_export(*dir, capture_name, text)) {
    r.outputPath = path_text(*file);
  } else {
    log::warn(kProbeTarget, "failed to write probe temp file error={}", file.error());
  }
  r.ok = true;
  // Counts the text after the cut, so a last line cut short still counts as one. It has to come
  // before the move below, which empties the text.
  r.lineCount = non_blank_lines(text);
  r.rawNdjson = std::move(text);
  // Called for its effect on the result, not for the returned copy: the log line below reads the
  // duration it sets.
  finish("ok");
  log::info(kProbeTarget, "streaming-messages-json probe ok line_count={} duration_ms={} truncated={} include_partial={}",
            r.lineCount, r.durationMs, r.truncated, r.includePartial);
  return r;
}

}  // namespace morvet
