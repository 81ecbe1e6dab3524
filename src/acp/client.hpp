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

#include "acp/client_types.hpp"
#include "acp/errors.hpp"
#include "acp/event_receiver.hpp"
#include "acp/events.hpp"
#include "acp/mock.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

class AcpClient;
struct AcpClientImpl;
class AgentEnding;

// A started or reached agent: the connection and the receiving end of its event channel.
struct SpawnedAgent {
  std::shared_ptr<AcpClient> client;
  AcpEventReceiver events;
};
using AcpSpawnResult = std::expected<SpawnedAgent, SessionError>;

// One connection to one agent process (or agent server), shared by the session manager and every
// operation that sends; all operations are thread-safe and block the calling thread. The reader never
// waits for the events' consumer, so any thread may call them. Its parts (the transport, the handshake,
// session control, the reader) live in its insides, which the reader and stderr tasks hold too.
class AcpClient : public std::enable_shared_from_this<AcpClient> {
 public:
  using Impl = AcpClientImpl;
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
  // SIGKILL to the agent and the wait for its end (within its bound), then its input closed.
  void kill_agent_process();
  // The same kill, its wait handed back to be made apart (with no lock held): the agent is sent its kill
  // now, and `await` on what comes back waits for its end and closes its input.
  std::shared_ptr<AgentEnding> begin_kill_agent_process();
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

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace morvet
