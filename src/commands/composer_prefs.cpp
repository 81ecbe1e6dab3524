// The composer preferences at their configured scope, and their application to the live session.
#include "commands/composer_prefs.hpp"

#include "acp/client.hpp"
#include "agent_config/permission_policy.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"
#include "session_manager/manager.hpp"
#include "stores/projects.hpp"
#include "stores/sessions_index.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

// Stores composer choices (model, effort, mode, permission policy) and then hands the same choices
// to the running session. Both entry points, composer_prefs_set and session_set_policy, first fill
// missing ids from the live session, then store, and only then touch the manager. A storing
// failure ends the command before anything live changes, while a failed model, effort or mode step
// is logged and the stored result is still returned. The set_live functions validate their text,
// update the manager, and bother the agent only when the value really changed.
constexpr const char* kTarget = "morvet_gui_lib::commands::settings";

// Each id is filled separately, so a request naming only a project keeps it and takes the live
// session. An empty string counts as given and is not replaced here; persist_composer_prefs later
// treats it like a missing id.
void fill_from_live(SessionManager* m, std::optional<std::string>& project_id, std::optional<std::string>& session_id) {
  if (!m) return;
  const LiveSessionIds live = m->live_session_ids();
  if (!project_id) project_id = live.project_id;
  if (!session_id) session_id = live.session_id;
}

// Explicit ranges keep the answer independent of the locale and reject the bytes of multi-byte
// UTF-8 characters.
bool effort_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

Result<ResolvedComposerPrefs> persist_composer_prefs(const std::optional<std::string>& project_id,
                                                     const std::optional<std::string>& session_id,
                                                     const ComposerPrefValues& values) {
  const ComposerPrefsScope scope = parse_scope_kind(load_settings().composerPrefsScope);
  bool global = true;
  if (scope == ComposerPrefsScope::Project && project_id && !project_id->empty()) {
    auto s = update_projects([&](std::vector<Project>& list) -> Result<bool> {
      for (auto& p : list) {
        if (p.id != *project_id) continue;
        // An absent value leaves the stored field alone, so a request carrying only an effort
        // keeps the project's model.
        if (values.model_id) p.modelId = values.model_id;
        if (values.effort) p.effort = values.effort;
        if (values.mode) p.mode = values.mode;
        if (values.permission_policy) p.permissionPolicy = values.permission_policy;
        return true;
      }
      return false;
    });
    if (!s) return fail(s.error());
  } else if (scope == ComposerPrefsScope::Session && session_id && !session_id->empty()) {
    bool found = false;
    auto s = update_sessions_index([&](std::vector<SessionMeta>& list) -> Result<bool> {
      for (auto& meta : list) {
        if (meta.id != *session_id) continue;
        if (values.model_id) meta.modelId = values.model_id;
        if (values.effort) meta.effort = values.effort;
        if (values.mode) meta.mode = values.mode;
        if (values.permission_policy) meta.permissionPolicy = values.permission_policy;
        // The matched session is stamped even when the given values equal the stored ones.
        meta.updatedAt = utc_now();
        found = true;
        return true;
      }
      return false;
    });
    if (!s) return fail(s.error());
    // A session id that is not in the index sends the values to the global settings below. A match
    // leaves those settings untouched.
    global = !found;
  }
  if (global) {
    auto s = update_settings([&](AppSettings& st) -> Status {
      if (values.model_id) st.modelId = values.model_id;
      if (values.effort) st.effort = values.effort;
      if (values.mode) st.mode = *values.mode;
      if (values.permission_policy) st.permissionPolicy = *values.permission_policy;
      return {};
    });
    if (!s) return fail(s.error());
  }
  // Resolving after the write makes the answer reflect what was just stored.
  return resolve_composer_prefs(project_id, session_id);
}

// The length counts bytes after trimming, and the loop can only turn ok off. " high " gives
// "high", "x" fails on length, and "very high" fails on its inner space.
Result<std::string> validate_live_effort(std::string_view text) {
  const std::string t(trim_unicode(text));
  bool ok = t.size() >= 2 && t.size() <= 32;
  for (char c : t) ok = ok && effort_char(c);
  if (!ok) return fail(fmt::format("invalid effort: {}", t));
  return t;
}

Result<std::string> validate_live_mode(std::string_view text) {
  std::string t(trim_unicode(text));
  // Only ASCII capitals are lowered, so " Plan" becomes "plan"; other bytes stay as they are and
  // fail the comparison below.
  for (auto& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (t != "ask" && t != "plan" && t != "agent") return fail(fmt::format("invalid mode: {}", t));
  return t;
}

Status set_live_effort(SessionManager& m, const AppHandle& app, std::string_view text) {
  auto effort = validate_live_effort(text);
  if (!effort) return fail(effort.error());
  const LiveSettingChange change = m.set_live_effort(*effort);
  // An unchanged effort, or a session without a client, needs no restart and still counts as
  // success.
  if (change.changed && change.client) m.soft_respawn_after_settings(app);
  return {};
}

Status set_live_mode(SessionManager& m, const AppHandle& app, std::string_view text) {
  auto mode = validate_live_mode(text);
  if (!mode) return fail(mode.error());
  const LiveSettingChange change = m.set_live_mode(*mode);
  // The switch is addressed to the agent's own session id, so without one only the manager's value
  // changes.
  if (change.changed && change.client && change.agent_session_id) {
    // A refusal is not returned to the caller: it is logged, the agent is restarted, and the
    // function answers success.
    if (auto st = change.client->set_mode(*change.agent_session_id, *mode); !st) {
      log::warn(kTarget, "set_mode failed, soft-respawn: {}", st.error());
      m.soft_respawn_after_settings(app);
    }
  }
  return {};
}

Result<ResolvedComposerPrefs> composer_prefs_set(SessionManager* m, const AppHandle& app, ComposerPrefsRequest req) {
  fill_from_live(m, req.project_id, req.session_id);
  auto prefs = persist_composer_prefs(req.project_id, req.session_id, req.values);
  if (!prefs) return fail(prefs.error());
  // Without a manager there is no live session to update, so storing is the whole job.
  if (!m) return prefs;
  const auto& v = req.values;
  if (v.permission_policy) m->apply_permission_policy(app, *v.permission_policy);
  if (v.model_id) {
    // A failed model change must not stop the effort and mode steps that follow.
    if (auto st = m->set_model(*v.model_id); !st) log::warn(kTarget, "composer_prefs_set set_model soft-fail: {}", st.error());
  }
  if (v.effort) {
    if (auto st = set_live_effort(*m, app, *v.effort); !st) {
      log::warn(kTarget, "composer_prefs_set set_effort soft-fail: {}", st.error());
    }
  }
  if (v.mode) {
    if (auto st = set_live_mode(*m, app, *v.mode); !st) {
      log::warn(kTarget, "composer_prefs_set apply_mode soft-fail: {}", st.error());
    }
  }
  return prefs;
}

Result<ResolvedComposerPrefs> session_set_policy(SessionManager* m, const AppHandle& app, std::string_view policy,
                                                 std::optional<std::string> project_id,
                                                 std::optional<std::string> session_id) {
  // Parsing and naming the policy again gives the stored record and the live session one identical
  // spelling.
  const std::string name(permission_policy_name(parse_permission_policy(policy)));
  fill_from_live(m, project_id, session_id);
  // Model, effort and mode stay unset, so persist_composer_prefs leaves their stored values alone.
  ComposerPrefValues values;
  values.permission_policy = name;
  auto prefs = persist_composer_prefs(project_id, session_id, values);
  if (!prefs) return fail(prefs.error());
  if (m) m->apply_permission_policy(app, name);
  return prefs;
}

}  // namespace morvet
