// The always-on daemon's files under <app home>/automations: the workspace registry, the fire state,
// the heartbeat, and the one way each is replaced (write_json_atomic).
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

struct RegisteredWorkspace {
  std::string root;
  std::string workspaceID;
  std::string registeredAt;
};
struct Registry {
  std::vector<RegisteredWorkspace> workspaces;
};
// Fire key "{root}|{slug}" to the time text the tick last recorded; kept in byte order of the keys.
struct FireState {
  std::map<std::string, std::string> lastFired;
};
struct Heartbeat {
  uint32_t pid = 0;
  std::string version = "morvet-guid/1";
  std::string lastTickAt;
  uint64_t registeredWorkspaces = 0;
  uint64_t runnableAutomations = 0;
};

Json registry_to_json(const Registry& registry);
Json fire_state_to_json(const FireState& state);
Json heartbeat_to_json(const Heartbeat& heartbeat);

// <app home>/automations (nothing is created).
std::filesystem::path automations_dir();

// The registry of a workspaces.json, or why it cannot be read or does not parse.
Result<Registry> read_registry_file(const std::filesystem::path& path);
// automations/workspaces.json; anything wrong with it gives no workspace.
Registry load_workspace_registry();
// automations/state.json; anything wrong with it gives an empty lastFired.
FireState read_fire_state();
// automations/heartbeat.json; anything wrong with it gives none.
std::optional<Heartbeat> read_heartbeat();

// Writes the pretty JSON form to "<stem>.tmp-<pid>" beside `path` (a numbered name when that one is
// taken), flushes it and renames it over `path`, creating the folder first. Errors are the system's
// text alone.
Status write_json_atomic(const std::filesystem::path& path, const Json& value);

}  // namespace morvet
