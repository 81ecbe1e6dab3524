// The remote IM bridge's managed state and its persisted configuration, with the channel files it
// reads.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/locked_state.hpp"
#include "core/result.hpp"
#include "net/runtime.hpp"
#include "remote_im/channel_store.hpp"
#include "remote_im/lock_ranks.hpp"
#include "remote_im/remote_files.hpp"

namespace morvet {

struct BridgePersistedConfig {
  bool enabled = false;
  std::string lifecycle = "attached";
  bool allow_remote_yolo = false;
};
void to_json(Json& j, const BridgePersistedConfig& c);

// bridge-config.json as read at start-up: `stored` is false when there was no file, so the switch was
// derived from the channels and nobody has chosen it yet.
struct LoadedBridgeConfig {
  BridgePersistedConfig config;
  bool stored = false;
};

// One channel instance the running bridge started.
struct ConnectedChannel {
  std::string channel;
  std::string instanceId;
  std::string name;
  bool operator==(const ConnectedChannel&) const = default;
};
void to_json(Json& j, const ConnectedChannel& c);

// What the bridge lock guards, handed to each bridge step (RemoteImState::with_bridge).
struct BridgeState {
  std::string status = "stopped";
  std::optional<std::string> last_error;
  std::vector<ConnectedChannel> connected_channels;
  BridgePersistedConfig config;
  // bridge-config.json existed at start-up or has been written since: the user's switch is on disk.
  bool config_stored = false;
};

// The bridge's state, reached only through `with_bridge`: the lock is the one way in.
class RemoteImState {
 public:
  explicit RemoteImState(BridgePersistedConfig config, bool config_stored = false);

  // Runs `step` on the bridge's state with the bridge lock held for the whole of it: one bridge operation
  // (start, stop, a watchdog tick) at a time, and whoever else wants one waits. The bridge's own
  // operations (start_im_bridge, stop_im_bridge) take the state a step is handed, so they run only inside
  // one. The lock is first in the remote IM band (remote_im/lock_ranks.hpp): a step may reach the engine's
  // tables and the session manager, and nothing that holds one of their locks takes it.
  template <class Step>
  decltype(auto) with_bridge(Step&& step) {
    return bridge_.with(std::forward<Step>(step));
  }

  bool running() const;
  void set_running(bool running);

  // The start a moment after the app's setup, and the watchdog's ticks; the exit stops both, and the
  // state's end does.
  runtime::Timer autostart_timer;
  runtime::Timer watchdog_timer;

 private:
  friend struct RemoteImSeam;  // the tests' look at the lock (remote_im/test_seam.hpp)
  LockedState<BridgeState> bridge_;
  mutable std::mutex running_mu_;
  bool running_ = false;
};

// A start of the bridge, run inside a bridge step on the state the step is handed (the deferred start's,
// the watchdog's).
using BridgeStarter = std::function<Status(RemoteImState&, BridgeState&)>;

// The watchdog's counters: restart attempts since the last successful start or disabling stop, and the
// Unix second before which no attempt is made (0: no waiting).
extern std::atomic<uint32_t> BRIDGE_RESTART_ATTEMPT;
extern std::atomic<uint64_t> BRIDGE_NEXT_RETRY_AT;

// The configuration read once at start-up: from bridge-config.json, or derived from the channels when
// there is none. A file that cannot be read or parsed gives the defaults and is moved aside.
LoadedBridgeConfig load_bridge_persisted_config();
// Parses bridge-config.json's text: an object (other keys ignored, a repeated key refused) or an array.
Result<BridgePersistedConfig> parse_bridge_config(std::string_view text);
// Writes remote/bridge-config.json from the state a bridge step holds; a failure is logged.
void persist_bridge_config(BridgeState& locked);

}  // namespace morvet
