// A session's turns and control over a connection, and the answers to the agent's requests.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "acp/client_types.hpp"
#include "acp/connection_state.hpp"
#include "acp/errors.hpp"
#include "acp/event_queue.hpp"
#include "acp/request_channel.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

class SessionControl {
 public:
  // The transport and the pieces of the record it reads and stamps; each outlives the control.
  SessionControl(const AcpTuning& tuning, RequestChannel& channel, AgentActivity& activity,
                 const std::atomic<bool>& alive, const AgentSessionSlot& session, const AcpEventSender& events)
      : tuning_(tuning), channel_(channel), activity_(activity), alive_(alive), session_(session), events_(events) {}
  SessionControl(const SessionControl&) = delete;
  SessionControl& operator=(const SessionControl&) = delete;

  // One turn: waits for the reply while the agent stays active, failing after the idle limit.
  std::expected<void, SessionError> prompt(const std::string& agent_session_id, const std::string& text,
                                           const std::function<void(uint64_t)>& on_sent);
  // session/cancel for the connection's own session.
  Status cancel();
  Status send_session_cancel(const std::string& agent_session_id);
  Status set_model(const std::string& agent_session_id, const std::string& model_id);
  Result<std::string> set_mode(const std::string& agent_session_id, const std::string& composer_mode);
  Result<Json> rewind_execute(const std::string& agent_session_id, uint32_t target_prompt_index, bool restore_files);

  Status send_permission_outcome(uint64_t request_id, const std::optional<std::string>& option_id);
  Status reply_exit_plan_mode(uint64_t request_id, const std::string& decision,
                              const std::optional<std::string>& feedback);
  Status reply_ask_user_question(uint64_t request_id, const std::optional<Json>& answers);

 private:
  const AcpTuning& tuning_;
  RequestChannel& channel_;
  AgentActivity& activity_;
  const std::atomic<bool>& alive_;
  const AgentSessionSlot& session_;
  const AcpEventSender& events_;
};

}  // namespace morvet
