// The session exports made by the agent CLI: the trace archive (offered through the Save dialog) and
// the markdown transcript, with their shared preparation and time-limited run.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_env/cli_run.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet::platform {
class Shell;
}

namespace morvet {

struct CliExportTarget {
  std::string agent_session_id;
  std::string cli_path;
  std::filesystem::path agent_home;
};
// The agent session id (the live one, else the stored one), the CLI and the agent home.
Result<CliExportTarget> prepare_cli_export(std::string_view session_id,
                                           const std::optional<std::string>& live_agent_session_id);

struct CliExportTexts {
  const char* failed_to_run;  // "... {}" with the system's error
  const char* timed_out;      // "... {}s" with the limit
  const char* fallback;       // a failed run that said nothing
};
// Runs the CLI with MORVET_HOME set; a run past `limit` is killed with its process group and reaped
// before the time-out is answered, so it can write nothing afterwards. `limit_secs` names the limit.
Result<CliRunOutput> run_cli_export(const std::string& cli, const std::vector<std::string>& args,
                                    const std::filesystem::path& agent_home, uint64_t limit_secs,
                                    std::chrono::milliseconds limit, const CliExportTexts& texts);

// Whether the CLI's trace report says that it uploaded the archive.
bool trace_upload_reported(const std::optional<Json>& report);

// Test hooks: shorter limits (the texts keep the real seconds).
struct CliExportLimits {
  std::optional<std::chrono::milliseconds> wait;
};

// `trace <id> [--local] -o <private temp>/zivo-trace-<8>-<stamp>.tar.gz --json`, then the Save dialog.
Result<Json> export_session_trace(platform::Shell* shell, std::string_view session_id,
                                  const std::optional<std::string>& live_agent_session_id, bool local_only,
                                  CliExportLimits limits = {});
// `export <id> <private temp>/zivo-export-<8>-<stamp>.md`: {ok, markdown, agentSessionId, source}.
Result<Json> export_session_markdown(std::string_view session_id,
                                     const std::optional<std::string>& live_agent_session_id,
                                     CliExportLimits limits = {});

}  // namespace morvet
