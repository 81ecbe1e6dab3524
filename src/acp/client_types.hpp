// The plain types of an agent connection: its time limits and knobs, the spawn and attach options, the
// services of other modules it calls, and the child and streams a connection is built over.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_config/agent_home_config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

struct AppSettings;

// Time limits of the protocol, in seconds of AcpTuning::second.
inline constexpr uint64_t kAcpWriteLimitSecs = 8;
inline constexpr uint64_t kAcpInitializeLimitSecs = 45;
inline constexpr uint64_t kAcpAuthenticateLimitSecs = 12;
inline constexpr uint64_t kAcpSessionLimitSecs = 45;  // session/load, fork, new, set_model, set_mode, rewind
inline constexpr uint64_t kAcpDefaultLimitSecs = 45;  // interject, update_mcp_servers and the like
inline constexpr uint64_t kAcpEvictionLimitSecs = 5;  // the process limit's eviction request
inline constexpr uint64_t kAcpPromptIdleSecs = 600;
inline constexpr uint64_t kAcpPromptCheckSecs = 5;
inline constexpr uint64_t kAcpPromptCompleteDelaySecs = 3;
inline constexpr uint64_t kAcpVersionProbeSecs = 3;
inline constexpr size_t kAcpStderrTailLines = 40;

// Knobs of one connection. The defaults are the product's; tests shorten `second` so that the fixed
// limits (8 s write, 12 s authenticate, 600 s prompt idle, 3 s prompt-complete delay ...) pass quickly
// while the texts still name the nominal seconds.
struct AcpTuning {
  std::chrono::milliseconds second{1000};
  // The reader's buffer; one read fills at most 256 KiB of it (see the reader), so that the lines read are
  // parsed while they are still in the caches.
  size_t read_buffer_bytes = 8u << 20;
  // A longer line is discarded up to its line feed (logged); the connection stays up.
  size_t max_line_bytes = 64u << 20;
  // Chunks still queued are joined with the ones that continue them (see the event queue); off where
  // a caller must see every line's own event.
  bool join_queued_chunks = true;
};

// Per-spawn options given by the session manager or the auxiliary side job.
struct AgentSpawnOptions {
  std::vector<std::string> plugin_dirs;
  std::optional<std::string> model_id;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> permission_policy;  // absent counts as "ask"
  std::optional<std::string> mode;               // composer mode; "plan" selects the plan permission mode
  std::optional<std::string> sandbox_profile;    // overrides the sandboxProfile setting when not blank
  std::optional<std::string> json_schema;
  std::optional<std::string> extra_rules;
  std::optional<std::string> system_prompt_override;
  std::optional<std::string> agent_home;  // explicit agent home: no route or permission preparation
  std::optional<uint32_t> max_turns;      // a present non-zero value overrides maxAgentTurns
  bool fork_session = false;              // shown in the spawn log line only
  bool no_mcp_servers = false;
  std::optional<bool> no_ask_user;  // overrides the noAskUser setting when present
  AcpTuning tuning;
};

// Services of other modules that the spawn and the session opening call. The application fills the
// ones that live above the protocol layer at setup; each has a stand-in until then.
struct AcpServices {
  // The model id to pass to the agent for a requested id (default: trimmed, "morvet-2.1" when empty).
  std::function<std::string(std::string_view)> resolve_agent_model_id;
  // True when the agent CLI has a login or an official key is stored (default: false).
  std::function<bool()> has_official_credentials;
  // Installs or removes the agent home's image-tool blocking hook (default: nothing to do).
  std::function<Status(std::string_view session_data_mode)> sync_conjure_block_hook;
  // The "mcpServers" array for a session in a working folder (default: an empty array).
  std::function<Result<Json>(const std::string& cwd)> build_session_mcp_servers;
  // Copies the agent's cached credentials into the agent home before an authenticate retry.
  std::function<Status()> sync_agent_home_auth_json;
  // Writes the permission preferences of a policy into the agent home (default: nothing to do).
  std::function<Status(std::string_view session_data_mode, std::string_view policy)> sync_agent_prefs;
  // Writes the agent-home switches (the permission preferences of a policy when one is given, `also`'s
  // keys, subagents, memory, todo gate, worktree snapshot, auto wake, two-pass compaction) in one edit,
  // ignoring errors (default: nothing to do).
  std::function<void(std::string_view session_data_mode, const std::optional<std::string>& permission_policy,
                     const AppSettings& settings, const std::vector<SyncedKeys>& also)>
      sync_agent_home_settings;
};

struct OpenedAgentSession {
  std::string agent_session_id;
  bool resumed = false;  // loaded or forked, not new
};

// A child process behind a connection, as the connection needs it.
class AcpChild {
 public:
  virtual ~AcpChild() = default;
  virtual int pid() const = 0;
  // SIGKILL (unless already reaped) and wait for the exit.
  virtual void kill_and_wait() = 0;
  // SIGKILL (unless already reaped) with no wait: the wait is `kill_and_wait`'s, later and off any lock.
  virtual void send_kill() {}
};

// The byte streams of a connection built by hand (tests, benchmarks, other transports). The
// connection owns the descriptors from here on.
struct AcpStreams {
  int write_fd = -1;    // the agent's input
  int read_fd = -1;     // the agent's output
  int stderr_fd = -1;   // optional: the agent's standard error
  bool socket = false;  // write_fd is a socket: dropping the writer shuts down its sending direction
  // optional: readable once the agent process has ended (a pidfd); then its output is read for a short
  // drain only, since a process it started may hold the output open for ever
  int end_fd = -1;
  std::unique_ptr<AcpChild> child;
};

struct AcpAttachOptions {
  std::string program;
  std::string cwd;
  std::optional<std::string> sandbox_profile;
  bool no_mcp_servers = false;
  bool soft_auth = false;
  AcpTuning tuning;
};

}  // namespace morvet
