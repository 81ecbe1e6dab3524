// Command bodies of projects, project agent policies, session lists and the session model choice.
#pragma once
#include <optional>
#include <string>

#include "commands/command.hpp"
#include "session_manager/live_ids.hpp"

namespace morvet {

class SessionManager;
struct ResolvedComposerPrefs;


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

// Colour words and "#rgb"/"#rrggbb" as stored; nullopt clears.
Result<std::optional<std::string>> normalize_project_color(const std::optional<std::string>& color);

void bind_project_commands(CommandBodies& bodies);

}  // namespace morvet
