// The test seam into the remote IM bridge's state and the inbound engine's tables.
#include "remote_im/test_seam.hpp"

namespace morvet {

bool RemoteImSeam::bridge_lock_free(RemoteImState& state) { return state.bridge_.lock_free(); }

void RemoteImSeam::edit_instance(EngineInstances& instances, const std::string& id,
                                 const std::function<void(ChannelInstanceConfig&)>& change) {
  instances.by_id_.with([&](auto& by_id) { change(by_id[id]); });
}

void RemoteImSeam::set_scope_bucket(EngineRateGate& gate, const std::string& scope_key, TokenBucket bucket) {
  gate.state_.with([&](EngineRateGate::Limits& l) { l.limiter.scopes[scope_key] = bucket; });
}

}  // namespace morvet
