// The agent's hook folders and the guarded one-shot runner behind "try this hook".
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace morvet {

namespace fs = std::filesystem;

struct HookRunResult {
  std::string stdout_text;
  std::string stderr_text;
  std::string path;
  std::string scope;
  std::optional<std::string> reason;
  std::optional<std::string> message;
  std::optional<int32_t> exitCode;
  uint64_t durationMs = 0;
  uint64_t timeoutSecs = 0;
  bool ok = false;
  bool refused = false;
  bool timedOut = false;
};
// Keys: ok, refused, timedOut, exitCode, stdout, stderr, durationMs, path, scope, timeoutSecs, reason, message;
// the optional ones are left out when absent.
void to_json(Json& j, const HookRunResult& r);

struct HookRoot {
  fs::path folder;
  std::string scope;
};

inline constexpr size_t kHookStdinLimit = 32768;
inline constexpr uint64_t kHookDefaultTimeoutSecs = 5;
inline constexpr uint64_t kHookMaxTimeoutSecs = 60;
inline constexpr size_t kHookOutputLimit = 16384;
inline constexpr std::chrono::milliseconds kHookPoll{15};

// ~/.zivo/hooks
fs::path user_hooks_dir();
// <project>/.zivo/hooks; none for a blank project path.
std::optional<fs::path> project_hooks_dir(std::string_view project_path);
// The user folder ("user"), then the project folder ("project") when a project path is given.
std::vector<HookRoot> hook_roots_for(const std::optional<std::string>& project_path);

// absent → 5, 0 → 1, otherwise at most 60.
uint64_t effective_hook_timeout(std::optional<uint64_t> secs);

// Blocking; never fails: refusals and failures are reported in the result.
HookRunResult run_hook_script(std::string_view path, const std::vector<HookRoot>& roots,
                              const std::optional<std::string>& stdin_text, std::optional<uint64_t> timeout_secs);

// Line-by-line redaction, then the 16384-character cap.
std::string sanitize_hook_output(std::string_view text);
std::string redact_hook_output(std::string_view line);

}  // namespace morvet

