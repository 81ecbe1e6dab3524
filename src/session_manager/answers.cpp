// Answers to the agent's requests: permission prompts, the plan's exit and the user's question.
#include "session_manager/answers.hpp"
#include "session_manager/tables.hpp"

#include <fmt/format.h>

#include <future>

#include "agent_config/prefs.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "permissions/tool_ledger.hpp"
#include "platform/event_emitter.hpp"
#include "session_manager/agent_requests.hpp"
#include "session_manager/events_failures.hpp"
#include "session_manager/finish_turn.hpp"
#include "session_manager/plan_chrome.hpp"
#include "session_manager/stream_flush.hpp"
#include "session_manager/turn_journal.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {
constexpr const char* kAnswersTarget = "morvet_gui_lib::session_manager::control";

Result<std::string> resolve_target_session_id(SessionCore& m, const std::optional<std::string>& session_id) {
  if (session_id && !session_id->empty()) return *session_id;
  auto live = tables(m).live.session_id();
  if (!live) return fail("no session");
  return *live;
}
}  // namespace

Result<SessionSnapshot> resolve_permission(SessionCore& m, const AppHandle& app, PermissionAnswer a) {
  // Checked before anything changes: a refused word leaves the request pending.
  if (auto known = check_permission_decision(a.decision, a.option_id); !known) return fail(known.error());
  auto sid = resolve_target_session_id(m, a.session_id);
  if (!sid) return fail(sid.error());
  std::optional<EmptyRunInfo> finished;
  std::optional<std::string> project_path;
  Json pending = Json::array();
  std::shared_ptr<AcpClient> client;
  std::string tool_name;
  std::optional<std::string> refused;
  std::optional<std::string> chosen_id;
  bool found = m.with_session_entry(*sid, [&](SessionEntry& e, SessionTier) {
    // Only the request this chat is waiting on may be answered.
    if (e.permission_request_id != a.rpc_id) {
      refused = fmt::format("permission request {} is not pending for this chat", a.rpc_id);
      return;
    }
    // Only an id this request offered is the user's choice; anything else leaves it pending.
    auto offered = match_offered_option(a.option_id, e.pending_permission_request.value_or(Json::array()));
    if (!offered) {
      refused = offered.error();
      return;
    }
    chosen_id = *offered;
    e.last_activity = Clock::now();
    if ((a.decision == "allow_for_session" || a.decision == "allow_session") && e.pending_permission_scope_key) {
      e.session_grants.insert(*e.pending_permission_scope_key);
    }
    if (e.state == SessionState::AwaitingPermission) e.state = SessionState::Streaming;
    finished = finish_turn(m, e, app).empty_run;
    project_path = e.project_path;
    if (e.pending_permission_request) pending = *e.pending_permission_request;
    client = e.client;
    if (e.pending_permission_tool && !e.pending_permission_tool->empty()) tool_name = *e.pending_permission_tool;
    else if (a.tool_name) tool_name = std::string(trim_unicode(*a.tool_name));
  });
  if (!found) return fail("no session");
  if (refused) return fail(*refused);

  // The choosers look only at what the agent offered, never at options a caller sends along.
  const Json& options = pending;
  if (!client) return fail("no agent process for this chat; permission request expired");
  if (!client->alive()) return fail("agent process is no longer running; permission request expired — reopen the chat");

  std::optional<std::string> wire;
  if (a.decision != "cancel") {
    wire = chosen_id ? *chosen_id : pick_permission_option(a.decision, a.option_id, options, tool_name);
    if (!(a.option_id && *a.option_id == *wire)) {
      log_emit(LogLevel::Info, kAnswersTarget, "permission optionId coerced to CLI wire id",
               {{"decision", a.decision}, {"client", a.option_id.value_or("")}, {"wire", *wire}, {"tool", tool_name}});
    }
  }
  if (auto st = client->send_permission_outcome(a.rpc_id, wire); !st) return fail(st.error());

  m.with_session_entry(*sid, [&](SessionEntry& e, SessionTier) {
    if (e.permission_request_id == a.rpc_id) {
      e.permission_request_id.reset();
      e.pending_permission_request.reset();
      e.pending_permission_tool.reset();
      e.pending_permission_scope_key.reset();
    }
  });
  std::string ledger_tool = "unknown";
  std::optional<std::string> summary;
  if (auto rec = take_pending_tool_start(*sid, a.rpc_id)) {
    ledger_tool = rec->first;
    if (!rec->second.empty()) summary = rec->second;
  }
  append_tool_ledger(
      record_tool_ledger_event(*sid, project_path, ledger_tool, "permission", a.decision, std::nullopt, summary));
  emit_session_refresh(m, app, *sid);
  emit_turn_empty_run(app, finished);
  return build_session_snapshot(m);
}

namespace {

enum class Gate { Plan, AskUser };

}  // namespace

static Result<SessionSnapshot> resolve_gate(
    SessionCore& m, const AppHandle& app, Gate gate, const std::optional<std::string>& session_id,
    std::optional<uint64_t> rpc_id, const std::function<Status(const std::shared_ptr<AcpClient>&, uint64_t)>& reply) {
  auto sid = resolve_target_session_id(m, session_id);
  if (!sid) return fail(sid.error());
  std::optional<uint64_t> taken;
  std::shared_ptr<AcpClient> client;
  std::optional<std::string> refused;
  bool found = m.with_session_entry(*sid, [&](SessionEntry& e, SessionTier) {
    auto& slot = gate == Gate::Plan ? e.plan_request_id : e.ask_user_request_id;
    // Only the request this chat is waiting on may be answered.
    if (rpc_id && slot != rpc_id) {
      refused =
          fmt::format("{} {} is not pending for this chat", gate == Gate::Plan ? "plan request" : "question", *rpc_id);
      return;
    }
    e.last_activity = Clock::now();
    taken = std::exchange(slot, std::nullopt);
    client = e.client;
  });
  if (!found) return fail("no session");
  if (refused) return fail(*refused);
  std::optional<uint64_t> id = rpc_id ? rpc_id : taken;
  if (!id) return fail(gate == Gate::Plan ? "no pending plan approval" : "no pending ask_user_question");
  if (!client) return fail("ACP client missing");
  if (auto st = reply(client, *id); !st) return fail(st.error());
  std::optional<EmptyRunInfo> finished;
  m.with_session_entry(*sid, [&](SessionEntry& e, SessionTier) { finished = finish_turn(m, e, app).empty_run; });
  emit_session_refresh(m, app, *sid);
  emit_turn_empty_run(app, finished);
  return build_session_snapshot(m);
}

Result<SessionSnapshot> resolve_plan(SessionCore& m, const AppHandle& app, std::optional<std::string> session_id,
                                     std::optional<uint64_t> rpc_id, const std::string& decision,
                                     std::optional<std::string> feedback) {
  return resolve_gate(m, app, Gate::Plan, session_id, rpc_id, [&](const std::shared_ptr<AcpClient>& c, uint64_t id) {
    return c->reply_exit_plan_mode(id, decision, feedback);
  });
}

Result<SessionSnapshot> resolve_ask_user(SessionCore& m, const AppHandle& app, std::optional<std::string> session_id,
                                         std::optional<uint64_t> rpc_id, const std::string& decision,
                                         std::optional<Json> answers) {
  return resolve_gate(m, app, Gate::AskUser, session_id, rpc_id, [&](const std::shared_ptr<AcpClient>& c, uint64_t id) {
    bool accepted = decision == "accept" || decision == "accepted" || decision == "answered";
    std::optional<Json> a;
    if (accepted) a = answers ? *answers : Json::object();
    return c->reply_ask_user_question(id, a);
  });
}

}  // namespace morvet
