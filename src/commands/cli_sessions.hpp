// Command bodies of the agent CLI's recorded sessions (list, find, continue, import, search) and of
// sessions made from other sessions or transcripts (fork, transcript import).
#pragma once
#include "commands/body.hpp"

namespace morvet {

void bind_cli_sessions_commands(CommandBodies& bodies);

}  // namespace morvet
