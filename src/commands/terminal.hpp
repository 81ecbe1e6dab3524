// The terminal commands and the side browser commands.
#pragma once
#include "commands/body.hpp"

namespace morvet {

void bind_terminal_commands(CommandBodies& bodies);
void bind_side_browser_commands(CommandBodies& bodies);

}  // namespace morvet
