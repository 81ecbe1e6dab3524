// Tool heartbeats, stall notices and the forced end of turns that have nothing left to wait for.
#include "session_manager/watchdog.hpp"
#include "session_manager/tables.hpp"

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "session_manager/finish_turn.hpp"
#include "session_manager/prompt_task.hpp"
#include "session_manager/stream_batch.hpp"
#include "session_manager/turn_journal.hpp"
#include "session_manager/turn_texts.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {
constexpr const char* kWatchdogSessionTarget = "session";
}

std::string_view stall_tier_name(StallTier tier) {
  switch (tier) {
    case StallTier::PreFirstToken: return "pre_first_token";
    case StallTier::WorkingTools: return "working_tools";
    case StallTier::PostOutput: return "post_output";
    case StallTier::MaybeDone: return "maybe_done";
  }
  return "pre_first_token";
}

uint32_t clamp_stall_seconds(uint32_t configured) { return configured < 15 ? 15 : configured > 900 ? 900 : configured; }

std::string stream_stall_message(uint32_t stall_seconds) {
  return fmt::format("No stream or tool progress for about {}s. End this turn or keep waiting.", stall_seconds);
}

std::optional<ToolHeartbeat> collect_tool_heartbeat(SessionEntry& e, Instant now) {
  const bool active =
      e.state == SessionState::Streaming || e.state == SessionState::AwaitingPermission || e.turn.prompt_in_flight;
  if (e.turn.open_tool_ids.empty() || !active) return std::nullopt;
  if (!e.turn.tool_started_at.empty()) {
    Instant oldest = e.turn.tool_started_at.begin()->second;
    for (const auto& [id, at] : e.turn.tool_started_at) oldest = std::min(oldest, at);
    if (now >= oldest && now - oldest >= kToolHeartbeatCutoff) return std::nullopt;
  }
  if (e.last_tool_heartbeat && (now < *e.last_tool_heartbeat || now - *e.last_tool_heartbeat < kToolHeartbeatSpacing))
    return std::nullopt;
  e.last_activity = e.last_progress = Clock::now();
  e.turn.last_stall_notice.reset();
  e.last_tool_heartbeat = now;
  ToolHeartbeat hb{e.session_id, std::vector<std::string>(e.turn.open_tool_ids.begin(), e.turn.open_tool_ids.end()), 0};
  hb.open_count = hb.tool_call_ids.size();
  return hb;
}

bool force_end_stuck_turn(SessionCore& m, SessionEntry& e, const AppHandle& app, Instant now) {
  if (e.state != SessionState::Streaming || e.plan_request_id || e.ask_user_request_id) return false;
  heal_orphan_tool_ids(m, e, now);
  if (finish_turn(m, e, app).finished()) return true;
  if (e.turn.prompt_in_flight || !e.turn.open_tool_ids.empty() || e.turn.deferred_completion) return false;
  close_turn(m, e, app);
  log_emit(LogLevel::Info, kWatchdogSessionTarget, "force-ended stuck streaming turn (journal preserved)",
           {{"session", e.session_id}, {"reason", "ready_eligible_silent_heal"}});
  return true;
}

std::optional<StallAction> evaluate_stream_stall(SessionCore& m, SessionEntry& e, const AppHandle& app,
                                                 uint32_t stall_seconds, Instant now) {
  if (e.state != SessionState::Streaming || !e.turn.streaming_message_id || e.plan_request_id || e.ask_user_request_id)
    return std::nullopt;
  StallAction healed{StallAction::Kind::Healed, e.session_id};
  if (e.turn.deferred_completion && force_end_stuck_turn(m, e, app, now)) return healed;
  const auto limit = std::chrono::seconds(stall_seconds);
  if (now < e.last_progress + limit) return std::nullopt;
  if (force_end_stuck_turn(m, e, app, now)) return healed;
  bool streamed_live = false, saw_output = false;
  if (e.turn.output_seen || !turn_text_blank(e)) {
    e.turn.output_seen = true;
    streamed_live = saw_output = true;
  } else {
    saw_output = journal_has_assistant_reply(m, e);
  }
  const bool saw_tools = e.turn.tool_call_events > 0 || !e.turn.open_tool_ids.empty();
  if (e.turn.stall_notices > kMaxStallNotices - 1) return std::nullopt;
  if (e.turn.last_stall_notice && now < *e.turn.last_stall_notice + limit) return std::nullopt;
  StallTier tier = streamed_live && e.turn.open_tool_ids.empty() && !e.turn.deferred_completion ? StallTier::MaybeDone
                   : saw_output                                                                 ? StallTier::PostOutput
                   : saw_tools ? StallTier::WorkingTools
                               : StallTier::PreFirstToken;
  e.turn.last_stall_notice = now;
  if (e.turn.stall_notices < UINT32_MAX) ++e.turn.stall_notices;
  return StallAction{StallAction::Kind::SoftStall, e.session_id, stall_seconds, saw_output, saw_tools, tier};
}

void emit_tool_heartbeat(const AppHandle& app, const ToolHeartbeat& hb) {
  Json j = Json::object();
  j["intervalSecs"] = kToolHeartbeatSpacing.count();
  j["openCount"] = hb.open_count;
  j["sessionId"] = hb.session_id;
  j["toolCallIds"] = hb.tool_call_ids;
  emit_event(app, "session://tool_heartbeat", j);
}

void stream_stall_watchdog(SessionCore& m, const AppHandle& app, const std::optional<StallAction>& action) {
  if (!action) return;
  if (action->kind == StallAction::Kind::Healed) {
    log_emit(LogLevel::Info, kWatchdogSessionTarget, "stream stall heal succeeded — turn Ready", {{"session", action->session_id}});
    SessionSnapshot s;
    s.session_id = action->session_id;
    s.state = SessionState::Ready;
    s.backend = backend_name();
    emit_session_runtime(app, s);
    emit_live_state_in_order(m, app);
    return;
  }
  log_emit(LogLevel::Warn, kWatchdogSessionTarget, "stream soft stall — emitting keep-waiting prompt",
           {{"session", action->session_id},
            {"stall_seconds", std::to_string(action->stall_seconds)},
            {"tier", std::string(stall_tier_name(action->tier))}});
  Json j = Json::object();
  j["code"] = "STREAM_STALL";
  j["message"] = stream_stall_message(action->stall_seconds);
  j["sawModelOutput"] = action->saw_model_output;
  j["sawToolActivity"] = action->saw_tool_activity;
  j["sessionId"] = action->session_id;
  j["stallSeconds"] = action->stall_seconds;
  j["tier"] = stall_tier_name(action->tier);
  emit_event(app, "session://stream_stall", j);
}

void run_session_watchdog_pass(SessionCore& m, const AppHandle& app, uint32_t stall_seconds) {
  Instant now = Clock::now();
  std::vector<ToolHeartbeat> beats;
  tables(m).live.with([&](auto& slot) {
    if (slot) {
      if (auto hb = collect_tool_heartbeat(*slot, now)) beats.push_back(std::move(*hb));
    }
  });
  tables(m).background.with([&](auto& background) {
    for (auto& [sid, e] : background) {
      if (auto hb = collect_tool_heartbeat(e, now)) beats.push_back(std::move(*hb));
    }
  });
  for (const auto& hb : beats) emit_tool_heartbeat(app, hb);

  const uint32_t limit = clamp_stall_seconds(stall_seconds);
  now = Clock::now();
  std::optional<StallAction> live_action;
  tables(m).live.with([&](auto& slot) {
    if (slot) live_action = evaluate_stream_stall(m, *slot, app, limit, now);
  });
  stream_stall_watchdog(m, app, live_action);
  std::vector<StallAction> actions;
  tables(m).background.with([&](auto& background) {
    for (auto& [sid, e] : background) {
      if (auto a = evaluate_stream_stall(m, e, app, limit, now)) actions.push_back(std::move(*a));
    }
  });
  for (const auto& a : actions) stream_stall_watchdog(m, app, a);
}

void start_session_watchdog(const std::shared_ptr<SessionCore>& m, const AppHandle& app,
                            std::chrono::milliseconds period) {
  // The timer is the manager's, so its task holds the manager weakly.
  std::weak_ptr<SessionCore> weak = m;
  tables(*m).watchdog_timer = runtime::every(period, std::chrono::milliseconds::zero(), [weak, app] {
    if (auto self = weak.lock()) run_session_watchdog_pass(*self, app, load_settings().streamStallSeconds);
  });
}

void stop_session_watchdog(SessionCore& m) { tables(m).watchdog_timer.stop(); }

}  // namespace morvet
