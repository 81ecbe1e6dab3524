// Command bodies of the store files: collecting the notice of a quarantined store.
#include "commands/body.hpp"
#include "core/store.hpp"

namespace morvet {

void bind_store_commands(CommandBodies& bodies) {
  bodies.bind("store_take_quarantine",
              [](AppContext&, const Json&, const Invocation&) -> Result<Json> { return store_take_quarantine(); });
}

}  // namespace morvet
