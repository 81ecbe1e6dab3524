// The agent client as the session manager calls it; most calls read a missing client as a dead process.
#include "session_manager/agent_calls.hpp"

namespace morvet {

bool acp_alive(const std::shared_ptr<AcpClient>& client) { return client && client->alive(); }
std::optional<std::string> acp_sandbox_profile(const std::shared_ptr<AcpClient>& client) {
  return client ? client->sandbox_profile() : std::nullopt;
}
std::optional<std::string> acp_agent_session_id(const std::shared_ptr<AcpClient>& client) {
  return client ? client->agent_session_id() : std::nullopt;
}
std::optional<std::string> acp_cwd(const std::shared_ptr<AcpClient>& client) {
  if (!client) return std::nullopt;
  return client->cwd();
}
void acp_kill(const std::shared_ptr<AcpClient>& client) {
  if (client) client->kill_agent_process();
}
namespace {
const char* kProcessDead = "process dead";
}
std::expected<void, SessionError> acp_prompt(const std::shared_ptr<AcpClient>& client,
                                             const std::string& agent_session_id, const std::string& text,
                                             const std::function<void(uint64_t)>& on_sent) {
  if (!client) return std::unexpected(SessionError{SessionErrorCode::AGENT_CRASHED, kProcessDead});
  return client->prompt(agent_session_id, text, on_sent);
}
Result<Json> acp_request(const std::shared_ptr<AcpClient>& client, const std::string& method, const Json& params,
                         uint32_t timeout_seconds) {
  if (!client) return fail(kProcessDead);
  return client->request(method, params, timeout_seconds);
}
Status acp_send_session_cancel(const std::shared_ptr<AcpClient>& client, const std::string& agent_session_id) {
  if (!client) return fail(kProcessDead);
  return client->send_session_cancel(agent_session_id);
}
Status acp_cancel(const std::shared_ptr<AcpClient>& client) {
  if (!client) return fail(kProcessDead);
  return client->cancel();
}
Status acp_send_permission_outcome(const std::shared_ptr<AcpClient>& client, uint64_t request_id,
                                   const std::optional<std::string>& option_id) {
  if (!client) return fail(kProcessDead);
  return client->send_permission_outcome(request_id, option_id);
}
Status acp_reply_exit_plan_mode(const std::shared_ptr<AcpClient>& client, uint64_t request_id,
                                const std::string& decision, const std::optional<std::string>& feedback) {
  if (!client) return fail(kProcessDead);
  return client->reply_exit_plan_mode(request_id, decision, feedback);
}
Status acp_reply_ask_user_question(const std::shared_ptr<AcpClient>& client, uint64_t request_id,
                                   const std::optional<Json>& answers) {
  if (!client) return fail(kProcessDead);
  return client->reply_ask_user_question(request_id, answers);
}
Status acp_set_model(const std::shared_ptr<AcpClient>& client, const std::string& agent_session_id,
                     const std::string& model_id) {
  if (!client) return fail(kProcessDead);
  return client->set_model(agent_session_id, model_id);
}
Status acp_set_mode(const std::shared_ptr<AcpClient>& client, const std::string& agent_session_id,
                    const std::string& mode) {
  if (!client) return fail(kProcessDead);
  auto r = client->set_mode(agent_session_id, mode);
  if (!r) return fail(r.error());
  return {};
}
AcpSpawnResult acp_spawn(const std::string& cli_path, const std::string& cwd, const std::string& session_data_mode,
                         const AgentSpawnOptions& options) {
  return AcpClient::spawn_agent(cli_path, cwd, session_data_mode, options);
}
std::expected<void, SessionError> acp_initialize(const std::shared_ptr<AcpClient>& client) {
  auto r = client->initialize();
  if (!r) return std::unexpected(r.error());
  return {};
}
std::expected<OpenedAgentSession, SessionError> acp_handshake_and_open(const std::shared_ptr<AcpClient>& client,
                                                                       const std::optional<std::string>& resume_id,
                                                                       bool fork) {
  return client->handshake_and_open(resume_id, fork);
}
std::expected<OpenedAgentSession, SessionError> acp_open_session(const std::shared_ptr<AcpClient>& client,
                                                                 const std::optional<std::string>& resume_id,
                                                                 const std::string& cwd) {
  return client->open_session(resume_id, cwd, false);
}

}  // namespace morvet
