// Binding every module's command bodies.
#pragma once
#include "commands/body.hpp"

namespace morvet {

void bind_app_commands(CommandBodies& bodies);

// Calls every module's bind_*_commands.
void bind_all_commands(CommandBodies& bodies);

}  // namespace morvet
