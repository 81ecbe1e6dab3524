// Agent definition (Markdown sub-agent) names, the starter file and which files of an agents folder count.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace morvet {

inline constexpr size_t kMaxAgentNameBytes = 64;

// The checked name (blanks become "-"), or the refusal text.
Result<std::string> sanitize_agent_name(std::string_view raw);
// The starter file; the description folded onto one line, or a default naming the agent.
Result<std::string> render_agent_scaffold(std::string_view raw, std::optional<std::string_view> description);
std::string agents_dir_error(std::string_view reason);
std::string agent_file_error(std::string_view reason);
// The agent name a ".md"/".markdown" file defines; nothing for dot files, readme and other files.
std::optional<std::string> agent_name_from_md_file(std::string_view file);

}  // namespace morvet
