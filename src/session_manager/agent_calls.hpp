// The agent client as the session manager calls it; most calls read a missing client as a dead process.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "acp/client.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

AcpSpawnResult acp_spawn(const std::string& cli_path, const std::string& cwd, const std::string& session_data_mode,
                         const AgentSpawnOptions& options);
std::expected<void, SessionError> acp_initialize(const std::shared_ptr<AcpClient>& client);
std::expected<OpenedAgentSession, SessionError> acp_handshake_and_open(const std::shared_ptr<AcpClient>& client,
                                                                       const std::optional<std::string>& resume_id,
                                                                       bool fork);
std::expected<OpenedAgentSession, SessionError> acp_open_session(const std::shared_ptr<AcpClient>& client,
                                                                 const std::optional<std::string>& resume_id,
                                                                 const std::string& cwd);
// What the session manager reads of an agent client (the client's own lock is taken inside).
bool acp_alive(const std::shared_ptr<AcpClient>& client);
std::optional<std::string> acp_sandbox_profile(const std::shared_ptr<AcpClient>& client);
std::optional<std::string> acp_agent_session_id(const std::shared_ptr<AcpClient>& client);
std::optional<std::string> acp_cwd(const std::shared_ptr<AcpClient>& client);
// SIGKILL and reap; returns at once when the child was already taken.
void acp_kill(const std::shared_ptr<AcpClient>& client);
// `session/prompt` with one text block, under the client's idle limit.
std::expected<void, SessionError> acp_prompt(const std::shared_ptr<AcpClient>& client,
                                             const std::string& agent_session_id, const std::string& text,
                                             const std::function<void(uint64_t)>& on_sent = {});
// A generic request with a wait limit in seconds; the reply's result or an error text.
Result<Json> acp_request(const std::shared_ptr<AcpClient>& client, const std::string& method, const Json& params,
                         uint32_t timeout_seconds);
Status acp_send_session_cancel(const std::shared_ptr<AcpClient>& client, const std::string& agent_session_id);
Status acp_cancel(const std::shared_ptr<AcpClient>& client);
Status acp_send_permission_outcome(const std::shared_ptr<AcpClient>& client, uint64_t request_id,
                                   const std::optional<std::string>& option_id);
Status acp_reply_exit_plan_mode(const std::shared_ptr<AcpClient>& client, uint64_t request_id,
                                const std::string& decision, const std::optional<std::string>& feedback);
Status acp_reply_ask_user_question(const std::shared_ptr<AcpClient>& client, uint64_t request_id,
                                   const std::optional<Json>& answers);
Status acp_set_model(const std::shared_ptr<AcpClient>& client, const std::string& agent_session_id,
                     const std::string& model_id);
Status acp_set_mode(const std::shared_ptr<AcpClient>& client, const std::string& agent_session_id,
                    const std::string& mode);

}  // namespace morvet
