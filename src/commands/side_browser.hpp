// The side browser commands: open or reuse, close, list, navigate, reload, address, download hook, script
// and snapshot.
#pragma once
#include "commands/body.hpp"

namespace morvet {

void bind_side_browser_commands(CommandBodies& bodies);

}  // namespace morvet
