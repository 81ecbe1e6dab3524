// Command bodies of projects and their agent policies, the folder dialog and the reveal.
#pragma once
#include <optional>
#include <string>

#include "commands/body.hpp"

namespace morvet {

// Colour words and "#rgb"/"#rrggbb" as stored; nullopt clears.
Result<std::optional<std::string>> normalize_project_color(const std::optional<std::string>& color);

void bind_project_commands(CommandBodies& bodies);

}  // namespace morvet
