// The rebuild of the path scope's built-in roots, which every writer of what they come from calls.
#pragma once

namespace morvet {

// Rebuilds the built-in roots: trusted projects, the application home, the app's own entries of the
// temporary folder (names beginning "morvet-"; the rest of it belongs to other programs), the agent
// home and ~/.zivo.
void refresh_path_scope_roots();

}  // namespace morvet
