// A connection's transport as its parts use it: lines written to the agent under the write limit, requests
// sent and their replies waited for, and the pending ones failed when the agent is gone.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "acp/agent_process.hpp"
#include "acp/client_types.hpp"
#include "acp/connection_state.hpp"
#include "acp/event_queue.hpp"
#include "acp/pending_requests.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

class RequestChannel {
 public:
  // The pieces of the connection's record it works on; each outlives the channel.
  RequestChannel(const AcpTuning& tuning, AgentProcess& process, PendingRequests& pending, const AcpEventSender& events,
                 const StderrTail& stderr_tail, std::atomic<bool>& alive)
      : tuning_(tuning),
        process_(process),
        pending_(pending),
        events_(events),
        stderr_tail_(stderr_tail),
        alive_(alive) {}
  RequestChannel(const RequestChannel&) = delete;
  RequestChannel& operator=(const RequestChannel&) = delete;

  // One line; a write that cannot finish within the write limit counts the agent as wedged: the pending
  // requests fail, AgentExited is sent and the agent is killed.
  Status write_line(const Json& message);
  Result<Json> request(const std::string& method, const Json& params, uint64_t limit_secs);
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
  void fail_all_pending(const std::string& text);
  void fail_pending_prompts(const std::string& text);
  // "<message>; stderr: <recent lines joined by " | ", at most the last 800 bytes>" (message alone
  // when nothing was captured).
  std::string with_stderr_tail(std::string_view message) const;

 private:
  const AcpTuning& tuning_;
  AgentProcess& process_;
  PendingRequests& pending_;
  const AcpEventSender& events_;
  const StderrTail& stderr_tail_;
  std::atomic<bool>& alive_;
};

}  // namespace morvet
