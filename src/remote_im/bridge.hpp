// Starting and stopping the in-process bridge (engine, inbound queue, pump and connector threads), the
// slot of the running bridge, and the watchdog that restarts it.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "remote_im/connector.hpp"
#include "remote_im/engine.hpp"
#include "remote_im/inbound.hpp"
#include "remote_im/state.hpp"

namespace morvet {

inline constexpr std::chrono::milliseconds kConnectorGrace{200};

struct BridgeStartOptions {
  // The body of every connector; empty: a stand-in that waits for the shutdown signal.
  ConnectorFn connector;
  // Outbound delivery, events and the agents' recycle handed to the engine.
  EngineSeams seams;
  // How long the stop waits, once for all of them together, for the signalled connectors.
  std::chrono::milliseconds connector_grace = kConnectorGrace;
  // How long connectors that ignored the signal are then still waited for, once for all of them and on
  // a thread of their own, before they are let go.
  std::chrono::milliseconds connector_abort_wait{2000};
  std::chrono::milliseconds turn_time_limit = kDefaultTurnTimeLimit;
  // The language of the bridge's own replies, set before its pump reads it.
  std::string reply_language = "zh";
};

struct AppServices;
// The options of the application's own bridge: its events, and the agents of its session manager.
BridgeStartOptions bridge_start_options_for(const AppServices& app);

// Starts the bridge (stopping a running one first: its webhook receivers go on listening for the new
// run, and what its connectors still send goes to the new run's queue). Runs inside `state.with_bridge`,
// on the state its step is handed (the whole call is one bridge operation). The only failure is "no
// enabled channel with credentials".
Status start_im_bridge(RemoteImState& state, BridgeState& locked, const BridgeStartOptions& options = {});

// Stops the running bridge: the webhook receivers close, the connectors are signalled and given one
// grace together (any still running after it are waited for outside the caller's lock, then let go), the
// pump ends, queued messages get no turn but a refusal to their chat (as does what a connector still
// sends), and running turns are stopped as /stop stops them; returns once they have ended and the
// refusals are sent (a turn still running past the stop's bounds holds its chat at the next start until
// it ends). With `disable` (the user's stop) the user's switch goes off, the
// watchdog's counters are reset and the polling bots' carried positions are forgotten, so the next start
// begins as a first run does: Telegram drops what was queued meanwhile, and Matrix's initial sync hands on
// only each room's recent timeline, as its first sync always does. Runs inside
// `state.with_bridge`, on the state its step is handed (the whole call is one bridge operation).
void stop_im_bridge(RemoteImState& state, BridgeState& locked, bool disable);

// Stops the deferred start and the watchdog, each pass of theirs ended, so that neither starts a bridge
// again. Takes no lock of the bridge's.
void halt_im_bridge_restarts(RemoteImState& state);

// At the application's exit: stops the deferred start and the watchdog, then the bridge (the switch
// stays as the user set it), and kills every remote turn still running, whose agents would otherwise
// outlive the workbench. Runs its own `state.with_bridge`.
void shutdown_im_bridge_for_exit(RemoteImState& state);

// What a test (or the doctor) may see of the running bridge; nulls when none runs.
struct RunningBridgeView {
  std::shared_ptr<InboundQueue> queue;
  std::shared_ptr<ImEngine> engine;
  std::shared_ptr<ShutdownSignal> shutdown;
};
RunningBridgeView running_bridge();

// The watchdog's clock: the Unix second of now.
struct WatchdogClock {
  std::function<uint64_t()> unix_now;
};
inline constexpr std::chrono::seconds kWatchdogFirstDelay{20};
inline constexpr std::chrono::seconds kWatchdogInterval{15};

// The wait after failed attempt `a`: 2^(a+1) seconds, at most 60.
uint64_t watchdog_backoff_secs(uint32_t attempt);
// One tick of the watchdog, with the state's lock taken inside.
void watchdog_tick(RemoteImState& state, const BridgeStarter& start, const WatchdogClock& clock);
// Starts the watchdog on the state's timer, for as long as the state lives: 20 s, then a tick 15 s after
// the end of each tick.
void remote_im_bridge_watchdog(const std::shared_ptr<RemoteImState>& state, BridgeStarter start,
                               WatchdogClock clock = {});

}  // namespace morvet
