// The bridge start and stop, and the slot of the running bridge.
#include "remote_im/bridge.hpp"

#include <condition_variable>
#include <optional>
#include <thread>

#include "core/logging.hpp"
#include "core/named_thread.hpp"
#include "core/text_util.hpp"
#include "net/runtime.hpp"
#include "remote_im/channels/http_calls.hpp"
#include "remote_im/channels/instance.hpp"
#include "remote_im/channels/run_position.hpp"
#include "remote_im/channels/runner.hpp"
#include "remote_im/channels/senders.hpp"
#include "remote_im/channels/telegram_api.hpp"
#include "remote_im/channels/webhook_receiver.hpp"
#include "remote_im/error_class.hpp"
#include "remote_im/headless_turn.hpp"
#include "remote_im/inbound_route.hpp"
#include "remote_im/outbound.hpp"
#include "remote_im/pump.hpp"
#include "remote_im/taken_notes.hpp"
#include "session_manager/app_services.hpp"
#include "session_manager/manager.hpp"

namespace morvet {

namespace {

constexpr const char* kBridgeTarget = "morvet_gui_lib::remote_im::bridge";
// The longest a stop waits for the pump to finish the in-line command it is in (a reply to a platform
// that does not answer); it is then let go, and ends when the command does.
constexpr std::chrono::seconds kPumpWait{5};

// A thread of the process's registry (which joins it) and whether its body has returned.
struct BridgeThread {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<Done> done = std::make_shared<Done>();

  // `on_failure` gets the text of an exception that left `fn`; the thread then ends like any other.
  // The body and what it holds are gone before it counts as done. A thread that cannot start counts as
  // done at once (with `on_failure` told why).
  template <class Fn, class OnFailure>
  static BridgeThread start(std::string name, Fn fn, OnFailure on_failure) {
    BridgeThread t;
    auto body = std::make_shared<std::optional<Fn>>(std::move(fn));
    auto st = spawn_named_thread(std::move(name), [d = t.done, body, on_failure]() mutable {
      try {
        (**body)();
      } catch (const std::exception& e) {
        on_failure(std::string(e.what()));
      } catch (...) {
        on_failure(std::string("unknown exception"));
      }
      body->reset();
      mark_done(*d);
    });
    if (!st) {
      on_failure(st.error());
      mark_done(*t.done);
    }
    return t;
  }
  static void mark_done(Done& d) {
    std::lock_guard<std::mutex> g(d.mu);
    d.done = true;
    d.cv.notify_all();
  }
  bool finished() const {
    std::lock_guard<std::mutex> g(done->mu);
    return done->done;
  }
  bool wait_until(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock<std::mutex> lk(done->mu);
    return done->cv.wait_until(lk, deadline, [&] { return done->done; });
  }
};

struct BridgeRuntime {
  std::vector<std::string> connector_names;
  std::vector<BridgeThread> connectors;
  std::shared_ptr<ShutdownSignal> shutdown;
  BridgeThread pump;
  std::shared_ptr<InboundQueue> queue;
  InboundSender inbound;
  OutboundContextPtr outbound;
  std::shared_ptr<ImEngine> engine;
  std::chrono::milliseconds grace = kConnectorGrace;
  std::chrono::milliseconds abort_wait{2000};
};

std::mutex g_runtime_mu;
std::unique_ptr<BridgeRuntime> g_runtime;
// The engines of runs a stop ended whose turns had not all ended when it returned (their children past
// the stop's bounds): the next start's chats wait for them as for the turns of the run before a restart
// (under g_runtime_mu).
std::vector<std::shared_ptr<ImEngine>> g_stopped_engines;

// Keeps the engine (and those before it) while work of theirs still runs.
void keep_unfinished(const std::shared_ptr<ImEngine>& engine) {
  std::lock_guard<std::mutex> g(g_runtime_mu);
  std::erase_if(g_stopped_engines, [](const auto& e) { return !e->tasks->busy(); });
  for (const auto& p : engine->previous)
    if (p->tasks->busy()) g_stopped_engines.push_back(p);
  if (engine->tasks->busy()) g_stopped_engines.push_back(engine);
}

// The engines a stop left whose work still runs, taken by the run that starts now.
std::vector<std::shared_ptr<ImEngine>> take_unfinished() {
  std::lock_guard<std::mutex> g(g_runtime_mu);
  std::vector<std::shared_ptr<ImEngine>> out;
  for (auto& e : g_stopped_engines)
    if (e->tasks->busy()) out.push_back(std::move(e));
  g_stopped_engines.clear();
  return out;
}

std::unique_ptr<BridgeRuntime> take_runtime() {
  std::lock_guard<std::mutex> g(g_runtime_mu);
  return std::move(g_runtime);
}

// Waits once, until `abort_wait` has passed, for connectors that ignored the shutdown; each that still
// runs then is left behind with an error line (threads cannot be cancelled): the registry still holds it.
void reap_connectors(std::vector<BridgeThread> connectors, std::vector<std::string> names,
                     std::chrono::milliseconds abort_wait) {
  const auto deadline = std::chrono::steady_clock::now() + abort_wait;
  for (size_t i = 0; i < connectors.size(); ++i) {
    if (connectors[i].wait_until(deadline)) continue;
    log_emit(LogLevel::Error, kBridgeTarget, "remote_im: connector ignored the shutdown signal; left behind",
             {{"instance", names[i]}});
  }
}

// The stop's word to a message that reached a stopped run's queue after the stop closed it (a poll's
// reply still being handed on, a webhook call being answered), unless admission would have passed it
// over anyway; sent on the sender's thread, before the platform is told the message was taken.
void refuse_after_stop(const std::shared_ptr<ImEngine>& engine, const InboundMessage& m) {
  const InboundRoute::Kind kind = route_inbound(*engine, m).kind;
  if (kind == InboundRoute::Kind::Drop || kind == InboundRoute::Kind::NotAllowed) return;
  log_emit(LogLevel::Info, kBridgeTarget, "remote_im: a message that came during the bridge stop was refused",
           {{"instance", m.instance_id}, {"chat", m.chat_id}});
  (void)send_final_reply(*engine, m, stop_refusal(*engine));
}

// Signals every connector and gives them all together the one grace to end; those still running after
// it are waited for by a thread of their own, so that the caller (who holds the bridge lock) is not held
// by them (what they still send goes to the next run, or gets the stop's word). The pump's queue is
// closed so that it drops what waits and ends, and the engine's work is ended.
// Ends a run of the bridge. A stop ends its chat work; a restart (`next`, the next run's queue) lets its
// running turns finish and gives back the engines the next run waits on. `ended` is given the run's engine.
EngineRelease tear_down(std::unique_ptr<BridgeRuntime> rt, const std::shared_ptr<InboundQueue>& next = nullptr,
                        std::shared_ptr<ImEngine>* ended = nullptr) {
  if (!rt) return {};
  const bool restart = next != nullptr;
  if (ended) *ended = rt->engine;
  rt->shutdown->trigger();
  const auto grace_end = std::chrono::steady_clock::now() + rt->grace;
  std::vector<BridgeThread> stuck;
  std::vector<std::string> stuck_names;
  for (size_t i = 0; i < rt->connectors.size(); ++i) {
    BridgeThread& c = rt->connectors[i];
    if (!c.wait_until(grace_end)) {
      stuck.push_back(std::move(c));
      stuck_names.push_back(rt->connector_names[i]);
    }
  }
  // What the connectors still send (the calls a kept webhook receiver still answers, the poll a stop
  // caught mid-batch) goes to the next run's queue at a restart, and gets the stop's word at a stop: a
  // message a connector has taken is never dropped on the way.
  InboundQueue::Onward onward;
  if (restart) {
    onward = [to = next->sender()](InboundMessage m) { return to.send(std::move(m)); };
  } else {
    onward = [engine = rt->engine](InboundMessage m) {
      refuse_after_stop(engine, m);
      return true;
    };
  }
  std::vector<InboundMessage> unread = rt->queue->close_receiver(std::move(onward));
  // The pump ends after the in-line command it may be in (waited for at most `kPumpWait`); then nothing
  // more reaches the engine. A stop refuses out loud the messages it will not run (those queued and
  // those the pump never read), stops its running turns and waits for them, so that nothing of this run
  // remains; a restart lets them answer, hands the messages that never began (and those the pump never
  // read) to the next run, which starts no turn of their chats before the running ones end.
  if (!rt->pump.wait_until(std::chrono::steady_clock::now() + kPumpWait)) {
    log_emit(LogLevel::Warn, kBridgeTarget, "remote_im: the message pump is still in a command; let go", {});
  }
  EngineRelease finishing;
  if (restart) {
    finishing = release_engine_for_restart(rt->engine);
    for (auto& m : unread) finishing.unbegun.push_back({rt->engine, std::move(m)});
  } else {
    // What the pump never read is refused with the rest, unless admission would have passed it over
    // anyway (a group message not meant for the bot, a sender not allowed).
    std::vector<InboundMessage> refused;
    for (auto& m : unread) {
      const InboundRoute::Kind kind = route_inbound(*rt->engine, m).kind;
      if (kind != InboundRoute::Kind::Drop && kind != InboundRoute::Kind::NotAllowed) refused.push_back(std::move(m));
    }
    stop_engine_work(rt->engine, std::move(refused));
    keep_unfinished(rt->engine);
  }
  rt->inbound = InboundSender();
  if (stuck.empty()) return finishing;
  spawn_named_thread("rim-reaper", [stuck = std::make_shared<std::vector<BridgeThread>>(std::move(stuck)),
                                    names = std::move(stuck_names), wait = rt->abort_wait]() mutable {
    reap_connectors(std::move(*stuck), std::move(names), wait);
  });
  return finishing;
}

// A connector that threw: logged and recorded as the instance's status, as a connector's error is.
void connector_failed(const std::string& instance_id, const std::string& kind, const std::string& what) {
  const std::string error = "connector failed: " + what;
  log_emit(LogLevel::Error, kBridgeTarget, "channel connector exited: " + error,
           {{"instance", instance_id}, {"channel", kind}});
  (void)set_instance_status(instance_id, error);
}

void stand_in_connector(ChannelInstanceConfig, std::string, InboundSender, std::shared_ptr<ShutdownSignal> shutdown) {
  while (!shutdown->wait_for(std::chrono::hours(1))) {
  }
}

std::string reload_refusal(const ImEngine& e) {
  return e.text("桥接已重新加载，这个对话的通道不在新的配置中，这条消息没有处理。",
                "The bridge was reloaded without this chat's channel; this message was not taken.");
}

// Refuses, out loud, the messages a reload could hand to no run (sent from the pool of blocking tasks, so
// the bridge lock is not held by the platform).
void refuse_handed_on(std::vector<HandedOnMessage> messages) {
  for (auto& h : messages) {
    log_emit(LogLevel::Warn, kBridgeTarget, "remote_im: a message the reload could not hand on was refused",
             {{"instance", h.message.instance_id}, {"chat", h.message.chat_id}});
    runtime::spawn_blocking(
        [h = std::move(h)] { (void)send_final_reply(*h.from, h.message, reload_refusal(*h.from)); });
  }
}

// The messages a reload took from the run before go to the new engine first, in their order, as if
// they had just arrived (a turn without a second rate check); one its instance no longer takes is refused.
void hand_on(const std::shared_ptr<ImEngine>& engine, std::vector<HandedOnMessage> messages) {
  std::vector<HandedOnMessage> refused;
  for (auto& h : messages) {
    const InboundRoute r = route_inbound(*engine, h.message);
    if (r.kind == InboundRoute::Kind::Drop) {
      refused.push_back(std::move(h));
    } else if (r.kind == InboundRoute::Kind::Turn) {
      admit_turn(engine, h.message, r, true);
    } else if (handled_in_line(r.text)) {
      handle_on_pump(engine, h.message);
    } else {
      handle_off_pump(engine, h.message);
    }
  }
  refuse_handed_on(std::move(refused));
}

// Whether a message is run in line as it arrives (a command, a pick answer): it never has a turn.
bool runs_in_line(std::string_view text) { return handled_in_line(trim_unicode(text)); }

// Of what the process before left, at most this many words go out, within this long: a pile of notes
// must neither hold the bridge nor message every chat it names; the rest is let go with a log line.
constexpr size_t kMaxLeftWords = 512;
constexpr std::chrono::seconds kLeftWordsTime{60};

// The word a stop gives, or none where the app would not speak to the message now: its channel is not
// started, or admission passes it over (its sender not allowed, a group message not for the bot), for a
// running turn as for a waiting message.
std::optional<std::string> left_word(ImEngine& e, InboundMessage& m, bool running) {
  if (!find_engine_instance(e, m.instance_id)) {
    log_emit(LogLevel::Warn, kBridgeTarget,
             "remote_im: a message taken before the app ended is not answered: its channel is not started",
             {{"instance", m.instance_id}, {"chat", m.chat_id}});
    return std::nullopt;
  }
  // Its text is not kept: admission is asked about its chat and sender alone.
  m.text = ".";
  const InboundRoute r = route_inbound(e, m);
  if (r.kind == InboundRoute::Kind::Drop || r.kind == InboundRoute::Kind::NotAllowed) return std::nullopt;
  if (!running) return stop_refusal(e);
  return turn_failure_text(e.reply_language, classify_bridge_error(kTurnStoppedError), kTurnStoppedError);
}

// The words a stop gives, to the messages the process before had taken and not answered when it ended
// (a kill): a running turn's notice that it stopped, a waiting message's refusal; each once, never run.
// Given as one reply task, off the start; each note goes as its word is sent, and those of the messages
// given none go together.
void give_left_words(const std::shared_ptr<ImEngine>& engine, const std::shared_ptr<TakenNotes>& notes,
                     std::vector<TakenNotes::Left> left) {
  std::vector<std::pair<InboundMessage, std::string>> words;
  std::vector<InboundMessage> silent;
  size_t let_go = 0;
  for (auto& l : left) {
    std::optional<std::string> word;
    if (!l.in_line && words.size() < kMaxLeftWords) word = left_word(*engine, l.message, l.running);
    else if (!l.in_line) ++let_go;
    if (word) words.emplace_back(std::move(l.message), std::move(*word));
    else silent.push_back(std::move(l.message));
  }
  left.clear();
  notes->let_go(silent);
  const auto deadline = std::chrono::steady_clock::now() + kLeftWordsTime;
  std::vector<InboundMessage> late;
  for (auto& [m, word] : words) {
    if (engine_closed(*engine) || std::chrono::steady_clock::now() >= deadline) {
      late.push_back(std::move(m));
      continue;
    }
    log_emit(LogLevel::Info, kBridgeTarget, "remote_im: a message taken before the app ended is given the stop's word",
             {{"instance", m.instance_id}, {"chat", m.chat_id}});
    (void)send_final_reply(*engine, m, word);
  }
  let_go += late.size();
  notes->let_go(late);
  if (let_go)
    log_emit(LogLevel::Warn, kBridgeTarget, "remote_im: messages taken before the app ended were let go unanswered",
             {{"messages", std::to_string(let_go)}});
}

void answer_left_messages(const std::shared_ptr<ImEngine>& engine) {
  std::shared_ptr<TakenNotes> notes = taken_notes(runs_in_line);
  auto left = std::make_shared<std::vector<TakenNotes::Left>>(notes->left_by_last_process());
  if (left->empty()) return;
  const TaskQueued q =
      engine->tasks->submit_reply([engine, notes, left] { give_left_words(engine, notes, std::move(*left)); });
  if (q == TaskQueued::Yes) return;
  log_emit(LogLevel::Warn, kBridgeTarget, "remote_im: the words for what the app left before could not be queued",
           {{"messages", std::to_string(left->size())}});
  std::vector<InboundMessage> messages;
  for (auto& l : *left) messages.push_back(std::move(l.message));
  left->clear();
  notes->let_go(messages);
}

OutboundCreds outbound_creds_of(const ChannelInstanceConfig& c) {
  OutboundCreds creds{c.channel, c.options, c.secrets};
  creds.config["_instance_id"] = c.id;
  if (c.options.is_object()) {
    for (const auto& [key, value] : c.options.items()) {
      if (creds.config.count(key) || !value.is_string()) continue;
      std::string v(trim_unicode(value.get_ref<const std::string&>()));
      if (!v.empty()) creds.config[key] = std::move(v);
    }
  }
  return creds;
}

}  // namespace

BridgeStartOptions bridge_start_options_for(const AppServices& app) {
  BridgeStartOptions o;
  o.connector = start_im_channels;
  o.seams.dispatch = dispatch_outbound;
  o.seams.dispatch_typed = dispatch_outbound_typed;
  o.seams.send_menu = send_menu;
  o.seams.telegram_call = [](const OutboundCreds& creds, const std::string& method, const Json& body) -> Status {
    auto token = lookup_bot_token(creds.config);
    if (!token) return fail(token.error());
    auto client = im_http_client();
    if (!client) return fail(client.error());
    auto r = telegram_api_call(**client, *token, method, body);
    if (!r) return fail(r.error());
    return {};
  };
  o.seams.events = app.events;
  o.seams.journal = chat_journal_door(app.sessions);
  std::weak_ptr<SessionManager> sessions = app.sessions;
  o.seams.recycle_agents = [sessions, events = app.events](const std::string& reason) {
    if (auto m = sessions.lock()) m->recycle_all_agents(events, reason);
  };
  return o;
}

void stop_im_bridge(RemoteImState& state, BridgeState& locked, bool disable) {
  // The user's stop: what the platforms queue from now on is dropped by the next start, which goes on
  // from no run's position (the runs this stop lets go carry none either).
  if (disable) forget_run_positions();
  // The webhook ports close first; a call still being answered hands its message to the run, or gets
  // the stop's word.
  end_kept_webhooks();
  tear_down(take_runtime());
  state.set_running(false);
  locked.connected_channels.clear();
  locked.status = "stopped";
  if (disable) {
    locked.config.enabled = false;
    BRIDGE_RESTART_ATTEMPT = 0;
    BRIDGE_NEXT_RETRY_AT = 0;
    persist_bridge_config(locked);
  }
}

void halt_im_bridge_restarts(RemoteImState& state) {
  state.autostart_timer.stop();
  state.watchdog_timer.stop();
}

void shutdown_im_bridge_for_exit(RemoteImState& state) {
  // First the deferred start and the watchdog, outside the lock their passes take, so that neither
  // starts a bridge again.
  halt_im_bridge_restarts(state);
  state.with_bridge([&](BridgeState& locked) {
    stop_im_bridge(state, locked, false);
    freeze_taken_notes();
    const size_t killed = stop_all_agent_turns();
    if (killed)
      log_emit(LogLevel::Info, kBridgeTarget, "remote_im: stopped running remote turns at exit",
               {{"turns", std::to_string(killed)}});
  });
}

RunningBridgeView running_bridge() {
  std::lock_guard<std::mutex> g(g_runtime_mu);
  if (!g_runtime) return {};
  return {g_runtime->queue, g_runtime->engine, g_runtime->shutdown};
}

Status start_im_bridge(RemoteImState& state, BridgeState& b, const BridgeStartOptions& options) {
  b.config.enabled = true;
  b.last_error.reset();
  b.status = "starting";
  persist_bridge_config(b);
  // A restart: the run before ends, its running turns go on to their answers; what its connectors still
  // send waits in this run's queue.
  auto queue = InboundQueue::create(kInboundQueueCapacity, taken_notes(runs_in_line));
  std::shared_ptr<ImEngine> before;
  EngineRelease finishing = tear_down(take_runtime(), queue, &before);
  state.set_running(false);
  b.connected_channels.clear();
  b.status = "starting";
  const bool yolo = b.config.allow_remote_yolo;

  std::vector<ConnectedChannel> connected;
  std::vector<ChannelInstanceConfig> startable;
  // Taken here, not when each connector is built on its own thread: a stop that comes between the two
  // must still take the run's position from it.
  const uint64_t position_era = run_position_era();
  for (const ChannelInstanceDto& inst : load_channels_file().instances) {
    if (!channel_instance_ready(inst)) continue;
    ChannelInstanceConfig c;
    c.id = inst.id;
    c.secrets = load_instance_secrets(c.id);
    if (c.secrets.empty()) continue;
    c.channel = inst.channel;
    c.name = inst.name;
    c.options = inst.options;
    c.acl = inst.acl;
    c.project_scope = inst.projectScope;
    c.position_era = position_era;
    c.keep_receiver = true;
    connected.push_back({c.channel, c.id, c.name});
    startable.push_back(std::move(c));
  }
  if (startable.empty()) {
    const std::string err = "no enabled channel with credentials";
    log_emit(LogLevel::Error, kBridgeTarget, "remote_im: bridge start failed", {{"error", err}});
    b.last_error = err;
    state.set_running(false);
    b.status = "error";
    // No run follows to wait on the turns of the one before: they end as at a stop.
    for (const auto& f : finishing.finishing) {
      stop_engine_work(f);
      keep_unfinished(f);
    }
    // Nothing serves the webhooks any more; what the run before's connectors still send is refused.
    end_kept_webhooks();
    InboundQueue::Onward refuse;
    if (before) {
      refuse = [before](InboundMessage m) {
        refuse_handed_on({HandedOnMessage{before, std::move(m)}});
        return true;
      };
    }
    for (auto& m : queue->close_receiver(std::move(refuse))) finishing.unbegun.push_back({before, std::move(m)});
    refuse_handed_on(std::move(finishing.unbegun));
    return fail(err);
  }

  auto outbound = std::make_shared<OutboundContext>();
  for (const auto& c : startable) (*outbound)[c.id] = outbound_creds_of(c);
  auto bindings = std::make_shared<ScopeBindingStore>(scope_bindings_path());
  auto engine = std::make_shared<ImEngine>(bindings, outbound, options.seams, yolo);
  engine->turn_time_limit = options.turn_time_limit;
  engine->reply_language = options.reply_language;
  engine->previous = std::move(finishing.finishing);
  // A stop before this start may have let turns go whose children still run: their chats wait too.
  for (auto& e : take_unfinished()) engine->previous.push_back(std::move(e));
  for (const auto& c : startable) engine->instances.put(c);
  follow_engines(engine);
  hand_on(engine, std::move(finishing.unbegun));
  answer_left_messages(engine);

  auto rt = std::make_unique<BridgeRuntime>();
  rt->queue = queue;
  rt->inbound = rt->queue->sender();
  rt->shutdown = std::make_shared<ShutdownSignal>();
  rt->outbound = outbound;
  rt->engine = engine;
  rt->grace = options.connector_grace;
  rt->abort_wait = options.connector_abort_wait;
  // A pump that dies is noticed by the watchdog, which rebuilds the bridge.
  rt->pump = BridgeThread::start(
      "rim-pump", [q = rt->queue, engine] { message_pump(q, engine); },
      [](const std::string& what) {
        log_emit(LogLevel::Error, kBridgeTarget, "remote_im: message pump failed", {{"error", what}});
      });
  const ConnectorFn connector = options.connector ? options.connector : ConnectorFn(stand_in_connector);
  for (auto c : startable) {
    c.secrets["_instance_id"] = c.id;
    rt->connector_names.push_back(c.id);
    rt->connectors.push_back(BridgeThread::start(
        "rim-connector",
        [connector, c, kind = c.channel, in = rt->queue->sender(), sd = rt->shutdown]() mutable {
          connector(c, kind, in, sd);
        },
        [id = c.id, kind = c.channel](const std::string& what) { connector_failed(id, kind, what); }));
  }

  // A webhook receiver kept for an instance this run does not start has nobody to serve.
  std::vector<std::string> started_ids;
  for (const auto& c : startable) started_ids.push_back(c.id);
  end_kept_webhooks(&started_ids);
  b.connected_channels = connected;
  state.set_running(true);
  b.status = "listening";
  BRIDGE_RESTART_ATTEMPT = 0;
  BRIDGE_NEXT_RETRY_AT = 0;
  std::unique_ptr<BridgeRuntime> old;
  {
    std::lock_guard<std::mutex> g(g_runtime_mu);
    old = std::move(g_runtime);
    g_runtime = std::move(rt);
  }
  tear_down(std::move(old));
  std::string kinds = "[";
  for (size_t i = 0; i < connected.size(); ++i) kinds += (i ? ", " : "") + connected[i].channel;
  kinds += "]";
  log_emit(LogLevel::Info, kBridgeTarget, "remote_im: in-process bridge started", {{"channels", kinds}});
  return {};
}

uint64_t watchdog_backoff_secs(uint32_t attempt) {
  const uint64_t exp = std::min<uint64_t>(static_cast<uint64_t>(attempt) + 1, 6);
  return std::min<uint64_t>(uint64_t{1} << exp, 60);
}

namespace {

// One tick's work, inside the bridge lock.
void watchdog_pass(RemoteImState& state, BridgeState& b, const BridgeStarter& start, const WatchdogClock& clock) {
  if (!b.config.enabled) return;
  if (state.running()) {
    bool gone;
    {
      std::lock_guard<std::mutex> rg(g_runtime_mu);
      gone = !g_runtime || g_runtime->pump.finished();
    }
    if (gone) {
      log::warn(kBridgeTarget, "remote_im: runtime handle finished while enabled — marking not running");
      // The old connectors are signalled and given their grace before anything restarts, so that a bot
      // that heeds the signal never holds two live connections.
      end_kept_webhooks();
      tear_down(take_runtime());
      state.set_running(false);
      b.connected_channels.clear();
      if (!b.last_error) b.last_error = "bridge connectors exited unexpectedly";
      b.status = "degraded";
    }
  }
  if (state.running() || !any_channel_ready()) return;
  const uint64_t now = clock.unix_now();
  const uint64_t next = BRIDGE_NEXT_RETRY_AT.load();
  if (now < next) {
    log_emit(LogLevel::Debug, kBridgeTarget, "remote_im: backoff wait (no restart this tick)",
             {{"remaining_secs", std::to_string(std::min<uint64_t>(next - now, UINT32_MAX))},
              {"attempt", std::to_string(BRIDGE_RESTART_ATTEMPT.load())}});
    if (b.status != "starting") b.status = "degraded";
    return;
  }
  const uint32_t a = BRIDGE_RESTART_ATTEMPT.fetch_add(1);
  b.status = "starting";
  log_emit(LogLevel::Info, kBridgeTarget, "remote_im: watchdog restart attempt", {{"attempt", std::to_string(a)}});
  Status st = start(state, b);
  if (st) {
    log_emit(LogLevel::Info, kBridgeTarget, "remote_im: watchdog restart ok", {{"attempt", std::to_string(a)}});
    return;
  }
  const uint64_t wait = watchdog_backoff_secs(a);
  const uint64_t after = clock.unix_now();
  BRIDGE_NEXT_RETRY_AT = after > UINT64_MAX - wait ? UINT64_MAX : after + wait;
  log_emit(LogLevel::Warn, kBridgeTarget, "remote_im: watchdog restart failed; scheduled backoff",
           {{"attempt", std::to_string(a)}, {"wait_secs", std::to_string(wait)}, {"error", st.error()}});
  b.status = "degraded";
}

}  // namespace

void watchdog_tick(RemoteImState& state, const BridgeStarter& start, const WatchdogClock& clock) {
  state.with_bridge([&](BridgeState& locked) { watchdog_pass(state, locked, start, clock); });
}

void remote_im_bridge_watchdog(const std::shared_ptr<RemoteImState>& state, BridgeStarter start, WatchdogClock clock) {
  if (!clock.unix_now) {
    clock.unix_now = [] {
      const auto s =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      return s < 0 ? uint64_t{0} : static_cast<uint64_t>(s);
    };
  }
  // The timer is the state's, so its task holds the state weakly.
  std::weak_ptr<RemoteImState> weak = state;
  auto tick = [weak, start = std::move(start), clock = std::move(clock)] {
    if (auto s = weak.lock()) watchdog_tick(*s, start, clock);
  };
  state->watchdog_timer = runtime::every(kWatchdogInterval, kWatchdogFirstDelay, std::move(tick));
}

}  // namespace morvet
