// Writing an in-app automation into a project as an always-on automation file.
#pragma once
#include <string>
#include <string_view>

#include "automations/profiles.hpp"
#include "core/result.hpp"

namespace morvet {

// One front matter value: a JSON string (backslash, quote and control characters escaped) when it is
// empty, holds ":", "#" or a control character, or begins or ends with a space.
std::string quote_front_matter_value(std::string_view value);
std::string render_profile_file(std::string_view name, std::string_view schedule_text, bool enabled,
                                std::string_view prompt);

// <project>/.morvet/automations/<slug>.md from the automation with that id; never overwrites.
Result<AlwaysOnProfile> export_automation_to_profile(const std::string& automation_id, std::string_view project_path);

}  // namespace morvet
