// Command bodies of one session's own agent settings and of the agent CLI's recorded plan.
#pragma once
#include <cstddef>
#include <cstdint>

#include "commands/body.hpp"

namespace morvet {

inline constexpr uint32_t kSessionMaxAgentTurns = 200;
inline constexpr size_t kJsonSchemaMaxBytes = 262144;

// session_set_fork_agent_session, session_set_no_ask_user, session_set_system_prompt_override,
// session_set_max_agent_turns, session_set_extra_rules, session_set_plugin_dirs, session_set_json_schema,
// session_set_project and session_agent_plan_snapshot.
void bind_session_settings_commands(CommandBodies& bodies);

}  // namespace morvet
