// The automation runner: one run of an automation as the first turn of a new scheduled chat.
#pragma once
#include <optional>
#include <string>

#include "automations/store.hpp"
#include "core/result.hpp"
#include "session_manager/manager.hpp"

namespace morvet {

struct AutomationRunRequest {
  std::string prompt;  // sent unchanged
  std::optional<std::string> project_id;
  std::optional<std::string> model_id;
  std::optional<std::string> effort;
  std::string title;  // blank: "Scheduled"
  // The record note_claimed_run made for the slot this run takes; none for a run no slot was claimed for.
  std::optional<std::string> starting_run;
};

// Records a scheduled run's claim before the claim is written, so that a run the process dies in before
// its prompt is sent gives the slot back at the next start. The record's id, for the run's request.
Result<std::string> note_claimed_run(const SlotClaim& claim);
// Removes that record when the run does not go ahead (the claim was not written, or it was given back).
void forget_claimed_run(const std::string& run);

// Creates the scheduled session, connects it and sends the prompt; returns once the turn has started.
// The new session's id, or why the run failed (a session that never got its prompt is removed).
Result<std::string> run_automation_prompt(const AutomationRunRequest& request, const AppHandle& app,
                                          SessionManager& manager);

// Removes the scheduled chats of runs that a killed process left before their prompt was sent (empty
// chats) and gives their slots back, so that each such occurrence runs once; runs of this process are
// left alone. Called once at start, before the first run; each chat goes through the manager's delete.
void remove_unstarted_scheduled_sessions(const AppHandle& app, SessionManager& manager);

}  // namespace morvet
