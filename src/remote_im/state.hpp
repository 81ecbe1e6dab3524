// The remote IM bridge's managed state, its persisted configuration and the channel instances file.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

struct BridgePersistedConfig {
  bool enabled = false;
  std::string lifecycle = "attached";
  bool allow_remote_yolo = false;
};
void to_json(Json& j, const BridgePersistedConfig& c);

// The channel instances of remote/channels.json, each kept as the JSON object stored.
struct ChannelsFile {
  std::vector<Json> instances;
};

// What the bridge mutex guards.
struct BridgeState {
  std::string status = "stopped";
  std::optional<std::string> last_error;
  uint32_t restart_count = 0;
  uint32_t consecutive_failures = 0;
  std::vector<std::string> connected_channels;
  BridgePersistedConfig config;
};

class RemoteImState {
 public:
  explicit RemoteImState(BridgePersistedConfig config);

  // Held for a whole decision and start attempt; whoever else takes it waits.
  std::mutex bridge_mu;
  BridgeState bridge;  // guarded by bridge_mu

  bool running() const;
  void set_running(bool running);

 private:
  mutable std::mutex running_mu_;
  bool running_ = false;
};

// The remote IM folder "remote" of the application home, created with its "logs" folder when missing.
std::filesystem::path remote_im_dir();
// Never fails: a missing or unreadable file gives no instances.
ChannelsFile load_channels_file();
// True when at least one instance has both "enabled" and "hasCredentials" true.
bool any_channel_ready();

// The configuration read once at start-up (from bridge-config.json, or derived from the channels).
BridgePersistedConfig load_bridge_persisted_config();
// Parses bridge-config.json's text: an object (other keys ignored, a repeated key refused) or an array.
Result<BridgePersistedConfig> parse_bridge_config(std::string_view text);
// Writes remote/bridge-config.json from the locked state; a failure is logged.
void persist_bridge_config(const BridgeState& locked);

// Starts the in-process bridge with the state locked; fails while this build has no bridge engine.
Status start_im_bridge(RemoteImState& state, BridgeState& locked);

// Restarts a bridge that stopped unexpectedly, with back-off; runs for the life of the process.
void remote_im_bridge_watchdog(const std::shared_ptr<RemoteImState>& state);

}  // namespace morvet
