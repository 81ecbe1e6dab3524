// What an agent process is started with for a session: the sandbox profile, the session rules and the
// signature of the options a reused process must share.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "stores/sessions_index.hpp"

namespace morvet {

std::optional<std::string> parse_sandbox_profile(std::string_view text);
std::string resolve_sandbox_profile(const std::optional<std::string>& settings_profile,
                                    const std::optional<std::string>& project_profile);
std::optional<std::string> project_sandbox_profile(const std::optional<std::string>& project_id);

std::string compose_session_rules(const std::optional<std::string>& extra_rules);
// With the official auxiliary block when `official_aux` (custom main route with official credentials).
std::string compose_session_rules_with(const std::optional<std::string>& extra_rules, bool official_aux);

// The session's own spawn options (working folder, extra rules, prompt override, schema, plug-ins, turn
// limit, no-ask-user) that must match for a process to be reused.
std::string spawn_signature(const std::string& cwd, const SessionMeta& meta);

}  // namespace morvet
