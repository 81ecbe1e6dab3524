// Process tiers: demotion, parking, unparking, promptable sessions, freeing processes under the limit,
// and process descriptions.
#include "session_manager/process.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "core/logging.hpp"
#include "core/named_thread.hpp"
#include "platform/event_emitter.hpp"
#include "session_manager/agent_calls.hpp"
#include "session_manager/kept_rows.hpp"
#include "session_manager/process_limit.hpp"
#include "session_manager/process_transit.hpp"
#include "session_manager/session_core.hpp"
#include "session_manager/tables.hpp"

namespace morvet {

namespace {
constexpr const char* kProcessTarget = "morvet_gui_lib::session_manager::process";

void park_background_session(TierMovesState& moves, SessionCore& m, const std::string& session_id);
SessionEntry entry_from_parked(ParkedProcess&& parked, SessionEntry& kept);

// Parks the record, in a move: a record of the chat already parked (with another process) is not dropped
// with its process running, but let go.
void park_record(SessionCore& m, ParkedProcess p) {
  std::optional<ParkedProcess> replaced;
  tables(m).parked.with([&](auto& parked) {
    auto it = parked.find(p.session_id);
    if (it != parked.end() && it->second.client != p.client) replaced = std::move(it->second);
    const std::string sid = p.session_id;
    parked.insert_or_assign(sid, std::move(p));
  });
  if (replaced && replaced->client)
    release_process(m, std::move(replaced->client), replaced->process_label, replaced->session_id,
                    replaced->meta.agentSessionId);
}

void detach_task_process(std::function<void()> fn) { spawn_named_thread("session-task", std::move(fn)); }

ParkedProcess parked_from_entry(const SessionEntry& e, std::shared_ptr<AcpClient> client) {
  ParkedProcess p;
  p.process_label = e.process_label;
  p.session_id = e.session_id;
  p.meta = e.meta;
  p.sandbox_profile = client ? client->sandbox_profile() : std::nullopt;
  p.client = std::move(client);
  p.model_id = e.model_id;
  p.effort = e.effort;
  p.mode = e.mode;
  p.project_path = e.project_path;
  p.backend = e.backend;
  p.spawn_signature = e.spawn_signature;
  p.custom_route = e.custom_route;
  p.last_activity = e.last_activity;
  p.needs_prior_context = e.needs_prior_context;
  p.stopped_prompt = e.stopped_prompt;
  p.permission_policy = e.permission_policy;
  return p;
}

// What a live or background entry and a parked record describe alike: the agent, its settings and its
// process.
template <class Holder>
SortedJson describe_agent_fields(const Holder& h) {
  SortedJson j;
  j["backend"] = h.backend;
  j["modelId"] = json_or_null<SortedJson>(h.model_id);
  j["effort"] = json_or_null<SortedJson>(h.effort);
  j["mode"] = json_or_null<SortedJson>(h.mode);
  j["permissionPolicy"] = permission_policy_name(h.permission_policy);
  j["projectPath"] = json_or_null<SortedJson>(h.project_path);
  j["agentSessionId"] = json_or_null<SortedJson>(h.meta.agentSessionId);
  j["processId"] = h.process_label;
  j["agentAlive"] = h.client && h.client->alive();
  j["cwd"] = h.client ? SortedJson(h.client->cwd()) : SortedJson(nullptr);
  j["needsHistoryBootstrap"] = h.needs_prior_context;
  return j;
}

// One entry's description; the parked records have their own (describe_session_process).
Json describe_session_entry(const SessionEntry& e, std::string_view slot) {
  SortedJson j = describe_agent_fields(e);
  j["slot"] = slot;
  j["state"] = session_state_name(e.state);
  j["streamingMessageId"] = json_or_null<SortedJson>(e.turn.streaming_message_id);
  j["toolsThisTurn"] = e.turn.tool_call_events;
  j["openToolCount"] = e.turn.open_tool_ids.size();
  j["promptInFlight"] = e.turn.prompt_in_flight;
  if (e.last_error) {
    j["lastError"] = {{"code", session_error_code_name(e.last_error->code)}, {"message", e.last_error->message}};
  } else {
    j["lastError"] = nullptr;
  }
  return Json::parse(j.dump());
}

}  // namespace

void release_process(SessionCore& m, std::shared_ptr<AcpClient> client, const std::string& process_label,
                     const std::string& session_id, const std::optional<std::string>& agent_session_id) {
  if (!client) return;
  // Whether another record keeps the process is judged, and the process ended, in one move: a record that
  // joins meanwhile either sees it ended or keeps it.
  tables(m).tier_moves.with([&](TierMovesState&) {
    if (m.process_in_use(process_label, session_id)) {
      log::info(kProcessTarget, "process={} kept for its other sessions; released session={}", process_label,
                session_id);
      if (agent_session_id && !agent_session_id->empty()) evict_sessions_later(m, client, {*agent_session_id});
      return;
    }
    end_agent_process(m, client);
  });
}

void evict_sessions_later(SessionCore& m, std::shared_ptr<AcpClient> client, std::vector<std::string> ids) {
  if (!client || ids.empty()) return;
  detach_task_process([self = m.shared_from_this(), client = std::move(client), ids = std::move(ids)] {
    evict_sessions(*self, client, ids);
  });
}

void free_parked_group(SessionCore& m, std::vector<ParkedProcess>& members) {
  if (members.empty()) return;
  const std::string label = members.front().process_label;
  tables(m).tier_moves.with([&](TierMovesState&) {
    // The group was taken out of the parked map, so any record still found belongs to another session.
    if (m.process_in_use(label, "")) {
      std::vector<std::string> ids;
      for (const auto& p : members) {
        if (p.meta.agentSessionId && !p.meta.agentSessionId->empty()) ids.push_back(*p.meta.agentSessionId);
      }
      log::info(kProcessTarget, "process={} kept for its other sessions; released {} parked", label, members.size());
      evict_sessions_later(m, members.front().client, std::move(ids));
      return;
    }
    end_agent_process(m, members.front().client);
  });
}

void demote_live_session(SessionCore& m) {
  tables(m).tier_moves.with([&](TierMovesState& moves) { demote_live_session(moves, m); });
}

// The demotion, with the tier moves held: what leaves the slot is in its next tier, or ended, before they
// are let go.
void demote_live_session(TierMovesState&, SessionCore& m) {
  SessionTables& t = tables(m);
  // What leaves the slot is taken under its lock and placed in its next tier after it; an entry in a turn
  // goes to the background table under both locks, so that no look over the two (a delete's) misses it.
  std::optional<ParkedProcess> submitted;
  std::shared_ptr<AcpClient> client;
  std::string sid, label;
  std::optional<std::string> agent_sid;
  // A process still held by an entry that leaves for no tier (one left idle or disconnected by another act
  // while its agent runs): let go in this move as any other.
  std::optional<SessionEntry> left;
  // The chat of an entry whose connect is under way with its process still in transit: that connect is
  // ended with it, as its entry is gone.
  std::optional<std::string> connect_left;
  const bool detached = t.background.with([&](auto& background) {
    return t.live.with([&](auto& slot) {
      if (!slot) return false;
      // An entry that leaves for no tier (or for the parked table, which keeps processes, not rows) leaves
      // the rows it could not save with its chat.
      const auto drop = [&] {
        if (slot->state == SessionState::Connecting) connect_left = slot->session_id;
        hand_kept_rows_to_chat(m, *slot);
        if (slot->client_alive()) left = std::move(slot);
        slot.reset();
      };
      if (!slot->client_alive()) {
        drop();
        return false;
      }
      // A connect under way is ended with the entry it made: its process goes with it (when no other
      // chat's record keeps it), so that its wait on the agent ends now rather than at its timeout.
      if (slot->state == SessionState::Connecting && !slot->turn.prompt_in_flight) {
        connect_left = slot->session_id;
        drop();
        return false;
      }
      if (session_is_busy(*slot)) {
        log::info(kProcessTarget, "acp demote busy session to background sid={} state={} open_tools={}",
                  slot->session_id, session_state_name(slot->state), slot->turn.open_tool_ids.size());
        const std::string busy_sid = slot->session_id;
        background.insert_or_assign(busy_sid, std::move(*slot));
        slot.reset();
        return false;
      }
      if (slot->state == SessionState::Idle || slot->state == SessionState::Disconnected) {
        drop();
        return false;
      }
      if (slot->state != SessionState::Ready) {
        drop();
        return false;
      }
      std::shared_ptr<AcpClient> taken = std::move(slot->client);
      if (!taken || !taken->alive()) {
        drop();
        return false;
      }
      if (slot->submitted) {
        submitted = parked_from_entry(*slot, std::move(taken));
        drop();
        return false;
      }
      client = std::move(taken);
      sid = slot->session_id;
      label = slot->process_label;
      agent_sid = slot->meta.agentSessionId;
      drop();
      return true;
    });
  });
  if (left)
    release_process(m, std::move(left->client), left->process_label, left->session_id, left->meta.agentSessionId);
  if (connect_left) (void)end_connects_in_transit(m, *connect_left);
  if (submitted) {
    ParkedProcess p = std::move(*submitted);
    park_record(m, std::move(p));
    return;
  }
  if (!detached) return;
  bool shared = false;
  t.parked.with([&](auto& parked) {
    for (const auto& [k, p] : parked) shared = shared || (p.process_label == label && p.session_id != sid);
  });
  if (!shared) {
    t.background.with([&](auto& background) {
      for (const auto& [k, b] : background) shared = shared || (b.process_label == label && b.session_id != sid);
    });
  }
  if (shared) {
    log::info(kProcessTarget, "acp detach unsubmitted session={} process={} (viewed only; shared process kept)", sid,
              label);
    if (agent_sid) evict_sessions_later(m, client, {*agent_sid});
    return;
  }
  log::info(kProcessTarget, "acp detach unsubmitted session={} process={} (viewed only; closed)", sid, label);
  // Ended inside the move: a process out of every tier is never counted while it runs.
  end_agent_process(m, client);
}

void park_background_session(SessionCore& m, const std::string& session_id) {
  tables(m).tier_moves.with([&](TierMovesState& moves) { park_background_session(moves, m, session_id); });
}

namespace {

void park_background_session(TierMovesState&, SessionCore& m, const std::string& session_id) {
  SessionTables& t = tables(m);
  std::optional<SessionEntry> taken;
  t.background.with([&](auto& background) {
    auto it = background.find(session_id);
    if (it == background.end()) return;
    const SessionEntry& e = it->second;
    if (e.state != SessionState::Ready || session_is_busy(e) || !e.client_alive()) return;
    taken = std::move(it->second);
    background.erase(it);
  });
  if (!taken) return;
  hand_kept_rows_to_chat(m, *taken);
  std::shared_ptr<AcpClient> client = std::move(taken->client);
  ParkedProcess p = parked_from_entry(*taken, std::move(client));
  park_record(m, std::move(p));
  log::info(kProcessTarget, "acp background session ready → parked sid={}", session_id);
}

}  // namespace

bool unpark_session(SessionCore& m, const std::string& session_id, const std::function<void(SessionEntry&&)>& place) {
  SessionTables& t = tables(m);
  // Looked at in a hold of the tier moves, so a record mid-move (the idle pass takes the table out and puts
  // back what it keeps) is not missed.
  if (t.tier_moves.with(
          [&](TierMovesState&) { return t.parked.with([&](auto& parked) { return parked.count(session_id) == 0; }); }))
    return false;
  // The rows the chat keeps are taken first, as the wait for them (a save of them under way) holds no tier;
  // the connect lock keeps any other entry of the chat from being made meanwhile.
  SessionEntry kept;
  kept.session_id = session_id;
  take_chat_kept_rows(m, kept);
  const bool placed = t.tier_moves.with([&](TierMovesState&) {
    std::optional<ParkedProcess> p;
    t.parked.with([&](auto& parked) {
      auto it = parked.find(session_id);
      if (it == parked.end()) return;
      p = std::move(it->second);
      parked.erase(it);
    });
    if (!p) return false;
    if (!p->client || !p->client->alive()) return false;
    place(entry_from_parked(std::move(*p), kept));
    return true;
  });
  if (!placed) hand_kept_rows_to_chat(m, kept);
  return placed;
}

namespace {

SessionEntry entry_from_parked(ParkedProcess&& parked, SessionEntry& kept) {
  std::optional<ParkedProcess> p(std::move(parked));
  SessionEntry e = new_session_entry(p->session_id, p->process_label, std::move(p->meta));
  e.backend = p->backend;
  e.model_id = p->model_id;
  e.effort = p->effort;
  e.mode = p->mode;
  e.project_path = p->project_path;
  e.client = std::move(p->client);
  e.needs_prior_context = p->needs_prior_context;
  e.stopped_prompt = std::move(p->stopped_prompt);
  e.permission_policy = p->permission_policy;
  e.spawn_signature = p->spawn_signature;
  e.custom_route = p->custom_route;
  e.state = SessionState::Ready;
  e.unsaved_rows = std::move(kept.unsaved_rows);
  e.pending_save_error = std::exchange(kept.pending_save_error, std::nullopt);
  kept.unsaved_rows.clear();
  return e;
}

}  // namespace

void release_live_slot(SessionCore& m, const AppHandle& app) {
  SessionTables& t = tables(m);
  std::optional<SessionSnapshot> snap;
  bool busy = false;
  // The snapshot is of the entry the demotion moves.
  t.tier_moves.with([&](TierMovesState& moves) {
    t.live.with([&](auto& slot) {
      if (slot) {
        busy = session_is_busy(*slot);
        snap = build_runtime_snapshot(*slot);
        if (busy && snap->state == SessionState::Ready) snap->state = SessionState::Streaming;
      }
    });
    demote_live_session(moves, m);
  });
  if (!snap) return;
  if (busy) {
    emit_session_runtime(app, *snap);
  } else if (snap->state == SessionState::Ready) {
    snap->streaming_message_id.reset();
    emit_session_runtime(app, *snap);
  }
}

void park_idle_background_sessions(SessionCore& m) {
  SessionTables& t = tables(m);
  std::vector<std::string> ids;
  t.background.with([&](auto& background) {
    for (const auto& [k, v] : background) ids.push_back(k);
  });
  for (const auto& id : ids) park_background_session(m, id);
}

void prune_dead_parked_processes(SessionCore& m) {
  SessionTables& t = tables(m);
  std::vector<ParkedProcess> dropped;  // released outside the lock
  t.tier_moves.with([&](TierMovesState&) {
    t.parked.with([&](auto& parked) {
      for (auto it = parked.begin(); it != parked.end();) {
        if (!it->second.client || !it->second.client->alive()) {
          dropped.push_back(std::move(it->second));
          it = parked.erase(it);
        } else {
          ++it;
        }
      }
    });
  });
}

void prune_dead_background_sessions(SessionCore& m) {
  SessionTables& t = tables(m);
  t.tier_moves.with([&](TierMovesState&) {
    t.background.with([&](auto& background) {
      for (auto it = background.begin(); it != background.end();) {
        if (it->second.client_alive()) {
          ++it;
          continue;
        }
        hand_kept_rows_to_chat(m, it->second);
        it = background.erase(it);
      }
    });
  });
}

Status ensure_promptable(SessionCore& m, const AppHandle& app, const std::string& session_id) {
  SessionTables& t = tables(m);
  auto live_holds_alive = [&](bool* other_busy_alive) {
    return t.live.with([&](auto& slot) {
      if (!slot) return false;
      // The mock agent answers in-process: a live mock session has no agent process to check.
      if (slot->session_id == session_id) return slot->client_alive() || runs_mock_agent(slot->backend);
      if (other_busy_alive) *other_busy_alive = slot->client_alive() && session_is_busy(*slot);
      return false;
    });
  };
  // Where the chat is, looked at in holds of the tier moves: a record mid-move is never missed.
  const auto seen = [&](const auto& look) { return t.tier_moves.with([&](TierMovesState&) { return look(); }); };
  bool other_busy = false;
  if (live_holds_alive(&other_busy)) return {};
  if (seen([&] {
        return t.background.with([&](auto& background) {
          auto it = background.find(session_id);
          return it != background.end() && it->second.client_alive();
        });
      })) {
    log::info(kProcessTarget, "acp promptable: background in-place sid={} (no live demote)", session_id);
    return {};
  }
  auto parked_holds = [&] {
    return seen([&] { return t.parked.with([&](auto& parked) { return parked.count(session_id) > 0; }); });
  };
  bool in_parked = parked_holds();
  if (other_busy && in_parked) {
    SessionSnapshot snap;
    if (unpark_session(m, session_id, [&](SessionEntry&& e) {
          snap = build_runtime_snapshot(e);
          t.background.with([&](auto& background) { background.insert_or_assign(session_id, std::move(e)); });
        })) {
      log::info(kProcessTarget, "acp promptable: parked → background sid={} (live busy preserved)", session_id);
      emit_session_runtime(app, snap);
      return {};
    }
  }
  if (live_holds_alive(nullptr)) return {};
  const bool in_background =
      seen([&] { return t.background.with([&](auto& background) { return background.count(session_id) > 0; }); });
  in_parked = parked_holds();
  auto no_process = [&] {
    return fail(fmt::format("CONNECT_FAILED: chat {} has no live agent process — reconnect and retry", session_id));
  };
  if (!in_background && !in_parked) return no_process();
  const bool moved = t.tier_moves.with([&](TierMovesState& moves) {
    release_live_slot(m, app);
    bool again = false;
    t.live.with([&](auto& slot) { again = slot && slot->client_alive(); });
    if (again) demote_live_session(moves, m);
    std::optional<SessionEntry> leftover;
    t.live.with([&](auto& slot) {
      if (slot) hand_kept_rows_to_chat(m, *slot);
      leftover = std::move(slot);
      slot.reset();
    });
    if (leftover && leftover->client)
      release_process(m, std::move(leftover->client), leftover->process_label, leftover->session_id,
                      leftover->meta.agentSessionId);
    return t.background.with([&](auto& background) {
      auto it = background.find(session_id);
      if (it == background.end()) return false;
      t.live.with([&](auto& slot) {
        slot = std::move(it->second);
        background.erase(it);
      });
      return true;
    });
  });
  if (moved) {
    log::info(kProcessTarget, "acp focus: background → live sid={}", session_id);
    emit_live_state_in_order(m, app);
    return {};
  }
  if (unpark_session(m, session_id, [&](SessionEntry&& e) { t.live.with([&](auto& slot) { slot = std::move(e); }); })) {
    log::info(kProcessTarget, "acp focus: parked → live sid={}", session_id);
    emit_live_state_in_order(m, app);
    return {};
  }
  return no_process();
}

ParkedGroups take_parked_groups(std::map<std::string, ParkedProcess>& parked) {
  ParkedGroups groups;
  for (auto& [sid, p] : parked) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](auto& gr) { return gr.first == p.process_label; });
    if (it == groups.end()) groups.push_back({p.process_label, {}}), it = std::prev(groups.end());
    it->second.push_back(std::move(p));
  }
  parked.clear();
  return groups;
}

void repark_group(std::map<std::string, ParkedProcess>& parked, std::vector<ParkedProcess>& members) {
  for (auto& p : members) {
    std::string sid = p.session_id;
    parked.insert_or_assign(sid, std::move(p));
  }
}

void recycle_for_process_limit(SessionCore& m, const AppHandle& app, uint32_t count) {
  SessionTables& t = tables(m);
  for (uint32_t pass = 0; pass < count; ++pass) {
    std::vector<ParkedProcess> victims;
    std::string label;
    // Taken out and freed in one move.
    const bool any = t.tier_moves.with([&](TierMovesState&) {
      const bool taken = t.parked.with([&](auto& parked) {
        if (parked.empty()) return false;
        ParkedGroups groups = take_parked_groups(parked);
        size_t victim = 0;
        auto age = [](const std::vector<ParkedProcess>& v) {
          Instant a = v.front().last_activity;
          for (const auto& p : v) a = std::min(a, p.last_activity);
          return a;
        };
        for (size_t i = 1; i < groups.size(); ++i) {
          if (age(groups[i].second) < age(groups[victim].second)) victim = i;
        }
        for (size_t i = 0; i < groups.size(); ++i) {
          if (i != victim) repark_group(parked, groups[i].second);
        }
        label = groups[victim].first;
        victims = std::move(groups[victim].second);
        return true;
      });
      if (!taken) return false;
      log::info(kProcessTarget, "process limit: recycling process={} sessions={}", label, victims.size());
      free_parked_group(m, victims);
      return true;
    });
    if (!any) return;
    for (const auto& p : victims) emit_idle_recycled(app, p.session_id, "capacity");
  }
}

void evict_sessions(SessionCore& m, const std::shared_ptr<AcpClient>& client,
                    const std::vector<std::string>& agent_session_ids) {
  auto live = live_client(client);
  Result<Json> reply =
      live ? live->get().request("_z.od/internal/evict_sessions", Json{{"sessionIds", agent_session_ids}},
                                 static_cast<uint32_t>(m.timings().evict_timeout.count()))
           : Result<Json>(fail(live.error()));
  if (!reply) log::debug(kProcessTarget, "evict session failed (soft): {}", reply.error());
}

std::optional<Json> describe_session_process(SessionCore& m, const std::string& session_id) {
  SessionTables& t = tables(m);
  if (auto d = t.live.with([&](auto& slot) -> std::optional<Json> {
        if (slot && slot->session_id == session_id) return describe_session_entry(*slot, "live");
        return std::nullopt;
      }))
    return d;
  if (auto d = t.background.with([&](auto& background) -> std::optional<Json> {
        auto it = background.find(session_id);
        if (it != background.end()) return describe_session_entry(it->second, "background");
        return std::nullopt;
      }))
    return d;
  return t.parked.with([&](auto& parked) -> std::optional<Json> {
    auto it = parked.find(session_id);
    if (it == parked.end()) return std::nullopt;
    const ParkedProcess& p = it->second;
    SortedJson j = describe_agent_fields(p);
    j["slot"] = "parked";
    j["state"] = "Ready";
    j["streamingMessageId"] = nullptr;
    j["toolsThisTurn"] = 0;
    j["openToolCount"] = 0;
    j["promptInFlight"] = false;
    j["lastError"] = nullptr;
    return Json::parse(j.dump());
  });
}

}  // namespace morvet
