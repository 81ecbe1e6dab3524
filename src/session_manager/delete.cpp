// Deleting a chat: the stores' half, then its own connect, send or turn settled within the delete's bound.
#include "session_manager/delete.hpp"

#include <chrono>
#include <memory>
#include <optional>

#include "core/logging.hpp"
#include "core/one_shot.hpp"
#include "session_manager/process_transit.hpp"
#include "session_manager/tables.hpp"
#include "session_manager/turn.hpp"
#include "stores/chat_delete.hpp"

namespace morvet {

namespace {
constexpr const char* kDeleteTarget = "morvet_gui_lib::session_manager::delete";
// The delete's one bound: the chat's writes under way (a write waits for its store at most the store's
// wait), its own connect or send and the take-out of its turn share it.
constexpr std::chrono::milliseconds kDeleteBound{10000};
// How long the settling waits for the chat's own connect or send (each bounded by its agent's request
// limits) before it takes the chat's turn out anyway.
constexpr std::chrono::minutes kActsBound{5};

// Waits for the chat's own connect or send, then takes its turn out and lets its agent go. A turn of the
// chat still in a table's lock (a save held by a stuck disk) is taken out once that save gives the lock
// back. `settled` is told once the turn is out of the tiers (or found in none), or the settling gave up.
void settle_deleted_chat(SessionCore& m, const AppHandle& app, const std::string& session_id, OneShot& settled,
                         std::stop_token stop) {
  // A connect of the chat under way ends with its process, so that it answers now rather than when its
  // agent does (here, as a save of the chat's may hold its entry's lock).
  (void)end_connects_in_transit(m, session_id);
  if (!m.chat_acts().wait_settled(session_id, stop, Clock::now() + kActsBound)) {
    if (stop.stop_requested()) return settled.tell();
    log::warn(kDeleteTarget,
              "deleted chat: its connect or send still runs after {} min; its turn is taken out now "
              "session={}",
              kActsBound.count(), session_id);
  }
  std::optional<DeletedTurnAgent> agent = take_out_deleted_turn(m, app, session_id);
  settled.tell();
  if (agent) let_deleted_turn_agent_go(m, *agent, stop);
}

}  // namespace

Status delete_chat(SessionCore& m, const AppHandle& app, const std::string& session_id) {
  const auto deadline = Clock::now() + kDeleteBound;
  if (auto st = delete_chat_stores(session_id, kDeleteBound); !st) return st;
  // On a thread of the turns, so the exit waits for it as for a turn and stops its waits; the delete waits
  // for it only up to its bound.
  auto settled = std::make_shared<OneShot>();
  auto settle = [self = m.shared_from_this(), app, session_id, settled](std::stop_token stop) {
    settle_deleted_chat(*self, app, session_id, *settled, stop);
  };
  if (auto started = tables(m).turn_tasks.start("session-delete", session_id, settle); !started) {
    log::warn(kDeleteTarget, "deleted chat: no thread to settle it ({}); settled here session={}", started.error(),
              session_id);
    (void)m.chat_acts().wait_settled(session_id, std::stop_token(), deadline);
    // Let go at once: no grace here, past the delete's bound.
    std::stop_source no_grace;
    no_grace.request_stop();
    if (auto agent = take_out_deleted_turn(m, app, session_id))
      let_deleted_turn_agent_go(m, *agent, no_grace.get_token());
    return {};
  }
  if (!settled->wait_until(deadline))
    log::info(kDeleteTarget,
              "chat deleted while its connect, send or turn still settles; it ends on its own, "
              "writing nothing session={}",
              session_id);
  return {};
}

void finish_cut_chat_deletes() { (void)finish_noted_chat_deletes(); }

}  // namespace morvet
