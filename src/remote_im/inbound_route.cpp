// Admission and routing of inbound chat messages: the route a message takes on its arrival and what it
// carries out, a turn admitted to its chat's queue.
#include "remote_im/inbound_route.hpp"

#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "remote_im/allow_list.hpp"
#include "remote_im/chat_commands.hpp"
#include "remote_im/ordinary_turn.hpp"
#include "stores/redact.hpp"

namespace morvet {

namespace {

// Decides what an arriving chat message is for and then carries that out. route_inbound fills an
// InboundRoute, a turn goes on to admit_turn, and the other kinds go to act_on_route, which relies
// on the action, command or pick that routing stored for that kind. The two handle functions
// differ in where the work happens: one acts on the calling thread, the other passes everything
// but turns to a reply task. Rate limits, pending picks and the count of admitted turns live in
// the shared engine.
constexpr const char* kRouteTarget = "morvet_gui_lib::remote_im::engine";

}  // namespace

// Returns at the first step that settles the message, so the order of the tests is the order of
// precedence. The scope key, sender key and default directory are filled only for commands, picks
// and turns; the earlier kinds leave them empty.
InboundRoute route_inbound(ImEngine& e, const InboundMessage& m) {
  log_emit(LogLevel::Info, kRouteTarget, "remote_im: handle begin",
           {{"channel", m.channel}, {"instance", m.instance_id}, {"content_len", std::to_string(m.text.size())}});
  InboundRoute r;
  r.text = std::string(trim_unicode(m.text));
  const std::string& t = r.text;
  // Text marked as a card action never falls through to become a turn: if it cannot be parsed it
  // is a BadCard, which gets a reply. The trimmed text is tested, but the untrimmed message is
  // parsed.
  if (is_card_action_text(t)) {
    r.action = parse_card_action_text(m.text);
    if (!r.action)
      log_emit(LogLevel::Warn, kRouteTarget, "remote_im: unparseable card action payload",
               {{"content", redact_secrets(utf8_first_chars(m.text, 200))}});
    r.kind = r.action ? InboundRoute::Kind::CardAction : InboundRoute::Kind::BadCard;
    return r;
  }
  // Catches card actions the test above does not recognise. A failed parse is no error here, and
  // the message goes on as ordinary text.
  if ((r.action = parse_card_action_text(m.text))) {
    r.kind = InboundRoute::Kind::CardAction;
    return r;
  }
  const std::optional<ChannelInstanceConfig> instance = find_engine_instance(e, m.instance_id);
  if (!instance) {
    log_emit(LogLevel::Warn, kRouteTarget, "remote_im: drop message — instance not registered in engine",
             {{"instance", m.instance_id}, {"channel", m.channel}});
    // The kind is still its default, Drop, here and in the two plain returns below.
    return r;
  }
  if (t.empty()) return r;
  // Comes before the allow list, so someone outside it who talks in a group without mentioning the
  // bot is ignored rather than sent a refusal.
  if (m.chat_type == "group" && read_require_mention(instance->options, instance->acl) && !m.mentioned) return r;
  if (!sender_in_allow_from(instance->acl, m.sender_id)) {
    r.kind = InboundRoute::Kind::NotAllowed;
    return r;
  }
  r.scope_key = scope_key_of(m);
  r.sender_key = sender_key_of(m);
  r.default_dir = default_work_dir(instance->project_scope);
  // Looked up before the command is parsed because a command needs it too: act_on_route forgets
  // the open pick when a command arrives. A command wins over a pick, and a pick over a turn.
  r.pick = lookup_pending_pick(e, r.scope_key, r.sender_key);
  if ((r.command = parse_slash(t))) r.kind = InboundRoute::Kind::Slash;
  else r.kind = r.pick ? InboundRoute::Kind::Pick : InboundRoute::Kind::Turn;
  return r;
}

void act_on_route(const std::shared_ptr<ImEngine>& engine, const InboundMessage& m, const InboundRoute& r) {
  ImEngine& e = *engine;
  using K = InboundRoute::Kind;
  switch (r.kind) {
    case K::Drop:
    case K::Turn: return;
    case K::BadCard:
      (void)send_reply(e, m,
                       e.text("无法识别卡片按钮。请重新发送 /p，或直接回复序号（如 2）。",
                              "Could not read that card button. Send /p again, or reply with the number."));
      return;
    case K::CardAction: handle_card_action(engine, *r.action, m); return;
    case K::NotAllowed: {
      // The sender key is worked out again because routing stopped before filling it in. When the
      // gate withholds the reply, the refusal is only logged, so repeated messages do not each
      // draw an answer.
      const bool tell = e.rate.take_refusal_reply(sender_key_of(m), [&e] { return e.now(); });
      if (tell)
        (void)send_reply(e, m,
                         e.text("你不在 allow_from 白名单中。请管理员把你的 open_id 加入配置。",
                                "You are not on the allow_from list."));
      else
        log_emit(LogLevel::Info, kRouteTarget, "remote_im: sender not allowed; refusal already sent",
                 {{"instance", m.instance_id}, {"sender", m.sender_id}});
      return;
    }
    case K::Slash:
      // Forgotten before the command runs, so that a later number does not answer the old menu,
      // while a pick the command itself may open is left alone.
      if (r.pick) e.pending_picks.forget(r.scope_key, r.sender_key);
      log_emit(LogLevel::Info, kRouteTarget, "remote_im: slash command",
               {{"cmd", redact_secrets(slash_command_log_text(*r.command))}});
      run_slash_command(engine, *r.command, m, r.scope_key, r.default_dir);
      log_emit(LogLevel::Info, kRouteTarget, "remote_im: slash done");
      return;
    case K::Pick: answer_pending_pick(engine, m, *r.pick, r.text, r.scope_key, r.sender_key, r.default_dir); return;
  }
}

void admit_turn(const std::shared_ptr<ImEngine>& engine, const InboundMessage& m, const InboundRoute& r,
                bool rate_checked) {
  ImEngine& e = *engine;
  std::optional<std::chrono::duration<double>> wait;
  // An empty wait means the turn may go ahead; a message already checked skips the gate and leaves
  // the wait empty.
  if (!rate_checked) wait = e.rate.take_turn(r.scope_key, [&e] { return e.now(); });
  if (wait) {
    // Fractions are cut off and the result is at least 1, so a wait of 0.4 seconds is told as 1
    // and not as 0.
    const uint64_t n = std::max<uint64_t>(1, static_cast<uint64_t>(wait->count()));
    log_emit(LogLevel::Warn, kRouteTarget, "remote_im: inbound rate limited (honest reply)",
             {{"scope", r.scope_key}, {"retry_secs", std::to_string(n)}});
    reply_soon(engine, m, rate_limited_reply(e.reply_language, n));
    return;
  }
  log_emit(LogLevel::Info, kRouteTarget, "remote_im: agent turn");
  // The number is taken before the queue is asked, so a turn refused for a full queue uses one up
  // as well.
  const uint64_t admitted = ++e.admitted_turns;
  // The task holds its own copies of the engine pointer, message and route, since it may run after
  // this function has returned.
  const TaskQueued q = submit_chat_task(engine, m, r.scope_key, admitted, [engine, m, r] {
    run_ordinary_turn(*engine, m, r.text, r.scope_key, r.default_dir);
  });
  if (q == TaskQueued::Full) {
    log_emit(LogLevel::Warn, kRouteTarget, "remote_im: turn refused; the chat's queue is full",
             {{"scope", r.scope_key}});
    reply_soon(engine, m, busy_reply(e), "busy:" + r.scope_key);
  }
}

void handle_on_pump(const std::shared_ptr<ImEngine>& engine, const InboundMessage& m) {
  const InboundRoute r = route_inbound(*engine, m);
  if (r.kind == InboundRoute::Kind::Turn) admit_turn(engine, m, r);
  else act_on_route(engine, m, r);
}

void handle_off_pump(const std::shared_ptr<ImEngine>& engine, const InboundMessage& m) {
  InboundRoute r = route_inbound(*engine, m);
  // Leaves before the submit, so ignored messages take no place among the reply tasks.
  if (r.kind == InboundRoute::Kind::Drop) return;
  if (r.kind == InboundRoute::Kind::Turn) {
    admit_turn(engine, m, r);
    return;
  }
  const TaskQueued q = engine->tasks->submit_reply([engine, m, r] { act_on_route(engine, m, r); });
  // The stop (or a restart) closed the pool: the answer is given here, as the stop's replies are.
  if (q == TaskQueued::Closed && engine_closed(*engine)) {
    act_on_route(engine, m, r);
    return;
  }
  // Reached when the pool refused the task and the engine is not closed, or the refusal was for
  // another reason than closing; the sender gets no reply, only this log line.
  if (q != TaskQueued::Yes)
    log_emit(LogLevel::Warn, kRouteTarget, "remote_im: message dropped; the bridge's queue is full or closed",
             {{"instance", m.instance_id}, {"chat", m.chat_id}});
}

}  // namespace morvet
