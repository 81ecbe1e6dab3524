// Soft respawn and MCP hot update, disconnect, model and policy changes, and recycling every agent process.
#include "session_manager/control.hpp"
#include "session_manager/tables.hpp"

#include <fmt/format.h>

#include "agent_config/prefs.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "permissions/tool_ledger.hpp"
#include "platform/event_emitter.hpp"
#include "session_manager/agent_calls.hpp"
#include "session_manager/agent_requests.hpp"
#include "session_manager/events_failures.hpp"
#include "session_manager/finish_turn.hpp"
#include "session_manager/kept_rows.hpp"
#include "session_manager/plan_chrome.hpp"
#include "session_manager/process.hpp"
#include "session_manager/process_transit.hpp"
#include "session_manager/resolved_prefs.hpp"
#include "session_manager/session_core.hpp"
#include "session_manager/stream_flush.hpp"
#include "session_manager/turn_journal.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {
constexpr const char* kControlTarget = "morvet_gui_lib::session_manager::control";
// How long a recycle waits for the saves of the turns it ended: a chat's own saves' bound.
constexpr std::chrono::seconds kRecycleSavesWait{30};
SessionSnapshot disconnect_live_session(TierMovesState& moves, SessionCore& m, const AppHandle& app);
}  // namespace

// ---- live reconfiguration ------------------------------------------------------------------------

void soft_respawn_live_sessions(SessionCore& m, const AppHandle& app, const std::string& reason) {
  // A send that has looked at the live process starts its turn first (the respawn then skips the busy
  // session); one that comes after sees the respawn and reconnects.
  std::lock_guard no_send_starting(m.connect_lock());
  // The respawn notice goes out before any snapshot that already shows the session disconnected; the
  // process leaves the slot and goes in one move.
  tables(m).tier_moves.with([&](TierMovesState&) {
    tables(m).emit_order.with([&] {
      std::shared_ptr<AcpClient> client;
      std::string label, sid;
      std::optional<std::string> agent_sid;
      if (!tables(m).live.with([&](auto& slot) {
            if (!slot || !slot->client) return false;
            SessionEntry& e = *slot;
            if (session_is_busy(e)) {
              log::warn(kControlTarget, "soft_respawn skipped: live session mid-turn sid={} state={}", e.session_id,
                        session_state_name(e.state));
              return false;
            }
            client = std::move(e.client);
            e.client.reset();
            e.needs_prior_context = false;
            e.respawned = true;
            if (e.state == SessionState::Connecting || e.state == SessionState::Ready ||
                e.state == SessionState::Streaming || e.state == SessionState::AwaitingPermission)
              e.state = SessionState::Disconnected;
            e.last_error.reset();
            label = std::exchange(e.process_label, std::string());
            sid = e.session_id;
            agent_sid = e.meta.agentSessionId;
            return true;
          }))
        return;
      release_process(m, std::move(client), label, sid, agent_sid);
      emit_event(app, "session://agent_soft_respawn", Json{{"reason", reason}});
      emit_session_state(app, build_session_snapshot(m));
    });
  });
}

void soft_respawn_after_settings(SessionCore& m, const AppHandle& app) {
  soft_respawn_live_sessions(m, app, "settings");
}

void push_mcp_servers_to_sessions(SessionCore& m, const AppHandle& app) {
  auto fallback = [&] {
    bool has_client = false;
    tables(m).live.with([&](auto& slot) { has_client = slot && slot->client; });
    if (!has_client) return;
    log::info(kControlTarget, "extensions: MCP prefs changed — soft-respawn live agent");
    soft_respawn_after_settings(m, app);
  };
  std::optional<std::string> agent_sid, project_path;
  bool busy = false;
  tables(m).live.with([&](auto& slot) {
    if (slot && slot->client_alive()) {
      agent_sid = slot->meta.agentSessionId;
      project_path = slot->project_path;
      busy = session_is_busy(*slot);
    }
  });
  if (!agent_sid || busy || !project_path) return fallback();
  std::optional<std::string> live_sid;
  tables(m).live.with([&](auto& slot) {
    if (slot) live_sid = slot->session_id;
  });
  Json servers = Json::array();
  if (m.mcp_servers_for_project) {
    // Reading the server configuration blocks; this runs on the blocking pool.
    auto built = m.mcp_servers_for_project(*project_path);
    if (built && built->is_array()) servers = *built;
  }
  std::shared_ptr<AcpClient> client;
  tables(m).live.with([&](auto& slot) {
    if (slot) client = slot->client;
  });
  if (!client) return fallback();
  auto reply =
      client->request("_z.od/session/update_mcp_servers", Json{{"sessionId", *agent_sid}, {"mcpServers", servers}},
                      static_cast<uint32_t>(m.timings().mcp_update_timeout.count()));
  if (reply) {
    log::info(kControlTarget, "extensions: MCP prefs changed — hot-swapped mcpServers on live agent sid={}", *agent_sid);
    if (live_sid) emit_event(app, "session://mcp_hot_updated", Json{{"sessionId", *live_sid}});
    return;
  }
  log::warn(kControlTarget, "extensions: MCP hot update failed ({}); falling back to soft-respawn", reply.error());
  fallback();
}

// ---- disconnect, model, policy ---------------------------------------------------------------------

SessionSnapshot disconnect_live_session(SessionCore& m, const AppHandle& app) {
  // Never behind a connect: one of the live chat under way is ended with its process, its wait on the agent
  // failing at once, and it answers the chat's own state.
  return tables(m).tier_moves.with([&](TierMovesState& moves) {
    if (auto connecting = tables(m).live.with([](auto& slot) -> std::optional<std::string> {
          if (slot && slot->state == SessionState::Connecting) return slot->session_id;
          return std::nullopt;
        }))
      (void)end_connects_in_transit(m, *connecting);
    return disconnect_live_session(moves, m, app);
  });
}

namespace {

SessionSnapshot disconnect_live_session(TierMovesState& moves, SessionCore& m, const AppHandle& app) {
  SessionTables& t = tables(m);
  release_live_slot(m, app);
  bool again = false;
  t.live.with([&](auto& slot) { again = slot && slot->client_alive(); });
  if (again) demote_live_session(moves, m);
  std::shared_ptr<AcpClient> orphan;
  std::string label, sid;
  std::optional<std::string> agent_sid;
  bool demote = false;
  {
    std::optional<SessionEntry> dropped;
    t.live.with([&](auto& slot) {
      if (slot) {
        if (slot->client_alive()) {
          log::warn(kControlTarget, "disconnect: forcing background for sid={}", slot->session_id);
          demote = true;
        } else {
          orphan = std::move(slot->client);
          label = slot->process_label;
          sid = slot->session_id;
          agent_sid = slot->meta.agentSessionId;
          hand_kept_rows_to_chat(m, *slot);
          dropped = std::move(slot);
          slot.reset();
        }
      }
    });
  }
  if (demote) demote_live_session(moves, m);
  if (orphan) release_process(m, std::move(orphan), label, sid, agent_sid);
  emit_live_state_in_order(m, app);
  return build_session_snapshot(m);
}

}  // namespace

Status set_live_model(SessionCore& m, const std::string& model_id) {
  SessionTables& t = tables(m);
  const std::string trimmed(trim_unicode(model_id));
  if (trimmed.empty()) return fail("model id empty");
  const std::string agent_model = resolve_agent_model_id(trimmed);
  std::shared_ptr<AcpClient> client;
  std::optional<std::string> agent_sid;
  t.live.with([&](auto& slot) {
    if (slot) {
      slot->model_id = trimmed;
      slot->meta.modelId = trimmed;
      (void)patch_session_meta(slot->session_id, [&](SessionMeta& r) { r.modelId = trimmed; });
      client = slot->client;
      agent_sid = slot->meta.agentSessionId;
    }
  });
  if (!client || !agent_sid) return {};
  return client->set_model(*agent_sid, agent_model);
}

void apply_permission_policy(SessionCore& m, const AppHandle& app, const std::string& policy_text) {
  const PermissionPolicy policy = parse_permission_policy(policy_text);
  const std::string name(permission_policy_name(policy));
  const auto settings = load_settings();
  (void)sync_agent_prefs(settings.sessionDataMode, name);
  bool restart = false;
  tables(m).live.with([&](auto& slot) {
    if (slot) {
      const PermissionPolicy old = slot->permission_policy;
      slot->permission_policy = policy;
      slot->meta.permissionPolicy = name;
      (void)patch_session_meta(slot->session_id, [&](SessionMeta& r) { r.permissionPolicy = name; });
      restart = old != policy && slot->client;
    }
  });
  if (restart) soft_respawn_after_settings(m, app);
}

// ---- the live session's settings and the busy check -----------------------------------------------

// ---- recycling every agent -------------------------------------------------------------------------

void recycle_all_agents(SessionCore& m, const AppHandle& app, const std::string& reason) {
  SessionTables& t = tables(m);
  std::vector<Json> pending;
  t.live.with([&](auto& slot) {
    if (slot) {
      if (auto p = pending_rpc_ids_payload(*slot)) pending.push_back(*p);
    }
  });
  t.background.with([&](auto& background) {
    for (const auto& [k, e] : background) {
      if (auto p = pending_rpc_ids_payload(e)) pending.push_back(*p);
    }
  });
  std::vector<std::shared_ptr<AcpClient>> kill_list;
  std::map<std::string, SessionEntry> bg;
  std::optional<SessionEntry> live_turn;
  bool live_shell = false;
  size_t bg_count = 0, parked_count = 0;
  int prewarm_count = 0;
  // Every tier emptied and its processes ended in one move, with those acts hold in transit (a connect
  // under way, a pre-warm, a deleted chat's agent): no agent of the old route is left. Between two connects'
  // steps, so that a connect after it starts its agent on the new route.
  // The agents' ends are awaited once the connects may step again.
  const EndsAfterRelease ends;
  ConnectHold no_connect_step(m.connect_lock());
  t.tier_moves.with([&](TierMovesState& moves) {
    for (const auto& p : moves.transit) {
      if (p.client && p.client->alive()) kill_list.push_back(p.client);
    }
    t.live.with([&](auto& slot) {
      if (slot) {
        live_shell = true;
        SessionEntry& e = *slot;
        // Its last batched text goes out before the shell is left, as at any turn's end; what the turn
        // streamed is saved after the move, in the chat's order.
        emit_session_stream(e, app);
        live_turn = take_turn_for_save_after_move(m, e);
        e.permission_request_id.reset();
        e.plan_request_id.reset();
        e.ask_user_request_id.reset();
        e.pending_permission_request.reset();
        e.pending_permission_tool.reset();
        e.pending_permission_scope_key.reset();
        e.retry_attempt = 0;
        e.provider_failure_reported = false;
        if (e.client) kill_list.push_back(std::move(e.client));
        e.client.reset();
        if (e.state != SessionState::Idle && e.state != SessionState::Disconnected)
          e.state = SessionState::Disconnected;
        e.last_error.reset();
        e.process_label.clear();
        if (e.meta.agentSessionId) {
          e.meta.agentSessionId.reset();
          (void)patch_session_meta(e.session_id, [](SessionMeta& r) { r.agentSessionId.reset(); });
        }
        e.needs_prior_context = false;
      }
    });
    t.background.with([&](auto& background) { bg.swap(background); });
    for (auto& [k, e] : bg) {
      if (e.client) kill_list.push_back(std::move(e.client));
      // Saved after the move; the chat's next entry waits for those saves.
      hold_chat_rows_for_saves(m, e.session_id);
    }
    bg_count = bg.size();
    std::map<std::string, ParkedProcess> pk;
    t.parked.with([&](auto& parked) { pk.swap(parked); });
    for (auto& [k, p] : pk) kill_list.push_back(std::move(p.client));
    parked_count = pk.size();
    pk.clear();
    {
      PrewarmSlot old;
      t.prewarm.with([&](PrewarmSlot& slot) {
        old = std::move(slot);
        slot = PrewarmSlot{};
      });
      if (old.kind == PrewarmSlot::Kind::Ready && old.ready) {
        kill_list.push_back(std::move(old.ready->client));
        prewarm_count = 1;
      }
    }
    for (const auto& c : kill_list) {
      end_agent_process(m, c);
    }
  });
  no_connect_step.unlock();
  // What the turns streamed is saved once no move waits on the disk, each in its chat's order.
  // Handed to the chats' writers, so one chat's slow disk holds no other chat's save, and waited for with no lock
  // held, within the bound of a chat's own saves: the recycle answers once the turns it ended are saved.
  std::vector<std::shared_ptr<JournalTicket>> saves;
  if (live_turn) saves.push_back(save_turn_after_move(m, std::move(*live_turn)));
  for (auto& [k, e] : bg) saves.push_back(save_turn_after_move(m, std::move(e)));
  bg.clear();
  const Instant saves_by = Clock::now() + kRecycleSavesWait;
  for (const auto& save : saves)
    if (save && !save->wait_until(saves_by))
      log::warn(kControlTarget, "recycle: a turn's save still runs after {} s; it goes on in its chat's writer",
                kRecycleSavesWait.count());
  // With their agents gone the prompts end at once: the turns this recycle ended have settled before it
  // is reported.
  m.wait_for_turn_tasks("recycle");
  const size_t killed = kill_list.size();
  log::info(kControlTarget, "recycle_all_agents reason={} killed={} (live_shell={} bg={} parked={} prewarm={}) pending_invalidated={}",
            reason, killed, live_shell, bg_count, parked_count, prewarm_count, pending.size());
  kill_list.clear();
  if (!pending.empty()) {
    for (const auto& p : pending) clear_plan_chrome_flags(p.value("sessionId", std::string()));
    emit_event(app, "session://permissions_invalidated", Json{{"reason", reason}, {"sessions", pending}});
  }
  emit_event(app, "session://agents_recycled",
             Json{{"background", bg_count}, {"killed", killed}, {"parked", parked_count},
                  {"prewarm", prewarm_count}, {"reason", reason}});
  emit_live_state_in_order(m, app);
}

}  // namespace morvet
