// The shell's own commands: windows, tray, quit, the media endpoint and the remote IM channel list.
#pragma once
#include "commands/body.hpp"

namespace morvet {

void bind_app_commands(CommandBodies& bodies);

}  // namespace morvet
