// The terminal commands.
#pragma once
#include "commands/body.hpp"

namespace morvet {

void bind_terminal_commands(CommandBodies& bodies);

}  // namespace morvet
