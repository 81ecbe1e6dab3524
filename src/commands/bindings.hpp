// Binding every module's command bodies.
#pragma once
#include "commands/body.hpp"

namespace morvet {

// Calls every module's bind_*_commands.
void bind_all_commands(CommandBodies& bodies);

}  // namespace morvet
