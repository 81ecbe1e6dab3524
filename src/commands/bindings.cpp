// Every module's command bodies, bound in one place.
#include "commands/bindings.hpp"

namespace morvet {

void bind_all_commands(CommandBodies& bodies) {
  bind_app_commands(bodies);
}

}  // namespace morvet
