// The headless agent run: readiness, command line, environment, deadline and the outcome's codes.
#include "creative/headless_runner.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "account/aux_services.hpp"
#include "acp/launch.hpp"
#include "agent_env/child_env.hpp"
#include "agent_env/cli_probe.hpp"
#include "agent_env/proxy.hpp"
#include "agent_runs/run_child.hpp"
#include "core/logging.hpp"
#include "core/option_args.hpp"
#include "core/process.hpp"
#include "core/scratch_dir.hpp"
#include "core/text_util.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

// Runs the agent CLI once without a terminal and reduces the outcome to its output text or a short
// error code. resolve_headless_cli checks that the CLI and its credentials are there;
// run_headless_agent repeats neither check and takes the path from HeadlessRun. It builds the
// arguments, picks a folder and environment, waits for the child up to a deadline, then classifies
// the result.
constexpr const char* kWallpaperSourceTarget = "morvet_gui_lib::wallpaper_source";

std::string seconds_text(std::chrono::steady_clock::duration d) {
  return fmt::format("{}s", std::chrono::duration<double>(d).count());
}

}  // namespace

Result<std::string> resolve_headless_cli() {
  const AppSettings settings = load_settings();
  const AgentCliResolution cli = resolve_agent_cli(settings.manualCliPath);
  // A missing CLI is reported before missing credentials, so with both absent the code is
  // "cli_missing".
  if (!cli.found || !cli.path) return fail("cli_missing");
  if (!has_official_credentials()) return fail("auth_required");
  return *cli.path;
}

std::vector<std::string> headless_agent_args(const HeadlessRun& run, const std::vector<std::string>& wait_flags) {
  std::vector<std::string> a = option_text_args("-p", run.prompt);
  // Approval without asking is only ever given inside a sandbox: read-only, or writing to its own folder.
  a.insert(a.end(), {"--always-approve", "--max-turns", std::to_string(run.max_turns), "--effort", "low", "--sandbox",
                     run.sandbox});
  // The names travel as one comma-joined argument, {"a", "b"} as "a,b"; with no names the flag
  // itself is left out.
  if (!run.tools.empty()) a.insert(a.end(), {"--tools", fmt::format("{}", fmt::join(run.tools, ","))});
  a.insert(a.end(), {"--json-schema", run.json_schema, "--output-format", "json"});
  a.insert(a.end(), wait_flags.begin(), wait_flags.end());
  return a;
}

Result<std::string> run_headless_agent(const HeadlessRun& run) {
  const AppSettings settings = load_settings();
  const auto version = probe_cli_version(run.cli_path);
  Command cmd(run.cli_path, headless_agent_args(run, background_wait_args(settings, version)));
  // Declared at function level so that the scratch folder outlives the child that runs in it.
  std::optional<ScratchDir> scratch;
  if (run.working_dir) {
    cmd.cwd = *run.working_dir;
  } else {
    scratch.emplace("morvet-headless-");
    if (!scratch->path()) return fail("cli spawn: no scratch folder");
    cmd.cwd = *scratch->path();
  }
  if (auto p = augment_child_path()) cmd.set_env("PATH", *p);
  apply_proxy_env(cmd);
  // A child that reads its input meets end of file at once instead of waiting for someone to type.
  cmd.stdin_mode = Stdio::Null;
  cmd.new_process_group = true;

  // With the default slow_after of 150000 ms the deadline is 300000 ms, five minutes.
  const auto kill_after = run.kill_after.value_or(run.slow_after * 2);
  const auto t0 = std::chrono::steady_clock::now();
  auto out = run_child_output(std::move(cmd), kill_after, kCliRunOutputBytes);
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  if (!out) return fail("cli spawn: " + out.error());
  if (elapsed > run.slow_after) log::warn(kWallpaperSourceTarget, "wallpaper source: headless zivo took {}", seconds_text(elapsed));
  const std::string stdout_text = utf8_lossy(out->stdout_bytes);
  const std::string stderr_text = utf8_lossy(out->stderr_bytes);
  // Tested before the output is looked at, so partial text from a killed run is never returned as
  // an answer.
  if (out->timed_out) {
    log::warn(kWallpaperSourceTarget, "wallpaper source cli killed after {}: {}", seconds_text(kill_after), stderr_text);
    return fail("search_failed");
  }
  const bool blank = trim_unicode(stdout_text).empty();
  // A failed exit counts as failure only when nothing was printed; with output, the text is
  // returned and the caller must judge it.
  if (!out->status.success() && blank) {
    log::warn(kWallpaperSourceTarget, "wallpaper source cli failed: {}", stderr_text);
    return fail("search_failed");
  }
  if (blank) {
    log::warn(kWallpaperSourceTarget, "wallpaper source empty stdout: {}", stderr_text);
    return fail("empty");
  }
  return stdout_text;
}

}  // namespace morvet
