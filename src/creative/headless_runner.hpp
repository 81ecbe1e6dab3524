// The one-shot headless agent CLI run that the research and wallpaper features share: the readiness
// check, the command line with its JSON Schema answer, and the classified outcome.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace morvet {

// The CLI's path, or the code "cli_missing" or "auth_required".
Result<std::string> resolve_headless_cli();

struct HeadlessRun {
  std::string cli_path;
  std::string prompt;
  std::string json_schema;
  uint32_t max_turns = 14;
  // Longer runs only log a warning.
  std::chrono::milliseconds slow_after{150000};
  // The folder the CLI starts in; absent: a private scratch folder made for the run and removed after.
  std::optional<std::filesystem::path> working_dir;
  // The only tools the agent may call (empty: the CLI's own choice).
  std::vector<std::string> tools;
  // The agent's sandbox: "read-only", or "workspace" for a job that saves files into its working folder.
  std::string sandbox = "read-only";
  // A run still going then is killed with its process group; absent: twice `slow_after`.
  std::optional<std::chrono::milliseconds> kill_after;
};

// The CLI's arguments: the prompt, approval inside the sandbox, the turn limit, the tool list,
// the schema and the JSON output form, then the background-wait flags.
std::vector<std::string> headless_agent_args(const HeadlessRun& run, const std::vector<std::string>& wait_flags);

// The CLI's whole standard output when it is not blank; else "empty" (clean exit), "search_failed"
// (failed exit, or killed at its deadline) or "cli spawn: {}".
Result<std::string> run_headless_agent(const HeadlessRun& run);

}  // namespace morvet
