// Command bodies of one session's own agent settings and of the agent CLI's recorded plan.
#include "commands/session_settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "acp/launch.hpp"
#include "cli_sessions/session_folders.hpp"
#include "commands/app_context.hpp"
#include "commands/args.hpp"
#include "commands/composer_prefs.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"
#include "permissions/project_permissions.hpp"
#include "session_manager/fork_mark.hpp"
#include "session_manager/manager.hpp"
#include "session_manager/plan_chrome.hpp"
#include "stores/projects.hpp"
#include "stores/sessions_index.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {
// Binds the setters of a session's own agent settings, the model choice and a reader of the plan
// the agent CLI recorded on disk. Setters built on set_and_apply change the index record first and
// touch the agent process only after that write succeeded and only for the live session. The plan
// reader follows the record to the CLI's session folder, reads the plan and mode files there and,
// when approval is pending, also updates the stored plan bar. The model choice goes through the
// composer preferences instead of the index record.
constexpr const char* kSessionSettingsTarget = "morvet_gui_lib::commands::session_settings";
}  // namespace

namespace {

namespace fs = std::filesystem;
using args::opt_str;

// What a change does to the live session's agent process once the record is stored.
enum class LiveAction { SoftRespawn, Disconnect, None };

// Applies the action only when the changed session is the live one; other tiers pick the value up at
// their next process start.
void apply_live_action(AppContext& app, const std::string& id, LiveAction action, const char* reason) {
  if (action == LiveAction::None || !app.sessions) return;
  const SessionSnapshot live = app.sessions->live_snapshot();
  // With no live session, or another one live, nothing is restarted and the stored value simply
  // waits.
  if (!live.session_id || *live.session_id != id) return;
  if (action == LiveAction::SoftRespawn) {
    app.sessions->soft_respawn_live_sessions(app.events, reason);
  } else {
    (void)app.sessions->disconnect(app.events);
  }
}

// Changes one record under the index lock, stamps updatedAt and answers the changed copy.
Result<SessionMeta> change_session(const std::string& id, const std::function<void(SessionMeta&)>& change) {
  std::optional<SessionMeta> copy;
  auto written = update_sessions_index([&](std::vector<SessionMeta>& list) -> Result<bool> {
    for (auto& m : list) {
      if (m.id != id) continue;
      change(m);
      m.updatedAt = utc_now();
      // Copied after both the change and the time stamp, so the answered record carries the two.
      copy = m;
      return true;
    }
    return fail("session not found");
  });
  if (!written) return fail(written.error());
  return *copy;
}

// The common shape of the setters: store, then act on the live session, then answer the record.
Result<Json> set_and_apply(AppContext& app, const Json& args, LiveAction action, const char* reason,
                           const std::function<void(SessionMeta&)>& change) {
  const std::string id = args.at("id").get<std::string>();
  auto meta = change_session(id, change);
  // A failed write returns before the live session is touched, so the agent isn't restarted for a
  // value that was not stored.
  if (!meta) return fail(meta.error());
  apply_live_action(app, id, action, reason);
  return Json(*meta);
}

// Unset and 0 both clear the setting, and larger values are capped: 50 stays 50 and 5000 becomes
// 200. The cap is applied in 64 bits before the cast, since casting first would turn 4294967297
// into 1.
std::optional<uint32_t> normalize_max_agent_turns(std::optional<uint64_t> value) {
  if (!value || *value == 0) return std::nullopt;
  return static_cast<uint32_t>(std::min<uint64_t>(*value, kSessionMaxAgentTurns));
}

// Trims the entries, drops blanks and repeats and keeps the order of first appearance: " /a", "",
// "/b", "/a" gives "/a", "/b". The comparison is by text, so "/a" and "/a/" remain two entries.
std::vector<std::string> normalize_plugin_dirs(const std::vector<std::string>& entries) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const auto& e : entries) {
    std::string t(trim_unicode(e));
    // The set takes its own copy of the text, which leaves t free to be moved into the result
    // below.
    if (t.empty() || !seen.insert(t).second) continue;
    kept.push_back(std::move(t));
  }
  return kept;
}

// The schema as pretty JSON with sorted keys, unset for a blank text, or the reason it is refused.
Result<std::optional<std::string>> normalize_json_schema(const std::optional<std::string>& text) {
  if (!text) return std::optional<std::string>{};
  const std::string_view trimmed = trim_unicode(*text);
  if (trimmed.empty()) return std::optional<std::string>{};
  // The limit counts the bytes of the trimmed text as sent. The indented form that gets stored can
  // be longer.
  if (trimmed.size() > kJsonSchemaMaxBytes) return fail("json schema too large");
  // The sorted object model writes every object's keys in ascending byte order.
  if (auto depth = check_json_depth(trimmed); !depth) return fail(fmt::format("invalid json schema: {}", depth.error()));
  // Reached only when the size and depth checks have passed, so the parser doesn't see text beyond
  // those limits.
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(trimmed);
  } catch (const std::exception& e) {
    return fail(fmt::format("invalid json schema: {}", e.what()));
  }
  // Valid JSON isn't enough: an array, a string or a bare true parses and is still refused here.
  if (!value.is_object()) return fail("json schema must be a JSON object");
  // Writing can throw as well, for instance on a string that isn't valid UTF-8, so it has a catch
  // of its own.
  try {
    return std::optional<std::string>(value.dump(2));
  } catch (const std::exception& e) {
    return fail(fmt::format("invalid json schema: {}", e.what()));
  }
}

// The project id to store (unset for the general workspace), or "project not found: {}".
Result<std::optional<std::string>> normalize_project_id(const std::optional<std::string>& text) {
  const std::string trimmed = text ? std::string(trim_unicode(*text)) : std::string();
  // Unset, blank and kGeneralProjectId all mean the general workspace. Testing them before the
  // project lookup keeps them from failing as not found, and the result of the ensure call doesn't
  // change the answer.
  if (trimmed.empty() || trimmed == kGeneralProjectId) {
    (void)ensure_general_workspace();
    return std::optional<std::string>{};
  }
  for (const auto& p : load_projects()) {
    if (p.id == trimmed) return std::optional<std::string>(trimmed);
  }
  return fail(fmt::format("project not found: {}", trimmed));
}

// ---- the agent CLI's recorded plan ----

std::optional<std::string> read_utf8_file(const fs::path& path) {
  // An unreadable file and a badly encoded one both give nothing, so callers treat them like an
  // absent file. The text ends up in a JSON reply, which has to be UTF-8.
  auto text = read_whole_file(path, kSettingsFileCap);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// found means that the CLI's session folder was located, not that it holds a plan: a folder
// without plan.md gives found true, planPath set and planBody unset. agentSessionId set with found
// false means that the record is linked but no folder turned up.
struct AgentPlanSnapshot {
  bool found = false;
  bool awaitingPlanApproval = false;
  std::optional<std::string> planModeState;
  std::optional<std::string> planBody;
  std::optional<std::string> planPath;
  std::optional<std::string> agentSessionId;
};

// Unset fields are sent as null, so the reply has the same keys whatever was found.
Json to_reply(const AgentPlanSnapshot& s) {
  Json j = Json::object();
  j["found"] = s.found;
  j["awaitingPlanApproval"] = s.awaitingPlanApproval;
  j["planModeState"] = json_or_null(s.planModeState);
  j["planBody"] = json_or_null(s.planBody);
  j["planPath"] = json_or_null(s.planPath);
  j["agentSessionId"] = json_or_null(s.agentSessionId);
  return j;
}

// Shows the recorded plan in the session's bar; with no live request behind it the gate is stale.
void mark_plan_bar_awaiting(const std::string& session_id, const std::optional<std::string>& plan_body) {
  // Starts from the stored bar so that fields not set below keep their values, or from a default
  // one if none is stored.
  PlanChromeStored bar = load_plan_chrome(session_id).value_or(PlanChromeStored{});
  // The recorded text fills a blank body only; text the bar already holds is kept.
  if (plan_body && trim_unicode(bar.body).empty()) bar.body = *plan_body;
  bar.awaitingAgentApproval = true;
  // Has to be read before the reset on the next line. With the two swapped, the gate would come
  // out stale on each call.
  bar.gateStale = !bar.rpcId.has_value();
  bar.rpcId.reset();
  // A bar the user closed stays hidden even while approval is pending.
  if (bar.userClosed) {
    bar.visible = false;
  } else {
    bar.visible = !trim_unicode(bar.body).empty() || plan_body.has_value();
  }
  bar.waiting = false;
  bar.updatedAt = utc_now_rfc3339();
  (void)save_plan_chrome(session_id, bar);
}

// Works in stages and returns what it has at the first gap: a session with no linked CLI session
// gives an empty snapshot, and a missing folder gives just agentSessionId. Calling it can also
// write, since a pending approval updates the session's stored plan bar.
AgentPlanSnapshot agent_plan_snapshot(const std::string& session_id) {
  AgentPlanSnapshot out;
  if (trim_unicode(session_id).empty()) return out;
  std::optional<SessionMeta> meta;
  for (auto& m : load_sessions_index()) {
    if (m.id == session_id) {
      meta = std::move(m);
      break;
    }
  }
  if (!meta || !meta->agentSessionId || meta->agentSessionId->empty()) return out;
  out.agentSessionId = meta->agentSessionId;

  const AppSettings settings = load_settings();
  // Stays unset when the session has no project or its project isn't listed; the folder is looked
  // up all the same.
  std::optional<std::string> cwd;
  if (meta->projectId) {
    for (const auto& p : load_projects()) {
      if (p.id == *meta->projectId) {
        cwd = p.path;
        break;
      }
    }
  }
  auto dir = find_cli_session_dir(*meta->agentSessionId, cwd, settings.sessionDataMode);
  if (!dir) return out;
  out.found = true;
  const fs::path plan_path = *dir / "plan.md";
  out.planPath = path_text(plan_path);

  if (auto plan = read_utf8_file(plan_path)) {
    const std::string_view trimmed = trim_unicode(*plan);
    // A blank plan.md counts as no body, though planPath is still answered.
    if (!trimmed.empty()) out.planBody = sanitize_plan_body(trimmed);
  }
  if (auto mode_text = read_utf8_file(*dir / "plan_mode.json")) {
    const Json mode = parse_json_or_discarded(*mode_text);
    // Text that doesn't yield an object leaves both mode fields at their defaults, and the rest of
    // the snapshot is still answered.
    if (mode.is_object()) {
      if (auto it = mode.find("state"); it != mode.end() && it->is_string()) out.planModeState = it->get<std::string>();
      // Only a literal true counts as pending; a missing key, a string or a number doesn't touch
      // the bar.
      if (auto it = mode.find("awaiting_plan_approval"); it != mode.end() && it->is_boolean() && it->get<bool>()) {
        out.awaitingPlanApproval = true;
      }
    }
  }
  // Comes last because the bar takes the plan body read above.
  if (out.awaitingPlanApproval) mark_plan_bar_awaiting(session_id, out.planBody);
  return out;
}

}  // namespace

// Values are normalised before anything is stored, so a refused schema or project leaves the
// record and the live agent as they were. The schema and project setters disconnect the live
// session, while the others built on set_and_apply ask for a soft respawn and pass a reason with
// it.
void bind_session_settings_commands(CommandBodies& b) {
  b.bind("session_set_fork_agent_session", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    const std::string id = args.at("id").get<std::string>();
    const bool wanted = args.at("forkAgentSession").get<bool>();
    auto meta = set_fork_agent_session(id, wanted);
    if (!meta) return fail(meta.error());
    // The request itself, not what could be stored, decides: a fork asked for always restarts the agent.
    apply_live_action(app, id, wanted ? LiveAction::SoftRespawn : LiveAction::None, "session_fork_agent");
    return Json(*meta);
  });

  b.bind("session_set_no_ask_user", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    std::optional<bool> value;
    // The setting has three states. When no value is given it is stored as unset, which is
    // different from false.
    if (auto v = args::opt_any(args, "noAskUser")) value = v->get<bool>();
    return set_and_apply(app, args, LiveAction::SoftRespawn, "session_no_ask_user",
                         [&](SessionMeta& m) { m.noAskUser = value; });
  });

  b.bind("session_set_system_prompt_override",
         [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
           const auto value = normalize_system_prompt_override(opt_str(args, "systemPromptOverride"));
           return set_and_apply(app, args, LiveAction::SoftRespawn, "session_system_prompt_override",
                                [&](SessionMeta& m) { m.systemPromptOverride = value; });
         });

  b.bind("session_set_max_agent_turns", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    const auto value = normalize_max_agent_turns(args::opt_u64(args, "maxAgentTurns"));
    return set_and_apply(app, args, LiveAction::SoftRespawn, "session_max_agent_turns",
                         [&](SessionMeta& m) { m.maxAgentTurns = value; });
  });

  b.bind("session_set_extra_rules", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    const auto value = normalize_extra_rules(opt_str(args, "extraRules"));
    return set_and_apply(app, args, LiveAction::SoftRespawn, "session_extra_rules",
                         [&](SessionMeta& m) { m.extraRules = value; });
  });

  b.bind("session_set_plugin_dirs", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    const auto value = normalize_plugin_dirs(args.at("pluginDirs").get<std::vector<std::string>>());
    return set_and_apply(app, args, LiveAction::SoftRespawn, "session_plugin_dirs",
                         [&](SessionMeta& m) { m.pluginDirs = value; });
  });

  b.bind("session_set_json_schema", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    auto value = normalize_json_schema(opt_str(args, "jsonSchema"));
    if (!value) return fail(value.error());
    return set_and_apply(app, args, LiveAction::Disconnect, "",
                         [&](SessionMeta& m) { m.jsonSchema = *value; });
  });

  b.bind("session_set_project", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    auto value = normalize_project_id(opt_str(args, "projectId"));
    if (!value) return fail(value.error());
    return set_and_apply(app, args, LiveAction::Disconnect, "", [&](SessionMeta& m) { m.projectId = *value; });
  });

  b.bind("session_agent_plan_snapshot", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return to_reply(agent_plan_snapshot(args.at("sessionId").get<std::string>()));
  });
  b.bind("session_set_model", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    LiveSessionIds live = app.sessions ? app.sessions->live_session_ids() : LiveSessionIds{};
    auto project_id = opt_str(args, "projectId");
    auto session_id = opt_str(args, "sessionId");
    // The live ids stand in only for ids the caller left out, and each is filled in separately.
    if (!project_id) project_id = live.project_id;
    if (!session_id) session_id = live.session_id;
    ComposerPrefValues values;
    // Only the model is filled in; effort, mode and permission policy stay unset in the values
    // handed on.
    values.model_id = args.at("modelId").get<std::string>();
    auto prefs = persist_composer_prefs(project_id, session_id, values);
    if (!prefs) return fail(prefs.error());
    if (app.sessions) {
      // The preference is already stored at this point, so a failed switch in the session manager
      // is logged and the command still answers the effective preferences.
      if (auto s = app.sessions->set_model(*values.model_id); !s) {
        log::warn(kSessionSettingsTarget, "session_set_model soft-fail: {}", s.error());
      }
    }
    return Json(*prefs);
  });
}

}  // namespace morvet
