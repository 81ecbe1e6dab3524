// The always-on daemon's executable and the place of its background agent's definition.
#include "automations/daemon_identity.hpp"

#include "core/paths.hpp"

namespace morvet {

std::string daemon_executable_path() {
  auto exe = running_executable_path();
  return exe ? path_text(*exe) : std::string("morvet-gui");
}

std::filesystem::path always_on_plist_path(BackgroundAgents& agents) { return agents.definition_path(kAlwaysOnLabel); }

}  // namespace morvet
