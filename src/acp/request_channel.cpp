// A connection's transport: line writes under the write limit, requests and their waits, pending ones failed.
#include "acp/request_channel.hpp"

#include <fmt/format.h>

#include <utility>

#include "acp/errors.hpp"
#include "acp/events.hpp"
#include "core/logging.hpp"

namespace morvet {

using Steady = std::chrono::steady_clock;

// Only a timeout tears the connection down. A closed or failed write just returns its text and
// leaves the pending requests alone, so send_request takes back its own entry.
Status RequestChannel::write_line(const Json& message) {
  std::string buf = wire_json(message);
  buf.push_back('\n');
  const auto deadline = Steady::now() + acp_secs(tuning_, kAcpWriteLimitSecs);
  std::string err;
  switch (process_.write(buf, deadline, err)) {
    case AgentProcess::WriteOutcome::Ok: return {};
    case AgentProcess::WriteOutcome::Closed: return fail("stdin closed");
    case AgentProcess::WriteOutcome::Failed: return fail(err);
    case AgentProcess::WriteOutcome::TimedOut: break;
  }
  // The flag drops before the pending requests fail, so a request that starts after this is
  // refused in send_request instead of being written to a stuck agent. The waiting requests get
  // the text with the stderr lines (f), the caller the plain one (m).
  alive_.store(false);
  const std::string m = fmt::format("stdin write timeout after {}s (agent may be wedged)", kAcpWriteLimitSecs);
  const std::string f = with_stderr_tail(m);
  log::error(kAcpLogTarget, "{}", f);
  fail_all_pending(f);
  events_.send(std::nullopt, AcpEvent{AcpEvent::AgentExited{}});
  process_.kill();
  return fail(m);
}

Result<uint64_t> RequestChannel::send_request(const std::string& method, Json params,
                                              std::optional<std::string> session, std::shared_ptr<ReplySlot> slot,
                                              const std::function<void(uint64_t)>& on_sent) {
  if (!alive_.load()) {
    return fail(fmt::format("agent stdout closed before {}; {}", method, with_stderr_tail("process dead")));
  }
  const uint64_t id = pending_.next_id();
  // Registered before the line is written, because the reader can see the reply before write_line
  // returns and must find the entry by then. on_sent also runs before the write, so the caller
  // knows the id before the agent can answer it.
  pending_.insert(id, PendingRequest{method, std::move(session), ReplySender(slot)});
  if (on_sent) on_sent(id);
  JsonRpcMessage msg = JsonRpcMessage::request(id, method, std::move(params));
  log::info(kAcpLogTarget, "acp → {} id={}", method, id);
  if (auto w = write_line(msg.value); !w) {
    pending_.withdraw(id);
    return fail(fmt::format("write {} failed: {}", method, w.error()));
  }
  return id;
}

// The entry goes first; the wait then has a deadline of now, so it only looks at the slot. Looking
// first would leave a gap in which a reply could land unseen.
bool RequestChannel::withdraw_request(uint64_t id, ReplySlot& slot, Result<Json>& out) {
  pending_.withdraw(id);
  // A reply that raced the removal still wins.
  return slot.wait_until(Steady::now(), out) == ReplySlot::Outcome::Value;
}

std::string RequestChannel::logged_wait_failure(std::string message) const {
  log::error(kAcpLogTarget, "{}", with_stderr_tail(message));
  return message;
}

std::string RequestChannel::channel_closed_failure(const std::string& method, uint64_t id) const {
  return logged_wait_failure(fmt::format("rpc channel closed while waiting for {} (id={})", method, id));
}

Result<Json> RequestChannel::request(const std::string& method, const Json& params, uint64_t limit_secs) {
  auto slot = std::make_shared<ReplySlot>();
  auto sent = send_request(method, params, std::nullopt, slot, {});
  if (!sent) return fail(sent.error());
  const uint64_t id = *sent;
  Result<Json> out = Json();
  // Value means the slot was filled, possibly with an error such as the text from
  // fail_all_pending, so `out` is returned as it stands.
  switch (slot->wait_until(Steady::now() + acp_secs(tuning_, limit_secs), out)) {
    case ReplySlot::Outcome::Value: log_acp_reply(method, id, out); return out;
    case ReplySlot::Outcome::Closed: return fail(channel_closed_failure(method, id));
    case ReplySlot::Outcome::TimedOut: break;
  }
  if (withdraw_request(id, *slot, out)) return out;
  return fail(logged_wait_failure(fmt::format("rpc timeout on {} (id={}) after {}s", method, id, limit_secs)));
}

void RequestChannel::fail_all_pending(const std::string& text) {
  for (auto& [id, p] : pending_.take_all()) p.reply.complete(fail(text));
}

void RequestChannel::fail_pending_prompts(const std::string& text) { pending_.fail_prompts(text); }

std::string RequestChannel::with_stderr_tail(std::string_view message) const {
  return with_stderr_lines(message, stderr_tail_.lines());
}

}  // namespace morvet
