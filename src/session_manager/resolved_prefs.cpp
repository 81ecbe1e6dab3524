// The composer preferences resolved from the settings, the project and the session records.
#include "session_manager/resolved_prefs.hpp"

#include "agent_config/permission_policy.hpp"
#include "core/text_util.hpp"
#include "providers/config_tables.hpp"
#include "session_manager/optional_text.hpp"
#include "stores/sessions_index.hpp"
#include "stores/settings.hpp"

namespace morvet {

// Reads the project list anew on each call and returns a copy, so changing the result changes no
// stored project. No id and an id that matches nothing both give nullopt, which callers take as
// having no project.
std::optional<Project> find_project(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  for (auto& p : load_projects()) {
    if (p.id == *id) return p;
  }
  return std::nullopt;
}

// Case and surrounding space are ignored, so " Project " gives Project. Empty or unknown text
// falls back to Global, which leaves project and session values out.
ComposerPrefsScope parse_scope_kind(std::string_view text) {
  const std::string t = ascii_lower(trim_unicode(text));
  if (t == "project") return ComposerPrefsScope::Project;
  if (t == "session") return ComposerPrefsScope::Session;
  return ComposerPrefsScope::Global;
}

void to_json(Json& j, const ResolvedComposerPrefs& p) {
  j = Json{{"modelId", p.modelId}, {"effort", p.effort}, {"mode", p.mode}, {"permissionPolicy", p.permissionPolicy},
           {"scope", p.scope},     {"source", p.source}};
}

// Model, effort and mode are layered global, then project, then session, as far as the scope
// setting allows. The permission policy is picked on its own and ignores that scope: a session's
// policy counts even under "global".
ResolvedComposerPrefs resolve_composer_prefs(const std::optional<std::string>& project_id_in,
                                             const std::optional<std::string>& session_id) {
  const AppSettings settings = load_settings();
  const ComposerPrefsScope scope = parse_scope_kind(settings.composerPrefsScope);
  auto global_or = [](const std::optional<std::string>& v, const char* dflt) {
    return blank(v) ? std::string(dflt) : *v;
  };
  const std::string g_model = global_or(settings.modelId, kDefaultComposerModel);
  const std::string g_effort = global_or(settings.effort, kDefaultComposerEffort);
  const std::string g_mode = global_or(settings.mode, kDefaultComposerMode);
  const std::string g_policy = global_or(settings.permissionPolicy, kDefaultComposerPolicy);

  std::optional<std::string> project_id = project_id_in;
  std::optional<SessionMeta> session;
  if (session_id) {
    for (auto& r : load_sessions_index()) {
      if (r.id == *session_id) {
        session = r;
        break;
      }
    }
    // The session's own project wins over the caller's. An unknown session, or one with no
    // project, keeps the id passed in.
    if (session && session->projectId) project_id = session->projectId;
  }
  std::optional<Project> project = find_project(project_id);

  ResolvedComposerPrefs out;
  std::string policy_text;
  // Must stay the first branch: an untrusted project forces "ask" whatever the session, project or
  // settings hold. A project id that was not found does not count as untrusted and falls through
  // to the session's policy or the global one.
  if (project && !project->trusted) {
    policy_text = "ask";
  } else if (session && !blank(session->permissionPolicy)) {
    policy_text = *session->permissionPolicy;
  } else if (project && !blank(project->permissionPolicy)) {
    policy_text = *project->permissionPolicy;
  } else {
    policy_text = g_policy;
  }
  // Parsed and named again, so the result carries the policy's canonical name and not the stored
  // spelling.
  out.permissionPolicy = std::string(permission_policy_name(parse_permission_policy(policy_text)));

  out.modelId = g_model;
  out.effort = g_effort;
  out.mode = g_mode;
  out.scope = scope == ComposerPrefsScope::Global    ? "global"
              : scope == ComposerPrefsScope::Project ? "project"
                                                     : "session";
  out.source = "global";
  // An unset or empty value keeps what the wider layer gave.
  auto overlay = [](std::string& dst, const std::optional<std::string>& v) {
    if (v && !v->empty()) dst = *v;
  };
  if (scope != ComposerPrefsScope::Global && project) {
    overlay(out.modelId, project->modelId);
    overlay(out.effort, project->effort);
    overlay(out.mode, project->mode);
    // Names the narrowest layer applied, even if it changed nothing: a project with no values of
    // its own still reports "project".
    out.source = "project";
  }
  // Runs after the project's overlay so that the session wins. With global model A, project model
  // B and a session that sets only effort, the result is B with the session's effort.
  if (scope == ComposerPrefsScope::Session && session) {
    overlay(out.modelId, session->modelId);
    overlay(out.effort, session->effort);
    overlay(out.mode, session->mode);
    out.source = "session";
  }
  return out;
}

std::string resolve_agent_model_id(std::string_view model) {
  // A configured custom provider model replaces whatever was asked for, so the checks below matter
  // only without one.
  if (auto custom = custom_provider_model()) return *custom;
  std::string t(trim_unicode(model));
  if (t.empty() || ascii_lower(t) == "zivo" || starts_with(t, "zivo-") || starts_with(t, "zivo_") ||
      is_custom_provider_model(t))
    return kDefaultComposerModel;
  return t;
}

// Changes only the record passed in; saving it is left to the caller. Scope and source are not
// carried over.
void apply_prefs_to_meta(SessionMeta& meta, const ResolvedComposerPrefs& prefs) {
  meta.modelId = prefs.modelId;
  meta.effort = prefs.effort;
  meta.mode = prefs.mode;
  meta.permissionPolicy = prefs.permissionPolicy;
}

}  // namespace morvet
