// The processes an act holds between two tier moves (started, or taken out of a tier, and not yet landed),
// and the check that every agent process the manager started is in a tier or in such an act's hands.
#include "session_manager/process_transit.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "core/logging.hpp"
#include "core/named_thread.hpp"
#include "session_manager/session_core.hpp"
#include "session_manager/tables.hpp"

namespace morvet {

namespace {
constexpr const char* kTransitTarget = "morvet_gui_lib::session_manager::process_transit";
}  // namespace

void hold_started_process(SessionCore& m, const std::shared_ptr<AcpClient>& client, const std::string& label,
                          bool counted, const std::string& connecting_chat) {
  if (!client) return;
  tables(m).tier_moves.with([&](TierMovesState& moves) {
    // What ended meanwhile is no longer the manager's to find.
    std::erase_if(moves.started, [](const std::shared_ptr<AcpClient>& c) { return !c->has_child() || !c->alive(); });
    moves.started.push_back(client);
    moves.transit.push_back(TransitProcess{client, label, counted, connecting_chat});
  });
}

void hold_in_transit(SessionCore& m, const std::shared_ptr<AcpClient>& client, const std::string& label, bool counted,
                     const std::string& connecting_chat) {
  if (!client) return;
  tables(m).tier_moves.with([&](TierMovesState& moves) {
    moves.transit.push_back(TransitProcess{client, label, counted, connecting_chat});
  });
}

size_t end_connects_in_transit(SessionCore& m, const std::string& session_id) {
  SessionTables& t = tables(m);
  return t.tier_moves.with([&](TierMovesState& moves) {
    size_t ended = 0;
    // A connect on a reused process waits with it in the chat's entry: ended the same when no other chat's
    // record shares it.
    std::vector<std::pair<std::shared_ptr<AcpClient>, std::string>> opening;
    const auto note = [&](const SessionEntry& e) {
      if (e.state == SessionState::Connecting && e.client_alive() && (session_id.empty() || e.session_id == session_id))
        opening.emplace_back(e.client, e.process_label);
    };
    t.background.with([&](auto& background) {
      for (const auto& [k, e] : background) note(e);
    });
    t.live.with([&](auto& slot) {
      if (slot) note(*slot);
    });
    for (const auto& [client, label] : opening) {
      if (m.process_in_use(label, session_id)) continue;
      log::info(kTransitTarget, "connect ended with its process={}", label);
      end_agent_process(m, client);
      ++ended;
    }
    // They stay in transit: the connect that holds each one lets it go when its wait has failed.
    for (const auto& p : moves.transit) {
      if (p.connecting_chat.empty() || (!session_id.empty() && p.connecting_chat != session_id)) continue;
      if (!p.client || !p.client->alive()) continue;
      log::info(kTransitTarget, "connect of session={} ended with its process={}", p.connecting_chat, p.label);
      end_agent_process(m, p.client);
      ++ended;
    }
    return ended;
  });
}

void leave_transit(SessionCore& m, const std::shared_ptr<AcpClient>& client) {
  if (!client) return;
  tables(m).tier_moves.with([&](TierMovesState& moves) {
    std::erase_if(moves.transit, [&](const TransitProcess& p) { return p.client == client; });
  });
}

void end_agent_process(SessionCore& m, const std::shared_ptr<AcpClient>& client) {
  if (!client) return;
  tables(m).tier_moves.with([&](TierMovesState& moves) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(moves.ending, [&](const EndingProcess& p) { return !p.counts(now); });
    std::shared_ptr<AgentEnding> ending = client->begin_kill_agent_process();
    // A little past the kill's own bound, so that the count never lets go of a process its wait still has.
    moves.ending.push_back(EndingProcess{client, ending, now + kAgentEndBound + std::chrono::milliseconds(100)});
    EndsAfterRelease::note(std::move(ending));
  });
}

namespace {

// The processes the tiers and the acts' transit hold, in the caller's move.
std::set<const AcpClient*> tiered_clients(SessionTables& t, const TierMovesState& moves) {
  std::set<const AcpClient*> held;
  for (const auto& p : moves.transit) held.insert(p.client.get());
  t.prewarm.with([&](PrewarmSlot& slot) {
    if (slot.ready) held.insert(slot.ready->client.get());
  });
  t.parked.with([&](auto& parked) {
    for (const auto& [k, p] : parked) held.insert(p.client.get());
  });
  t.background.with([&](auto& background) {
    for (const auto& [k, e] : background) held.insert(e.client.get());
  });
  t.live.with([&](auto& slot) {
    if (slot) held.insert(slot->client.get());
  });
  return held;
}

}  // namespace

uint32_t count_ending_processes(SessionCore& m) {
  SessionTables& t = tables(m);
  return t.tier_moves.with([&](TierMovesState& moves) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(moves.ending, [&](const EndingProcess& p) { return !p.counts(now); });
    if (moves.ending.empty()) return uint32_t{0};
    const std::set<const AcpClient*> held = tiered_clients(t, moves);
    std::set<const AcpClient*> counted;
    for (const auto& p : moves.ending)
      if (!held.contains(p.client.get())) counted.insert(p.client.get());
    return static_cast<uint32_t>(counted.size());
  });
}

void await_counted_endings(SessionCore& m) {
  expect_no_table_lock("a wait for ending agent processes");
  std::vector<EndingProcess> waited = tables(m).tier_moves.with([&](TierMovesState& moves) { return moves.ending; });
  for (const auto& p : waited) (void)p.ending->ended_by(p.counted_until);
}

std::vector<int> untiered_agent_pids(SessionCore& m) {
  SessionTables& t = tables(m);
  return t.tier_moves.with([&](TierMovesState& moves) {
    std::set<const AcpClient*> held = tiered_clients(t, moves);
    // A process sent its kill is the move's that ended it until its end is awaited.
    for (const auto& p : moves.ending) held.insert(p.client.get());
    std::vector<int> out;
    for (const auto& c : moves.started) {
      if (held.contains(c.get()) || !c->alive()) continue;
      if (auto pid = c->child_pid()) out.push_back(*pid);
    }
    return out;
  });
}

void check_every_agent_tiered(SessionCore& m, std::string_view act) {
  std::weak_ptr<SessionCore> weak = m.weak_from_this();
  if (weak.expired() || !tables(m).tier_checks.note(std::string(act))) return;
  spawn_named_thread("session-task", [weak] {
    for (;;) {
      auto self = weak.lock();
      if (!self) return;
      const std::set<std::string> acts = tables(*self).tier_checks.take();
      if (acts.empty()) return;
      std::string names;
      for (const auto& a : acts) names += (names.empty() ? "" : ", ") + a;
      for (const int pid : untiered_agent_pids(*self))
        log::error(kTransitTarget, "agent process pid={} is in no tier after {}: a path dropped it", pid, names);
    }
  });
}
}  // namespace morvet
