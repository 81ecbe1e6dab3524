// Reading the agent's permission requests: the option id to answer with, the target path, the command and the scope key.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvet {

// The option id that answers a permission request with `decision`; never empty.
std::string pick_permission_option(std::string_view decision, const std::optional<std::string>& requested_id,
                                   const Json& options, std::string_view tool_name);

// The path the request works on, as written; empty when none.
std::string permission_request_path(const Json& tool_call);
// The command of the request, trimmed; empty when none.
std::string permission_request_command(const Json& tool_call);
// "<tool>:<target part>" under which an allow-for-the-session answer is remembered.
std::string permission_scope_key(std::string_view tool_name, std::string_view target);

}  // namespace morvet
