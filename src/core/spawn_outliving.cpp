// Starting what the application opens for the user: a session of its own, kept after exit.
#include "core/spawn_outliving.hpp"

#include "core/descendants.hpp"

namespace morvet {

Result<Child> spawn_outliving(Command cmd) {
  cmd.new_session = true;
  auto child = spawn(cmd);
  if (child) keep_after_exit(child->pid());
  return child;
}

}  // namespace morvet
