// The user's decision on an always-on proposal card: approve runs its automation as one agent turn
// in a new session; defer and dismiss are acknowledged.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "automations/proposed_action.hpp"
#include "automations/runner.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

struct AlwaysOnDecideResult {
  bool ok = false;
  bool ran = false;
  std::optional<std::string> sessionId;
  std::optional<std::string> error;
};
Json serialize_always_on_decide(const AlwaysOnDecideResult& result);

// Starts the run and gives the new session's id, or why it did not run.
using AutomationRunFn = std::function<Result<std::string>(const AutomationRunRequest&)>;

// "approve", "dismiss" or "defer"; any other decision is the error "unknown decision: {}". An
// approval runs only an automation of a trusted project folder (or, for a folder no project has any
// more, one still registered for the daemon), and a card approved once is not run again.
Result<AlwaysOnDecideResult> decide_always_on_card(const ProposedAction& card, std::string_view decision,
                                                   const AutomationRunFn& run);

}  // namespace morvet
