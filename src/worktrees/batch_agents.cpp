// The headless batch run: one prompt to the agent CLI in a project folder, its answer or a reason.
#include "worktrees/batch_agents.hpp"

#include <algorithm>
#include <chrono>

#include "agent_env/child_env.hpp"
#include "agent_env/cli_probe.hpp"
#include "agent_env/proxy.hpp"
#include "agent_runs/run_child.hpp"
#include "core/logging.hpp"
#include "core/option_args.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "providers/agent_child.hpp"
#include "providers/config_tables.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// Runs the agent CLI once on a prompt in a given folder and reports its answer, or a short reason
// why there is none. The inputs are checked first, then the CLI is located, and only then is a
// child process started under a time limit. Each way out passes through one helper that fills in
// the duration. Output is trimmed and clipped before it reaches the result.
constexpr const char* kBatchLog = "morvet_gui_lib::batch_agents";
constexpr size_t kBatchAnswerMaxChars = 8000;
constexpr size_t kBatchErrorMaxChars = 200;

}  // namespace

// Absent values are written as null, so the keys are present in each answer.
void to_json(Json& j, const BatchAgentsResult& r) {
  j = Json{{"ok", r.ok},
           {"reason", json_or_null(r.reason)},
           {"text", json_or_null(r.text)},
           {"durationMs", r.duration_ms},
           {"cliPath", json_or_null(r.cli_path)},
           {"cliVersion", json_or_null(r.cli_version)}};
}

// Limits count characters, not bytes, and the ellipsis is part of the limit: 250 characters with a
// limit of 200 become 199 plus the ellipsis. The test for 0 keeps limit - 1 from wrapping round.
std::string clip_output_text(std::string_view text, size_t limit) {
  const std::string_view t = trim_unicode(text);
  if (utf8_char_count(t) <= limit) return std::string(t);
  return utf8_first_chars(t, limit == 0 ? 0 : limit - 1) + "\u2026";
}

// No value gives two minutes; 1000 is raised to 5000 and 600000 lowered to 300000.
uint64_t batch_timeout_ms(std::optional<uint64_t> timeout_ms) {
  if (!timeout_ms) return 120000;
  return std::clamp<uint64_t>(*timeout_ms, 5000, 300000);
}

std::vector<std::string> batch_cli_args(std::string_view prompt) {
  std::vector<std::string> a = option_text_args("-p", trim_unicode(prompt));
  a.insert(a.end(), {"--always-approve", "--max-turns", "8", "--output-format", "plain"});
  return a;
}

BatchAgentsResult run_batch_agents_headless(std::string_view project_path, std::string_view prompt,
                                            std::optional<uint64_t> timeout_ms) {
  const auto start = std::chrono::steady_clock::now();
  BatchAgentsResult r;
  auto finish = [&](BatchAgentsResult& res) -> BatchAgentsResult {
    res.duration_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    return res;
  };
  if (trim_unicode(prompt).empty()) {
    r.reason = "empty_prompt";
    return finish(r);
  }
  const std::string folder(trim_unicode(project_path));
  if (folder.empty()) {
    r.reason = "empty_path";
    return finish(r);
  }
  std::error_code ec;
  // The error_code overload reports a failed lookup without throwing, so a missing folder, a plain
  // file and an unreadable path all end as "path_missing".
  if (!fs::is_directory(fs::status(fs::path(folder), ec)) || ec) {
    r.reason = "path_missing";
    return finish(r);
  }
  const AppSettings settings = load_settings();
  const AgentCliResolution cli = resolve_agent_cli(settings.manualCliPath);
  if (!cli.found || !cli.path) {
    r.reason = "cli_missing";
    r.cli_version = cli.version;
    return finish(r);
  }
  r.cli_path = cli.path;
  r.cli_version = cli.version;
  const auto limit = std::chrono::milliseconds(batch_timeout_ms(timeout_ms));
  Command cmd = cli_command_in_agent_home(*cli.path, batch_cli_args(prompt), folder, settings.sessionDataMode);
  // The run is killed with its whole process group at the limit and reaped before "timeout" is told,
  // so nothing of it goes on editing the project afterwards.
  auto out = run_child_output(std::move(cmd), limit, kCliRunOutputBytes);
  if (!out) {
    log::warn(kBatchLog, "batch headless output failed error={}", out.error());
    r.reason = "spawn_failed";
    return finish(r);
  }
  // Tested before the output is read, so partial text from a run that was cut off is not passed on
  // as an answer.
  if (out->timed_out) {
    r.reason = "timeout";
    return finish(r);
  }
  const std::string answer = clip_output_text(utf8_lossy(out->stdout_bytes), kBatchAnswerMaxChars);
  const bool success = out->status.success();
  // Text on stdout counts as an answer even when the CLI exits with an error; ok is then true and
  // the reason "nonzero_exit" records the exit.
  if (!answer.empty()) {
    r.ok = true;
    r.text = answer;
    if (!success) r.reason = "nonzero_exit";
    return finish(r);
  }
  const std::string excerpt = clip_output_text(utf8_lossy(out->stderr_bytes), kBatchErrorMaxChars);
  if (!excerpt.empty()) r.text = excerpt;
  // Without an answer, exit code 0 gives "empty" and any other exit "spawn_failed". In both cases
  // the text can hold the stderr excerpt, which a child that never started does not have.
  r.reason = success ? "empty" : "spawn_failed";
  return finish(r);
}

}  // namespace morvet
