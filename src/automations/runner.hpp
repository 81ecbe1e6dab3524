// The automation runner: one run of an automation as the first turn of a new scheduled chat.
#pragma once
#include <optional>
#include <string>

#include "core/result.hpp"
#include "session_manager/manager.hpp"

namespace morvet {

struct AutomationRunRequest {
  std::string prompt;  // sent unchanged
  std::optional<std::string> project_id;
  std::optional<std::string> model_id;
  std::optional<std::string> effort;
  std::string title;  // blank: "Scheduled"
};

// Creates the scheduled session, connects it and sends the prompt; returns once the turn has started.
// The new session's id, or why the run failed (a session that never got its prompt is removed).
Result<std::string> run_automation_prompt(const AutomationRunRequest& request, const AppHandle& app,
                                          SessionManager& manager);

// Removes the scheduled chats of runs that a killed process left before their prompt was sent (empty
// chats); runs of this process are left alone. Called once at start, before the first run.
void remove_unstarted_scheduled_sessions();

}  // namespace morvet
