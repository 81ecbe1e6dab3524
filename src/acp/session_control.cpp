// A session's turns and control over the connection, and the answers to the agent's requests.
#include "acp/session_control.hpp"

#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "acp/events.hpp"
#include "acp/pending_requests.hpp"
#include "core/json_path.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"

namespace morvet {

using Steady = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------------
// Turns and session control

std::expected<void, SessionError> SessionControl::prompt(const std::string& agent_session_id, const std::string& text,
                                                         const std::function<void(uint64_t)>& on_sent) {
  // The wait is cut into slices of kAcpPromptCheckSecs. After each slice without a reply the loop
  // checks for a held reply, then a dead agent, then the idle limit. A long turn can therefore run
  // on for as long as activity keeps being stamped.
  const std::string method = "session/prompt";
  auto failed = [](const std::string& t) { return std::unexpected(classify_agent_error(t)); };
  Json params = Json::object();
  params["prompt"] = Json::array({Json{{"text", text}, {"type", "text"}}});
  params["sessionId"] = agent_session_id;
  auto slot = std::make_shared<ReplySlot>();
  auto sent = channel_.send_request(method, std::move(params), agent_session_id, slot, on_sent);
  if (!sent) return failed(sent.error());
  const uint64_t id = *sent;
  const auto written = Steady::now();
  // Counts idle time from this prompt. Without the stamp, an agent that had been quiet since an
  // earlier turn could exceed the idle limit at the first check.
  activity_.stamp(written);
  auto wait_failure = [&](std::string m) { return failed(channel_.logged_wait_failure(std::move(m))); };
  Result<Json> out = Json();
  for (;;) {
    auto outcome = slot->wait_until(Steady::now() + acp_secs(tuning_, kAcpPromptCheckSecs), out);
    if (outcome == ReplySlot::Outcome::Value) break;
    if (outcome == ReplySlot::Outcome::Closed) return failed(channel_.channel_closed_failure(method, id));
    // This check comes before the alive and idle checks, so a reply already read is not turned
    // into a failure when the agent exits or falls silent while the events ahead of it are still
    // being applied.
    if (slot->held()) continue;  // the reply is read; it waits only for the events before it
    if (!alive_.load()) {
      // The reply may have arrived between the end of the slice and this point; if so it is used,
      // even though the agent is gone.
      if (channel_.withdraw_request(id, *slot, out)) break;
      return wait_failure(fmt::format("agent stdout closed while waiting for {} (id={})", method, id));
    }
    const auto now = Steady::now();
    auto since = activity_.last().value_or(written);
    // Another thread can stamp activity after `now` was read, which would make the difference
    // negative; such a stamp counts as no idle time. With now at 100 s and the last stamp at 70 s,
    // idle is 30 s.
    auto idle = since > now ? Steady::duration::zero() : now - since;
    if (idle >= acp_secs(tuning_, kAcpPromptIdleSecs)) {
      if (channel_.withdraw_request(id, *slot, out)) break;
      return wait_failure(fmt::format("rpc timeout on {} (id={}) after {}s idle (wall {}s)", method, id,
                                      acp_whole_secs(tuning_, idle), acp_whole_secs(tuning_, now - written)));
    }
  }
  log_acp_reply(method, id, out);
  // A filled slot can hold an error, from the agent or from the pending requests being failed, so
  // the value is checked before the turn counts as done.
  if (!out) return failed(out.error());
  return {};
}

Status SessionControl::cancel() {
  auto id = session_.get();
  if (!id) return fail("no session");
  return send_session_cancel(*id);
}

// A notification carries no id and gets no reply, so success means only that the line was written.
// A waiting prompt still ends through its own reply or failure.
Status SessionControl::send_session_cancel(const std::string& agent_session_id) {
  return channel_.write_line(
      JsonRpcMessage::notification("session/cancel", Json{{"sessionId", agent_session_id}}).value);
}

Status SessionControl::set_model(const std::string& agent_session_id, const std::string& model_id) {
  std::string model(trim_unicode(model_id));
  if (model.empty()) return fail("model id empty");
  auto r = channel_.request("session/set_model", Json{{"modelId", model}, {"sessionId", agent_session_id}},
                            kAcpSessionLimitSecs);
  if (!r) return fail(fmt::format("session/set_model: {}", r.error()));
  // The event reports the model the agent names, falling back to the one requested. If "a" was
  // asked for and the reply holds models.currentModelId "b", SessionReady carries "b". The
  // top-level modelId is read only when that path is absent, not when it holds something other
  // than a string.
  std::string confirmed = model;
  if (const Json* cur = json_at(*r, "/models/currentModelId")) {
    if (cur->is_string()) confirmed = cur->get<std::string>();
  } else if (const Json* mid = json_member(*r, "modelId"); mid && mid->is_string()) {
    confirmed = mid->get<std::string>();
  }
  events_.send(std::nullopt, AcpEvent{AcpEvent::SessionReady{"morvet_agent_stdio", agent_session_id, confirmed}});
  return {};
}

namespace {

// Protocol mode ids tried for a composer mode, in order.
std::vector<std::string> mode_id_candidates(std::string_view composer_mode) {
  // Case and outer spaces don't matter, so " Plan " gives the plan list. Any other mode, the empty
  // one included, gets the agent list.
  const std::string m = ascii_lower(trim_unicode(composer_mode));
  if (m == "ask") return {"ask", "Ask"};
  if (m == "plan") return {"plan", "Plan"};
  return {"agent", "default", "code", "normal", "Agent"};
}

}  // namespace

// Any failure, a timeout included, moves on to the next candidate, so an unresponsive agent can
// cost one session limit per candidate. The id returned is the one accepted, perhaps "default" for
// "agent"; if none is, only the last error is reported.
Result<std::string> SessionControl::set_mode(const std::string& agent_session_id, const std::string& composer_mode) {
  std::string last;
  for (const auto& candidate : mode_id_candidates(composer_mode)) {
    auto r = channel_.request("session/set_mode", Json{{"modeId", candidate}, {"sessionId", agent_session_id}},
                              kAcpSessionLimitSecs);
    if (r) {
      log::info(kAcpLogTarget, "acp session/set_mode ok modeId={}", candidate);
      return candidate;
    }
    log::debug(kAcpLogTarget, "acp session/set_mode {} soft-fail: {}", candidate, r.error());
    last = r.error();
  }
  return fail(fmt::format("session/set_mode: {}", last));
}

Result<Json> SessionControl::rewind_execute(const std::string& agent_session_id, uint32_t target_prompt_index,
                                            bool restore_files) {
  Json p = Json{{"restoreFiles", restore_files},
                {"restore_files", restore_files},
                {"sessionId", agent_session_id},
                {"targetPromptIndex", target_prompt_index}};
  return channel_.request("z.od/rewind/execute", p, kAcpSessionLimitSecs);
}

// ---------------------------------------------------------------------------------------------------
// Answers to the agent's requests

Status SessionControl::send_permission_outcome(uint64_t request_id, const std::optional<std::string>& option_id) {
  // The result nests one outcome in another: {"outcome": {"outcome": "selected", "optionId":
  // ...}}. No option id means cancelled.
  Json outcome = option_id ? Json{{"optionId", *option_id}, {"outcome", "selected"}} : Json{{"outcome", "cancelled"}};
  return channel_.write_line(build_rpc_response(request_id, Json{{"outcome", std::move(outcome)}}));
}

Status SessionControl::reply_exit_plan_mode(uint64_t request_id, const std::string& decision,
                                            const std::optional<std::string>& feedback) {
  // A decision matching none of the exact words below stays cancelled, so an unknown one never
  // approves a plan.
  std::string outcome = "cancelled";
  if (decision == "approved" || decision == "approve" || decision == "yes" || decision == "accept") {
    outcome = "approved";
  } else if (decision == "abandoned" || decision == "abandon" || decision == "quit") {
    outcome = "abandoned";
  }
  Json result = Json{{"outcome", outcome}};
  // Feedback goes only with a cancelled outcome and only if it is not blank; it is sent untrimmed.
  if (outcome == "cancelled" && feedback && !trim_unicode(*feedback).empty()) result["feedback"] = *feedback;
  log::info(kAcpLogTarget, "acp → exit_plan_mode reply id={} outcome={}", request_id,
            json_text(json_member(result, "outcome"), "cancelled"));
  return channel_.write_line(build_rpc_response(request_id, std::move(result)));
}

Status SessionControl::reply_ask_user_question(uint64_t request_id, const std::optional<Json>& answers) {
  // An absent `answers` cancels the question, while a present but empty value still counts as
  // accepted.
  Json result = answers ? Json{{"answers", *answers}, {"outcome", "accepted"}, {"partial_answers", Json::object()}}
                        : Json{{"outcome", "cancelled"}};
  log::info(kAcpLogTarget, "acp → ask_user_question reply id={} outcome={}", request_id,
            json_text(json_member(result, "outcome"), "cancelled"));
  return channel_.write_line(build_rpc_response(request_id, std::move(result)));
}

}  // namespace morvet
