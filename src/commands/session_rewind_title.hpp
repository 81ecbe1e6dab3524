// Command bodies of rewinding a session and of its automatic title.
#pragma once
#include "commands/body.hpp"

namespace morvet {

void bind_session_rewind_title_commands(CommandBodies& bodies);

}  // namespace morvet
