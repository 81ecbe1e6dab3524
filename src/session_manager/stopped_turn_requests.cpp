// The agent's requests of a turn the user has stopped: each answered "cancelled", never shown.
#include "session_manager/stopped_turn_requests.hpp"

#include <memory>
#include <optional>

#include "core/logging.hpp"
#include "core/one_shot.hpp"
#include "session_manager/tables.hpp"

namespace morvet {
namespace {

constexpr const char* kStoppedRequestsTarget = "morvet_gui_lib::session_manager::stopped_turn_requests";

struct TurnRequest {
  TurnRequestKind kind;
  uint64_t id;
  const char* name;
};

// The event as a request the agent waits on the user for; none for any other (a plan's news asks nothing).
std::optional<TurnRequest> turn_request_of(const AcpEvent& event) {
  if (const auto* q = std::get_if<AcpEvent::AskUser>(&event.value))
    return TurnRequest{TurnRequestKind::Question, q->rpc_id, "question"};
  if (const auto* p = std::get_if<AcpEvent::Plan>(&event.value); p && p->rpc_id)
    return TurnRequest{TurnRequestKind::PlanReview, *p->rpc_id, "plan review"};
  if (const auto* r = std::get_if<AcpEvent::PermissionRequest>(&event.value))
    return TurnRequest{TurnRequestKind::Permission, r->rpc_id, "permission request"};
  return std::nullopt;
}

// A chat of the process whose turn the user stopped, no turn running since, the agent's answer to the stopped
// prompt still to come.
bool stopped_on(const std::string& label, const std::string& process_label, const std::shared_ptr<OneShot>& stopped,
                bool turn_runs) {
  return label == process_label && !turn_runs && untold(stopped);
}

}  // namespace

Status cancel_turn_request(AcpClient& client, TurnRequestKind kind, uint64_t id) {
  switch (kind) {
    case TurnRequestKind::Question: return client.reply_ask_user_question(id, std::nullopt);
    case TurnRequestKind::PlanReview: return client.reply_exit_plan_mode(id, "cancelled", std::nullopt);
    case TurnRequestKind::Permission: return client.send_permission_outcome(id, std::nullopt);
  }
  return {};
}

bool cancel_stopped_turns_request(SessionCore& m, const std::string& process_label,
                                  const std::optional<std::string>& routed_to, const AcpEvent& event) {
  const std::optional<TurnRequest> request = turn_request_of(event);
  if (!request) return false;
  std::shared_ptr<AcpClient> client;
  std::string session_id;
  if (routed_to) {
    (void)m.with_session_entry(*routed_to, [&](SessionEntry& e, SessionTier) {
      if (!stopped_on(e.process_label, process_label, e.stopped_prompt, e.turn.prompt_in_flight)) return;
      client = e.client;
      session_id = e.session_id;
    });
  } else {
    // No turn runs on the process, or the request would have been routed there. A chat stopped in the background is
    // parked once its stop has saved its rows: both tiers in one move, so a chat on its way is seen in one of them.
    auto take = [&](const std::string& id, const std::shared_ptr<AcpClient>& c) {
      if (client || !c) return;
      client = c;
      session_id = id;
    };
    SessionTables& t = tables(m);
    t.tier_moves.with([&](TierMovesState&) {
      t.parked.with([&](auto& parked) {
        for (const auto& [id, p] : parked)
          if (stopped_on(p.process_label, process_label, p.stopped_prompt, false)) take(id, p.client);
      });
      t.background.with([&](auto& background) {
        for (const auto& [id, e] : background)
          if (stopped_on(e.process_label, process_label, e.stopped_prompt, e.turn.prompt_in_flight)) take(id, e.client);
      });
    });
  }
  if (!client) return false;
  log::info(kStoppedRequestsTarget,
            "the agent's {} id={} came after the user stopped its turn; answered cancelled session={}", request->name,
            request->id, session_id);
  if (auto st = cancel_turn_request(*client, request->kind, request->id); !st)
    log::warn(kStoppedRequestsTarget, "cancelling the stopped turn's {} id={} failed session={}: {}", request->name,
              request->id, session_id, st.error());
  return true;
}

}  // namespace morvet
