// The landing of a connect's process in its chat's live entry, or its end when another act took the chat.
#include "session_manager/connect_landing.hpp"

#include "core/logging.hpp"
#include "session_manager/process.hpp"
#include "session_manager/process_transit.hpp"
#include "session_manager/tables.hpp"
#include "stores/session_writes.hpp"

namespace morvet {

namespace {
constexpr const char* kLandingTarget = "morvet_gui_lib::session_manager::connect";
}  // namespace

namespace {

// The chat's own state once another act took it out of the slot while its connect ran: its background
// entry's, else disconnected; emitted as the other chats' states are.
SessionSnapshot chat_left_the_slot(SessionCore& m, const ConnectContext& c) {
  SessionTables& t = tables(m);
  std::optional<SessionSnapshot> left = t.background.with([&](auto& background) -> std::optional<SessionSnapshot> {
    auto it = background.find(c.sid);
    if (it == background.end()) return std::nullopt;
    SessionEntry& e = it->second;
    if (e.state == SessionState::Connecting) e.state = SessionState::Disconnected;
    return build_runtime_snapshot(e);
  });
  SessionSnapshot snap = left.value_or(SessionSnapshot{});
  if (!left) {
    snap.session_id = c.sid;
    snap.state = SessionState::Disconnected;
    snap.backend = backend_name();
  }
  t.emit_order.with([&] {
    if (t.live.with([](auto& slot) { return slot.has_value(); })) emit_session_runtime(c.app, snap);
    else emit_session_state(c.app, snap);
  });
  return snap;
}

// Takes the entry this connect made out of the live slot once its chat's delete has begun, in the caller's
// move: a deleted chat is in no tier, and what it kept unsaved goes with it, as a deleted turn's does.
bool drop_deleted_chats_entry(SessionCore& m, const ConnectContext& c) {
  if (!chat_delete_begun(c.sid)) return false;
  tables(m).live.with([&](auto& slot) {
    if (holds_own_entry(slot, c)) slot.reset();
  });
  return true;
}

}  // namespace

bool connect_goes_on(SessionCore& m, const ConnectContext& c) {
  SessionTables& t = tables(m);
  return t.tier_moves.with([&](TierMovesState&) {
    if (chat_delete_begun(c.sid)) return false;
    return t.live.with([&](auto& slot) { return holds_own_entry(slot, c) && slot->state == SessionState::Connecting; });
  });
}

SessionSnapshot land_connected_process(SessionCore& m, const ConnectContext& c,
                                       const std::shared_ptr<AcpClient>& client, const std::string& label,
                                       const std::function<void(SessionEntry&)>& edit) {
  SessionTables& t = tables(m);
  return t.tier_moves.with([&](TierMovesState&) -> SessionSnapshot {
    leave_transit(m, client);
    if (!drop_deleted_chats_entry(m, c) && t.live.with([&](auto& slot) { return holds_own_entry(slot, c); }))
      return finish_live_entry(m, c.app, edit);
    // Another act took the chat out of the slot (or deleted it) while this connect waited on its agent: the
    // process goes, and the chat's own state is told and answered, not the slot's.
    log::warn(kLandingTarget, "connect: chat {} left the live slot while it connected; its process is let go", c.sid);
    release_process(m, client, label, c.sid, std::nullopt);
    return chat_left_the_slot(m, c);
  });
}

SessionSnapshot finish_connect_entry(SessionCore& m, const ConnectContext& c,
                                     const std::function<void(SessionEntry&)>& edit) {
  SessionTables& t = tables(m);
  return t.tier_moves.with([&](TierMovesState&) -> SessionSnapshot {
    if (!drop_deleted_chats_entry(m, c) && t.live.with([&](auto& slot) { return holds_own_entry(slot, c); }))
      return finish_live_entry(m, c.app, edit);
    return chat_left_the_slot(m, c);
  });
}

}  // namespace morvet
