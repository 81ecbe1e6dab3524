// Idle recycling: parked groups, the live session and the pre-warmed process let go once idle too long.
#include "session_manager/idle_recycle.hpp"

#include <algorithm>

#include "core/logging.hpp"
#include "session_manager/process.hpp"
#include "session_manager/process_limit.hpp"
#include "session_manager/process_transit.hpp"
#include "session_manager/session_core.hpp"
#include "session_manager/tables.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {
constexpr const char* kIdleRecycleTarget = "morvet_gui_lib::session_manager::process";
}  // namespace

void run_idle_recycle_pass(SessionCore& m, const AppHandle& app) {
  SessionTables& t = tables(m);
  const auto settings = load_settings();
  const uint32_t minutes = effective_idle_minutes(settings.agentIdleMinutes);
  const auto limit = std::chrono::minutes(minutes);
  const Instant now = Clock::now();
  auto idle = [&](Instant last) { return now >= last + limit; };

  prune_dead_parked_processes(m);
  prune_dead_background_sessions(m);
  park_idle_background_sessions(m);

  ParkedGroups to_recycle;
  // Each group taken out and freed in one move, as the idle live process and a dead pre-warmed one.
  t.tier_moves.with([&](TierMovesState&) {
    t.parked.with([&](auto& parked) {
      for (auto& gr : take_parked_groups(parked)) {
        bool all_idle = std::all_of(gr.second.begin(), gr.second.end(), [&](auto& p) { return idle(p.last_activity); });
        if (all_idle) {
          to_recycle.push_back(std::move(gr));
        } else {
          repark_group(parked, gr.second);
        }
      }
    });
    for (auto& [label, members] : to_recycle) {
      log::info(kIdleRecycleTarget, "idle recycle process={} sessions={} after {}min", label, members.size(), minutes);
      free_parked_group(m, members);
    }
  });
  for (auto& [label, members] : to_recycle) {
    for (const auto& p : members) emit_idle_recycled(app, p.session_id, "idle");
  }
  to_recycle.clear();

  std::shared_ptr<AcpClient> taken;
  std::string sid, label;
  std::optional<std::string> agent_sid;
  t.tier_moves.with([&](TierMovesState&) {
    t.live.with([&](auto& slot) {
      if (slot && slot->state == SessionState::Ready && !session_is_busy(*slot) && idle(slot->last_activity) &&
          slot->client) {
        agent_sid = slot->meta.agentSessionId;
        taken = std::move(slot->client);
        slot->client.reset();
        slot->state = SessionState::Disconnected;
        slot->last_error.reset();
        slot->needs_prior_context = false;
        sid = slot->session_id;
        label = slot->process_label;
      }
    });
    if (taken) {
      log::info(kIdleRecycleTarget, "idle recycle live session={} after {}min", sid, minutes);
      // A background session's running turn may share the process: then the agent only forgets this one.
      bool background_uses = false;
      t.background.with([&](auto& background) {
        for (const auto& [k, b] : background) background_uses = background_uses || b.process_label == label;
      });
      if (background_uses) {
        if (agent_sid) evict_sessions_later(m, taken, {*agent_sid});
      } else {
        end_agent_process(m, taken);
      }
      taken.reset();
      if (!background_uses) {
        std::vector<ParkedProcess> dropped;
        t.parked.with([&](auto& parked) {
          for (auto it = parked.begin(); it != parked.end();) {
            if (it->second.process_label == label) {
              dropped.push_back(std::move(it->second));
              it = parked.erase(it);
            } else {
              ++it;
            }
          }
        });
      }
    }
  });
  if (!sid.empty()) {
    emit_idle_recycled(app, sid, "idle");
    emit_live_state_in_order(m, app);
  }

  std::optional<PrewarmedProcess> dead;
  t.tier_moves.with([&](TierMovesState&) {
    t.prewarm.with([&](PrewarmSlot& slot) {
      if (slot.kind == PrewarmSlot::Kind::Ready && slot.ready && !(slot.ready->client && slot.ready->client->alive())) {
        dead = std::move(slot.ready);
        slot = PrewarmSlot{};
      }
    });
    if (dead) end_agent_process(m, dead->client);
  });
  if (dead)
    log::info("morvet_gui_lib::session_manager::connect", "prewarm process {} recycled (dead)", dead->process_label);
}

void start_idle_recycle_loop(const std::shared_ptr<SessionCore>& m, const AppHandle& app) {
  // The timer is the manager's, so its task holds the manager weakly.
  std::weak_ptr<SessionCore> weak = m;
  const auto tick = m->timings().idle_tick;
  tables(*m).idle_recycle_timer = runtime::every(tick, std::chrono::milliseconds::zero(), [weak, app] {
    if (auto self = weak.lock()) run_idle_recycle_pass(*self, app);
  });
}

void stop_idle_recycle_loop(SessionCore& m) { tables(m).idle_recycle_timer.stop(); }

}  // namespace morvet
