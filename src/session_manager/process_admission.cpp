// The one check an agent process passes before it joins the counted tiers.
#include "session_manager/process_admission.hpp"
#include "session_manager/tables.hpp"

#include <chrono>
#include <cstdint>

#include "core/logging.hpp"
#include "session_manager/process.hpp"
#include "session_manager/process_limit.hpp"
#include "session_manager/process_transit.hpp"

namespace morvet {

namespace {

constexpr const char* kAdmissionTarget = "morvet_gui_lib::session_manager::connect";

SessionSnapshot refuse_for_process_limit(SessionCore& m, const ConnectContext& c, uint32_t count) {
  SessionTables& t = tables(m);
  uint32_t busy = 0, parked_n = 0;
  t.live.with([&](auto& slot) { busy += slot && slot->client_alive() ? 1 : 0; });
  t.background.with([&](auto& background) {
    for (const auto& [k, b] : background) busy += b.client_alive() ? 1 : 0;
  });
  parked_n = t.parked.with([](auto& parked) { return static_cast<uint32_t>(parked.size()); });
  log::warn(kAdmissionTarget, "process limit: cannot spawn session={} active={} busy={} parked={} max={}", c.sid, count,
            busy, parked_n, c.limit);
  SessionSnapshot snap;
  t.live.with([&](auto& slot) {
    if (holds_own_entry(slot, c) && slot->state == SessionState::Connecting) {
      slot->state = SessionState::Disconnected;
      slot->last_error = SessionError{SessionErrorCode::PROCESS_LIMIT, process_limit_message(c.limit)};
    }
    snap = slot ? build_runtime_snapshot(*slot) : empty_session_snapshot();
  });
  emit_process_limit(c.app, c.sid, c.limit);
  emit_session_state(c.app, snap);
  return snap;
}

// One judgement in the caller's move. With `wait_for_ends`, `ends_first` is set, and nothing refused, when the
// room is there but for processes already sent their kill and not yet ended: the caller awaits their ends off
// the moves and judges again, as the kill awaited them inside the move before. Without it those processes
// count as running.
std::optional<SessionSnapshot> admit_agent_process(TierMovesState&, SessionCore& m, const ConnectContext& c,
                                                   bool wait_for_ends, bool& ends_first) {
  SessionTables& t = tables(m);
  prune_dead_parked_processes(m);
  prune_dead_background_sessions(m);
  park_idle_background_sessions(m);
  uint32_t count = m.count_warm_processes();
  if (count >= c.limit) {
    uint64_t want = uint64_t(count) - c.limit + 1;
    recycle_for_process_limit(m, c.app, want > UINT32_MAX ? UINT32_MAX : uint32_t(want));
    count = m.count_warm_processes();
  }
  while (count >= c.limit) {
    const bool any_parked = t.parked.with([](auto& parked) { return !parked.empty(); });
    if (!any_parked) break;
    recycle_for_process_limit(m, c.app, 1);
    count = m.count_warm_processes();
  }
  count = m.count_warm_processes();
  if (count >= c.limit) return refuse_for_process_limit(m, c, count);
  const uint32_t ending = count_ending_processes(m);
  if (count + ending < c.limit) return std::nullopt;
  if (wait_for_ends) {
    ends_first = true;
    return std::nullopt;
  }
  log::warn(kAdmissionTarget, "process limit: {} agent process(es) sent their kill are still ending session={}", ending,
            c.sid);
  return refuse_for_process_limit(m, c, count + ending);
}

}  // namespace

std::optional<SessionSnapshot> admit_agent_process(SessionCore& m, const ConnectContext& c, bool* wait) {
  // Counted, made room for and judged in one hold of the tier moves: every process the app holds is in a
  // tier, in transit or ending then, and none moves out of the count's sight meanwhile. The ends of the
  // processes it recycled are awaited as the hold is let go.
  if (wait) {
    *wait = false;
    return tables(m).tier_moves.with(
        [&](TierMovesState& moves) { return admit_agent_process(moves, m, c, true, *wait); });
  }
  // Ending processes stop counting at their bound, so the judgement settles within it; past two of them
  // (others' kills still coming) the last judgement counts the ones still ending, and refuses out loud.
  expect_no_table_lock("an agent process's admission that awaits ending processes");
  const auto give_up = std::chrono::steady_clock::now() + 2 * kAgentEndBound;
  for (;;) {
    bool ends_first = false;
    const bool may_wait = std::chrono::steady_clock::now() < give_up;
    auto refused = tables(m).tier_moves.with(
        [&](TierMovesState& moves) { return admit_agent_process(moves, m, c, may_wait, ends_first); });
    if (!ends_first) return refused;
    await_counted_endings(m);
  }
}

}  // namespace morvet
