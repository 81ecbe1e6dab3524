// Editor keybindings (Cursor and VS Code keybindings.json) mapped onto the workbench's own actions.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "migration/candidates.hpp"

namespace morvet {

// The text without // and /* */ comments; strings are kept whole.
std::string strip_json_comments(std::string_view text);

// The keybinding candidates of a keybindings.json text, in file order; the first binding per action wins.
std::vector<Candidate> map_editor_keybindings(MigrationClient client, const std::optional<std::string>& text);

}  // namespace morvet
