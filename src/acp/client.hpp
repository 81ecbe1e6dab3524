// The agent connection: spawning or reaching the agent, requests under time limits, the agent's requests
// answered, and the typed events handed to the session through the connection's channel.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/errors.hpp"
#include "acp/events.hpp"
#include "acp/mock.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

struct AppSettings;

// Time limits of the protocol, in seconds of AcpTuning::second.
inline constexpr uint64_t kAcpWriteLimitSecs = 8;
inline constexpr uint64_t kAcpInitializeLimitSecs = 45;
inline constexpr uint64_t kAcpAuthenticateLimitSecs = 12;
inline constexpr uint64_t kAcpSessionLimitSecs = 45;   // session/load, fork, new, set_model, set_mode, rewind
inline constexpr uint64_t kAcpDefaultLimitSecs = 45;   // interject, update_mcp_servers and the like
inline constexpr uint64_t kAcpEvictionLimitSecs = 5;   // the process limit's eviction request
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

// The receiving end of a connection's unbounded, order-keeping event channel. Exactly one consumer
// (the session's events task). The channel closes when the connection record and every task that
// holds it are gone; items already queued are still delivered.
class AcpEventReceiver {
 public:
  struct Queue;
  AcpEventReceiver() = default;
  explicit AcpEventReceiver(std::shared_ptr<Queue> q) : q_(std::move(q)) {}

  // Blocks until an item arrives; nothing once the channel is closed and drained.
  std::optional<AcpEventItem> recv();
  // As recv, giving up after `timeout` (then nothing; closed() tells the two apart).
  std::optional<AcpEventItem> recv_for(std::chrono::milliseconds timeout);
  std::optional<AcpEventItem> try_recv();
  // Moves every queued item into `out` (waiting up to `timeout` for the first); returns how many.
  size_t recv_batch(std::vector<AcpEventItem>& out, std::chrono::milliseconds timeout);
  // Hands back items taken and applied (what is left of them), for the reader to destroy on its own
  // thread; `applied` is left empty. Destroyed here instead while the reader still holds a batch back, when
  // the reader is gone, or when they hold much memory (they would wait for the reader's next read).
  void give_back(std::vector<AcpEventItem>& applied);
  // True when every sender is gone and nothing is left to receive.
  bool closed() const;
  // Closes the channel from this end (the consumer is told to stop): what is queued is still received,
  // then the receives give nothing, a waiting one included.
  void close();
  bool valid() const { return q_ != nullptr; }

 private:
  std::shared_ptr<Queue> q_;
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
  bool fork_session = false;               // shown in the spawn log line only
  bool no_mcp_servers = false;
  std::optional<bool> no_ask_user;         // overrides the noAskUser setting when present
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
  // Writes the agent-home switches (the permission preferences of a policy when one is given, subagents,
  // memory, todo gate, worktree snapshot, auto wake, two-pass compaction) in one edit, ignoring errors
  // (default: nothing to do).
  std::function<void(std::string_view session_data_mode, const std::optional<std::string>& permission_policy,
                     const AppSettings& settings)>
      sync_agent_home_settings;
};

class AcpClient;

// A started or reached agent: the connection and the receiving end of its event channel.
struct SpawnedAgent {
  std::shared_ptr<AcpClient> client;
  AcpEventReceiver events;
};
using AcpSpawnResult = std::expected<SpawnedAgent, SessionError>;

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
};

// The byte streams of a connection built by hand (tests, benchmarks, other transports). The
// connection owns the descriptors from here on.
struct AcpStreams {
  int write_fd = -1;   // the agent's input
  int read_fd = -1;    // the agent's output
  int stderr_fd = -1;  // optional: the agent's standard error
  bool socket = false; // write_fd is a socket: dropping the writer shuts down its sending direction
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

// One connection to one agent process (or agent server). Shared by the session manager, the reader
// and stderr tasks and every operation that sends; all operations are thread-safe and block the
// calling thread. The reader never waits for the events' consumer, so any thread may call them.
class ReplySlot;

class AcpClient : public std::enable_shared_from_this<AcpClient> {
 public:
  struct Impl;
  explicit AcpClient(std::unique_ptr<Impl> impl);
  ~AcpClient();
  AcpClient(const AcpClient&) = delete;
  AcpClient& operator=(const AcpClient&) = delete;

  // Starts the agent CLI (or reaches the acpServerAddr server) and its reader and stderr tasks.
  static AcpSpawnResult spawn_agent(std::string cli_path, std::string cwd, std::string session_data_mode,
                                    AgentSpawnOptions options);
  // Reaches an agent server at a host:port over TCP.
  static AcpSpawnResult connect_server(std::string addr, std::string cwd, AcpTuning tuning = {});
  // Builds a connection over given streams and starts its reader (and stderr task when given).
  static SpawnedAgent attach(AcpStreams streams, AcpAttachOptions options);

  // Record fields.
  const std::string& program() const;
  const std::string& cwd() const;
  bool alive() const;
  bool no_mcp_servers() const;
  bool soft_auth() const;
  bool has_child() const;
  std::optional<int> child_pid() const;
  std::optional<std::string> agent_session_id() const;
  std::optional<std::string> sandbox_profile() const;
  std::optional<std::chrono::steady_clock::time_point> last_activity() const;
  void touch_activity();
  std::vector<std::string> stderr_tail() const;
  size_t pending_count() const;
  const AcpTuning& tuning() const;

  // Transport.
  Status write_line(const Json& message);
  Result<Json> request(const std::string& method, const Json& params, uint64_t limit_secs);
  void fail_all_pending(const std::string& text);
  void fail_pending_prompts(const std::string& text);
  void kill_agent_process();
  // Closes the agent's input (its end of input asks it to exit); gives up when a write still holds
  // the input after `patience`.
  void close_input(std::chrono::milliseconds patience);
  // "<message>; stderr: <recent lines joined by " | ", at most the last 800 bytes>" (message alone
  // when nothing was captured).
  std::string with_stderr_tail(std::string_view message) const;

  // Handshake and sessions.
  std::expected<Json, SessionError> initialize();
  std::expected<OpenedAgentSession, SessionError> open_session(const std::optional<std::string>& requested_id,
                                                               const std::string& cwd, bool fork);
  std::expected<OpenedAgentSession, SessionError> handshake_and_open(const std::optional<std::string>& requested_id,
                                                                     bool fork);

  // Turns and session control.
  // One turn. `on_sent` learns the request id before the line is written. The reader queues the
  // reply's end-of-message chunk and PromptComplete (naming that id) behind every event read before
  // the reply; the call returns only after the events' consumer has applied them.
  std::expected<void, SessionError> prompt(const std::string& agent_session_id, const std::string& text,
                                           const std::function<void(uint64_t)>& on_sent = {});
  Status cancel();
  Status send_session_cancel(const std::string& agent_session_id);
  Status set_model(const std::string& agent_session_id, const std::string& model_id);
  // The protocol mode id the agent accepted.
  Result<std::string> set_mode(const std::string& agent_session_id, const std::string& composer_mode);
  Result<Json> rewind_execute(const std::string& agent_session_id, uint32_t target_prompt_index, bool restore_files);

  // Answers to the agent's requests.
  Status send_permission_outcome(uint64_t request_id, const std::optional<std::string>& option_id);
  Status reply_exit_plan_mode(uint64_t request_id, const std::string& decision,
                              const std::optional<std::string>& feedback);
  Status reply_ask_user_question(uint64_t request_id, const std::optional<Json>& answers);

  // Handles one inbound line (trimmed, not empty) as the reader does.
  void dispatch_line(std::string_view line);

  Impl& impl() { return *impl_; }

 private:
  // The steps every request shares: refused when the agent is gone, its id taken, its reply registered
  // under the method (and the session, for a prompt), `on_sent` told the id, the line written, and the
  // registration taken back when the write fails. The id, or the failure's text.
  Result<uint64_t> send_request(const std::string& method, Json params, std::optional<std::string> session,
                                std::shared_ptr<ReplySlot> slot, const std::function<void(uint64_t)>& on_sent);
  // The steps after a wait that gave up: the registration taken back, then one last look at the slot.
  // True when the reply came in the meantime (it is then in `out`).
  bool withdraw_request(uint64_t id, ReplySlot& slot, Result<Json>& out);
  // The failure's text, logged with the agent's last error lines.
  std::string logged_wait_failure(std::string message) const;
  std::string channel_closed_failure(const std::string& method, uint64_t id) const;

  std::unique_ptr<Impl> impl_;
};

}  // namespace morvet
