// Command bodies of sessions: create, delete, messages, connect, turns and answers.
#include "commands/sessions.hpp"

#include <system_error>
#include <thread>

#include "cli_sessions/reconcile.hpp"
#include "commands/app_context.hpp"
#include "commands/args.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"
#include "session_manager/manager.hpp"
#include "session_manager/plan_chrome.hpp"
#include "stores/message_journal.hpp"
#include "stores/session_search.hpp"
#include "stores/sessions_index.hpp"
#include "stores/settings.hpp"

#include "commands/dispatcher.hpp"

#include "core/named_thread.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

using args::opt_any;
using args::opt_str;
using args::opt_u64;

// Binds the commands that create, connect, run and answer sessions, along with their messages,
// listing and search and the remembered last session. Bodies that drive a turn decode their
// arguments into a request, hand it to the session manager and answer the resulting snapshot or
// its error. Messages are read through the chat journal door instead, and both they and the
// listing are bound twice, once for a Json reply and once for ready-made JSON text. An answered
// plan review also updates the stored plan bar, which has to follow the manager's answer.
Result<std::optional<std::vector<MessageAttachmentStored>>> opt_attachments(std::string_view command,
                                                                            const Json& args) {
  auto it = args.find("attachments");
  // Missing and null both mean that no list was given, which stays distinct from an empty array.
  if (it == args.end() || it->is_null()) return std::optional<std::vector<MessageAttachmentStored>>{};
  if (!it->is_array()) return fail(invalid_args_text(command, "attachments", "invalid type: expected a sequence"));
  std::vector<MessageAttachmentStored> out;
  for (const auto& a : *it) {
    auto parsed = parse_attachment(a);
    // One bad entry refuses the whole list, and the error names the command and the argument.
    if (!parsed) return fail(invalid_args_text(command, "attachments", parsed.error()));
    out.push_back(*parsed);
  }
  return std::optional<std::vector<MessageAttachmentStored>>(std::move(out));
}

SessionManager& manager(AppContext& app) { return *app.sessions; }
AppHandle handle(AppContext& app) { return app.events; }

Result<Json> snapshot_reply(Result<SessionSnapshot> r) {
  if (!r) return fail(r.error());
  return Json(*r);
}

// After an answered plan review the bar shows the decision when the chat is shown again.
void update_plan_bar_after_review(SessionManager& m, const std::optional<std::string>& given_id,
                                  const std::string& decision) {
  std::optional<std::string> id = given_id;
  // The live session is used only when no id was given. If that gives none either, no bar is
  // stored.
  if (!id) {
    auto snap = m.live_snapshot();
    if (snap.session_id && !trim_unicode(*snap.session_id).empty()) id = snap.session_id;
  }
  if (!id) return;
  PlanChromeStored rec = load_plan_chrome(*id).value_or(PlanChromeStored{});
  // Trimmed and put in lower case, so " Approved " counts as approved. A word other than approved
  // or abandoned takes the last branch, which keeps the bar waiting.
  const std::string word = ascii_lower(trim_ascii(decision));
  // The request is answered whatever the decision was, so its id and the gate flags are cleared
  // first and the branches set only what differs.
  rec.rpcId.reset();
  rec.waiting = false;
  rec.gateStale = false;
  rec.awaitingAgentApproval = false;
  if (word == "approved") {
    rec.visible = false;
    rec.barDismissed = true;
  } else if (word == "abandoned") {
    // The flag outlives this call: agent_plan_snapshot keeps the bar hidden while it is set, even
    // if the CLI's files still report a pending approval.
    rec.userClosed = true;
    rec.closedToolCallId = rec.toolCallId;
    rec.visible = false;
    rec.barDismissed = true;
  } else {
    rec.waiting = true;
    // An array of entries counts when it has at least one element, any other value unless it is
    // null. With neither a body nor entries there is nothing to show, and the bar stays hidden.
    const bool has_entries = rec.entries.is_array() ? !rec.entries.empty() : !rec.entries.is_null();
    rec.visible = !trim_unicode(rec.body).empty() || has_entries;
  }
  rec.updatedAt = utc_now_rfc3339();
  (void)save_plan_chrome(*id, rec);
}

}  // namespace

// Takes two shapes, an object with path, name and an optional isDir, or an array in that order.
// {"path": "/a", "name": "a"} and ["/a", "a"] give the same record, with isDir left at its
// default. Other keys of an object are ignored.
Result<MessageAttachmentStored> parse_attachment(const Json& a) {
  MessageAttachmentStored out;
  if (a.is_object()) {
    if (!a.contains("path") || !a["path"].is_string()) return fail("missing field `path`");
    if (!a.contains("name") || !a["name"].is_string()) return fail("missing field `name`");
    out.path = a["path"].get<std::string>();
    out.name = a["name"].get<std::string>();
    // Null counts as absent here, while the array form refuses a null in third place.
    if (a.contains("isDir") && !a["isDir"].is_null()) {
      if (!a["isDir"].is_boolean()) return fail("invalid type for `isDir`: expected a boolean");
      out.isDir = a["isDir"].get<bool>();
    }
    return out;
  }
  if (a.is_array()) {
    // The length is checked before the elements are read, because indexing a const JSON array past
    // its end isn't checked by the library.
    if (a.size() != 2 && a.size() != 3) return fail("invalid length, expected 2 or 3 elements");
    if (!a[0].is_string() || !a[1].is_string()) return fail("invalid type: expected path and name strings");
    out.path = a[0].get<std::string>();
    out.name = a[1].get<std::string>();
    if (a.size() == 3) {
      if (!a[2].is_boolean()) return fail("invalid type: expected a boolean isDir");
      out.isDir = a[2].get<bool>();
    }
    return out;
  }
  return fail("invalid type: expected an attachment object");
}

namespace {

// The session named by session_messages' arguments, its linked journal reconciled first when asked.
std::string messages_session_id(const AppContext& app, const Json& args) {
  std::string id = args.at("id").get<std::string>();
  auto reconcile = args.find("reconcile");
  // Only a literal true asks for reconciling. It is done before the id is returned, so the
  // caller's read that follows sees the reconciled journal.
  if (reconcile != args.end() && reconcile->is_boolean() && reconcile->get<bool>()) {
    reconcile_linked_session_journal(chat_journal_door(app.sessions), id);
  }
  return id;
}

}  // namespace

void bind_session_commands(CommandBodies& b) {
  b.bind("session_create", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    auto scheduled = args.find("scheduled");
    // A missing or non-boolean value gives an unscheduled session, not an argument error.
    const bool sched = scheduled != args.end() && scheduled->is_boolean() && scheduled->get<bool>();
    auto rec = create_session_record(opt_str(args, "projectId"), opt_str(args, "title"), sched);
    if (!rec) return fail(rec.error());
    return Json(*rec);
  });
  b.bind("session_delete", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    auto r = manager(app).delete_session(handle(app), args.at("id").get<std::string>());
    if (!r) return fail(r.error());
    return Json(nullptr);
  });
  b.bind("session_messages", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    const std::string id = messages_session_id(app, args);
    Json out = Json::array();
    for (auto& m : chat_journal_door(app.sessions).load(id)) out.push_back(Json(std::move(m)));
    return out;
  });
  // Shares its argument handling with the Json form above, so both reconcile by the same rule and
  // differ only in how the reply is built.
  b.bind_raw("session_messages", [](AppContext& app, const Json& args, const Invocation&) -> Result<RawJsonReply> {
    return RawJsonReply{chat_journal_door(app.sessions).reply_json(messages_session_id(app, args))};
  });

  b.bind("session_connect", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    return snapshot_reply(manager(app).connect(handle(app), opt_str(args, "projectPath"), opt_str(args, "sessionId"),
                                               opt_str(args, "mode")));
  });
  b.bind("session_prewarm", [](AppContext& app, const Json&, const Invocation&) -> Result<Json> {
    // The thread gets its own shared_ptr, so the manager stays alive until the prewarm is done
    // even if the app lets go of it meanwhile.
    std::shared_ptr<SessionManager> m = app.sessions;
    spawn_named_thread("prewarm", [m] { m->prewarm_agent_process(false); });
    // Answered at once, without waiting for the prewarm; how that ends isn't part of this reply.
    return Json(nullptr);
  });
  b.bind("session_reattach", [](AppContext& app, const Json&, const Invocation&) -> Result<Json> {
    // The project path and session id come from the live snapshot and the mode is left unset, so
    // the caller passes no arguments.
    const SessionSnapshot live = manager(app).live_snapshot();
    return snapshot_reply(manager(app).connect(handle(app), live.project_path, live.session_id, std::nullopt));
  });
  b.bind("session_get_state", [](AppContext& app, const Json&, const Invocation&) -> Result<Json> {
    return Json(manager(app).live_snapshot());
  });
  b.bind("session_disconnect", [](AppContext& app, const Json&, const Invocation&) -> Result<Json> {
    return Json(manager(app).disconnect(handle(app)));
  });

  b.bind("session_send", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    // Decoded before the request is built, so a bad list refuses the command before the manager is
    // called.
    auto attachments = opt_attachments("session_send", args);
    if (!attachments) return fail(attachments.error());
    // The values go in by position, and the order differs from InterjectRequest: the session id
    // comes first here and last there.
    SendRequest req{opt_str(args, "sessionId"), args.at("text").get<std::string>(), opt_str(args, "displayText"),
                    *attachments};
    return snapshot_reply(manager(app).send(handle(app), std::move(req)));
  });
  b.bind("session_interject", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    auto attachments = opt_attachments("session_interject", args);
    if (!attachments) return fail(attachments.error());
    InterjectRequest req{args.at("text").get<std::string>(), opt_str(args, "displayText"), *attachments,
                         opt_str(args, "sessionId")};
    return snapshot_reply(manager(app).interject(handle(app), std::move(req)));
  });
  b.bind("session_stop", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    return snapshot_reply(manager(app).stop_turn(handle(app), opt_str(args, "sessionId")));
  });

  b.bind("session_resolve_permission", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    PermissionAnswer a;
    a.rpc_id = args.at("rpcId").get<uint64_t>();
    a.decision = args.at("decision").get<std::string>();
    a.option_id = opt_str(args, "optionId");
    a.scope_key = opt_str(args, "scopeKey");
    a.session_id = opt_str(args, "sessionId");
    // Passed on as it came; its shape isn't checked here.
    a.options = opt_any(args, "options");
    a.tool_name = opt_str(args, "toolName");
    return snapshot_reply(manager(app).resolve_permission(handle(app), std::move(a)));
  });
  b.bind("session_resolve_plan", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    const std::string decision = args.at("decision").get<std::string>();
    auto session_id = opt_str(args, "sessionId");
    std::optional<std::string> bar_id;
    // A blank id goes to the manager as given but counts as none for the bar, which then falls
    // back to the live session.
    if (session_id && !trim_unicode(*session_id).empty()) bar_id = session_id;
    auto r = manager(app).resolve_plan(handle(app), session_id, opt_u64(args, "rpcId"), decision,
                                       opt_str(args, "feedback"));
    // A failed answer returns before the bar is touched, so the stored bar doesn't show a decision
    // the manager refused.
    if (!r) return fail(r.error());
    update_plan_bar_after_review(manager(app), bar_id, decision);
    return Json(*r);
  });
  b.bind("session_resolve_ask_user", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    return snapshot_reply(manager(app).resolve_ask_user(handle(app), opt_str(args, "sessionId"),
                                                        opt_u64(args, "rpcId"), args.at("decision").get<std::string>(),
                                                        opt_any(args, "answers")));
  });
  b.bind("settings_remember_last_session", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    const auto session = args::opt_nonblank(a, "sessionId");
    const auto project = args::opt_nonblank(a, "projectId");
    const AppSettings current = load_settings();
    // An unchanged pair ends here and causes no settings write. Both ids have to match, so a new
    // project under the same session is still saved.
    if (current.lastSessionId == session && current.lastProjectId == project) return Json(nullptr);
    // Both ids change in one update, so the stored pair comes from the same call. An id that
    // wasn't given clears its field.
    auto saved = update_settings([&](AppSettings& s) {
      s.lastSessionId = session;
      s.lastProjectId = project;
      return Status{};
    });
    if (!saved) return fail(saved.error());
    return Json(nullptr);
  });
  b.bind("sessions_list", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    return load_sessions_listing();
  });
  // The same listing as above for callers that take ready-made JSON text.
  b.bind_raw("sessions_list", [](AppContext&, const Json&, const Invocation&) -> Result<RawJsonReply> {
    return RawJsonReply{load_sessions_listing_text()};
  });
  b.bind("sessions_search", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    uint32_t limit = 20;
    if (auto it = args.find("limit"); it != args.end() && !it->is_null()) {
      // The default of 20 also holds for null, and a given limit is capped: 10 stays 10 and 500
      // becomes 50.
      limit = std::min<uint32_t>(it->get<uint32_t>(), 50);
    }
    Json out = Json::array();
    for (const auto& hit : search_session_messages(args.at("query").get<std::string>(), limit)) out.push_back(Json(hit));
    return out;
  });
}

}  // namespace morvet
