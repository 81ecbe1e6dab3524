// The agent's requests no chat takes (a stopped turn's, one reviewed across its turn's end, one routed to no chat):
// each answered "cancelled", never shown.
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

// What the records of one process say of a request that names no chat: whether another act of a chat runs on it
// (a turn, or a connect whose load the agent may be replaying), and a chat of it whose turn the user stopped, the
// agent's answer to the stopped prompt still to come.
struct ProcessTurns {
  bool other_act = false;
  std::string stopped_chat;
  std::shared_ptr<AcpClient> client;

  void look(const std::string& id, const std::shared_ptr<AcpClient>& c, bool acts,
            const std::shared_ptr<OneShot>& stopped) {
    other_act = other_act || acts;
    if (acts || !untold(stopped) || !c || client) return;
    stopped_chat = id;
    client = c;
  }
};

// Whether the entry's chat has a turn running on its process, or a connect opening on it.
bool acts_on(const SessionEntry& e) { return e.turn.prompt_in_flight || e.state == SessionState::Connecting; }

}  // namespace

Status cancel_turn_request(AcpClient& client, TurnRequestKind kind, uint64_t id) {
  switch (kind) {
    case TurnRequestKind::Question: return client.reply_ask_user_question(id, std::nullopt);
    case TurnRequestKind::PlanReview: return client.reply_exit_plan_mode(id, "cancelled", std::nullopt);
    case TurnRequestKind::Permission: return client.send_permission_outcome(id, std::nullopt);
  }
  return {};
}

bool request_turn_ended(const SessionEntry& e, const std::optional<std::string>& turn_id) {
  return turn_id && e.turn.turn_id != turn_id;
}

void cancel_permission_of_ended_turn(AcpClient* client, uint64_t id, const std::string& session_id) {
  if (!client) {
    log::info(kStoppedRequestsTarget, "permission request {} of chat {} dropped: its turn ended, no agent to answer",
              id, session_id);
    return;
  }
  log::info(kStoppedRequestsTarget, "permission request {} of chat {} answered cancelled: its turn ended meanwhile", id,
            session_id);
  if (auto st = cancel_turn_request(*client, TurnRequestKind::Permission, id); !st)
    log::warn(kStoppedRequestsTarget, "cancel of permission request {} failed: {}", id, st.error());
}

bool cancel_if_turn_ended(AcpClient* client, uint64_t id, const std::string& session_id,
                          const std::optional<std::string>& turn_id, bool found, bool ended) {
  if (!(found ? ended : turn_id.has_value())) return false;
  cancel_permission_of_ended_turn(client, id, session_id);
  return true;
}

bool cancel_stopped_turns_request(SessionCore& m, const std::string& process_label, const AcpEvent& event) {
  const std::optional<TurnRequest> request = turn_request_of(event);
  if (!request) return false;
  // Every record of the process in one move of the tiers: a chat on its way between them (a stopped background
  // chat parked once its stop has saved its rows, a live one demoted) is seen in one of them. Where a turn runs on
  // the process, or a connect opens on it, the request may be theirs, and it is left to the routing as before.
  ProcessTurns turns;
  SessionTables& t = tables(m);
  t.tier_moves.with([&](TierMovesState&) {
    t.parked.with([&](auto& parked) {
      for (const auto& [id, p] : parked)
        if (p.process_label == process_label) turns.look(id, p.client, false, p.stopped_prompt);
    });
    t.background.with([&](auto& background) {
      for (const auto& [id, e] : background)
        if (e.process_label == process_label) turns.look(id, e.client, acts_on(e), e.stopped_prompt);
    });
    t.live.with([&](auto& slot) {
      if (slot && slot->process_label == process_label)
        turns.look(slot->session_id, slot->client, acts_on(*slot), slot->stopped_prompt);
    });
  });
  if (turns.other_act || !turns.client) return false;
  const std::shared_ptr<AcpClient>& client = turns.client;
  const std::string& session_id = turns.stopped_chat;
  log::info(kStoppedRequestsTarget,
            "the agent's {} id={} came after the user stopped its turn; answered cancelled session={}", request->name,
            request->id, session_id);
  if (auto st = cancel_turn_request(*client, request->kind, request->id); !st)
    log::warn(kStoppedRequestsTarget, "cancelling the stopped turn's {} id={} failed session={}: {}", request->name,
              request->id, session_id, st.error());
  return true;
}

bool cancel_unrouted_request(SessionCore& m, const std::string& process_label, const AcpEvent& event) {
  const std::optional<TurnRequest> request = turn_request_of(event);
  if (!request) return false;
  // The process's client wherever its records are, in one move of the tiers (the one the agent runs on is the same
  // client in each of them).
  std::shared_ptr<AcpClient> client;
  SessionTables& t = tables(m);
  const auto take = [&](const std::string& label, const std::shared_ptr<AcpClient>& c) {
    if (!client && c && label == process_label) client = c;
  };
  t.tier_moves.with([&](TierMovesState& moves) {
    t.parked.with([&](auto& parked) {
      for (const auto& [id, p] : parked) take(p.process_label, p.client);
    });
    t.background.with([&](auto& background) {
      for (const auto& [id, e] : background) take(e.process_label, e.client);
    });
    t.live.with([&](auto& slot) {
      if (slot) take(slot->process_label, slot->client);
    });
    for (const TransitProcess& p : moves.transit) take(p.label, p.client);
  });
  if (!client) {
    log::warn(kStoppedRequestsTarget, "the agent's {} id={} reached no chat, and its process is in no tier process={}",
              request->name, request->id, process_label);
    return true;
  }
  log::warn(kStoppedRequestsTarget,
            "the agent's {} id={} reached no chat of its process; answered cancelled process={}", request->name,
            request->id, process_label);
  if (auto st = cancel_turn_request(*client, request->kind, request->id); !st)
    log::warn(kStoppedRequestsTarget, "cancelling the agent's {} id={} that reached no chat failed process={}: {}",
              request->name, request->id, process_label, st.error());
  return true;
}

}  // namespace morvet
