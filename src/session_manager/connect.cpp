// Connecting a session: no-op, promotion, unparking, the reuse of a warm process, the process limit,
// cold spawn (or the mock agent) and fork.
#include "session_manager/connect.hpp"
#include "session_manager/tables.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "acp/client.hpp"
#include "acp/launch.hpp"
#include "acp/mock.hpp"
#include "acp/services.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"
#include "providers/config_tables.hpp"
#include "session_manager/agent_spawn.hpp"
#include "session_manager/connect_agent_home.hpp"
#include "session_manager/connect_context.hpp"
#include "session_manager/connect_landing.hpp"
#include "session_manager/kept_rows.hpp"
#include "session_manager/mock_agent.hpp"
#include "session_manager/optional_text.hpp"
#include "session_manager/process.hpp"
#include "session_manager/process_admission.hpp"
#include "session_manager/process_limit.hpp"
#include "session_manager/process_transit.hpp"
#include "session_manager/spawn_options.hpp"
#include "session_manager/turn_journal.hpp"
#include "session_manager/warm_reuse.hpp"
#include "stores/message_journal.hpp"
#include "stores/session_writes.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {
constexpr const char* kConnectTarget = "morvet_gui_lib::session_manager::connect";

void log_fields(LogLevel level, std::string_view target, std::string message, std::vector<LogField> fields) {
  if (log_enabled(level, target)) log_emit(level, target, std::move(message), std::move(fields));
}

std::string opt_text(const std::optional<std::string>& s) { return s.value_or(""); }

bool history_row(const ChatMessageStored& r) {
  return (r.role == "user" || r.role == "assistant") && !trim_unicode(r.content).empty() && !r.isError;
}

// Read from the journal's end back to its last such row: the connect holds the connect lock here, which every
// other chat's connect waits for, and a long chat read whole would hold them as long.
bool session_has_history(const std::string& session_id) {
  const auto rows = load_last_messages(session_id, 1, history_row);
  return std::any_of(rows.begin(), rows.end(), history_row);
}

// The record of the session asked for, else a new one; the general project is stored as none.
Result<SessionMeta> resolve_connect_record(const std::optional<std::string>& session_id) {
  std::optional<SessionMeta> meta;
  if (session_id) {
    for (auto& r : load_sessions_index()) {
      if (r.id == *session_id) {
        meta = r;
        break;
      }
    }
  }
  // A chat whose delete began meanwhile is not made again under a new id.
  if (!meta && session_id && chat_delete_begun(*session_id)) return fail(fmt::format("chat deleted: {}", *session_id));
  if (!meta) {
    auto created = create_session_record(std::nullopt, std::string("New chat"), false);
    if (!created) return fail(fmt::format("create session: {}", created.error()));
    meta = *created;
  }
  if (meta->projectId && (*meta->projectId == kGeneralProjectId || trim_unicode(*meta->projectId).empty())) {
    meta->projectId.reset();
    (void)patch_session_meta(meta->id, [](SessionMeta& r) { r.projectId.reset(); });
  }
  return *meta;
}

// The folder asked for, else the session's project folder, else the general workspace.
std::string resolve_connect_folder(const SessionMeta& meta, const std::optional<std::string>& project_path) {
  if (!blank(project_path)) return std::string(trim_unicode(*project_path));
  if (auto p = find_project(meta.projectId)) return p->path;
  (void)ensure_general_workspace();
  return path_text(general_workspace_dir());
}
void resolve_connect_prefs(ConnectContext& c) {
  c.prefs = resolve_composer_prefs(c.meta.projectId, c.sid);
  c.policy = parse_permission_policy(c.prefs.permissionPolicy);
  c.agent_model = resolve_agent_model_id(c.prefs.modelId);
  c.resume_id = trimmed_or_none(c.meta.agentSessionId);
  c.fork_pending = c.meta.forkAgentSession && c.resume_id.has_value();
}

std::optional<SessionSnapshot> connect_take_for_fork(SessionCore& m, ConnectContext& c) {
  SessionTables& t = tables(m);
  // The session's processes are taken out and let go in one move.
  return t.tier_moves.with([&](TierMovesState&) -> std::optional<SessionSnapshot> {
    struct Taken {
      std::shared_ptr<AcpClient> client;
      std::string label;
    };
    std::vector<Taken> taken;
    if (auto deferred = t.live.with([&](auto& slot) -> std::optional<SessionSnapshot> {
          if (slot && slot->session_id == c.sid) {
            if (session_is_busy(*slot)) {
              log::warn(kConnectTarget, "connect fork pending but live mid-turn; deferring fork sid={}", c.sid);
              return build_runtime_snapshot(*slot);
            }
            taken.push_back({std::move(slot->client), slot->process_label});
            slot->client.reset();
            slot->process_label.clear();
            slot->needs_prior_context = false;
            slot->last_error.reset();
            if (slot->state != SessionState::Idle) slot->state = SessionState::Disconnected;
          }
          return std::nullopt;
        }))
      return deferred;
    t.background.with([&](auto& background) {
      if (auto it = background.find(c.sid); it != background.end()) {
        taken.push_back({std::move(it->second.client), it->second.process_label});
        hand_kept_rows_to_chat(m, it->second);
        background.erase(it);
      }
    });
    t.parked.with([&](auto& parked) {
      if (auto it = parked.find(c.sid); it != parked.end()) {
        taken.push_back({std::move(it->second.client), it->second.process_label});
        parked.erase(it);
      }
    });
    for (auto& one : taken) release_process(m, std::move(one.client), one.label, c.sid, c.resume_id);
    log_fields(LogLevel::Info, "session", "connect pending fork_agent_session — forced cold spawn",
               {{"session", c.sid}});
    return std::nullopt;
  });
}

std::optional<SessionSnapshot> connect_keep_live(SessionCore& m, const ConnectContext& c) {
  SessionTables& t = tables(m);
  return t.live.with([&](auto& slot) -> std::optional<SessionSnapshot> {
    if (!slot || slot->session_id != c.sid || !slot->client_alive()) return std::nullopt;
    const bool busy = session_is_busy(*slot);
    const bool preserve = session_is_preserved(*slot);
    const bool fit = slot->state == SessionState::Ready && !busy && slot->project_path == std::optional(c.cwd) &&
                     slot->effort && *slot->effort == c.prefs.effort;
    if (!fit && !preserve) return std::nullopt;
    slot->last_activity = Clock::now();
    log::info(kConnectTarget, "acp connect no-op: already live session={} state={} busy={} preserve={}", c.sid,
              session_state_name(slot->state), busy, preserve);
    return build_runtime_snapshot(*slot);
  });
}

std::optional<SessionSnapshot> connect_promote_background(SessionCore& m, const ConnectContext& c) {
  SessionTables& t = tables(m);
  // Looked at in a hold of the tier moves: an entry mid-move to the parked table is seen there, by the
  // unparking next, never missed by both (and the chat given a second entry).
  if (t.tier_moves.with([&](TierMovesState&) {
        return t.background.with([&](auto& background) { return background.count(c.sid) == 0; });
      }))
    return std::nullopt;
  std::optional<SessionSnapshot> snap;
  t.tier_moves.with([&](TierMovesState&) {
    release_live_slot(m, c.app);
    t.background.with([&](auto& background) {
      if (auto it = background.find(c.sid); it != background.end()) {
        t.live.with([&](auto& slot) {
          slot = std::move(it->second);
          background.erase(it);
          snap = build_runtime_snapshot(*slot);
        });
      }
    });
  });
  if (!snap) return std::nullopt;
  emit_session_state(c.app, *snap);
  log::info(kConnectTarget, "acp promoted background session to live sid={}", c.sid);
  return snap;
}

std::optional<SessionSnapshot> connect_unpark(SessionCore& m, const ConnectContext& c) {
  SessionTables& t = tables(m);
  if (t.tier_moves.with(
          [&](TierMovesState&) { return t.parked.with([&](auto& parked) { return parked.count(c.sid) == 0; }); }))
    return std::nullopt;
  release_live_slot(m, c.app);
  SessionSnapshot snap;
  std::shared_ptr<AcpClient> client;
  std::optional<std::string> agent_sid;
  // Into the live slot in the move that takes it out of the parked table; the agent is told the settings
  // after it, as no move waits on the agent.
  const bool unparked = unpark_session(m, c.sid, [&](SessionEntry&& e) {
    e.model_id = c.prefs.modelId;
    e.effort = c.prefs.effort;
    e.mode = c.prefs.mode;
    e.permission_policy = c.policy;
    e.project_path = c.cwd;
    apply_prefs_to_meta(e.meta, c.prefs);
    client = e.client;
    agent_sid = e.meta.agentSessionId;
    t.live.with([&](auto& slot) {
      if (slot) hand_kept_rows_to_chat(m, *slot);
      slot = std::move(e);
      snap = build_runtime_snapshot(*slot);
    });
  });
  if (!unparked) return std::nullopt;
  if (client && agent_sid) {
    const OutsideConnectLock outside_connect_lock(c);
    if (auto st = client->set_model(*agent_sid, c.agent_model); !st) {
      log::warn(kConnectTarget, "acp set_model on unpark soft-fail: {}", st.error());
    }
    if (auto st = client->set_mode(*agent_sid, c.prefs.mode); !st) {
      log::warn(kConnectTarget, "acp set_mode on unpark soft-fail: {}", st.error());
    }
  }
  emit_session_state(c.app, snap);
  log::info(kConnectTarget, "acp unparked warm session={}", c.sid);
  return snap;
}

std::optional<SessionSnapshot> connect_existing_entry(SessionCore& m, ConnectContext& c) {
  if (auto snap = connect_keep_live(m, c)) return snap;
  if (auto snap = connect_promote_background(m, c)) return snap;
  return connect_unpark(m, c);
}

std::vector<ChatMessageStored> clear_live_slot_for(TierMovesState& moves, SessionCore& m, const ConnectContext& c);

std::vector<ChatMessageStored> clear_live_slot_for(SessionCore& m, const ConnectContext& c) {
  return tables(m).tier_moves.with([&](TierMovesState& moves) { return clear_live_slot_for(moves, m, c); });
}

std::vector<ChatMessageStored> clear_live_slot_for(TierMovesState& moves, SessionCore& m, const ConnectContext& c) {
  SessionTables& t = tables(m);
  std::optional<std::string> live_sid;
  t.live.with([&](auto& slot) {
    if (slot) live_sid = slot->session_id;
  });
  if (!live_sid || *live_sid != c.sid) {
    release_live_slot(m, c.app);
    bool alive_other = false;
    t.live.with([&](auto& slot) { alive_other = slot && slot->session_id != c.sid && slot->client_alive(); });
    if (alive_other) demote_live_session(moves, m);
    std::optional<SessionEntry> dead;
    t.live.with([&](auto& slot) {
      if (slot && !slot->client_alive()) {
        hand_kept_rows_to_chat(m, *slot);
        dead = std::move(slot);
        slot.reset();
      }
    });
    if (dead && dead->client)
      release_process(m, std::move(dead->client), dead->process_label, dead->session_id, dead->meta.agentSessionId);
    return {};
  }
  std::optional<SessionEntry> old;
  t.live.with([&](auto& slot) {
    if (slot && slot->session_id == c.sid && !session_is_preserved(*slot)) {
      old = std::move(slot);
      slot.reset();
    }
  });
  if (!old) return {};
  // Answers not yet saved stay with the session across its reconnect.
  std::vector<ChatMessageStored> carried = std::move(old->unsaved_rows);
  if (old->client) release_process(m, std::move(old->client), old->process_label, c.sid, old->meta.agentSessionId);
  return carried;
}

void connect_install_entry(SessionCore& m, ConnectContext& c) {
  SessionTables& t = tables(m);
  std::vector<ChatMessageStored> carried_unsaved = clear_live_slot_for(m, c);
  emit_live_state_in_order(m, c.app);
  c.label = label_of_new_process();
  SessionEntry e = new_session_entry(c.sid, c.label, c.meta);
  e.connect_serial = c.serial;
  e.unsaved_rows = std::move(carried_unsaved);
  {
    const OutsideConnectLock outside_connect_lock(c);
    take_chat_kept_rows(m, e);
  }
  e.backend = backend_name();
  e.project_path = c.cwd;
  e.model_id = c.prefs.modelId;
  e.effort = c.prefs.effort;
  e.mode = c.prefs.mode;
  e.permission_policy = c.policy;
  SessionSnapshot snap = build_runtime_snapshot(e);
  // What the new entry replaces leaves with its process in the same move. The connect lock was let go across
  // the wait for the chat's kept rows: another chat may have come into the slot meanwhile (a send brings its
  // chat back, and begins its turn, before this connect goes on). It leaves for its own tier, as the chat the
  // connect found there did, a turn under way to the background with its process: dropped here, its prompt
  // would never reach its agent.
  t.tier_moves.with([&](TierMovesState& moves) {
    const bool other_chat = t.live.with([&](auto& slot) { return slot && slot->session_id != c.sid; });
    if (other_chat) (void)clear_live_slot_for(moves, m, c);
    std::optional<SessionEntry> old;
    t.live.with([&](auto& slot) {
      if (slot) hand_kept_rows_to_chat(m, *slot);
      old = std::move(slot);
      slot = std::move(e);
    });
    if (old && old->client)
      release_process(m, std::move(old->client), old->process_label, old->session_id, old->meta.agentSessionId);
  });
  emit_session_state(c.app, snap);
}

void resolve_spawn_inputs(SessionCore& m, ConnectContext& c) {
  c.has_history = session_has_history(c.sid);
  c.sandbox = resolve_sandbox_profile(c.settings.sandboxProfile, project_sandbox_profile(c.meta.projectId));
  c.custom_route = custom_provider_model().has_value();
  const bool official_aux =
      c.settings.officialAuxInject && c.custom_route && m.has_official_credentials && m.has_official_credentials();
  c.rules = compose_session_rules_with(c.meta.extraRules, official_aux);
  c.target = ProcessFingerprint{c.policy, c.prefs.effort, c.sandbox, c.custom_route, spawn_signature(c.cwd, c.meta)};
}

std::expected<std::shared_ptr<AcpClient>, SessionSnapshot> connect_spawn(SessionCore& m, const ConnectContext& c) {
  auto cli = resolve_agent_cli_path(c.settings.manualCliPath);
  if (!cli) {
    return std::unexpected(
        finish_connect_entry(m, c, [](SessionEntry& e) { (void)connect_failed(e, cli_not_found_error()); }));
  }
  AgentSpawnOptions opts;
  opts.plugin_dirs = c.meta.pluginDirs;
  opts.model_id = c.agent_model;
  opts.reasoning_effort = c.prefs.effort;
  opts.permission_policy = c.prefs.permissionPolicy;
  opts.mode = c.prefs.mode;
  opts.sandbox_profile = c.sandbox;
  opts.json_schema = trimmed_or_none(c.meta.jsonSchema);
  opts.extra_rules = c.rules;
  opts.system_prompt_override = normalize_system_prompt_override(c.meta.systemPromptOverride);
  opts.max_turns = c.meta.maxAgentTurns;
  opts.no_ask_user = c.meta.noAskUser;
  opts.fork_session = c.fork_pending;
  auto spawned = spawn_agent_with_settings(*cli, c.cwd, opts);
  if (!spawned) {
    const SessionError err = spawned.error();
    log_fields(LogLevel::Warn, "session", "connect spawn_fail",
               {{"session", c.sid}, {"code", std::string(session_error_code_name(err.code))}, {"error", err.message}});
    return std::unexpected(finish_connect_entry(m, c, [&](SessionEntry& e) { (void)connect_failed(e, err); }));
  }
  auto client = spawned->client;
  // The connect's own until it lands in the chat's entry. Held and judged in one move: an act that ended
  // the connect while it spawned (and found no process of it to end) is seen here, and the process ends
  // before any wait on it; one that comes after finds it in transit.
  const bool goes_on = tables(m).tier_moves.with([&](TierMovesState&) {
    hold_started_process(m, client, c.label, true, c.sid);
    if (connect_goes_on(m, c)) return true;
    end_agent_process(m, client);
    leave_transit(m, client);
    return false;
  });
  start_events_task(m.shared_from_this(), c.app, c.label, std::move(spawned->events));
  if (!goes_on) {
    log_fields(LogLevel::Info, "session", "connect ended while it spawned; its process is let go",
               {{"session", c.sid}, {"process", c.label}});
    return std::unexpected(finish_connect_entry(m, c, [](SessionEntry&) {}));
  }
  const char* fork_text = c.fork_pending ? "true" : "false";
  log_fields(LogLevel::Info, "session", "connect spawn_ok",
             {{"session", c.sid}, {"process", c.label}, {"fork_session", fork_text}});
  log_fields(LogLevel::Info, "session", "connect session_open_begin",
             {{"session", c.sid}, {"resume_agent", opt_text(c.resume_id)}, {"fork_session", fork_text}});
  return client;
}

void log_session_opened(const ConnectContext& c, const OpenedAgentSession& opened) {
  if (opened.resumed) {
    log_fields(LogLevel::Info, "session", "connect session_open_ok resumed=true (full context)",
               {{"session", c.sid}, {"agent", opened.agent_session_id}, {"forked", c.fork_pending ? "true" : "false"}});
  } else if (c.has_history) {
    log_fields(LogLevel::Info, "session", "connect session_open_ok resumed=false; will bootstrap journal on first send",
               {{"session", c.sid}, {"agent", opened.agent_session_id}});
  } else {
    log_fields(LogLevel::Info, "session", "connect session_open_ok resumed=false",
               {{"session", c.sid}, {"agent", opened.agent_session_id}});
  }
}

SessionSnapshot connect_open(SessionCore& m, const ConnectContext& c, const std::shared_ptr<AcpClient>& client) {
  auto opened = [&] {
    const OutsideConnectLock outside_connect_lock(c);
    return client->handshake_and_open(c.resume_id, c.fork_pending);
  }();
  if (c.meta.forkAgentSession) (void)set_fork_agent_session(c.sid, false);
  if (!opened) {
    const SessionError err = opened.error();
    log_fields(LogLevel::Warn, "session", "connect session_open_fail",
               {{"session", c.sid}, {"code", std::string(session_error_code_name(err.code))}, {"error", err.message}});
    tables(m).tier_moves.with([&](TierMovesState&) {
      end_agent_process(m, client);
      leave_transit(m, client);
    });
    return finish_connect_entry(m, c, [&](SessionEntry& e) {
      if (e.state == SessionState::Connecting) {
        e.state = SessionState::Disconnected;
        e.last_error = err;
      }
      e.meta.forkAgentSession = false;
    });
  }
  const std::optional<std::string> agent_sid = client->agent_session_id();
  {
    const OutsideConnectLock outside_connect_lock(c);
    Result<std::string> st = agent_sid ? client->set_mode(*agent_sid, c.prefs.mode) : fail("no agent session");
    if (!st) log::warn(kConnectTarget, "acp set_mode after session open soft-fail: {}", st.error());
  }
  log_session_opened(c, *opened);
  SessionMeta saved;
  bool landed = false;
  SessionSnapshot snap = land_connected_process(m, c, client, c.label, [&](SessionEntry& e) {
    landed = true;
    if (e.state == SessionState::Connecting) e.state = SessionState::Ready;
    e.client = client;
    e.process_label = c.label;
    e.meta.agentSessionId = agent_sid ? agent_sid : std::optional<std::string>(opened->agent_session_id);
    e.meta.forkAgentSession = false;
    apply_prefs_to_meta(e.meta, c.prefs);
    e.model_id = c.prefs.modelId;
    e.effort = c.prefs.effort;
    e.mode = c.prefs.mode;
    e.backend = kBackendStdio;
    e.spawn_signature = c.target.spawn_signature;
    e.custom_route = c.custom_route;
    if (!opened->resumed && c.has_history) e.needs_prior_context = true;
    e.last_activity = Clock::now();
    saved = e.meta;
  });
  if (!landed) return snap;
  (void)patch_session_meta(c.sid, [&](SessionMeta& r) {
    r.agentSessionId = saved.agentSessionId;
    r.forkAgentSession = false;
    r.modelId = saved.modelId;
    r.effort = saved.effort;
    r.mode = saved.mode;
    r.permissionPolicy = saved.permissionPolicy;
  });
  return snap;
}

}  // namespace

Result<SessionSnapshot> connect_session(SessionCore& m, const AppHandle& app, std::optional<std::string> project_path,
                                        std::optional<std::string> session_id, std::optional<std::string> connect_mode,
                                        ConnectHold& connect_hold) {
  ConnectContext c;
  c.connect_hold = &connect_hold;
  static std::atomic<uint64_t> serials{0};
  c.serial = ++serials;
  c.app = app;
  c.settings = load_settings();
  c.limit = effective_process_limit(c.settings.maxConcurrentAgents);
  prune_dead_parked_processes(m);

  // A chat asked for by id is counted for its delete from before its record is looked up: a deleted chat's id
  // is refused as a send is, and never opens a new chat in its place.
  std::optional<ChatActs::Act> asked;
  if (session_id) {
    auto begun = m.chat_acts().begin(*session_id);
    if (!begun) return fail(begun.error());
    asked.emplace(std::move(*begun));
  }
  auto meta = resolve_connect_record(session_id);
  if (!meta) return fail(meta.error());
  c.meta = std::move(*meta);
  c.sid = c.meta.id;
  // Counted for the chat's delete, which waits for this connect and for no other chat's.
  auto act = m.chat_acts().begin(c.sid);
  if (!act) return fail(act.error());
  // After any other connect of the chat, which then has landed or ended: this one starts from what it left.
  const ChatActs::ConnectTurn own_turn = m.chat_acts().take_connect_turn(c.sid, connect_hold);
  c.cwd = resolve_connect_folder(c.meta, project_path);
  log_fields(LogLevel::Info, "session", "connect open_start",
             {{"session", c.sid}, {"resume_agent", opt_text(c.meta.agentSessionId)}, {"cwd", c.cwd}});
  resolve_connect_prefs(c);

  if (c.fork_pending) {
    if (auto snap = connect_take_for_fork(m, c)) return *snap;
  } else if (auto snap = connect_existing_entry(m, c)) {
    return *snap;
  }
  connect_install_entry(m, c);
  // The connect's one edit of config.toml: here when no agent is spawned, else with the spawn's switches
  // (a reuse of a running agent makes its own).
  if (mock_agent_chosen(connect_mode)) {
    sync_connect_agent_home(c, false);
    return connect_mock_agent(m, app, connect_mode);
  }

  resolve_spawn_inputs(m, c);
  if (!c.fork_pending) {
    if (auto snap = connect_reuse(m, c)) return *snap;
  }
  // Ended by another act meanwhile: nothing is made room for or spawned.
  if (!connect_goes_on(m, c)) return finish_connect_entry(m, c, [](SessionEntry&) {});
  if (auto snap = admit_agent_process(m, c)) return *snap;
  auto client = connect_spawn(m, c);
  if (!client) return client.error();
  return connect_open(m, c, *client);
}

}  // namespace morvet
