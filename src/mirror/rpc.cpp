// The mirror's dispatcher: the read-only guard, the method table and each method's params,
// host-context checks, operation and reply value.
#include "mirror/rpc.hpp"

#include <fmt/format.h>
#include <array>
#include <filesystem>
#include <map>
#include <mutex>

#include "account/status.hpp"
#include "cli_sessions/reconcile.hpp"
#include "core/paths.hpp"
#include "mirror/host.hpp"
#include "mirror/rpc_params.hpp"
#include "mirror/rpc_values.hpp"
#include "providers/model_catalog.hpp"
#include "session_manager/manager.hpp"
#include "session_manager/resolved_prefs.hpp"
#include "session_manager/titles.hpp"
#include "stores/message_journal.hpp"
#include "stores/path_scope.hpp"
#include "stores/projects.hpp"
#include "stores/sessions_index.hpp"
#include "stores/settings.hpp"
#include "voice/stt.hpp"

namespace morvet {

namespace {

namespace fs = std::filesystem;

constexpr const char* kNotAttached = "mirror host context not attached (app/session manager)";

std::unexpected<RpcError> rpc_fail(const char* code, std::string message) {
  return std::unexpected(RpcError{code, std::move(message)});
}
std::unexpected<RpcError> bad_params(std::string message) { return rpc_fail("BAD_PARAMS", std::move(message)); }
std::unexpected<RpcError> host_error(std::string message) { return rpc_fail("HOST_ERROR", std::move(message)); }

struct RpcCall {
  const Json& params;
  MirrorHost& host;
  const std::shared_ptr<platform::EventEmitter>& app;
  const std::shared_ptr<SessionManager>& mgr;
  const MirrorRpcServices& services;

  bool has_context() const { return app && mgr; }
  // The application handle first, then the session manager.
  std::optional<RpcError> require_context() const {
    if (!app || !mgr) return RpcError{"NOT_READY", kNotAttached};
    return std::nullopt;
  }
};

// The reply value of an operation's result; a conversion that throws is the call's failure.
template <typename F>
RpcResult to_rpc_result(F&& convert) {
  try {
    return Json(convert());
  } catch (const std::exception& e) {
    return host_error(e.what());
  }
}

RpcResult snapshot_result(const Result<SessionSnapshot>& r) {
  if (!r) return host_error(r.error());
  return to_rpc_result([&] { return Json(*r); });
}

template <typename T>
Json list_value(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& i : items) out.push_back(Json(i));
  return out;
}

bool session_in_index(const std::string& id) {
  for (const SessionMeta& m : load_sessions_index()) {
    if (m.id == id) return true;
  }
  return false;
}

// A folder a client names for an agent to work in must be one the user added (or the general
// workspace the desktop itself uses).
bool known_project_path(const std::string& path) {
  auto norm = [](const std::string& p) {
    std::string s = fs::path(p).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  const std::string wanted = norm(path);
  if (wanted == norm(general_workspace_dir().string())) return true;
  for (const Project& p : load_projects()) {
    if (norm(p.path) == wanted) return true;
  }
  return false;
}

// Attachments name files an agent will read: only those inside the path scope, by their real path.
Result<std::optional<std::vector<MessageAttachmentStored>>> scoped_attachments(const Json& params) {
  auto list = read_attachments_param(params);
  if (!list) return list;
  for (MessageAttachmentStored& a : *list) {
    auto real = resolve_scoped_path(a.path);
    if (!real) return fail(real.error());
    a.path = real->string();
  }
  return list;
}

RpcResult projects_list(RpcCall&) {
  const auto projects = load_projects();
  return to_rpc_result([&] { return list_value(projects); });
}

RpcResult sessions_list(RpcCall&) {
  const auto sessions = load_sessions_index();
  return to_rpc_result([&] { return list_value(sessions); });
}

RpcResult session_messages(RpcCall& c) {
  auto id = read_str_param(c.params, {"sessionId", "session_id", "id"});
  if (!id) return bad_params("sessionId required");
  // An id outside the index names no folder of ours: it has no messages.
  if (!session_in_index(*id)) return Json::array();
  const ChatJournalDoor door = chat_journal_door(c.mgr);
  reconcile_linked_session_journal(door, *id);
  const auto messages = door.load(*id);
  return to_rpc_result([&] { return list_value(messages); });
}

RpcResult session_get_state(RpcCall& c) {
  if (!c.mgr) return rpc_fail("NOT_READY", kNotAttached);
  const SessionSnapshot s = c.mgr->live_snapshot();
  return to_rpc_result([&] { return Json(s); });
}

RpcResult session_connect(RpcCall& c) {
  if (auto e = c.require_context()) return std::unexpected(*e);
  auto project = read_str_param(c.params, {"projectPath", "project_path"});
  auto session = read_str_param(c.params, {"sessionId", "session_id"});
  if (project && !known_project_path(*project)) return bad_params("projectPath is not a known project");
  // The connect modes are the desktop's test switches ("mock", "fail_cli_not_found"): a remote
  // client's mode is never passed on.
  return snapshot_result(c.mgr->connect(c.app, project, session, std::nullopt));
}

RpcResult session_send(RpcCall& c) {
  if (auto e = c.require_context()) return std::unexpected(*e);
  auto text = read_str_param(c.params, {"text"});
  if (!text) return bad_params("text required");
  auto display = read_str_param(c.params, {"displayText", "display_text"});
  auto attachments = scoped_attachments(c.params);
  if (!attachments) return bad_params(attachments.error());
  auto session = read_str_param(c.params, {"sessionId", "session_id"});
  const SessionSnapshot live = c.mgr->live_snapshot();
  if (!session) {
    if (!live.session_id) return host_error("no active session — call session.connect or pass sessionId");
  } else if (live.session_id != session) {
    auto connected = c.mgr->connect(c.app, std::nullopt, session, std::nullopt);
    if (!connected) return host_error(connected.error());
  }
  SendRequest req{session, *text, display, *attachments};
  return snapshot_result(c.mgr->send(c.app, std::move(req)));
}

RpcResult session_stop(RpcCall& c) {
  if (auto e = c.require_context()) return std::unexpected(*e);
  auto session = read_str_param(c.params, {"sessionId", "session_id"});
  return snapshot_result(c.mgr->stop_turn(c.app, session));
}

RpcResult session_resolve_permission(RpcCall& c) {
  if (auto e = c.require_context()) return std::unexpected(*e);
  auto rpc_id = read_rpc_id_param(c.params);
  if (!rpc_id) return bad_params("rpcId required");
  auto decision = read_str_param(c.params, {"decision"});
  if (!decision) return bad_params("decision required");
  PermissionAnswer a;
  a.rpc_id = *rpc_id;
  a.decision = *decision;
  a.option_id = read_str_param(c.params, {"optionId", "option_id"});
  a.scope_key = read_str_param(c.params, {"scopeKey", "scope_key", "scope"});
  a.options = read_json_param(c.params, "options");
  a.tool_name = read_str_param(c.params, {"toolName", "tool_name"});
  a.session_id = read_str_param(c.params, {"sessionId", "session_id"});
  return snapshot_result(c.mgr->resolve_permission(c.app, std::move(a)));
}

RpcResult session_resolve_plan(RpcCall& c) {
  if (auto e = c.require_context()) return std::unexpected(*e);
  auto decision = read_str_param(c.params, {"decision"});
  if (!decision) return bad_params("decision required");
  auto feedback = read_str_param(c.params, {"feedback"});
  auto rpc_id = read_rpc_id_param(c.params);
  auto session = read_str_param(c.params, {"sessionId", "session_id"});
  return snapshot_result(c.mgr->resolve_plan(c.app, session, rpc_id, *decision, feedback));
}

RpcResult session_resolve_ask_user(RpcCall& c) {
  if (auto e = c.require_context()) return std::unexpected(*e);
  auto decision = read_str_param(c.params, {"decision"});
  if (!decision) return bad_params("decision required");
  auto answers = read_json_param(c.params, "answers");
  if (answers && answers->is_null()) answers.reset();
  auto rpc_id = read_rpc_id_param(c.params);
  auto session = read_str_param(c.params, {"sessionId", "session_id"});
  return snapshot_result(c.mgr->resolve_ask_user(c.app, session, rpc_id, *decision, answers));
}

RpcResult session_create(RpcCall& c) {
  auto project = read_str_param(c.params, {"projectId", "project_id"});
  auto title = read_str_param(c.params, {"title"});
  const bool scheduled = read_bool_param(c.params, {"scheduled"});
  auto rec = create_session_record(project, title, scheduled);
  if (!rec) return host_error(rec.error());
  mirror_fanout(c.app, &c.host, "create", rec->id);
  return to_rpc_result([&] { return Json(*rec); });
}

RpcResult session_rename(RpcCall& c) {
  auto id = read_str_param(c.params, {"id", "sessionId", "session_id"});
  if (!id) return bad_params("id required");
  auto title = read_str_param(c.params, {"title"});
  if (!title) return bad_params("title required");
  auto rec = rename_session_in_index(*id, *title);
  if (!rec) return host_error(rec.error());
  if (c.has_context()) c.mgr->set_live_session_title(c.app, rec->id, rec->title);
  mirror_fanout(c.app, &c.host, "rename", rec->id);
  return to_rpc_result([&] { return Json(*rec); });
}

RpcResult session_auto_title(RpcCall& c) {
  auto id = read_str_param(c.params, {"id", "sessionId", "session_id"});
  if (!id) return bad_params("id required");
  auto first = read_str_param(c.params, {"firstMessage", "first_message"});
  if (!first) return bad_params("firstMessage required");
  auto rec = title_session_from_prompt(*id, *first);
  if (!rec) return host_error(rec.error());
  if (c.has_context()) {
    c.mgr->set_live_session_title(c.app, rec->id, rec->title);
    c.mgr->spawn_session_title_refine(c.app, *id, *first);
  }
  mirror_fanout(c.app, &c.host, "autoTitle", rec->id);
  return to_rpc_result([&] { return Json(*rec); });
}

RpcResult settings_get(RpcCall&) {
  const AppSettings s = load_settings();
  return to_rpc_result([&] { return settings_view_to_value(s); });
}

RpcResult models_list(RpcCall&) {
  const ModelCatalog catalog = model_catalog_list();
  return to_rpc_result([&] { return model_catalog_json(catalog); });
}

RpcResult composer_prefs_resolve(RpcCall& c) {
  auto project = read_str_param(c.params, {"projectId", "project_id"});
  auto session = read_str_param(c.params, {"sessionId", "session_id"});
  const ResolvedComposerPrefs prefs = resolve_composer_prefs(project, session);
  return to_rpc_result([&] { return Json(prefs); });
}

bool billing_refresh_asked(const Json& params) { return read_bool_param(params, {"refreshBilling", "refresh_billing"}); }

RpcResult account_status(RpcCall& c) {
  const bool refresh = billing_refresh_asked(c.params);
  std::optional<std::string> cli = load_settings().manualCliPath;
  if (cli && cli->empty()) cli.reset();
  const AccountStatus status = refresh_account(cli, refresh);
  return to_rpc_result([&] { return account_status_json(status); });
}

RpcResult voice_status(RpcCall&) {
  const VoiceStatus s = build_voice_status();
  return to_rpc_result([&] { return Json(s); });
}

RpcResult voice_transcribe(RpcCall& c) {
  auto audio = read_audio_param(c.params);
  if (!audio) return bad_params("audioBase64 required");
  if (audio->size() > kMirrorAudioLimit)
    return bad_params(fmt::format("audioBase64 too large: {} bytes (max {})", audio->size(), kMirrorAudioLimit));
  auto name = read_str_param(c.params, {"filename"});
  auto mime = read_str_param(c.params, {"mime"});
  const TranscribeResult r =
      c.services.transcribe ? c.services.transcribe(*audio, name, mime) : transcribe_audio(*audio, name, mime);
  return to_rpc_result([&] { return Json(r); });
}

using RpcMethod = RpcResult (*)(RpcCall&);

const std::map<std::string, RpcMethod, std::less<>>& rpc_methods() {
  static const std::map<std::string, RpcMethod, std::less<>> kMethods = {
      {"projects.list", projects_list},
      {"sessions.list", sessions_list},
      {"session.messages", session_messages},
      {"session.getState", session_get_state},
      {"session.connect", session_connect},
      {"session.send", session_send},
      {"session.stop", session_stop},
      {"session.resolvePermission", session_resolve_permission},
      {"session.resolvePlan", session_resolve_plan},
      {"session.resolveAskUser", session_resolve_ask_user},
      {"session.create", session_create},
      {"session.rename", session_rename},
      {"session.autoTitle", session_auto_title},
      {"settings.get", settings_get},
      {"models.list", models_list},
      {"composer.prefsResolve", composer_prefs_resolve},
      {"account.status", account_status},
      {"voice.status", voice_status},
      {"voice.transcribe", voice_transcribe},
  };
  return kMethods;
}

}  // namespace

bool mirror_rpc_guarded(std::string_view method, const Json& params) {
  static constexpr std::array<std::string_view, 8> kGuarded = {
      "session.send",          "session.stop",        "session.create",         "session.resolvePermission",
      "session.resolvePlan", "session.resolveAskUser", "session.delete",       "session.rename"};
  for (auto m : kGuarded) {
    if (m == method) return true;
  }
  // A read-only phone may not spend the account's credit either.
  if (method == "voice.transcribe") return true;
  // Titling rewrites the record and starts the refinement job.
  if (method == "session.autoTitle") return true;
  // A connect without the id of a session the index holds creates a new session record.
  if (method == "session.connect") {
    auto session = read_str_param(params, {"sessionId", "session_id"});
    return !session || !session_in_index(*session);
  }
  return method == "account.status" && billing_refresh_asked(params);
}

RpcResult mirror_rpc_dispatch(const Json& params, std::string_view method, MirrorHost& host,
                              const std::shared_ptr<platform::EventEmitter>& app,
                              const std::shared_ptr<SessionManager>& mgr, const MirrorRpcServices& services) {
  bool read_only = false;
  {
    std::lock_guard<std::mutex> g(host.mu);
    read_only = host.read_only;
  }
  if (read_only && mirror_rpc_guarded(method, params))
    return rpc_fail("UNSUPPORTED", "unsupported method: mirror is in read-only mode");
  const auto& methods = rpc_methods();
  auto it = methods.find(method);
  if (it == methods.end()) return rpc_fail("UNSUPPORTED", "unsupported method: " + std::string(method));
  RpcCall call{params, host, app, mgr, services};
  try {
    return it->second(call);
  } catch (const std::exception& e) {
    return host_error(e.what());
  }
}

}  // namespace morvet
