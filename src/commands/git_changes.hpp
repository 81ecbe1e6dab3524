// Command bodies of the git review: status, review bundle, one file's diff and committed content,
// discard, delete and the patched-file write.
#pragma once
#include "commands/body.hpp"

namespace morvet {

void bind_git_commands(CommandBodies& bodies);

}  // namespace morvet
