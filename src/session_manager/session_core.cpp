// The session core: the tables it owns, finding a session's entry, live or in the background, by
// session id or process label, the reads over every tier, and the live snapshot and its emits.
#include "session_manager/session_core.hpp"

#include <optional>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "session_manager/tables.hpp"
#include "stores/sessions_index.hpp"

namespace morvet {

SessionCore::SessionCore(SessionTimings timings) : tables_(std::make_unique<SessionTables>()), timings_(timings) {}

SessionCore::~SessionCore() = default;

void touch_session_activity(SessionCore& m, const std::string& session_id) {
  auto touch = [](SessionEntry& e) {
    e.last_activity = e.last_progress = Clock::now();
    e.turn.last_stall_notice.reset();
  };
  const bool live = tables(m).live.with([&](auto& slot) {
    if (!slot || slot->session_id != session_id) return false;
    touch(*slot);
    return true;
  });
  if (live) return;
  tables(m).background.with([&](auto& background) {
    auto it = background.find(session_id);
    if (it != background.end()) touch(it->second);
  });
}

namespace {
// `fn` on the session's entry, the live slot looked at first, then the background map, each under its tier's lock
// lent by `lend(tier, body)`, which says whether it could lend it: nothing when it could not, else whether a tier
// held the entry.
template <class Lend>
std::optional<bool> look_in_tiers(SessionTables& t, const std::string& session_id,
                                  const std::function<void(SessionEntry&, SessionTier)>& fn, Lend&& lend) {
  bool found = false;
  if (!lend(t.live, [&](auto& slot) {
        if (!slot || slot->session_id != session_id) return;
        fn(*slot, SessionTier::Live);
        found = true;
      }))
    return std::nullopt;
  if (found) return true;
  if (!lend(t.background, [&](auto& background) {
        auto it = background.find(session_id);
        if (it == background.end()) return;
        fn(it->second, SessionTier::Background);
        found = true;
      }))
    return std::nullopt;
  return found;
}
}  // namespace

bool SessionCore::with_session_entry(const std::string& session_id,
                                     const std::function<void(SessionEntry&, SessionTier)>& fn) {
  return *look_in_tiers(*tables_, session_id, fn, [](auto& tier, auto&& body) {
    tier.with(body);
    return true;
  });
}

bool SessionCore::with_session_entry_within(const std::string& session_id, std::chrono::microseconds wait,
                                            const std::function<void(SessionEntry&, SessionTier)>& fn) {
  return look_in_tiers(*tables_, session_id, fn,
                       [wait](auto& tier, auto&& body) { return tier.try_with_for(wait, body); })
      .has_value();
}

bool SessionCore::with_process_entry(const std::string& process_label,
                                     const std::function<void(SessionEntry&, SessionTier)>& fn) {
  SessionTables& t = *tables_;
  if (process_label.empty()) return false;
  const bool live = t.live.with([&](auto& slot) {
    if (!slot || slot->process_label != process_label) return false;
    fn(*slot, SessionTier::Live);
    return true;
  });
  if (live) return true;
  return t.background.with([&](auto& background) {
    for (auto& [k, e] : background) {
      if (e.process_label == process_label) {
        fn(e, SessionTier::Background);
        return true;
      }
    }
    return false;
  });
}

void SessionCore::with_live_slot(const std::function<void(std::optional<SessionEntry>&)>& fn) {
  SessionTables& t = *tables_;
  t.live.with(fn);
}

SessionSnapshot build_session_snapshot(SessionCore& m) {
  return tables(m).live.with(
      [](auto& slot) { return slot ? build_runtime_snapshot(*slot) : empty_session_snapshot(); });
}

void emit_live_state_in_order(SessionCore& m, const AppHandle& app) {
  tables(m).emit_order.with([&] { emit_session_state(app, build_session_snapshot(m)); });
}

void emit_session_refresh(SessionCore& m, const AppHandle& app, const std::string& session_id) {
  bool is_live = false;
  tables(m).live.with([&](auto& slot) { is_live = slot && slot->session_id == session_id; });
  if (is_live) {
    // Under the emit lock, so a snapshot taken earlier on the events task cannot land after this newer one.
    emit_live_state_in_order(m, app);
    return;
  }
  std::optional<SessionSnapshot> snap;
  tables(m).background.with([&](auto& background) {
    auto it = background.find(session_id);
    if (it != background.end()) snap = build_runtime_snapshot(it->second);
  });
  if (snap) emit_session_runtime(app, *snap);
}

SessionSnapshot finish_live_entry(SessionCore& m, const AppHandle& app,
                                  const std::function<void(SessionEntry&)>& edit) {
  SessionTables& t = tables(m);
  return t.emit_order.with([&] {
    SessionSnapshot snap = t.live.with([&](auto& slot) {
      if (slot) edit(*slot);
      return slot ? build_runtime_snapshot(*slot) : empty_session_snapshot();
    });
    emit_session_state(app, snap);
    return snap;
  });
}

// ---- reads over every tier ----

bool SessionCore::process_in_use(const std::string& process_label, const std::string& except_session_id) {
  SessionTables& t = *tables_;
  if (process_label.empty()) return false;
  if (t.live.with([&](auto& slot) {
        return slot && slot->process_label == process_label && slot->session_id != except_session_id && slot->client;
      }))
    return true;
  if (t.background.with([&](auto& background) {
        for (const auto& [k, b] : background) {
          if (b.process_label == process_label && b.session_id != except_session_id && b.client) return true;
        }
        return false;
      }))
    return true;
  return t.parked.with([&](auto& parked) {
    for (const auto& [k, p] : parked) {
      if (p.process_label == process_label && p.session_id != except_session_id) return true;
    }
    return false;
  });
}

WarmProcesses SessionCore::warm_processes() {
  SessionTables& t = *tables_;
  // Read in one hold of the tier moves, so that no process moving between two tiers is missed or seen twice.
  return t.tier_moves.with([&](TierMovesState&) {
    WarmProcesses w;
    t.live.with([&](auto& slot) {
      if (slot && slot->client_alive()) w.live.push_back(slot->session_id);
    });
    t.background.with([&](auto& background) {
      for (const auto& [k, e] : background) {
        if (e.client_alive()) w.background.push_back(k);
      }
    });
    t.parked.with([&](auto& parked) {
      for (const auto& [k, p] : parked) {
        if (p.client && p.client->alive()) w.parked.push_back(k);
      }
    });
    return w;
  });
}

uint32_t SessionCore::count_warm_processes() {
  return tables_->tier_moves.with([&](TierMovesState& moves) {
    const WarmProcesses w = warm_processes();
    // Beside the tiers, what acts hold between two of them: a deleted chat's agent within its grace, a
    // connect's process not yet landed.
    size_t transit = 0;
    for (const auto& p : moves.transit) transit += p.counted && p.client && p.client->alive() ? 1 : 0;
    return static_cast<uint32_t>(w.live.size() + w.background.size() + w.parked.size() + transit);
  });
}

void SessionCore::set_events_app(const AppHandle& app) {
  std::lock_guard<std::mutex> g(app_mu_);
  if (app) events_app_ = app;
}

AppHandle SessionCore::events_app() {
  std::lock_guard<std::mutex> g(app_mu_);
  return events_app_;
}

bool SessionCore::any_session_busy() {
  SessionTables& t = *tables_;
  if (t.live.with([](auto& slot) { return slot && session_is_busy(*slot); })) return true;
  return t.background.with([](auto& background) {
    for (const auto& [id, entry] : background) {
      if (session_is_busy(entry)) return true;
    }
    return false;
  });
}

void SessionCore::wait_for_turn_tasks(std::string_view why) {
  (void)tables_->turn_tasks.wait(timings_.turn_task_wait, why);
}

void SessionCore::wait_for_turn_tasks_at_exit(std::chrono::milliseconds time_left) {
  (void)tables_->turn_tasks.wait(std::min(timings_.exit_turn_task_wait, time_left), "exit");
}

}  // namespace morvet
