// The account commands: sign-in and sign-out, status and its web pages, saved profiles.
#pragma once
#include "commands/body.hpp"

namespace morvet {

void bind_account_commands(CommandBodies& bodies);

}  // namespace morvet
