// The test seam into the remote IM bridge's state and the inbound engine's tables, built into the test
// programs alone.
#pragma once
#include <functional>
#include <string>

#include "remote_im/engine_tables.hpp"
#include "remote_im/state.hpp"

namespace morvet {

// The tests' ways past the operations the app has: a look at the bridge lock, and tables set up in place.
struct RemoteImSeam {
  // Whether no thread runs a bridge step right now: a look that a stop's long waits happen outside the lock.
  static bool bridge_lock_free(RemoteImState& state);
  // Changes the entry of `id` (a new default one when there is none) in place, under the table's lock.
  static void edit_instance(EngineInstances& instances, const std::string& id,
                            const std::function<void(ChannelInstanceConfig&)>& change);
  // Sets the bucket of a scope (a test's start).
  static void set_scope_bucket(EngineRateGate& gate, const std::string& scope_key, TokenBucket bucket);
};

}  // namespace morvet
