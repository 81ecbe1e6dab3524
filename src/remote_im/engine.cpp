// Admission and routing of inbound chat messages, the per-chat keys, pending picks and reply delivery.
#include "remote_im/engine.hpp"

#include <cstdlib>

#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "stores/redact.hpp"

namespace morvet {

namespace {

constexpr const char* kEngineTarget = "morvet_gui_lib::remote_im::engine";
constexpr std::string_view kCardPrefix = "__card_action__:";
// How long a bridge stop waits for the stopped turns, and again once it ended their children.
constexpr std::chrono::milliseconds kStopTurnsWait{5000};

void escape_key_part(std::string& out, std::string_view part) {
  for (char c : part) {
    if (c == '%') out += "%25";
    else if (c == ':') out += "%3A";
    else out.push_back(c);
  }
}

bool has_card_prefix(std::string_view t) { return t.size() >= kCardPrefix.size() && starts_with(t, kCardPrefix); }

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

ImEngine::ImEngine(std::shared_ptr<ScopeBindingStore> b, OutboundContextPtr o, EngineSeams s, bool yolo)
    : bindings(std::move(b)),
      outbound(o ? std::move(o) : std::make_shared<const OutboundContext>()),
      seams(std::move(s)),
      allow_remote_yolo(yolo),
      rate(seams.now ? seams.now() : RateClock::now()) {}

std::string format_scope_key(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
  std::string key;
  escape_key_part(key, a);
  for (std::string_view part : {b, c, d}) {
    key.push_back(':');
    escape_key_part(key, part);
  }
  return key;
}

std::string scope_key_of(const InboundMessage& m) {
  return format_scope_key(m.channel, m.instance_id, m.chat_id, m.sender_id);
}
std::string sender_key_of(const InboundMessage& m) {
  return format_scope_key(m.channel, m.instance_id, m.sender_id, m.sender_id);
}

bool read_require_mention(const Json& options, const Json& acl) {
  auto read = [](const Json& obj, const char* key) -> std::optional<bool> {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    return it->is_boolean() ? it->get<bool>() : true;
  };
  if (auto v = read(options, "require_mention")) return *v;
  if (auto v = read(acl, "requireMention")) return *v;
  return true;
}

std::string default_work_dir(const Json& project_scope) {
  const auto projects = list_trusted_projects();
  if (projects.empty()) {
    if (auto home = env_text("HOME")) return *home;
    if (auto profile = env_text("USERPROFILE")) return *profile;
    return ".";
  }
  if (project_scope.is_object()) {
    // The settings page writes {"allow": [...]}; older files hold {"mode": "whitelist", "projectIds": [...]}.
    // Either restriction the user saved is honoured.
    auto mode = project_scope.find("mode");
    auto ids = project_scope.find("projectIds");
    const bool whitelist = mode != project_scope.end() && mode->is_string() && *mode == "whitelist";
    if (!whitelist) ids = project_scope.find("allow");
    if (ids != project_scope.end() && ids->is_array()) {
      for (const auto& id : *ids) {
        if (!id.is_string()) continue;
        for (const auto& p : projects) {
          if (p.id == id.get_ref<const std::string&>()) return p.path;
        }
      }
    }
  }
  return projects.front().path;
}

std::optional<CardAction> parse_card_action_text(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  if (t.empty()) return std::nullopt;
  if (has_card_prefix(t)) return parse_card_action(t.substr(kCardPrefix.size()));
  if (t.front() == '{' || starts_with(t, "project:") || starts_with(t, "session:") || starts_with(t, "account:") ||
      t == "cancel")
    return parse_card_action(t);
  return std::nullopt;
}

bool is_card_action_text(std::string_view text) { return has_card_prefix(text); }

std::vector<std::string> split_reply(std::string_view text, size_t piece_chars) {
  std::vector<std::string> pieces;
  if (utf8_char_count(text) <= piece_chars) {
    pieces.emplace_back(text);
    return pieces;
  }
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i, chars = 0;
    while (i < text.size() && chars < piece_chars) {
      i += utf8_char_len(text, i);
      ++chars;
    }
    pieces.emplace_back(text.substr(start, i - start));
  }
  return pieces;
}

Status send_reply(ImEngine& engine, const InboundMessage& m, const std::string& text) {
  const std::string len = std::to_string(text.size());
  log_emit(LogLevel::Info, kEngineTarget, "remote_im: reply attempt",
           {{"instance", m.instance_id}, {"chat", m.chat_id}, {"text_len", len}});
  auto dispatch = [&](const std::string& target, const std::string& chat_type,
                      const std::optional<std::string>& reply_to) -> Status {
    if (engine.seams.dispatch_typed)
      return engine.seams.dispatch_typed(*engine.outbound, m.instance_id, target, chat_type, text, reply_to);
    if (!engine.seams.dispatch) return fail("no outbound dispatcher");
    return engine.seams.dispatch(*engine.outbound, m.instance_id, target, text, reply_to);
  };
  Status first = dispatch(m.chat_id, m.chat_type, m.message_id);
  if (first) {
    log_emit(LogLevel::Info, kEngineTarget, "remote_im: reply ok",
             {{"instance", m.instance_id}, {"chat", m.chat_id}, {"text_len", len}});
    return first;
  }
  if (m.sender_id.empty() || m.sender_id == m.chat_id) {
    log_emit(LogLevel::Error, kEngineTarget, "remote_im: outbound reply failed",
             {{"instance", m.instance_id}, {"chat", m.chat_id}, {"err", redact_secrets(first.error())}});
    return first;
  }
  Status second = dispatch(m.sender_id, "p2p", std::nullopt);
  if (second) {
    log_emit(LogLevel::Info, kEngineTarget, "remote_im: reply ok via sender_id fallback",
             {{"instance", m.instance_id}, {"sender", m.sender_id}});
    return second;
  }
  log_emit(LogLevel::Error, kEngineTarget, "remote_im: outbound reply failed",
           {{"instance", m.instance_id},
            {"chat", m.chat_id},
            {"sender", m.sender_id},
            {"err", redact_secrets(first.error())},
            {"err2", redact_secrets(second.error())}});
  return second;
}

Status send_final_reply(ImEngine& engine, const InboundMessage& m, const std::string& text) {
  Status st = send_reply(engine, m, text);
  m.note.answered();
  return st;
}

std::optional<ChannelInstanceConfig> find_engine_instance(ImEngine& engine, const std::string& instance_id) {
  return engine.instances.find(instance_id);
}

void remember_pending_pick(ImEngine& engine, const std::string& scope_key, const InboundMessage& m, PendingPick pick) {
  const std::string sender = sender_key_of(m);
  engine.pending_picks.remember(scope_key, sender, std::move(pick));
}

void clear_pending_picks(ImEngine& engine, const std::string& scope_key, const InboundMessage& m) {
  const std::string sender = sender_key_of(m);
  engine.pending_picks.forget(scope_key, sender);
}

std::optional<PendingPick> lookup_pending_pick(ImEngine& engine, const std::string& scope_key,
                                               const std::string& sender_key) {
  return engine.pending_picks.lookup(scope_key, sender_key);
}

std::string stop_refusal(const ImEngine& e) {
  return e.text("桥接已停止，这条消息没有处理。", "The bridge was stopped; this message was not taken.");
}

bool engine_closed(ImEngine& e) { return e.turns.closed(); }

std::string busy_reply(const ImEngine& e) {
  return e.text("这个对话还有太多消息在排队，这条没有处理。请等当前回合结束后再发。",
                "Too many messages of this chat are still waiting; this one was not taken. Send it again once the "
                "current turn has ended.");
}

// A refusal's reply, queued apart from the turns; with a `key`, a chat's refusals of that kind while one of
// them waits to be sent are answered by that one.
void reply_soon(const std::shared_ptr<ImEngine>& engine, const InboundMessage& m, std::string text, std::string key) {
  const TaskQueued q =
      engine->tasks->submit_reply([engine, m, text] { (void)send_final_reply(*engine, m, text); }, std::move(key));
  if (q == TaskQueued::Yes) return;
  if (q == TaskQueued::Closed && engine_closed(*engine)) {
    // The stop waits for the task that asks (or for the pump's command), not for a queue it closed.
    (void)send_final_reply(*engine, m, text);
    return;
  }
  log_emit(LogLevel::Warn, kEngineTarget, "remote_im: reply dropped; the bridge's queue is full or closed",
           {{"instance", m.instance_id}, {"chat", m.chat_id}});
}

TaskQueued submit_chat_task(const std::shared_ptr<ImEngine>& engine, const InboundMessage& m,
                            const std::string& scope_key, uint64_t admitted, std::function<void()> job) {
  engine->turns.add_unbegun(admitted, m);
  const TaskQueued q = engine->tasks->submit(scope_key, [engine, admitted, job = std::move(job)] {
    // A restart took it out to hand it to the next run: it begins there.
    if (!engine->turns.take_unbegun(admitted)) return;
    job();
  });
  if (q != TaskQueued::Yes) (void)engine->turns.take_unbegun(admitted);
  // Also one a command admits after a restart took this engine's waiting messages: no run takes it now.
  if (q == TaskQueued::Closed && engine_closed(*engine)) {
    log_emit(LogLevel::Info, kEngineTarget, "remote_im: a message that came during the bridge stop was refused",
             {{"instance", m.instance_id}, {"chat", m.chat_id}});
    (void)send_final_reply(*engine, m, stop_refusal(*engine));
  }
  return q;
}

ScopeTurnRecord::ScopeTurnRecord(ImEngine& e, std::string key, std::shared_ptr<AgentTurnControl> control)
    : e_(e), key_(std::move(key)), control_(std::move(control)) {
  // The chat's turn of the run before a restart has ended: the pool held the chat until then (see
  // follow_engines), so a chat never has two turns at once and a waiting turn holds no worker.
  after_bridge_stop_ = e_.turns.begin_turn(key_, control_);
}

ScopeTurnRecord::~ScopeTurnRecord() { e_.turns.end_turn(key_, control_); }

void stop_engine_work(const std::shared_ptr<ImEngine>& engine, std::vector<InboundMessage> dropped) {
  ImEngine& e = *engine;
  EngineTurns::Taken taken = e.turns.begin_stop();
  std::vector<std::shared_ptr<AgentTurnControl>> running = std::move(taken.running);
  // In admission order, before those the pump never read; their tasks, should a worker take one still,
  // find themselves taken out and do nothing.
  std::vector<InboundMessage>& unbegun = taken.unbegun;
  dropped.insert(dropped.begin(), std::make_move_iterator(unbegun.begin()), std::make_move_iterator(unbegun.end()));
  // Each refusal is queued before the pool closes, which keeps its replies: the wait below covers them.
  size_t refused = 0;
  for (const auto& m : dropped) {
    const TaskQueued q =
        e.tasks->submit_reply([engine, m] { (void)send_final_reply(*engine, m, stop_refusal(*engine)); });
    if (q == TaskQueued::Yes) ++refused;
    else
      log_emit(LogLevel::Warn, kEngineTarget, "remote_im: bridge stop: a dropped message could not be refused",
               {{"instance", m.instance_id}, {"chat", m.chat_id}});
  }
  const size_t dropped_tasks = e.tasks->close(true);
  size_t stopped = 0;
  for (const auto& control : running) stopped += control->stop() ? 1 : 0;
  for (const auto& p : e.previous) stop_engine_work(p);
  // A stopped turn ends with its child; one that does not within the bound has its children ended
  // (what holds their pipes included), and the stop returns after a second bound whatever is left.
  if (!e.tasks->wait_idle_for(kStopTurnsWait)) {
    log_emit(LogLevel::Warn, kEngineTarget, "remote_im: bridge stop: turns still running; ending their children",
             {{"running", std::to_string(running.size())}});
    for (const auto& control : running) control->end_children();
    if (!e.tasks->wait_idle_for(kStopTurnsWait))
      log_emit(LogLevel::Warn, kEngineTarget, "remote_im: bridge stop: turns still running; not waited for",
               {{"running", std::to_string(running.size())}});
  }
  if (dropped_tasks || stopped || !dropped.empty())
    log_emit(LogLevel::Info, kEngineTarget, "remote_im: bridge stop ended the chat work",
             {{"dropped", std::to_string(dropped.size())},
              {"refused", std::to_string(refused)},
              {"stopped", std::to_string(stopped)}});
}

EngineRelease release_engine_for_restart(const std::shared_ptr<ImEngine>& engine) {
  EngineRelease out;
  size_t running = 0;
  // In admission order, which is each chat's order.
  for (auto& m : engine->turns.release(running).unbegun) out.unbegun.push_back({engine, std::move(m)});
  // What waits in the pool is only the tasks taken out above and the replies, which are still sent.
  (void)engine->tasks->close(true);
  if (!out.unbegun.empty() || running)
    log_emit(LogLevel::Info, kEngineTarget, "remote_im: bridge restart hands the waiting messages to the next run",
             {{"handed_on", std::to_string(out.unbegun.size())}, {"running", std::to_string(running)}});
  for (const auto& p : engine->previous) {
    if (p->tasks->busy()) out.finishing.push_back(p);
  }
  if (engine->tasks->busy()) out.finishing.push_back(engine);
  return out;
}

void follow_engines(const std::shared_ptr<ImEngine>& engine) {
  for (const auto& p : engine->previous) p->tasks->hand_chats_to(*engine->tasks);
}

}  // namespace morvet
