// The probe commands: acp_server_probe and acp_test_connection.
#pragma once
#include "commands/body.hpp"

namespace morvet {

// Binds acp_server_probe and acp_test_connection (argument "addr").
void bind_probe_commands(CommandBodies& bodies);

}  // namespace morvet
