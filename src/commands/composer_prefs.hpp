// The composer preferences at their configured scope, and their application to the live session.
#pragma once
#include <optional>
#include <string>

#include "core/result.hpp"
#include "session_manager/resolved_prefs.hpp"

namespace morvet {

struct ComposerPrefValues {
  std::optional<std::string> model_id;
  std::optional<std::string> effort;
  std::optional<std::string> mode;
  std::optional<std::string> permission_policy;
};
// Writes the given values at the configured composer-preferences scope and answers the effective ones.
Result<ResolvedComposerPrefs> persist_composer_prefs(const std::optional<std::string>& project_id,
                                                     const std::optional<std::string>& session_id,
                                                     const ComposerPrefValues& values);

struct ComposerPrefsRequest {
  std::optional<std::string> project_id;
  std::optional<std::string> session_id;
  ComposerPrefValues values;
};

// 2 to 32 bytes of ASCII letters, digits, '-' and '_' after trimming; the error names the trimmed text.
Result<std::string> validate_live_effort(std::string_view text);
// "ask", "plan" or "agent" after trimming and lower-casing.
Result<std::string> validate_live_mode(std::string_view text);

// Sets the live session's effort (and its stored record); restarts its agent when the effort changed.
Status set_live_effort(SessionManager& m, const AppHandle& app, std::string_view text);
// Sets the live session's mode; asks the agent to switch, or restarts it when the agent refuses.
Status set_live_mode(SessionManager& m, const AppHandle& app, std::string_view text);

// Stores the preferences at the configured scope, then applies each given one to the live session
// (best effort). `m` may be null (no session manager).
Result<ResolvedComposerPrefs> composer_prefs_set(SessionManager* m, const AppHandle& app, ComposerPrefsRequest req);
// Stores and applies a permission policy alone, by its canonical name.
Result<ResolvedComposerPrefs> session_set_policy(SessionManager* m, const AppHandle& app, std::string_view policy,
                                                 std::optional<std::string> project_id,
                                                 std::optional<std::string> session_id);

}  // namespace morvet
