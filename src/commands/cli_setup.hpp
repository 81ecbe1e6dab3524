// Command bodies of external links and the file pickers.
#pragma once
#include "commands/command.hpp"

namespace morvet {

void bind_cli_setup_commands(CommandBodies& bodies);

}  // namespace morvet
