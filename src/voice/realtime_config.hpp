// What a live voice session tells the speech model: its instructions and the five host tool declarations.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvet {

inline constexpr std::array<std::string_view, 5> kVoiceToolNames = {
    "list_sessions", "create_agent_session", "prompt_agent", "get_agent_status", "cancel_agent"};
bool is_voice_tool_name(std::string_view name);

// The label is the project name when given (even empty), else the path, else "the current workspace".
std::string build_voice_instructions(const std::optional<std::string>& project_name,
                                     const std::optional<std::string>& project_path);

Json voice_tool_declaration(std::string_view name, std::string_view description, Json parameters);
// The five declarations, in the order of kVoiceToolNames.
Json voice_tool_declarations();

}  // namespace morvet
