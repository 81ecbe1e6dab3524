// A connect's reuse of a running agent process: the pre-warmed one, else a parked or background one that fits.
#include "session_manager/warm_reuse.hpp"
#include "session_manager/tables.hpp"

#include <fmt/format.h>

#include <set>
#include <thread>
#include <vector>

#include "core/logging.hpp"
#include "core/named_thread.hpp"
#include "session_manager/connect_agent_home.hpp"
#include "session_manager/connect_landing.hpp"
#include "session_manager/prewarm.hpp"
#include "session_manager/process.hpp"
#include "session_manager/process_admission.hpp"
#include "session_manager/process_transit.hpp"
#include "session_manager/turn_journal.hpp"
#include "stores/session_writes.hpp"

namespace morvet {

namespace {

std::string join_texts(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(separator) : std::string()) + parts[i];
  return out;
}

// A pre-warmed process the limit kept out of the tiers goes back to the pool, which the limit does not
// count; when the pool was filled meanwhile, it is let go. Part of the move that took it out.
void return_to_pool(SessionCore& m, PrewarmedProcess p) {
  std::shared_ptr<AcpClient> spare;
  tables(m).prewarm.with([&](PrewarmSlot& slot) {
    if (slot.kind == PrewarmSlot::Kind::Empty) {
      slot = PrewarmSlot{PrewarmSlot::Kind::Ready, {}, std::move(p)};
    } else {
      spare = std::move(p.client);
    }
  });
  end_agent_process(m, spare);
}

// Takes the pre-warmed process when it fits, once the limit has made room for it in the tiers: adopted,
// it counts like a spawned one. The refusal's snapshot when no room could be made.
std::optional<SessionSnapshot> take_prewarmed_process(SessionCore& m, ConnectContext& c) {
  SessionTables& t = tables(m);
  const Instant deadline = Clock::now() + m.timings().prewarm_wait;
  while (true) {
    bool spawning = false, found = false, ends_first = false, ended = false;
    std::optional<SessionSnapshot> refused;
    // Taken out of the pool, judged and admitted (or put back, or ended) in one move; adopted, it is in
    // the connect's transit until it lands in the chat's entry. A connect another act ended meanwhile (its
    // process still the pool's) takes nothing and waits no more: the act found nothing of it to end.
    t.tier_moves.with([&](TierMovesState&) {
      if (!connect_goes_on(m, c)) {
        ended = true;
        return;
      }
      std::optional<PrewarmedProcess> taken;
      t.prewarm.with([&](PrewarmSlot& slot) {
        if (slot.kind == PrewarmSlot::Kind::Ready && slot.ready) {
          taken = std::move(slot.ready);
          slot = PrewarmSlot{};
        } else {
          spawning = slot.kind == PrewarmSlot::Kind::Spawning;
        }
      });
      if (!taken) return;
      found = true;
      ProcessFingerprint fp{taken->permission_policy, taken->effort, taken->sandbox_profile, taken->custom_route,
                            taken->spawn_signature};
      const bool alive = taken->client && taken->client->alive();
      if (alive && describe_reuse_mismatch(fp, alive, c.target) == "?") {
        // Room that only ending processes still fill is awaited off the move, the process back in the pool.
        if ((refused = admit_agent_process(m, c, &ends_first)) || ends_first) {
          return_to_pool(m, std::move(*taken));
          return;
        }
        c.candidate = ConnectContext::Candidate{taken->client, taken->process_label, taken->created_at, std::nullopt};
        hold_in_transit(m, taken->client, taken->process_label, true, c.sid);
      } else {
        c.reasons.push_back(fmt::format("prewarm: {}", describe_reuse_mismatch(fp, alive, c.target)));
        end_agent_process(m, taken->client);
      }
    });
    if (ended) return finish_connect_entry(m, c, [](SessionEntry&) {});
    if (refused) return refused;
    if (ends_first) {
      // Within the pool's wait; past it the connect's own admission judges a spawn, with its bound.
      await_counted_endings(m);
      if (Clock::now() < deadline) continue;
      return std::nullopt;
    }
    if (found) return std::nullopt;
    if (!spawning || Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(m.timings().prewarm_poll);
  }
}

namespace {
// A parked or background record that may hand its process to another chat.
struct WarmRecord {
  std::string what;
  std::string owner;
  std::shared_ptr<AcpClient> client;
  std::string label;
  ProcessFingerprint fp;
  Instant last;
};
}  // namespace

void find_warm_process(SessionCore& m, ConnectContext& c) {
  SessionTables& t = tables(m);
  // A process is shared by every chat whose record names it: one whose turn still runs, or its stopped one, is given
  // to no other chat, whichever of its records is looked at.
  std::set<std::string> unshared;
  std::vector<WarmRecord> parked_records, background_records;
  // Both tiers in one look: a chat moved from one to the other meanwhile would be in neither, and its process shared.
  t.tier_moves.with([&](TierMovesState&) {
    t.parked.with([&](auto& parked) {
      for (const auto& [k, p] : parked) {
        // The agent still runs the prompt a stop cancelled: what it sends until it answers is that chat's.
        if (untold(p.stopped_prompt)) unshared.insert(p.process_label);
        parked_records.push_back(WarmRecord{
            "parked", p.session_id, p.client, p.process_label,
            ProcessFingerprint{p.permission_policy, p.effort, p.sandbox_profile, p.custom_route, p.spawn_signature},
            p.last_activity});
      }
    });
    t.background.with([&](auto& background) {
      for (const auto& [k, b] : background) {
        if (!b.client) continue;
        if (session_is_busy(b) || untold(b.stopped_prompt)) unshared.insert(b.process_label);
        background_records.push_back(
            WarmRecord{"background", b.session_id, b.client, b.process_label,
                       ProcessFingerprint{b.permission_policy, b.effort, b.client->sandbox_profile(), b.custom_route,
                                          b.spawn_signature},
                       b.last_activity});
      }
    });
  });
  auto consider = [&](const WarmRecord& r) {
    const bool alive = r.client && r.client->alive();
    const bool busy = unshared.contains(r.label);
    std::string why = describe_reuse_mismatch(r.fp, alive, c.target);
    if (alive && why == "?" && !busy) {
      if (!c.candidate || r.last > c.candidate->last_activity)
        c.candidate = ConnectContext::Candidate{r.client, r.label, r.last, r.owner};
    } else {
      c.reasons.push_back(fmt::format("{} {}: {}", r.what, r.owner, busy && why == "?" ? std::string("busy") : why));
    }
  };
  for (const auto& r : parked_records) consider(r);
  if (c.candidate) return;
  for (const auto& r : background_records) consider(r);
}

std::optional<SessionSnapshot> open_on_reused_process(SessionCore& m, ConnectContext& c) {
  SessionTables& t = tables(m);
  ConnectContext::Candidate& candidate = *c.candidate;
  log_emit(
      LogLevel::Info, "session", "connect warm-process reuse (shared, no spawn)",
      {{"session", c.sid}, {"reused_process", candidate.label}, {"reused_from", candidate.reused_from.value_or("")}});
  sync_connect_agent_home(c, true);
  auto apply_prefs = [&](SessionEntry& e) {
    e.client = candidate.client;
    e.process_label = candidate.label;
    e.model_id = c.prefs.modelId;
    e.effort = c.prefs.effort;
    e.mode = c.prefs.mode;
    e.permission_policy = c.policy;
    e.project_path = c.cwd;
    e.spawn_signature = c.target.spawn_signature;
    e.custom_route = c.custom_route;
    e.last_activity = Clock::now();
  };
  // The chat's entry takes the process in one move (an adopted pre-warmed one leaves the transit in it).
  // A connect another act ended meanwhile opens nothing: an adopted pre-warmed process is ended, a shared
  // one keeps serving its other chats.
  const bool goes_on = t.tier_moves.with([&](TierMovesState&) {
    if (!connect_goes_on(m, c)) {
      leave_transit(m, candidate.client);
      release_process(m, std::move(candidate.client), candidate.label, c.sid, std::nullopt);
      return false;
    }
    t.live.with([&](auto& slot) {
      if (!holds_own_entry(slot, c)) return;
      apply_prefs(*slot);
      if (c.resume_id) slot->meta.agentSessionId = c.resume_id;
    });
    leave_transit(m, candidate.client);
    return true;
  });
  if (!goes_on) {
    c.candidate.reset();
    log_emit(LogLevel::Info, "session", "connect ended before its reused process opened the chat",
             {{"session", c.sid}});
    return finish_connect_entry(m, c, [](SessionEntry&) {});
  }
  auto opened = [&] {
    const OutsideConnectLock outside_connect_lock(c);
    return candidate.client->open_session(c.resume_id, c.cwd, false);
  }();
  if (!opened) {
    t.tier_moves.with([&](TierMovesState&) {
      t.live.with([&](auto& slot) {
        if (slot && slot->process_label == candidate.label) {
          slot->client.reset();
          slot->process_label = c.label;
        }
      });
      leave_transit(m, candidate.client);
      release_process(m, std::move(candidate.client), candidate.label, c.sid, std::nullopt);
    });
    c.candidate.reset();
    // Ended by a disconnect, delete or recycle while it waited: no spawn follows, the chat's state is told.
    const bool still_connecting = tables(m).live.with(
        [&](auto& slot) { return holds_own_entry(slot, c) && slot->state == SessionState::Connecting; });
    if (!still_connecting || chat_delete_begun(c.sid)) {
      log_emit(LogLevel::Info, "session", "connect ended while its reused process opened the chat",
               {{"session", c.sid}, {"error", opened.error().message}});
      return finish_connect_entry(m, c, [&](SessionEntry& e) {
        if (e.state == SessionState::Connecting) {
          e.state = SessionState::Disconnected;
          e.last_error = opened.error();
        }
      });
    }
    log_emit(LogLevel::Warn, "session", "connect warm-reuse open_session failed; cold spawn",
             {{"session", c.sid}, {"error", opened.error().message}});
    return std::nullopt;
  }
  SessionMeta saved;
  bool landed = false;
  SessionSnapshot snap = land_connected_process(m, c, candidate.client, candidate.label, [&](SessionEntry& e) {
    landed = true;
    if (e.state == SessionState::Connecting) e.state = SessionState::Ready;
    apply_prefs(e);
    e.meta.agentSessionId = opened->agent_session_id;
    if (!opened->resumed && c.has_history) e.needs_prior_context = true;
    e.turn.prompt_in_flight = false;
    apply_prefs_to_meta(e.meta, c.prefs);
    saved = e.meta;
  });
  if (!landed) return snap;
  (void)patch_session_meta(c.sid, [&](SessionMeta& r) {
    r.agentSessionId = saved.agentSessionId;
    r.modelId = saved.modelId;
    r.effort = saved.effort;
    r.mode = saved.mode;
    r.permissionPolicy = saved.permissionPolicy;
  });
  log_emit(LogLevel::Info, "session", "connect warm-reuse ok",
           {{"session", c.sid}, {"agent", opened->agent_session_id}, {"resumed", opened->resumed ? "true" : "false"}});
  spawn_named_thread("prewarm", [self = m.shared_from_this()] { prewarm_agent_process(self, true); });
  return snap;
}

}  // namespace

std::optional<SessionSnapshot> connect_reuse(SessionCore& m, ConnectContext& c) {
  if (auto refused = take_prewarmed_process(m, c)) return refused;
  if (!c.candidate) find_warm_process(m, c);
  if (!c.candidate && !c.reasons.empty()) {
    log_emit(LogLevel::Warn, "session",
             fmt::format("connect reuse rejected (cold spawn): {}", join_texts(c.reasons, " | ")),
             {{"session", c.sid},
              {"target_policy", std::string(permission_policy_name(c.policy))},
              {"target_effort", c.prefs.effort},
              {"target_sandbox", c.sandbox},
              {"target_custom_route", c.custom_route ? "true" : "false"}});
  }
  if (!c.candidate) return std::nullopt;
  return open_on_reused_process(m, c);
}

}  // namespace morvet
