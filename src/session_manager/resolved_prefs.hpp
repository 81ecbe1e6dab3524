// The composer preferences (model, effort, mode, permission policy) resolved for a project and session.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "stores/projects.hpp"
#include "stores/sessions_index.hpp"

namespace morvet {

struct ResolvedComposerPrefs {
  std::string modelId;
  std::string effort;
  std::string mode;
  std::string permissionPolicy;
  std::string scope;
  std::string source;
  bool operator==(const ResolvedComposerPrefs&) const = default;
};
void to_json(Json& j, const ResolvedComposerPrefs& p);

inline constexpr const char* kDefaultComposerModel = "morvet-2.1";
inline constexpr const char* kDefaultComposerEffort = "high";
inline constexpr const char* kDefaultComposerMode = "agent";
inline constexpr const char* kDefaultComposerPolicy = "ask";

// Where the composer preferences live: AppSettings, the Project record or the SessionMeta record.
enum class ComposerPrefsScope { Global, Project, Session };
// The setting's text trimmed (Unicode) and ASCII lower-cased: "project", "session", else global.
ComposerPrefsScope parse_scope_kind(std::string_view text);

ResolvedComposerPrefs resolve_composer_prefs(const std::optional<std::string>& project_id,
                                             const std::optional<std::string>& session_id);
std::string resolve_agent_model_id(std::string_view model);
// The composer preferences written into a session's live and stored records.
void apply_prefs_to_meta(SessionMeta& meta, const ResolvedComposerPrefs& prefs);

// The stored project of that id, if any.
std::optional<Project> find_project(const std::optional<std::string>& id);

}  // namespace morvet
