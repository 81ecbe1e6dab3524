// The handshake of a connection and the opening of its agent session: initialize, authenticate, and a
// session loaded, forked or made new.
#pragma once
#include <expected>
#include <optional>
#include <string>

#include "acp/client_types.hpp"
#include "acp/connection_state.hpp"
#include "acp/errors.hpp"
#include "acp/event_queue.hpp"
#include "acp/request_channel.hpp"
#include "core/json.hpp"

namespace morvet {

class AcpHandshake {
 public:
  // How this connection opens: `soft_auth` lets a failed authenticate pass without a retry,
  // `no_mcp_servers` opens sessions with an empty "mcpServers" list.
  struct Setup {
    bool soft_auth = false;
    bool no_mcp_servers = false;
  };
  // The transport and the pieces of the record it reads and fills; each outlives the handshake.
  AcpHandshake(Setup setup, RequestChannel& channel, const StderrTail& stderr_tail, AgentSessionSlot& session,
               const AcpEventSender& events)
      : setup_(setup), channel_(channel), stderr_tail_(stderr_tail), session_(session), events_(events) {}
  AcpHandshake(const AcpHandshake&) = delete;
  AcpHandshake& operator=(const AcpHandshake&) = delete;

  std::expected<Json, SessionError> initialize();
  // Loads (or forks) `requested_id` when given, else or on failure a new session; the id is kept as the
  // connection's session and SessionReady is sent.
  std::expected<OpenedAgentSession, SessionError> open_session(const std::optional<std::string>& requested_id,
                                                               const std::string& cwd, bool fork);

 private:
  const Setup setup_;
  RequestChannel& channel_;
  const StderrTail& stderr_tail_;
  AgentSessionSlot& session_;
  const AcpEventSender& events_;
};

}  // namespace morvet
