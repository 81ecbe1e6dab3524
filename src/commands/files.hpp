// Command bodies of local paths, pickers, clipboard images, attachments and the project file tree.
#pragma once
#include "commands/body.hpp"

namespace morvet {

void bind_files_commands(CommandBodies& bodies);

}  // namespace morvet
