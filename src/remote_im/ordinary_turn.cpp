// The ordinary chat message: one headless agent turn in the scope's project, recorded and replied.
#include "remote_im/ordinary_turn.hpp"

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "remote_im/app_sessions.hpp"

namespace morvet {

namespace {

constexpr const char* kTurnTarget = "morvet_gui_lib::remote_im::ordinary_turn";

}  // namespace

void run_ordinary_turn(ImEngine& e, const InboundMessage& m, const std::string& text, const std::string& scope_key,
                       const std::string& default_dir) {
  // The pool runs one task of a scope at a time, so a second message's turn begins after the first
  // ended and resumes the session it left behind.
  ScopeBinding binding = binding_snapshot(*e.bindings, scope_key, default_dir);
  if (!binding.projectId && binding.workDir.empty()) {
    (void)send_reply(e, m, e.text("尚未绑定项目。请先发送 /p。", "No project bound. Send /p first."));
    log_emit(LogLevel::Info, kTurnTarget, "remote_im: agent turn done");
    return;
  }
  auto control = std::make_shared<AgentTurnControl>();
  // Its beginning lowers the scope's stop flag: a /stop stops the turn that runs when it comes, never the
  // messages queued behind it, which each have their turn.
  ScopeTurnRecord slot(e, scope_key, control);
  // Begun after the bridge stop: the stop's refusal, as for the turns it took out of the queue.
  if (slot.came_after_the_bridge_stop()) {
    log_emit(LogLevel::Info, kTurnTarget, "remote_im: agent turn stopped before it began", {{"scope", scope_key}});
    (void)send_final_reply(e, m, stop_refusal(e));
    return;
  }
  m.note.running();
  (void)send_reply(e, m, e.text("处理中…", "Working…"));

  const TurnTarget target = turn_target(binding);
  AgentTurnArgs args{target.agent_session_id, binding.workDir, text, e.allow_remote_yolo};
  AgentTurnResult result = run_agent_turn(args, e.turn_time_limit, control);

  // A lost session is never bound again: the fresh one replaces it, or nothing does.
  if (result.session_lost) binding.agentSessionId.reset();
  const std::optional<std::string> kept = result.session_lost ? std::nullopt : args.resume;
  binding = binding_after_turn(binding, result.agent_session_id ? result.agent_session_id : kept);
  binding.contextUsage = result.usage;
  if (result.compact) {
    binding.lastCompact = result.compact;
    if (!result.compact->tokensAfter) {
      binding.contextUsage.reset();
    } else if (!binding.contextUsage) {
      ContextUsageSnapshot u;
      u.source = "compact";
      u.totalTokens = result.compact->tokensAfter;
      binding.contextUsage = u;
    }
  }

  std::string reply;
  bool is_error = false;
  if (result.error) {
    is_error = true;
    const BridgeErrorClass cls = classify_bridge_error(*result.error);
    if (result.answer.empty()) reply = turn_failure_text(e.reply_language, cls, *result.error);
    else if (cls == BridgeErrorClass::RateLimit) reply = turn_failure_text(e.reply_language, cls, *result.error);
    else reply = result.answer;
  } else if (!result.answer.empty()) {
    reply = result.answer;
    is_error = starts_with(reply, "Error:");
  } else {
    reply = e.text("（空回复）", "(empty reply)");
  }

  // A turn the bridge's stop ended (the app's quit among them) tells its chat before it records: on a slow
  // disk the records can outlast the quit's deadline, and the chat would never hear that its turn stopped.
  const bool stopped = result.error && *result.error == kTurnStoppedError;
  // Its word given, the message's note goes at once: a quit that lets the records below outlast it
  // must not leave it to the next start to say again.
  const auto send_reply_text = [&] {
    for (const auto& piece : split_reply(reply)) (void)send_reply(e, m, piece);
    m.note.answered();
  };
  if (stopped) send_reply_text();

  platform::EventEmitter* events = e.seams.events.get();
  if (auto session = ensure_app_session(binding, text, m.channel))
    append_turn_messages(e.seams.journal, *session, m.channel, text, reply, is_error, events);
  if (result.compact) (void)append_compact_marker(e.seams.journal, binding, *result.compact, events);
  save_scope_binding(*e.bindings, scope_key, binding);

  if (!stopped) send_reply_text();
  log_emit(LogLevel::Info, kTurnTarget, "remote_im: agent turn done");
}

}  // namespace morvet
