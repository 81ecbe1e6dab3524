// Running one workflow through the agent CLI headless: validate or launch, progress events, a time limit.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "platform/event_emitter.hpp"

namespace morvet {

inline constexpr const char* kWorkflowRunProgressEvent = "workflows://run-progress";
inline constexpr size_t kWorkflowLogMaxChars = 4000;
inline constexpr size_t kWorkflowEventLineMaxChars = 500;

struct WorkflowRunResult {
  bool ok = false;
  std::string reason;
  std::string workflow_name;
  std::string mode;
  std::optional<std::string> log;
  bool truncated = false;
  uint64_t duration_ms = 0;
  std::optional<std::string> cli_path;
  std::optional<std::string> cli_version;
};
void to_json(Json& j, const WorkflowRunResult& r);

// "launch" for launch/start/run (trimmed, any ASCII case), else "validate".
std::string normalize_workflow_run_mode(const std::optional<std::string>& mode);
// The given limit clamped to 5..300 s, else 90 s (validate) or 180 s (launch).
uint64_t workflow_run_timeout_ms(std::string_view mode, std::optional<uint64_t> timeout_ms);
std::string workflow_run_prompt(std::string_view mode, std::string_view name);
// The CLI's arguments; `cli_permission_mode` is the agent's mode for the project's permission policy
// ("default", "auto", "dontAsk", "acceptEdits", "bypassPermissions"); only the last approves everything.
std::vector<std::string> workflow_run_args(std::string_view mode, const std::string& prompt,
                                           std::string_view cli_permission_mode);

// The permission policy a headless run in `folder` answers by: "ask" for a folder that is not a trusted
// project, the project's own policy (else the settings') for a trusted one; the settings' policy when
// there is no project folder.
std::string workflow_run_policy(const std::optional<std::string>& project_folder);

// Redacted, cut to 500 characters; blank non-status lines are not sent.
void emit_workflow_run_progress(platform::EventEmitter* events, std::string_view name, std::string_view mode,
                                std::string_view kind, std::string_view line, uint64_t elapsed_ms);

// Blocks until the child ends or is killed at its limit. Never fails: every failure is a reason.
// The child reads /dev/null; a project folder outside the path scope is refused ("untrusted_project").
WorkflowRunResult run_workflow_headless(const std::shared_ptr<platform::EventEmitter>& events, std::string_view name,
                                        const std::optional<std::string>& project_path,
                                        const std::optional<std::string>& mode, std::optional<uint64_t> timeout_ms);

}  // namespace morvet
