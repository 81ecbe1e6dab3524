// Reading the agent's permission requests: the option id to answer with, the target path, the command and the scope key.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

// Every decision word an answer may carry: "allow", "allow_once", "allow-once", "allow_always",
// "allow-always", "allow_session", "allow_for_session", "deny", "cancel" (exact, case matters).
bool known_permission_decision(std::string_view decision);

// Refuses, naming the known words, a decision that is none of them unless an option id (trimmed, not
// empty) names the choice instead: a word nobody meant as "allow" never allows.
Status check_permission_decision(std::string_view decision, const std::optional<std::string>& option_id);

// The offered id, as the agent wrote it, that `option_id` names: one of those `options` (the request's
// offer) holds, matched as written or else after normalize_option_kind. Refuses any other, naming the
// offered ones: an id the agent never offered is never sent as the user's choice. An absent or empty
// option id gives nullopt (the decision word chooses).
Result<std::optional<std::string>> match_offered_option(const std::optional<std::string>& option_id,
                                                        const Json& options);

// The option id that answers a permission request with `decision`; never empty. A decision that is
// not known and no option id give the reject choice.
std::string pick_permission_option(std::string_view decision, const std::optional<std::string>& requested_id,
                                   const Json& options, std::string_view tool_name);

// The path the request works on, as written; empty when none.
std::string permission_request_path(const Json& tool_call);
// The command of the request, trimmed; empty when none.
std::string permission_request_command(const Json& tool_call);
// "<tool>:<target part>" under which an allow-for-the-session answer is remembered.
std::string permission_scope_key(std::string_view tool_name, std::string_view target);

}  // namespace morvet
