// Starting what the application opens for the user, which the user ends, not the application.
#pragma once
#include "core/process.hpp"
#include "core/result.hpp"

namespace morvet {

// Starts `cmd` in a session of its own, kept after exit (keep_after_exit): a browser, an editor, a file
// manager, the agent server. It and its session run on when the application ends its descendants.
Result<Child> spawn_outliving(Command cmd);

}  // namespace morvet
